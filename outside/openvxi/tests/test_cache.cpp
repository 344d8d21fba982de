// The document cache: HTTP caching rules, what the fetch library asks the
// origin for, limits, eviction and the one-time set-up.
#include <gtest/gtest.h>

#include <filesystem>

#include "CachePolicy.h"
#include "InetHelpers.h"
#include "PyServer.h"
#include "SBcache.h"

using namespace vxi;
namespace fs = std::filesystem;

// Checks the caching rules in two ways. The policy tests call the pure rule functions with a fixed
// clock. The fixture tests join a real cache to a real fetch session, fetch from servers on
// loopback or store entries directly, and then judge by the server's request log, the cache's
// counters and the files on disk. The cache is one store for the whole process, so the fixture
// shuts it down and sets it up again around each test.
TEST(CachePolicyRules, StorableAndFreshTable) {
  const long long now = 1'700'000'000;
  // With an age of ten seconds, max-age=3600 is fresh and max-age=5 is not. An Age header of 55
  // adds to it: 55 + 10 = 65, over the 60 allowed.
  ResponseTimes t{now - 10, now - 10};  // received ten seconds ago
  struct Case {
    HeaderMap h;
    bool storable;
    bool fresh;  // usable now without asking
  } cases[] = {
      {{{"cache-control", "max-age=3600"}}, true, true},
      {{{"cache-control", "max-age=5"}}, true, false},
      {{{"cache-control", "public, MAX-AGE=60"}, {"age", "55"}}, true, false},
      {{{"cache-control", "no-cache, max-age=3600"}, {"etag", "\"a\""}}, true, false},
      {{{"cache-control", "no-store, max-age=3600"}}, false, false},
      {{{"etag", "\"a\""}}, true, false},
      {{{"last-modified", "Sat, 01 Jan 2022 00:00:00 GMT"}}, true, false},
      {{}, false, false},
      {{{"expires", "Thu, 01 Jan 2099 00:00:00 GMT"}, {"date", "Tue, 14 Nov 2023 22:13:10 GMT"}}, true, true},
      {{{"expires", "garbage"}}, true, false},
      {{{"cache-control", "max-age=3600"}, {"vary", "*"}}, false, false},
  };
  for (auto &c : cases) {
    std::string label;
    for (auto &[k, v] : c.h) label += k + ": " + v + "; ";
    SCOPED_TRACE(label);
    EXPECT_EQ(c.storable, CachePolicy::storable(c.h));
    // Freshness has no meaning for a response that may not be stored, so those rows stop here. The
    // two -1 arguments mean that the request sets no maxage and no maxstale.
    if (c.storable) {
      EXPECT_EQ(c.fresh, CachePolicy::usableWithoutValidation(c.h, t, now, -1, -1));
    }
  }
}

TEST(CachePolicyRules, RequestMaxAgeAndMaxStale) {
  const long long now = 1'700'000'000;
  ResponseTimes t{now - 100, now - 100};
  HeaderMap h{{"cache-control", "max-age=60"}};
  EXPECT_FALSE(CachePolicy::usableWithoutValidation(h, t, now, -1, -1));  // 40 s stale
  EXPECT_TRUE(CachePolicy::usableWithoutValidation(h, t, now, -1, 50));   // maxstale covers it
  EXPECT_FALSE(CachePolicy::usableWithoutValidation(h, t, now, -1, 30));
  HeaderMap longLived{{"cache-control", "max-age=3600"}};
  EXPECT_TRUE(CachePolicy::usableWithoutValidation(longLived, t, now, -1, -1));
  // The entry has 3500 seconds of life left, but its age of 100 is over the 99 that the page
  // accepts.
  EXPECT_FALSE(CachePolicy::usableWithoutValidation(longLived, t, now, 99, -1));  // page maxage
  HeaderMap must{{"cache-control", "max-age=60, must-revalidate"}};
  // Only 40 seconds over and a maxstale of 1000, yet must-revalidate wins over what the page would
  // tolerate.
  EXPECT_FALSE(CachePolicy::usableWithoutValidation(must, t, now, -1, 1000));
  EXPECT_EQ(1'700'000'000, *parseHttpDate("Tue, 14 Nov 2023 22:13:20 GMT"));
  // The same instant in the older date form, whose two-digit year 23 has to be read as 2023.
  EXPECT_EQ(1'700'000'000, *parseHttpDate("Tuesday, 14-Nov-23 22:13:20 GMT"));
  EXPECT_FALSE(parseHttpDate("yesterday"));
}

namespace {

// Gives each test an empty cache directory, its own server and a fetch session tied to the cache.
// The process id in the directory name keeps test processes that run side by side apart.
class Cache : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("vxi_cache_" + std::to_string(getpid()));
    // A set-up that finds the cache already initialised keeps the old settings, so any earlier one
    // is ended first. The result is not checked, as there may be nothing to end.
    SBcacheShutdown();
    // 2 MB in all, 1 MB an entry, no low-water headroom.
    ASSERT_EQ(VXIcache_RESULT_SUCCESS, SBcacheInit(nullptr, 0, dir.wstring().c_str(), 2, 1, 3600, 1, 0));
    ASSERT_EQ(VXIcache_RESULT_SUCCESS, SBcacheCreateResource(nullptr, &cache));
    ASSERT_EQ(VXIinet_RESULT_SUCCESS, SBinetInit(nullptr, 0, nullptr, 0, nullptr, 0, 0));
    // The session is given the cache, so the cache has to exist by now; TearDown destroys the two
    // in the opposite order.
    ASSERT_EQ(VXIinet_RESULT_SUCCESS, SBinetCreateResource(nullptr, cache, &inet));
    ASSERT_GT(server.port(), 0);
  }
  void TearDown() override {
    SBinetDestroyResource(&inet);
    SBcacheDestroyResource(&cache);
    SBcacheShutdown();
    // Comes after the shutdown, so the directory goes once the cache has finished with it.
    fs::remove_all(dir);
  }
  VXIcacheStats stats() {
    VXIcacheStats s{};
    cache->GetStats(cache, &s);
    return s;
  }
  // Puts an entry in without any HTTP traffic. Status 200 and an hour of max-age make it fresh, so
  // a later lookup can succeed without asking an origin.
  void storeRaw(const wchar_t *key, size_t size) {
    MapHandle meta(VXIMapCreate());
    setInt(meta.get(), CACHE_META_STATUS, 200);
    VXIMap *h = VXIMapCreate();
    setString(h, L"cache-control", L"max-age=3600");
    // The header map now belongs to meta and is not destroyed separately.
    VXIMapSetProperty(meta.get(), CACHE_META_HEADERS, asValue(h));
    std::vector<VXIbyte> body(size, 'b');
    ASSERT_EQ(VXIcache_RESULT_SUCCESS, cache->Store(cache, key, meta.get(), body.data(), body.size()));
  }
  // Not a passive check: a hit counts as a use and makes the entry the most recent, which the
  // eviction test relies on. The entry is released after a miss too, which is why it starts
  // zeroed.
  bool present(const wchar_t *key) {
    VXIcacheEntry e{};
    VXIcacheResult r = cache->Lookup(cache, key, -1, -1, &e);
    cache->ReleaseEntry(cache, &e);
    return r == VXIcache_RESULT_SUCCESS;
  }
  fs::path dir;
  PyServer server;
  VXIcacheInterface *cache = nullptr;
  VXIinetInterface *inet = nullptr;
};

}  // namespace

TEST_F(Cache, WhatTheOriginSeesOnASecondFetch) {
  struct Case {
    const char *path;
    int requests;     // the server's count after two fetches
    int conditional;  // of which conditional
    bool secondFromCache;
  } cases[] = {
      {"/cache/maxage", 1, 0, true},      {"/cache/expires", 1, 0, true},
      {"/cache/nocache", 2, 1, true},     {"/cache/etag", 2, 1, true},
      {"/cache/lastmod", 2, 1, true},     {"/cache/aged", 2, 1, true},
      {"/cache/nostore", 2, 0, false},    {"/cache/none", 2, 0, false},
      {"/cache/maxage?size=1500000", 2, 0, false},  // larger than an entry may be
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.path);
    // The first fetch fills the cache where the headers allow it, and the second shows what was
    // kept. One request in all means it was served without asking; two with one conditional mean
    // the server confirmed the copy, which still counts as from the cache.
    Fetched first = fetch(inet, server.wurl(c.path));
    Fetched second = fetch(inet, server.wurl(c.path));
    ASSERT_EQ(VXIinet_RESULT_SUCCESS, second.rc);
    EXPECT_EQ(first.body, second.body);
    EXPECT_EQ(200, second.status());
    EXPECT_EQ(c.secondFromCache, second.fromCache());
    // count() includes the conditional requests, so this is the total; the loop below picks those
    // out.
    EXPECT_EQ(c.requests, server.count(std::string("GET ") + c.path));
    int conditional = 0;
    for (auto &l : server.requests()) conditional += l == std::string("GET ") + c.path + " conditional";
    EXPECT_EQ(c.conditional, conditional);
  }
  // A page's maxage of 0 makes a fresh entry without validators useless: a plain request.
  MapHandle props(VXIMapCreate());
  setInt(props.get(), INET_MAXAGE, 0);
  fetch(inet, server.wurl("/cache/maxage"), INET_METHOD_GET, props.get());
  // One request from the table plus this one. The row with ?size=1500000 does not count, because
  // log lines are compared whole.
  EXPECT_EQ(2, server.count("GET /cache/maxage"));
}

TEST_F(Cache, PostAndSubmittedArgumentsAreNeverKept) {
  MapHandle props(VXIMapCreate());
  VXIMap *args = VXIMapCreate();
  setString(args, L"a", L"1");
  VXIMapSetProperty(props.get(), INET_URL_QUERY_ARGS, asValue(args));
  // Two rounds, because a kept response would show as a single request in the second one.
  for (int i = 0; i < 2; ++i) {
    fetch(inet, server.wurl("/echo"), INET_METHOD_POST, props.get());
    fetch(inet, server.wurl("/cache/maxage"), INET_METHOD_GET, props.get());
  }
  EXPECT_EQ(2, server.count("POST /echo"));
  // The same path is stored when fetched plainly; here the submitted argument alone keeps it out.
  EXPECT_EQ(2, server.count("GET /cache/maxage?a=1"));
  EXPECT_EQ(0u, stats().stores);
}

TEST_F(Cache, LeastRecentlyUsedGoesFirstAndBodiesLiveOnDisk) {
  storeRaw(L"http://x/a", 900'000);
  storeRaw(L"http://x/b", 900'000);
  EXPECT_TRUE(present(L"http://x/a"));  // a is now the most recent
  storeRaw(L"http://x/c", 900'000);     // 2.7 MB > 2 MB: b goes
  EXPECT_TRUE(present(L"http://x/a"));
  EXPECT_FALSE(present(L"http://x/b"));
  EXPECT_TRUE(present(L"http://x/c"));
  // One eviction is enough: 2.7 MB less 0.9 MB is 1.8 MB, under the limit, and no extra room is
  // asked for.
  EXPECT_EQ(1u, stats().evictions);
  EXPECT_EQ(1'800'000u, stats().bytes);
  int files = 0;
  // Counts just the .body files, as the directory may hold others.
  for (auto &e : fs::directory_iterator(dir)) files += e.path().extension() == ".body";
  EXPECT_EQ(2, files);
}

TEST_F(Cache, InitTwiceKeepsTheFirstSettings) {
  fs::path other = dir / "inet";
  // Asks for 200 MB and another directory. It reports success, and the checks below show that
  // neither took effect.
  EXPECT_EQ(VXIcache_RESULT_SUCCESS, SBcacheInit(nullptr, 0, other.wstring().c_str(), 200, 20, 3600, 1, 1));
  storeRaw(L"http://x/one", 10);
  EXPECT_FALSE(fs::exists(other));
  storeRaw(L"http://x/big", 900'000);
  storeRaw(L"http://x/big2", 900'000);
  storeRaw(L"http://x/big3", 900'000);  // the first limit (2 MB) still holds
  // Three entries of 900,000 bytes make 2.7 MB, which would fit in 200 MB without any eviction.
  EXPECT_GE(stats().evictions, 1u);
  VXIcacheInterface *second = nullptr;
  ASSERT_EQ(VXIcache_RESULT_SUCCESS, SBcacheCreateResource(nullptr, &second));
  VXIcacheEntry e{};
  // Stored through the first interface and found through the second.
  EXPECT_EQ(VXIcache_RESULT_SUCCESS, second->Lookup(second, L"http://x/big3", -1, -1, &e));  // one shared store
  EXPECT_EQ(900'000u, e.size);
  second->ReleaseEntry(second, &e);
  SBcacheDestroyResource(&second);
}

TEST_F(Cache, EntriesOutliveTheProcessWhenUnlocked) {
  storeRaw(L"http://x/kept", 100);
  // The interface made in SetUp is kept across the shutdown and the new set-up, and the lookups
  // below go through it.
  SBcacheShutdown();  // as a process ends: the files stay
  ASSERT_EQ(VXIcache_RESULT_SUCCESS, SBcacheInit(nullptr, 0, dir.wstring().c_str(), 2, 1, 3600, 1, 0));
  EXPECT_TRUE(present(L"http://x/kept"));
  storeRaw(L"http://x/second", 100);  // serials go on after the reloaded ones
  // If numbering began again at the start, the second entry could take over the first one's file.
  EXPECT_TRUE(present(L"http://x/kept"));
  SBcacheShutdown();
  // The same set-up but for the last argument but one, now 0: the files found in the directory are
  // removed instead of reloaded.
  ASSERT_EQ(VXIcache_RESULT_SUCCESS, SBcacheInit(nullptr, 0, dir.wstring().c_str(), 2, 1, 3600, 0, 0));
  EXPECT_FALSE(present(L"http://x/kept"));
  EXPECT_TRUE(fs::is_empty(dir));
}

namespace {

// Python's stock file server on a free loopback port; killed with the object.
class StockServer {
 public:
  explicit StockServer(const std::string &root) {
    int out[2];
    if (pipe(out) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      // Port 0 lets the system choose a free one. Without -u, Python would hold its banner back in
      // a buffer, since its output is a pipe, and the wait below would run out.
      execlp("python3", "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
             root.c_str(), (char *)nullptr);
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (poll(&p, 1, 20000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
    // The server writes its request log to standard error, so nothing more is needed from this
    // pipe.
    close(out[0]);
    // "Serving HTTP on 127.0.0.1 port 40123 (http://127.0.0.1:40123/) ..."
    size_t at = line.find(" port ");
    // Skips the six characters of " port "; atoi stops at the space after the number.
    if (at != std::string::npos) m_port = std::atoi(line.c_str() + at + 6);
  }
  ~StockServer() {
    if (m_pid <= 0) return;
    // This server does not watch its standard input, so it needs a signal; waitpid then collects
    // the process.
    kill(m_pid, SIGTERM);
    int st;
    waitpid(m_pid, &st, 0);
  }
  std::wstring url(const std::string &path) const {
    return fromUtf8("http://127.0.0.1:" + std::to_string(m_port) + path);
  }
  int port() const { return m_port; }

 private:
  pid_t m_pid = -1;
  int m_port = 0;
};

}  // namespace

TEST_F(Cache, StockServerLastModifiedGivesA304Refresh) {
  fs::path root = dir / "www";
  fs::create_directories(root);
  // The temporary stream closes at the end of the statement, so the page is complete on disk
  // before the server starts.
  std::ofstream(root / "page.vxml") << "<vxml version='2.1'/>";
  StockServer stock(root.string());
  ASSERT_GT(stock.port(), 0);
  Fetched first = fetch(inet, stock.url("/page.vxml"));
  ASSERT_EQ(VXIinet_RESULT_SUCCESS, first.rc);
  EXPECT_EQ(21, first.size());
  EXPECT_FALSE(first.fromCache());
  Fetched second = fetch(inet, stock.url("/page.vxml"));  // Last-Modified only: asked again, 304
  // A 304 carries no body, so this text can only have come from the cache.
  EXPECT_EQ("<vxml version='2.1'/>", second.body);
  EXPECT_TRUE(second.fromCache());
  EXPECT_EQ(1u, stats().stale);
  EXPECT_EQ(VXIinet_RESULT_NOT_FOUND, fetch(inet, stock.url("/missing.vxml")).rc);
}
