/* The ECMAScript library on Duktape: one heap per resource. */
#ifndef SBJSI_H
#define SBJSI_H

#include "VXIjsi.h"
#include "VXIlog.h"

VXI_BEGIN_C

/* runtimeSize caps each resource's heap in bytes (all its contexts together);
 * contextSize and maxBranches are kept for callers and not used: Duktape
 * threads grow as they need, and the Duktape build has no execution time-out,
 * so a script loop cannot be stopped. Later calls succeed and change nothing. */
VXI_API VXIjsiResult SBjsiInit(VXIlogInterface *log, VXIunsigned diagLogBase,
                               VXIlong runtimeSize, VXIlong contextSize, VXIlong maxBranches);
VXI_API VXIjsiResult SBjsiShutdown(void);
VXI_API VXIjsiResult SBjsiCreateResource(VXIlogInterface *log, VXIjsiInterface **jsi);
VXI_API VXIjsiResult SBjsiDestroyResource(VXIjsiInterface **jsi);

VXI_END_C

#endif
