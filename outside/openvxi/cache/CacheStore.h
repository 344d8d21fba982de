// The one process-wide store of GET responses: bodies in files under the
// cache folder, the index in memory, least recently used entries evicted.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "CachePolicy.h"
#include "VXIcache.h"

namespace vxi {

struct CacheSettings {
  std::string folder;
  uint64_t totalBytes = 0;
  uint64_t entryMaxBytes = 0;
  long long unusedExpirySec = 0;
  uint64_t lowWaterBytes = 0;
};

class CacheStore {
 public:
  static CacheStore &instance();

  // First call wins; later calls succeed without change. Entries kept by an
  // earlier process are taken into use with keepLeftovers, else removed.
  bool init(const CacheSettings &s, bool keepLeftovers);
  bool initialized() const;
  // Forgets the index; the files stay for the next process.
  void shutdown();

  VXIcacheResult lookup(const std::wstring &key, long long maxAge, long long maxStale,
                        VXIcacheEntry *entry);
  VXIcacheResult store(const std::wstring &key, const VXIMap *meta, const VXIbyte *body, uint64_t size);
  VXIcacheResult refresh(const std::wstring &key, const VXIMap *meta);
  VXIcacheResult remove(const std::wstring &key);
  VXIcacheStats stats() const;

 private:
  struct Entry {
    HeaderMap headers;
    ResponseTimes times;
    VXIMap *meta = nullptr;  // owned
    std::string file;
    uint64_t size = 0;
    long long lastUse = 0;
    std::list<std::wstring>::iterator lru;
  };

  static HeaderMap headersOf(const VXIMap *meta);
  static ResponseTimes timesOf(const VXIMap *meta);
  std::string fileFor(const std::wstring &key, uint64_t serial) const;
  static bool writeMeta(const std::string &path, const std::wstring &key, const VXIMap *meta);
  void reloadLocked();
  void dropLocked(std::unordered_map<std::wstring, Entry>::iterator it);
  void evictLocked();
  void expireUnusedLocked(long long now);

  mutable std::mutex m_lock;
  bool m_init = false;
  CacheSettings m_settings;
  std::unordered_map<std::wstring, Entry> m_entries;
  std::list<std::wstring> m_lru;  // front: most recently used
  uint64_t m_bytes = 0;
  uint64_t m_serial = 0;
  VXIcacheStats m_stats{};
};

}  // namespace vxi
