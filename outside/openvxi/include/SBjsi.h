/* The ECMAScript library on Duktape: one heap per resource. */
#ifndef SBJSI_H
#define SBJSI_H

#include "VXIjsi.h"
#include "VXIlog.h"

VXI_BEGIN_C

/* runtimeSize caps each resource's heap in bytes (all its contexts together);
 * maxBranches bounds every evaluation to about 256 x maxBranches bytecode
 * instructions (100000 branches when 0 or less): beyond it the evaluation
 * fails with "RangeError: execution timeout" (the interpreter throws
 * error.semantic). contextSize is kept for callers and not used: Duktape
 * threads grow as they need. Later calls succeed and change nothing. */
VXI_API VXIjsiResult SBjsiInit(VXIlogInterface *log, VXIunsigned diagLogBase,
                               VXIlong runtimeSize, VXIlong contextSize, VXIlong maxBranches);
VXI_API VXIjsiResult SBjsiShutdown(void);
VXI_API VXIjsiResult SBjsiCreateResource(VXIlogInterface *log, VXIjsiInterface **jsi);
VXI_API VXIjsiResult SBjsiDestroyResource(VXIjsiInterface **jsi);

VXI_END_C

#endif
