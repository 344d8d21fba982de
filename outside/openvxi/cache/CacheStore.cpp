/*
 * Keeps responses as pairs of .body and .meta files, with an in-memory index and a use-ordered
 * list guarded by one mutex. store writes the files outside the lock and then publishes the entry;
 * lookup picks an entry under the lock, asks CachePolicy whether it is fresh, and reads the body
 * after unlocking. A stale entry with a validator is still handed out, so that the caller can ask
 * the origin and then call refresh. Methods ending in Locked expect the caller to hold m_lock.
 * init must come first, and the index, the list and m_bytes must change together.
 */
#include "CacheStore.h"

#include <ctime>
#include <filesystem>
#include <fstream>

#include "VxiText.h"

namespace fs = std::filesystem;

namespace vxi {

namespace {

long long nowSeconds() { return (long long)time(nullptr); }

// Not seeded, so a key gives the same hash in each process. Two keys may share a hash; the serial
// in the file name keeps their files apart.
uint64_t fnv1a(const std::wstring &s) {
  uint64_t h = 1469598103934665603ULL;
  for (wchar_t c : s) {
    h ^= uint64_t(uint32_t(c));
    h *= 1099511628211ULL;
  }
  return h;
}

// Writes beside the target and renames, so a reader of path does not meet a half-written body. The
// inner block closes the stream, and so flushes it, before the rename.
bool writeFile(const std::string &path, const VXIbyte *body, uint64_t size) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(reinterpret_cast<const char *>(body), std::streamsize(size));
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  return !ec;
}

// On success the caller owns the array and must free it with delete[]. A file shorter than the
// indexed size counts as a failure and leaves body untouched.
bool readFile(const std::string &path, uint64_t size, VXIbyte **body) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  auto *buf = new VXIbyte[size ? size : 1];
  in.read(reinterpret_cast<char *>(buf), std::streamsize(size));
  if (uint64_t(in.gcount()) != size) {
    delete[] buf;
    return false;
  }
  *body = buf;
  return true;
}

}  // namespace

CacheStore &CacheStore::instance() {
  static CacheStore store;
  return store;
}

bool CacheStore::init(const CacheSettings &s, bool keepLeftovers) {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_init) return true;
  std::error_code ec;
  fs::create_directories(s.folder, ec);
  if (!fs::is_directory(s.folder, ec)) return false;
  m_settings = s;
  if (keepLeftovers) {
    reloadLocked();
  } else {
    for (const auto &e : fs::directory_iterator(s.folder, ec)) {
      auto ext = e.path().extension();
      if (ext == ".body" || ext == ".tmp" || ext == ".meta") fs::remove(e.path(), ec);
    }
  }
  m_init = true;
  // Reloaded entries may exceed this process's totalBytes, so the limit is applied before first
  // use.
  evictLocked();
  return true;
}

// Meta files: "key", "status", "mime", "absolute", "request", "response" and
// "header name: value" lines beside each body file.
bool CacheStore::writeMeta(const std::string &path, const std::wstring &key, const VXIMap *meta) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return false;
    out << "key " << toUtf8(key) << "\n";
    out << "status " << getInt(meta, CACHE_META_STATUS, 0) << "\n";
    out << "mime " << toUtf8(getString(meta, CACHE_META_MIME)) << "\n";
    out << "absolute " << toUtf8(getString(meta, CACHE_META_ABSOLUTE)) << "\n";
    out << "request " << getInt(meta, CACHE_META_REQUEST_TIME, 0) << "\n";
    out << "response " << getInt(meta, CACHE_META_RESPONSE_TIME, 0) << "\n";
    for (auto &[k, v] : headersOf(meta)) out << "header " << k << ": " << v << "\n";
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  return !ec;
}

// Rebuilds the index from the .meta files; the caller holds m_lock and has set m_settings. The old
// use times are not on disk, so each entry counts as used now and the list takes the directory's
// order.
void CacheStore::reloadLocked() {
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(m_settings.folder, ec)) {
    if (e.path().extension() == ".tmp") fs::remove(e.path(), ec);
    if (e.path().extension() != ".meta") continue;
    std::string body = e.path().string();
    // The suffixes .meta and .body are both 5 characters long, which this swap and the similar
    // ones below rely on.
    body = body.substr(0, body.size() - 5) + ".body";
    std::ifstream in(e.path());
    std::wstring key;
    VXIMap *meta = VXIMapCreate();
    VXIMap *headers = VXIMapCreate();
    for (std::string line; std::getline(in, line);) {
      size_t sp = line.find(' ');
      if (sp == std::string::npos) continue;
      std::string k = line.substr(0, sp), v = line.substr(sp + 1);
      if (k == "key") key = fromUtf8(v);
      else if (k == "status") setInt(meta, CACHE_META_STATUS, std::atoll(v.c_str()));
      else if (k == "mime") setString(meta, CACHE_META_MIME, fromUtf8(v));
      else if (k == "absolute") setString(meta, CACHE_META_ABSOLUTE, fromUtf8(v));
      else if (k == "request") VXIMapSetProperty(meta, CACHE_META_REQUEST_TIME, asValue(VXIFloatCreate(std::atof(v.c_str()))));
      else if (k == "response") VXIMapSetProperty(meta, CACHE_META_RESPONSE_TIME, asValue(VXIFloatCreate(std::atof(v.c_str()))));
      else if (k == "header") {
        size_t colon = v.find(": ");
        if (colon != std::string::npos) setString(headers, fromUtf8(v.substr(0, colon)), fromUtf8(v.substr(colon + 2)));
      }
    }
    VXIMapSetProperty(meta, CACHE_META_HEADERS, asValue(headers));
    uint64_t size = fs::file_size(body, ec);
    // A pair without a key, without a readable body size, or with a key already loaded is deleted.
    // Of two pairs for one key, the first one met stays.
    if (key.empty() || ec || m_entries.count(key)) {
      VXIMapDestroy(&meta);
      fs::remove(e.path(), ec);
      fs::remove(body, ec);
      continue;
    }
    m_lru.push_back(key);
    Entry &en = m_entries[key];
    en.headers = headersOf(meta);
    en.times = timesOf(meta);
    en.meta = meta;
    en.file = body;
    en.size = size;
    en.lastUse = nowSeconds();
    en.lru = std::prev(m_lru.end());
    m_bytes += size;
    // Continues numbering after the highest serial found: a name ending in -17.body raises
    // m_serial to at least 17, so the next store uses 18 or more and cannot overwrite a kept file.
    unsigned long long serial = 0;
    size_t dash = body.rfind('-');
    if (dash != std::string::npos) serial = std::strtoull(body.c_str() + dash + 1, nullptr, 10);
    m_serial = std::max<uint64_t>(m_serial, serial);
  }
}

bool CacheStore::initialized() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_init;
}

// m_serial is left as it is, so a store still writing during a shutdown and a new init does not
// share its file name with a later store.
void CacheStore::shutdown() {
  std::lock_guard<std::mutex> g(m_lock);
  for (auto &[k, e] : m_entries) VXIMapDestroy(&e.meta);
  m_entries.clear();
  m_lru.clear();
  m_bytes = 0;
  m_init = false;
  m_stats = VXIcacheStats{};
}

// Copies string values alone and leaves the names' case unchanged, so the meta map must hold
// lower-case names for CachePolicy to find them. A missing or non-map headers property gives an
// empty result.
HeaderMap CacheStore::headersOf(const VXIMap *meta) {
  HeaderMap h;
  auto *hm = reinterpret_cast<const VXIMap *>(VXIMapGetProperty(meta, CACHE_META_HEADERS));
  if (!hm || VXIValueGetType(reinterpret_cast<const VXIValue *>(hm)) != VALUE_MAP) return h;
  const VXIchar *k;
  const VXIValue *v;
  VXIMapIterator *it = VXIMapGetFirstProperty(hm, &k, &v);
  if (!it) return h;
  do {
    if (VXIValueGetType(v) == VALUE_STRING)
      h[toUtf8(k)] = toUtf8(VXIStringCStr(reinterpret_cast<const VXIString *>(v)));
  } while (VXIMapGetNextProperty(it, &k, &v) == VXIvalue_RESULT_SUCCESS);
  VXIMapIteratorDestroy(&it);
  return h;
}

// A missing time counts as now, which makes the response look just received.
ResponseTimes CacheStore::timesOf(const VXIMap *meta) {
  ResponseTimes t;
  long long now = nowSeconds();
  t.requestTime = getInt(meta, CACHE_META_REQUEST_TIME, now);
  t.responseTime = getInt(meta, CACHE_META_RESPONSE_TIME, now);
  return t;
}

std::string CacheStore::fileFor(const std::wstring &key, uint64_t serial) const {
  char name[64];
  snprintf(name, sizeof name, "%016llx-%llu.body", (unsigned long long)fnv1a(key),
           (unsigned long long)serial);
  return (fs::path(m_settings.folder) / name).string();
}

// Deletes both files and every trace in the index. The map erase comes last because the steps
// before it read the entry; afterwards the iterator and references to the entry are invalid.
void CacheStore::dropLocked(std::unordered_map<std::wstring, Entry>::iterator it) {
  std::error_code ec;
  fs::remove(it->second.file, ec);
  fs::remove(it->second.file.substr(0, it->second.file.size() - 5) + ".meta", ec);
  m_bytes -= it->second.size;
  m_lru.erase(it->second.lru);
  VXIMapDestroy(&it->second.meta);
  m_entries.erase(it);
}

// lowWaterBytes is the extra room to free, not a level to reach: with a total of 100 MB and 10 MB
// of low water, going over 100 evicts down to 90. This spares evicting again on each following
// store. A low water at or above the total empties the cache.
void CacheStore::evictLocked() {
  if (m_bytes <= m_settings.totalBytes) return;
  uint64_t target = m_settings.totalBytes > m_settings.lowWaterBytes
                        ? m_settings.totalBytes - m_settings.lowWaterBytes
                        : 0;
  while (m_bytes > target && !m_lru.empty()) {
    dropLocked(m_entries.find(m_lru.back()));
    ++m_stats.evictions;
  }
}

// The list runs from newest to oldest use, so the scan can stop at the first entry still in time.
// With an expiry of 600 and now at 1000, a last use at 399 is dropped and one at 400 stays. Zero
// or less turns expiry off.
void CacheStore::expireUnusedLocked(long long now) {
  if (m_settings.unusedExpirySec <= 0) return;
  while (!m_lru.empty()) {
    auto it = m_entries.find(m_lru.back());
    if (now - it->second.lastUse <= m_settings.unusedExpirySec) break;
    dropLocked(it);
    ++m_stats.evictions;
  }
}

VXIcacheResult CacheStore::lookup(const std::wstring &key, long long maxAge, long long maxStale,
                                  VXIcacheEntry *entry) {
  if (!entry) return VXIcache_RESULT_FAILURE;
  *entry = VXIcacheEntry{nullptr, nullptr, 0};
  std::string file;
  uint64_t size = 0;
  bool fresh = false;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_init) return VXIcache_RESULT_NOT_INITIALIZED;
    ++m_stats.lookups;
    long long now = nowSeconds();
    expireUnusedLocked(now);
    auto it = m_entries.find(key);
    if (it == m_entries.end()) {
      ++m_stats.misses;
      return VXIcache_RESULT_NOT_FOUND;
    }
    Entry &e = it->second;
    fresh = CachePolicy::usableWithoutValidation(e.headers, e.times, now, maxAge, maxStale);
    // Without a validator a stale copy cannot be confirmed by the origin, so it is reported as not
    // found. It stays in the index, since a later request with looser limits may accept it.
    if (!fresh && !CachePolicy::hasValidator(e.headers)) {
      ++m_stats.misses;
      return VXIcache_RESULT_NOT_FOUND;
    }
    e.lastUse = now;
    // splice moves the node without invalidating iterators, so e.lru stays right. Moving it
    // together with setting lastUse keeps the list in the order expireUnusedLocked needs.
    m_lru.splice(m_lru.begin(), m_lru, e.lru);
    // File name, size and a clone of the meta are taken under the lock, because the entry may be
    // dropped as soon as it is released.
    file = e.file;
    size = e.size;
    entry->meta = VXIMapClone(e.meta);
    ++(fresh ? m_stats.fresh : m_stats.stale);
  }
  // The body file is replaced by rename, so reading it outside the lock sees
  // one whole version; a file evicted meanwhile reads as a miss.
  if (!readFile(file, size, &entry->body)) {
    VXIMapDestroy(&entry->meta);
    return VXIcache_RESULT_NOT_FOUND;
  }
  entry->size = size;
  return fresh ? VXIcache_RESULT_SUCCESS : VXIcache_RESULT_STALE;
}

// Runs in two locked sections with the disk work between them, so lookups need not wait for a
// large write. Each call takes its own serial, so two stores of one key write different files, and
// the later one to take the lock again wins.
VXIcacheResult CacheStore::store(const std::wstring &key, const VXIMap *meta, const VXIbyte *body,
                                 uint64_t size) {
  if (!meta || (!body && size)) return VXIcache_RESULT_FAILURE;
  HeaderMap headers = headersOf(meta);
  long long status = getInt(meta, CACHE_META_STATUS, 0);
  std::string file;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_init) return VXIcache_RESULT_NOT_INITIALIZED;
    bool fits = size <= m_settings.entryMaxBytes && size <= m_settings.totalBytes;
    if (status != 200 || !fits || !CachePolicy::storable(headers)) {
      ++m_stats.refused;
      // A refused response still supersedes the kept one, so the old entry goes too.
      auto old = m_entries.find(key);
      if (old != m_entries.end()) dropLocked(old);
      return VXIcache_RESULT_NOT_STORED;
    }
    file = fileFor(key, ++m_serial);
  }
  ResponseTimes times = timesOf(meta);
  VXIMap *kept = VXIMapClone(meta);
  // Writes back the times actually used, including defaults from timesOf, so the .meta file and
  // the index agree after a reload.
  VXIMapSetProperty(kept, CACHE_META_REQUEST_TIME, asValue(VXIFloatCreate(double(times.requestTime))));
  VXIMapSetProperty(kept, CACHE_META_RESPONSE_TIME, asValue(VXIFloatCreate(double(times.responseTime))));
  if (!writeFile(file, body, size) || !writeMeta(file.substr(0, file.size() - 5) + ".meta", key, kept)) {
    VXIMapDestroy(&kept);
    return VXIcache_RESULT_FAILURE;
  }
  std::lock_guard<std::mutex> g(m_lock);
  // A shutdown may have come during the write; its index is gone, so the new files are removed
  // instead of published.
  if (!m_init) {
    std::error_code ec;
    fs::remove(file, ec);
    fs::remove(file.substr(0, file.size() - 5) + ".meta", ec);
    VXIMapDestroy(&kept);
    return VXIcache_RESULT_NOT_INITIALIZED;
  }
  auto old = m_entries.find(key);
  if (old != m_entries.end()) dropLocked(old);
  m_lru.push_front(key);
  Entry &e = m_entries[key];
  e.headers = std::move(headers);
  e.times = times;
  e.meta = kept;
  e.file = file;
  e.size = size;
  e.lastUse = nowSeconds();
  e.lru = m_lru.begin();
  m_bytes += size;
  ++m_stats.stores;
  // The new entry is at the front and so the last to be evicted. The reference e must not be used
  // after this call, which may drop it.
  evictLocked();
  return VXIcache_RESULT_SUCCESS;
}

// Merges the headers: names in the new meta replace the kept values, other kept headers remain.
// The body, the last use and the place in the list do not change.
VXIcacheResult CacheStore::refresh(const std::wstring &key, const VXIMap *meta) {
  if (!meta) return VXIcache_RESULT_FAILURE;
  HeaderMap fresh = headersOf(meta);
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_init) return VXIcache_RESULT_NOT_INITIALIZED;
  auto it = m_entries.find(key);
  if (it == m_entries.end()) return VXIcache_RESULT_NOT_FOUND;
  Entry &e = it->second;
  for (auto &[k, v] : fresh) e.headers[k] = v;  // a 304 updates the kept headers
  e.times = timesOf(meta);
  VXIMap *hm = VXIMapCreate();
  for (auto &[k, v] : e.headers) setString(hm, fromUtf8(k), fromUtf8(v));
  VXIMapSetProperty(e.meta, CACHE_META_HEADERS, asValue(hm));
  VXIMapSetProperty(e.meta, CACHE_META_REQUEST_TIME, asValue(VXIFloatCreate(double(e.times.requestTime))));
  VXIMapSetProperty(e.meta, CACHE_META_RESPONSE_TIME, asValue(VXIFloatCreate(double(e.times.responseTime))));
  // The merged headers may now forbid keeping, for example through no-store; the entry is then
  // dropped and the result is still success. Either way e is not touched after dropLocked.
  if (!CachePolicy::storable(e.headers)) dropLocked(it);
  else writeMeta(e.file.substr(0, e.file.size() - 5) + ".meta", key, e.meta);
  return VXIcache_RESULT_SUCCESS;
}

VXIcacheResult CacheStore::remove(const std::wstring &key) {
  std::lock_guard<std::mutex> g(m_lock);
  auto it = m_entries.find(key);
  if (it == m_entries.end()) return VXIcache_RESULT_NOT_FOUND;
  dropLocked(it);
  return VXIcache_RESULT_SUCCESS;
}

// Bytes and entries are filled in from the live index, while the other counters come from m_stats
// and start again at zero after shutdown.
VXIcacheStats CacheStore::stats() const {
  std::lock_guard<std::mutex> g(m_lock);
  VXIcacheStats s = m_stats;
  s.bytes = m_bytes;
  s.entries = m_entries.size();
  return s;
}

}  // namespace vxi
