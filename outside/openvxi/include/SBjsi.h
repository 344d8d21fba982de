/* The ECMAScript library on Duktape: one heap per resource. */
#ifndef SBJSI_H
#define SBJSI_H

#include "VXIjsi.h"
#include "VXIlog.h"

VXI_BEGIN_C

/* runtimeSize caps each resource's heap in bytes; contextSize is the room
 * reserved per context; maxBranches is kept for callers (the Duktape build has
 * no execution time-out, so a script loop cannot be stopped). */
VXI_API VXIjsiResult SBjsiInit(VXIlogInterface *log, VXIunsigned diagLogBase,
                               VXIlong runtimeSize, VXIlong contextSize, VXIlong maxBranches);
VXI_API VXIjsiResult SBjsiShutdown(void);
VXI_API VXIjsiResult SBjsiCreateResource(VXIlogInterface *log, VXIjsiInterface **jsi);
VXI_API VXIjsiResult SBjsiDestroyResource(VXIjsiInterface **jsi);

VXI_END_C

#endif
