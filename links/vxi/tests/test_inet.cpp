// The fetch pool and its document cache against the loopback HTTP peer:
// cache on and off, expiry on the driven clock, more requests than workers,
// two documents at once, a synchronous wait given up, workers whose
// resources cannot be made, documents that bring no data, and the channels'
// front end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ClassGlobals.h"
#include "InetFetcher.h"
#include "InetManager.h"
#include "InetWrapper.h"
#include "PyServer.h"
#include "SBcache.h"
#include "SBinet.h"
#include "TarnGlobals.h"
#include "TarnUtils.h"
#include "TestSupport.h"
#include "platform/Clock.h"

namespace {

using vesk::test::Eventually;

std::pair<CRV, std::string> Result(CRV rc, const std::string& text) { return {rc, text}; }

std::string Take(char* data, int length) {
    std::string text = data != nullptr ? std::string(data, static_cast<size_t>(length)) : std::string("(none)");
    if (data != nullptr) TarnUtils::tarn_delete(data, true, __FILE__, __LINE__);
    return text;
}

// What the asynchronous callbacks brought, in the order they came.
struct Arrivals {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> bodies;
    static void Callback(char* data, int length, void* user, int) {
        auto* self = static_cast<Arrivals*>(user);
        // Told under the lock: a waiter that returns may drop the object.
        std::lock_guard<std::mutex> hold(self->mutex);
        self->bodies.push_back(data != nullptr ? std::string(data, static_cast<size_t>(length)) : "(none)");
        self->cv.notify_all();
    }
    std::vector<std::string> WaitFor(size_t count) {
        std::unique_lock<std::mutex> hold(mutex);
        cv.wait_for(hold, std::chrono::seconds(30), [&] { return bodies.size() >= count; });
        return bodies;
    }
};

class FetchPool : public ::testing::Test {
protected:
    static void SetUpTestSuite() { TarnGlobals::InitStatic(); }

    void SetUp() override {
        std::filesystem::create_directories("www");
        vesk::test::WriteFile("www/hello.ulaw", std::string(800, 'h'));
        vesk::test::WriteFile("www/a.txt", "document a");
        vesk::test::WriteFile("www/b.txt", "document b");
        vesk::test::WriteFile("www/empty.txt", "");
        m_pServer = std::make_unique<PyServer>(std::vector<std::string>{"--root", "www"});
        ASSERT_NE(m_pServer->port(), 0);
        tarn::plat::Clock::SetSource(&m_Clock);
    }
    void TearDown() override {
        InetWrapper::Shutdown();
        // What the fetch library kept of the documents goes with it.
        SBcacheShutdown();
        SBinetShutdown();
        tarn::plat::Clock::SetSource(nullptr);
        m_pServer.reset();
    }

    InetSettings Settings(int64_t cacheLimit, int threads) {
        InetSettings settings;
        settings.cacheLimit = cacheLimit;
        settings.cacheLifetime = 60;
        settings.threads = threads;
        settings.retryPauseMs = 0;
        return settings;
    }

    // A synchronous fetch: its result and its bytes.
    std::pair<CRV, std::string> Get(InetWrapper& wrapper, const std::string& path) {
        char* data = nullptr;
        int length = 0;
        const CRV rc = wrapper.GetHttpData(m_pServer->wurl(path), data, length, nullptr, nullptr, 0);
        return {rc, Take(data, length)};
    }

    int Fetches(const std::string& path) { return m_pServer->count("GET " + path); }

    tarn::plat::ManualClock m_Clock;
    std::unique_ptr<PyServer> m_pServer;
};

TEST_F(FetchPool, ACachedDocumentIsServedUntilItExpiresAndWithoutACacheEveryTime) {
    InetSettings settings = Settings(1048576, 2);
    InetWrapper wrapper(nullptr, &settings);
    const uint64_t hits = InetWrapper::m_nHits.load();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(wrapper, "/hello.ulaw"), Result(CRV_OK, std::string(800, 'h')));
    EXPECT_EQ(Fetches("/hello.ulaw"), 1);
    EXPECT_EQ(InetWrapper::m_nHits.load(), hits + 2);
    EXPECT_EQ(InetWrapper::GetCacheDataSize(), 800);
    // Within its lifetime, then past it: fetched again, and kept again.
    m_Clock.AdvanceSeconds(59);
    EXPECT_EQ(Get(wrapper, "/hello.ulaw").first, CRV_OK);
    EXPECT_EQ(Fetches("/hello.ulaw"), 1);
    m_Clock.AdvanceSeconds(2);
    EXPECT_EQ(Get(wrapper, "/hello.ulaw").first, CRV_OK);
    EXPECT_EQ(Get(wrapper, "/hello.ulaw").first, CRV_OK);
    EXPECT_EQ(Fetches("/hello.ulaw"), 2);
    EXPECT_EQ(InetWrapper::GetCacheEntries(), 1u);

    InetWrapper::Shutdown();
    settings = Settings(0, 2);
    InetWrapper uncached(nullptr, &settings);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(uncached, "/a.txt").second, "document a");
    EXPECT_EQ(Fetches("/a.txt"), 3);
    EXPECT_EQ(InetWrapper::GetCacheEntries(), 0u);
    // A document whose length is not told is read in pieces.
    EXPECT_EQ(Get(uncached, "/nolen"), Result(CRV_OK, std::string(5000, 'x')));
}

TEST_F(FetchPool, TwoWorkersServeFiveRequestsTheRestWaitInTheQueue) {
    InetSettings settings = Settings(1048576, 2);
    InetWrapper wrapper(nullptr, &settings);
    const uint64_t before = InetManager::m_nNoThreads.load();
    Arrivals arrivals;
    for (int i = 0; i < 5; ++i) {
        char* data = nullptr;
        int length = 0;
        const std::string path = "/slow?s=0.3&n=" + std::to_string(i);
        EXPECT_EQ(wrapper.GetHttpData(m_pServer->wurl(path), data, length, &Arrivals::Callback, &arrivals, 7),
                  CRV_PENDING);
        EXPECT_EQ(data, nullptr);
    }
    EXPECT_EQ(arrivals.WaitFor(5), std::vector<std::string>(5, "late"));
    EXPECT_EQ(InetWrapper::GetManager()->GetBusyPeak(), 2);
    EXPECT_GT(InetManager::m_nNoThreads.load(), before);
    EXPECT_EQ(InetWrapper::GetCacheEntries(), 5u);
}

TEST_F(FetchPool, TwoDocumentsFetchedAtOnceAreKeptUnderTheirOwnUrls) {
    InetSettings settings = Settings(1048576, 2);
    InetWrapper first(nullptr, &settings);
    InetWrapper second(nullptr, &settings);
    Arrivals arrivals;
    char* data = nullptr;
    int length = 0;
    // The same caller data for both: the cache tells them apart by request.
    EXPECT_EQ(first.GetHttpData(m_pServer->wurl("/a.txt"), data, length, &Arrivals::Callback, &arrivals, 1),
              CRV_PENDING);
    EXPECT_EQ(second.GetHttpData(m_pServer->wurl("/b.txt"), data, length, &Arrivals::Callback, &arrivals, 2),
              CRV_PENDING);
    arrivals.WaitFor(2);
    ASSERT_TRUE(Eventually([] { return InetWrapper::GetCacheRequests() == 0; }, 20));
    EXPECT_EQ(Get(first, "/b.txt").second, "document b");
    EXPECT_EQ(Get(second, "/a.txt").second, "document a");
    EXPECT_EQ(Fetches("/a.txt") + Fetches("/b.txt"), 2);
}

// The caller gives up after 20,342 ms of the process clock; the request
// stays with its worker, whose late answer does not reach the caller's
// next request.
TEST_F(FetchPool, ASynchronousRequestIsGivenUpOnTheClockAndLivesUntilItsWorkerIsDone) {
    InetSettings settings = Settings(1048576, 1);
    InetWrapper wrapper(nullptr, &settings);
    InetManager* manager = InetWrapper::GetManager();
    auto slow = std::async(std::launch::async, [&] { return Get(wrapper, "/slow?s=2"); });
    ASSERT_TRUE(Eventually([&] { return InetWrapper::m_nWaiting.load() == 1 && manager->GetIdleCount() == 0; }, 20));
    m_Clock.AdvanceMillis(20341);
    EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    m_Clock.AdvanceMillis(1);
    ASSERT_EQ(slow.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(slow.get(), Result(CRV_FAILED, std::string("(none)")));
    // The worker still fetches it; the next request waits behind it and
    // gets its own document.
    EXPECT_EQ(Get(wrapper, "/a.txt"), Result(CRV_OK, std::string("document a")));
    EXPECT_EQ(Fetches("/slow?s=2"), 1);
    EXPECT_EQ(Get(wrapper, "/slow?s=2").second, "late");  // stored by the worker when it was done
    EXPECT_EQ(Fetches("/slow?s=2"), 1);
}

// The pool stops while a worker's fetch stalls (its answer would come in
// 30 s): the fetch is given up, its caller hears that nothing came, and the
// worker ends before its fetch resources go.
TEST_F(FetchPool, StoppingThePoolGivesUpAStalledFetch) {
    InetSettings settings = Settings(0, 1);
    InetWrapper wrapper(nullptr, &settings);
    Arrivals arrivals;
    char* data = nullptr;
    int length = 0;
    EXPECT_EQ(wrapper.GetHttpData(m_pServer->wurl("/slow?s=30"), data, length, &Arrivals::Callback, &arrivals, 1),
              CRV_PENDING);
    ASSERT_TRUE(Eventually([&] { return Fetches("/slow?s=30") == 1; }, 20));
    InetWrapper::Shutdown();
    std::lock_guard<std::mutex> hold(arrivals.mutex);
    EXPECT_EQ(arrivals.bodies, std::vector<std::string>{"(none)"});
}

int g_nMade = 0;
int g_nFailFirst = 0;
int FailingMaker(VXIinetInterface**, VXIcacheInterface**) { return ++g_nMade <= g_nFailFirst ? 1 : 2; }

TEST_F(FetchPool, WorkersWhoseResourcesFailAreTriedTenTimesThenLeftOut) {
    InetSettings settings = Settings(0, 1);
    settings.maker = &FailingMaker;
    g_nMade = 0;
    g_nFailFirst = 100;
    {
        InetWrapper wrapper(nullptr, &settings);
        EXPECT_EQ(g_nMade, 10);
        EXPECT_EQ(InetWrapper::GetManager()->GetWorkerCount(), 0u);
        // No worker: a fetch fails at once instead of waiting for one.
        EXPECT_EQ(Get(wrapper, "/a.txt").first, CRV_FAILED);
        Arrivals arrivals;
        char* data = nullptr;
        int length = 0;
        EXPECT_EQ(wrapper.GetHttpData(m_pServer->wurl("/a.txt"), data, length, &Arrivals::Callback, &arrivals, 0),
                  CRV_PENDING);
        EXPECT_EQ(arrivals.WaitFor(1), std::vector<std::string>{"(none)"});
    }
    InetWrapper::Shutdown();
    // Index 0 fails ten times and is left out; index 1 is made at once.
    settings = Settings(0, 2);
    g_nMade = 0;
    g_nFailFirst = 10;
    settings.maker = [](VXIinetInterface** inet, VXIcacheInterface** cache) -> int {
        return ++g_nMade <= g_nFailFirst ? 1 : 0;
    };
    InetWrapper wrapper(nullptr, &settings);
    EXPECT_EQ(g_nMade, 11);
    EXPECT_EQ(InetWrapper::GetManager()->GetWorkerCount(), 1u);
}

TEST_F(FetchPool, DocumentsThatBringNoDataFailAndLeaveNothingInTheCache) {
    InetSettings settings = Settings(1048576, 2);
    InetWrapper wrapper(nullptr, &settings);
    for (const char* path : {"/status/404", "/status/500", "/empty.txt", "/missing.ulaw"}) {
        EXPECT_EQ(Get(wrapper, path), Result(CRV_FAILED, std::string("(none)"))) << path;
        Arrivals arrivals;
        char* data = nullptr;
        int length = 0;
        EXPECT_EQ(wrapper.GetHttpData(m_pServer->wurl(path), data, length, &Arrivals::Callback, &arrivals, 0),
                  CRV_PENDING);
        EXPECT_EQ(arrivals.WaitFor(1), std::vector<std::string>{"(none)"}) << path;
    }
    ASSERT_TRUE(Eventually([] { return InetWrapper::GetCacheRequests() == 0; }, 20));
    EXPECT_EQ(InetWrapper::GetCacheEntries(), 0u);
    EXPECT_EQ(InetWrapper::GetCacheDataSize(), 0);
}

// The channels' front end: installed as the layer's fetcher, a wrapper per
// channel on its first fetch; one prompt for twenty calls is fetched once.
TEST_F(FetchPool, TheFrontEndServesEveryChannelFromOneCache) {
    InetSettings settings = Settings(1048576, 2);
    InetFetcher::Install(nullptr, &settings);
    EXPECT_EQ(ClassGlobals::m_HttpFetcher.load(), &InetFetcher::Fetch);
    std::vector<char> channels(20);  // stand for channels: only their addresses are keys
    std::vector<InetWrapper*> wrappers;
    for (char& slot : channels) {
        auto* channel = reinterpret_cast<ClassChannel*>(&slot);
        char* data = nullptr;
        int length = 0;
        EXPECT_EQ(InetFetcher::Fetch(channel, m_pServer->url("/hello.ulaw"), data, length, nullptr, nullptr, 0), CRV_OK);
        EXPECT_EQ(Take(data, length), std::string(800, 'h'));
        wrappers.push_back(InetFetcher::GetWrapper(channel));
        EXPECT_EQ(InetFetcher::GetWrapper(channel), wrappers.back());
    }
    EXPECT_EQ(std::set<InetWrapper*>(wrappers.begin(), wrappers.end()).size(), 20u);
    EXPECT_EQ(Fetches("/hello.ulaw"), 1);
    InetFetcher::Remove();
    EXPECT_EQ(ClassGlobals::m_HttpFetcher.load(), nullptr);
    EXPECT_EQ(InetWrapper::GetManager(), nullptr);
    char* data = nullptr;
    int length = 0;
    EXPECT_EQ(InetFetcher::Fetch(reinterpret_cast<ClassChannel*>(&channels[0]), m_pServer->url("/a.txt"), data, length,
                                 nullptr, nullptr, 0),
              CRV_FAILED);
}

}  // namespace
