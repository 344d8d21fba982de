/* The cache library: one process-wide cache; every resource shares it. */
#ifndef SBCACHE_H
#define SBCACHE_H

#include "VXIcache.h"
#include "VXIlog.h"

VXI_BEGIN_C

/* Later calls succeed and keep the first call's settings. cacheDir is created
 * when missing; cacheSizeMB bounds all bodies kept, entryMaxSizeMB one body;
 * an entry unused for entryExpTimeSec is dropped; with unlockEntries the entries
 * an earlier process left on disk are taken into use, without they are removed; when the limit is passed the least recently used
 * entries go until lowWaterMB below the limit. */
VXI_API VXIcacheResult SBcacheInit(VXIlogInterface *log, VXIunsigned diagLogBase,
                                   const VXIchar *cacheDir, VXIint cacheSizeMB,
                                   VXIint entryMaxSizeMB, VXIint entryExpTimeSec,
                                   VXIbool unlockEntries, VXIint lowWaterMB);
VXI_API VXIcacheResult SBcacheShutdown(void);
VXI_API VXIcacheResult SBcacheCreateResource(VXIlogInterface *log, VXIcacheInterface **cache);
VXI_API VXIcacheResult SBcacheDestroyResource(VXIcacheInterface **cache);

VXI_END_C

#endif
