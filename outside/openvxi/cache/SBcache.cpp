// The cache library's C entry points: resources are thin handles on the one store.
#include "SBcache.h"

#include <new>

#include "CacheStore.h"
#include "VxiText.h"

namespace {

// Holds no cache state, so handles share the same entries and destroying one leaves them in place.
struct CacheResource : VXIcacheInterface {
  VXIlogInterface *log = nullptr;
};

VXIint32 getVersion() { return 0x10000; }
const VXIchar *getName() { return L"VESK.SBcache"; }

VXIcacheResult lookup(VXIcacheInterface *, const VXIchar *key, VXIlong maxAge, VXIlong maxStale,
                      VXIcacheEntry *entry) {
  // The store takes a std::wstring, which must not be built from a null pointer; the other entry
  // points check for the same reason.
  if (!key) return VXIcache_RESULT_FAILURE;
  return vxi::CacheStore::instance().lookup(key, maxAge, maxStale, entry);
}

VXIcacheResult store(VXIcacheInterface *, const VXIchar *key, const VXIMap *meta, const VXIbyte *body,
                     VXIulong size) {
  if (!key) return VXIcache_RESULT_FAILURE;
  return vxi::CacheStore::instance().store(key, meta, body, size);
}

VXIcacheResult refresh(VXIcacheInterface *, const VXIchar *key, const VXIMap *meta) {
  if (!key) return VXIcache_RESULT_FAILURE;
  return vxi::CacheStore::instance().refresh(key, meta);
}

VXIcacheResult removeEntry(VXIcacheInterface *, const VXIchar *key) {
  if (!key) return VXIcache_RESULT_FAILURE;
  return vxi::CacheStore::instance().remove(key);
}

// Counterpart of lookup: the body came from new[] in readFile, so it has to be freed here with
// delete[]. An entry without a body is fine, as delete[] accepts null.
void releaseEntry(VXIcacheInterface *, VXIcacheEntry *entry) {
  if (!entry) return;
  VXIMapDestroy(&entry->meta);
  delete[] entry->body;
  entry->body = nullptr;
  entry->size = 0;
}

void getStats(VXIcacheInterface *, VXIcacheStats *stats) {
  if (stats) *stats = vxi::CacheStore::instance().stats();
}

}  // namespace

extern "C" {

// Sets up the shared store; only the first successful call's settings count until shutdown.
// unlockEntries decides whether files left in the folder are reloaded or deleted.
VXIcacheResult SBcacheInit(VXIlogInterface *log, VXIunsigned, const VXIchar *cacheDir,
                           VXIint cacheSizeMB, VXIint entryMaxSizeMB, VXIint entryExpTimeSec,
                           VXIbool unlockEntries, VXIint lowWaterMB) {
  if (!cacheDir || !*cacheDir || cacheSizeMB <= 0 || entryMaxSizeMB <= 0)
    return VXIcache_RESULT_FAILURE;
  vxi::CacheSettings s;
  s.folder = vxi::toUtf8(cacheDir);
  // The cast comes before the shift, so 4096 MB gives 4294967296 bytes instead of overflowing a
  // 32-bit integer.
  s.totalBytes = uint64_t(cacheSizeMB) << 20;
  s.entryMaxBytes = uint64_t(entryMaxSizeMB) << 20;
  s.unusedExpirySec = entryExpTimeSec;
  // Zero or less means no extra room: eviction then stops as soon as the total fits.
  s.lowWaterBytes = lowWaterMB > 0 ? uint64_t(lowWaterMB) << 20 : 0;
  if (vxi::CacheStore::instance().init(s, unlockEntries)) return VXIcache_RESULT_SUCCESS;
  if (log && log->Error) log->Error(log, L"SBcache", 1, L"cannot use the cache folder %ls", cacheDir);
  return VXIcache_RESULT_FAILURE;
}

// Handles outlive this and must still be destroyed; until a new init their Lookup, Store and
// Refresh report that the cache is not initialized.
VXIcacheResult SBcacheShutdown(void) {
  vxi::CacheStore::instance().shutdown();
  return VXIcache_RESULT_SUCCESS;
}

// Needs a successful SBcacheInit first. The caller owns the handle and gives it back through
// SBcacheDestroyResource.
VXIcacheResult SBcacheCreateResource(VXIlogInterface *log, VXIcacheInterface **cache) {
  if (!cache) return VXIcache_RESULT_FAILURE;
  if (!vxi::CacheStore::instance().initialized()) return VXIcache_RESULT_NOT_INITIALIZED;
  auto *r = new (std::nothrow) CacheResource;
  if (!r) return VXIcache_RESULT_FAILURE;
  r->GetVersion = getVersion;
  r->GetImplementationName = getName;
  r->Lookup = lookup;
  r->Store = store;
  r->Refresh = refresh;
  r->Remove = removeEntry;
  r->ReleaseEntry = releaseEntry;
  r->GetStats = getStats;
  r->log = log;
  *cache = r;
  return VXIcache_RESULT_SUCCESS;
}

VXIcacheResult SBcacheDestroyResource(VXIcacheInterface **cache) {
  if (!cache || !*cache) return VXIcache_RESULT_FAILURE;
  // The cast restores the type that was allocated, so the pointer must come from
  // SBcacheCreateResource.
  delete static_cast<CacheResource *>(*cache);
  *cache = nullptr;
  return VXIcache_RESULT_SUCCESS;
}

}  // extern "C"
