/* Document cache interface (one process-wide store of GET responses on disk).
 * The cache decides what may be kept and whether a kept response is fresh. */
#ifndef VXICACHE_H
#define VXICACHE_H

#include "VXIvalue.h"

VXI_BEGIN_C

typedef enum VXIcacheResult {
  VXIcache_RESULT_SUCCESS = 0,
  VXIcache_RESULT_FAILURE = 1,
  VXIcache_RESULT_NOT_FOUND = 50,
  VXIcache_RESULT_NOT_STORED = 51,
  VXIcache_RESULT_STALE = 52,
  VXIcache_RESULT_NOT_INITIALIZED = 53
} VXIcacheResult;

/* Response metadata keys (map of the stored response) */
#define CACHE_META_STATUS L"cache.status"            /* integer HTTP status */
#define CACHE_META_MIME L"cache.mimeType"            /* string */
#define CACHE_META_HEADERS L"cache.headers"          /* map: lower-case name -> string */
#define CACHE_META_REQUEST_TIME L"cache.requestTime" /* integer, seconds */
#define CACHE_META_RESPONSE_TIME L"cache.responseTime"
#define CACHE_META_ABSOLUTE L"cache.absoluteName"    /* string, final URL */

/* A kept response handed out by Lookup; free with ReleaseEntry. */
typedef struct VXIcacheEntry {
  VXIMap *meta;
  VXIbyte *body;
  VXIulong size;
} VXIcacheEntry;

typedef struct VXIcacheStats {
  VXIulong lookups, fresh, stale, misses, stores, refused, evictions, bytes, entries;
} VXIcacheStats;

typedef struct VXIcacheInterface VXIcacheInterface;
struct VXIcacheInterface {
  VXIint32 (*GetVersion)(void);
  const VXIchar *(*GetImplementationName)(void);
  /* SUCCESS: fresh and usable as it is. STALE: kept but must be validated
   * (entry holds it; send its validators). NOT_FOUND: nothing usable.
   * maxAge and maxStale are seconds, -1 when the page set none. */
  VXIcacheResult (*Lookup)(VXIcacheInterface *self, const VXIchar *key, VXIlong maxAge,
                           VXIlong maxStale, VXIcacheEntry *entry);
  /* Keeps a 200 response when its headers allow; NOT_STORED otherwise. */
  VXIcacheResult (*Store)(VXIcacheInterface *self, const VXIchar *key, const VXIMap *meta,
                          const VXIbyte *body, VXIulong size);
  /* A 304 answer: the kept response takes the new headers and times. */
  VXIcacheResult (*Refresh)(VXIcacheInterface *self, const VXIchar *key, const VXIMap *meta);
  VXIcacheResult (*Remove)(VXIcacheInterface *self, const VXIchar *key);
  void (*ReleaseEntry)(VXIcacheInterface *self, VXIcacheEntry *entry);
  void (*GetStats)(VXIcacheInterface *self, VXIcacheStats *stats);
};

VXI_END_C

#endif
