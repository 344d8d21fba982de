/*
 * Serves documents from a process-wide cache and sends the other requests to the shared pool. With
 * the cache on, a request is entered under its number before it is queued; the worker's call to
 * Fetched finds the entry by that number and fills or drops it, and MaintainCache then trims the
 * cache. A caller with a callback returns at once, one without waits on its wrapper's completion
 * until a deadline. One lock guards the pool pointer, another the cache.
 */
#include "InetWrapper.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "InetCacheDescr.h"
#include "InetRequest.h"
#include "TarnLog.h"
#include "TarnUtils.h"
#include "platform/Clock.h"

std::atomic<uint64_t> InetWrapper::m_nHits{0};
std::atomic<uint64_t> InetWrapper::m_nMisses{0};
std::atomic<int> InetWrapper::m_nWaiting{0};

namespace {

// The cache and the pool, process-wide. The cache lock guards both maps
// and the size; a fetch never runs under it.
struct Shared {
    std::mutex cacheLock;
    std::map<std::wstring, std::shared_ptr<InetCacheDescr>> cache;
    // The entry each request in flight fills, by request number.
    std::map<uint64_t, std::shared_ptr<InetCacheDescr>> requests;
    int64_t dataSize = 0;
    std::mutex managerLock;
    // Held by every fetch under way as well: a pool stopped meanwhile goes
    // when the last of them is done with it.
    std::shared_ptr<InetManager> manager;
};

Shared& State() {
    static Shared* shared = new Shared;  // used by worker threads up to the end of the process
    return *shared;
}

std::string Narrow(const std::wstring& text) { return TarnUtils::w2s(text); }

}  // namespace

InetWrapper::InetWrapper(TarnLog* log, const InetSettings* settings)
    : m_pLog(log), m_pCompletion(std::make_shared<InetCompletion>()) {
    StartPool(log, settings);
    // A waiter looks at the clock again when a test moves it.
    std::weak_ptr<InetCompletion> completion = m_pCompletion;
    // The hook holds the completion weakly, so it neither keeps it alive nor needs the wrapper to
    // exist.
    m_nMoveHook = tarn::plat::Clock::AddMoveHook([completion] {
        if (auto held = completion.lock()) held->Nudge();
    });
}

InetWrapper::~InetWrapper() { tarn::plat::Clock::RemoveMoveHook(m_nMoveHook); }

void InetWrapper::StartPool(TarnLog* log, const InetSettings* settings) {
    Shared& shared = State();
    // Check and start share one lock, so two first wrappers cannot start two pools. Settings given
    // while a pool exists are ignored.
    std::lock_guard<std::mutex> hold(shared.managerLock);
    if (shared.manager) return;
    shared.manager = std::make_shared<InetManager>(settings != nullptr ? *settings : InetSettings::FromConfig(), log);
    shared.manager->Run();
}

// The pointer carries no hold on the pool and is good only while something else keeps it; use
// HoldManager to work with the pool across a Shutdown.
InetManager* InetWrapper::GetManager() { return HoldManager().get(); }

std::shared_ptr<InetManager> InetWrapper::HoldManager() {
    Shared& shared = State();
    std::lock_guard<std::mutex> hold(shared.managerLock);
    return shared.manager;
}

void InetWrapper::Shutdown() {
    Shared& shared = State();
    std::shared_ptr<InetManager> manager;
    {
        std::lock_guard<std::mutex> hold(shared.managerLock);
        // Taken out under the lock but released outside it: a callback on a worker's thread may
        // ask for the pool while that thread is waited for, and the two would block each other if
        // the lock were still held.
        manager = std::move(shared.manager);
    }
    manager.reset();  // its workers finish what they hold; queued requests fail
    // Emptied after the pool is let go, so that documents stored by its last workers go too. A
    // worker kept on by a caller's hold finds its number gone and stores nothing.
    std::lock_guard<std::mutex> hold(shared.cacheLock);
    shared.cache.clear();
    shared.requests.clear();
    shared.dataSize = 0;
}

int64_t InetWrapper::NowSeconds() { return tarn::plat::Clock::MonoMillis() / 1000; }

CRV InetWrapper::GetHttpData(const std::wstring& url, char*& data, int& length, HttpDataCallback callback,
                             void* user, int call) {
    data = nullptr;
    length = 0;
    // Held to the end of the call, the wait included, since settings refers into the manager.
    const std::shared_ptr<InetManager> manager = HoldManager();
    if (manager == nullptr) {
        if (m_pLog != nullptr) m_pLog->log(LOG_WARNING, "Fetch pool stopped, '%s' not fetched\n", Narrow(url).c_str());
        return CRV_FAILED;
    }
    const InetSettings& settings = manager->GetSettings();
    const bool cacheOn = settings.cacheLimit > 0;
    // A hit is delivered through data even when a callback was given, and the callback is then not
    // called.
    if (cacheOn && FromCache(url, data, length)) return CRV_OK;
    ++m_nMisses;
    auto request = std::make_shared<InetRequest>(url, callback, user, call,
                                                 callback == nullptr ? m_pCompletion : nullptr);
    // Entered before queueing, because a worker may finish the request before this thread goes on,
    // and Fetched stores data only for a number it finds.
    if (cacheOn) EnterRequest(url, request->m_nNumber, settings.cacheLifetime);
    if (m_pLog != nullptr) {
        m_pLog->log(LOG_VERBOSE, "Making inet request, uri '%s', #%llu\n", Narrow(url).c_str(),
                    static_cast<unsigned long long>(request->m_nNumber));
    }
    manager->AddRequest(request);
    if (callback != nullptr) return CRV_PENDING;
    return Wait(request, settings.syncWaitMs, data, length);
}

bool InetWrapper::FromCache(const std::wstring& url, char*& data, int& length) {
    Shared& shared = State();
    std::vector<char> copy;
    {
        std::lock_guard<std::mutex> hold(shared.cacheLock);
        const auto found = shared.cache.find(url);
        if (found == shared.cache.end()) return false;
        const InetCacheDescr& descr = *found->second;
        // An entry requested at second 100 with a lifetime of 60 expires at 160: it is served at
        // 159 and refused at 160. A refused entry stays until it is refilled or cleaned up.
        if (!descr.m_bHasData || descr.m_nExpiry <= NowSeconds()) return false;
        data = static_cast<char*>(TarnUtils::tarn_new(static_cast<uint32_t>(descr.m_Data.size()), __FILE__, __LINE__));
        memcpy(data, descr.m_Data.data(), descr.m_Data.size());
        length = static_cast<int>(descr.m_Data.size());
    }
    ++m_nHits;
    if (m_pLog != nullptr && m_pLog->ShouldLog(LOG_VERBOSE)) {
        m_pLog->log(LOG_VERBOSE, "Filling url '%s' in from cache, len %d\n", Narrow(url).c_str(), length);
    }
    return true;
}

void InetWrapper::EnterRequest(const std::wstring& url, uint64_t number, int64_t lifetime) {
    Shared& shared = State();
    const int64_t expiry = NowSeconds() + lifetime;
    std::lock_guard<std::mutex> hold(shared.cacheLock);
    // Requests for one URL share an entry. While it has no data FromCache passes it over, so
    // callers arriving meanwhile each start a fetch; if it holds older data, the renewed expiry
    // lets these be served during the fetch.
    std::shared_ptr<InetCacheDescr>& descr = shared.cache[url];
    if (!descr) descr = std::make_shared<InetCacheDescr>(url, expiry);
    descr->m_nExpiry = expiry;
    descr->m_bBusy = true;
    shared.requests[number] = descr;
}

CRV InetWrapper::Wait(const std::shared_ptr<InetRequest>& request, int64_t waitMs, char*& data, int& length) {
    InetCompletion& completion = *m_pCompletion;
    const int64_t deadline = tarn::plat::Clock::MonoMillis() + waitMs;
    {
        std::unique_lock<std::mutex> hold(completion.mutex);
        ++m_nWaiting;
        struct Done {
            ~Done() { --m_nWaiting; }
        } done;
        for (;;) {
            if (completion.finished == request->m_nNumber) break;
            // Worked out anew after each wake-up, so a nudge or the end of an older request does
            // not lengthen the wait: begun at 1000 ms with 20342, it ends at 21342, and a wake-up
            // at 5000 leaves 16342.
            const int64_t left = deadline - tarn::plat::Clock::MonoMillis();
            if (left <= 0) {
                // The request stays with its worker, which lets it go.
                if (m_pLog != nullptr) {
                    m_pLog->log(LOG_WARNING, "!Sync request #%llu for '%s' not done in %lld ms, given up\n",
                                static_cast<unsigned long long>(request->m_nNumber), Narrow(request->m_sUrl).c_str(),
                                static_cast<long long>(waitMs));
                }
                return CRV_FAILED;
            }
            completion.done.wait_for(hold, std::chrono::milliseconds(left));
        }
    }
    data = request->TakeData(length);
    if (m_pLog != nullptr) {
        m_pLog->log(LOG_VERBOSE, "Sync request processed, req #%llu, %d bytes\n",
                    static_cast<unsigned long long>(request->m_nNumber), length);
    }
    return data != nullptr ? CRV_OK : CRV_FAILED;
}

void InetWrapper::Fetched(const InetRequest& request, TarnLog* log) {
    Shared& shared = State();
    std::lock_guard<std::mutex> hold(shared.cacheLock);
    const auto found = shared.requests.find(request.m_nNumber);
    if (found == shared.requests.end()) return;  // the cache was off, or emptied meanwhile
    std::shared_ptr<InetCacheDescr> descr = found->second;
    shared.requests.erase(found);
    // With two fetches of one URL in flight, the first to end leaves the entry busy and the second
    // clears it.
    const bool othersFill = std::any_of(shared.requests.begin(), shared.requests.end(),
                                        [&](const auto& entry) { return entry.second == descr; });
    descr->m_bBusy = othersFill;
    if (!request.HasData()) {
        if (log != nullptr) log->log(LOG_INFO, "Delete cache request for the failed url\n");
        // An entry that never had data goes with its last fetch.
        if (!descr->m_bHasData && !othersFill) {
            const auto entry = shared.cache.find(descr->m_sUrl);
            if (entry != shared.cache.end() && entry->second == descr) shared.cache.erase(entry);
        }
        return;
    }
    if (descr->m_sUrl != request.m_sUrl) {
        if (log != nullptr) {
            log->log(LOG_WARNING, "Cache url mismatch: '%s':'%s'\n", Narrow(descr->m_sUrl).c_str(),
                     Narrow(request.m_sUrl).c_str());
        }
        return;
    }
    // Booked before the data are replaced, while GetSize still tells the old size: 5000 bytes in
    // place of 3000 add 2000.
    shared.dataSize += static_cast<int64_t>(request.GetData().size()) - descr->GetSize();
    descr->m_Data = request.GetData();
    descr->m_bHasData = true;
    if (log != nullptr) {
        log->log(LOG_INFO, "Stored in cache, url '%s', len %d, css %lld\n", Narrow(descr->m_sUrl).c_str(),
                 static_cast<int>(descr->m_Data.size()), static_cast<long long>(shared.dataSize));
    }
}

void InetWrapper::MaintainCache(int64_t limit, TarnLog* log) {
    Shared& shared = State();
    std::lock_guard<std::mutex> hold(shared.cacheLock);
    // Cleanup starts a fifth above the limit and stops below it, so it does not run after every
    // fetch.
    if (shared.dataSize < limit + limit / 5) {
        if (log != nullptr && log->ShouldLog(LOG_VERBOSE)) {
            log->log(LOG_VERBOSE, "Cache size %lld, limit %lld - no cleanup \n", static_cast<long long>(shared.dataSize),
                     static_cast<long long>(limit));
        }
        return;
    }
    if (log != nullptr) {
        log->log(LOG_INFO, "Cache cleanup, size %lld, max %lld, entries %d\n", static_cast<long long>(shared.dataSize),
                 static_cast<long long>(limit), static_cast<int>(shared.cache.size()));
    }
    std::vector<std::shared_ptr<InetCacheDescr>> order;
    order.reserve(shared.cache.size());
    for (const auto& [url, descr] : shared.cache) order.push_back(descr);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        return a->m_nExpiry != b->m_nExpiry ? a->m_nExpiry < b->m_nExpiry : a->GetSize() < b->GetSize();
    });
    // Earliest expiry goes first. At a limit of 1000, entries of 400, 300 and 500 in this order
    // total 1200; dropping the first leaves 800 and the loop ends.
    for (const auto& descr : order) {
        if (shared.dataSize < limit) break;
        // A fetch in flight still points to a busy entry and would book its size after the entry
        // had left the cache. The total may therefore stay above the limit.
        if (descr->m_bBusy) continue;
        shared.dataSize -= descr->GetSize();
        shared.cache.erase(descr->m_sUrl);
    }
    if (log != nullptr) {
        log->log(LOG_INFO, "Cache cleanup finished, size %lld, max %lld, entries %d\n",
                 static_cast<long long>(shared.dataSize), static_cast<long long>(limit),
                 static_cast<int>(shared.cache.size()));
    }
}

size_t InetWrapper::GetCacheEntries() {
    std::lock_guard<std::mutex> hold(State().cacheLock);
    return State().cache.size();
}

int64_t InetWrapper::GetCacheDataSize() {
    std::lock_guard<std::mutex> hold(State().cacheLock);
    return State().dataSize;
}

size_t InetWrapper::GetCacheRequests() {
    std::lock_guard<std::mutex> hold(State().cacheLock);
    return State().requests.size();
}

// Reads everything under one lock, so the figures belong to the same moment. The getters above
// lock the same non-recursive mutex and must not be called from here.
std::string InetWrapper::GetCacheReport() {
    std::lock_guard<std::mutex> hold(State().cacheLock);
    return "Cache size: entries " + std::to_string(State().cache.size()) + ", requests " +
           std::to_string(State().requests.size()) + ", data " + std::to_string(State().dataSize);
}
