/*
 * Pairs queued fetch requests with idle worker threads, first come, first served. AddRequest
 * queues a request and sets the event; the manager's own thread wakes in MainLoop and Dispatch
 * hands requests out until the queue or the idle list is empty. AddWorker puts a worker back and
 * sets the same event, so waiting requests move on. The queue and the idle list each have a mutex,
 * and the two are not held together. Requests that cannot be served end through Fail, so their
 * callers still hear of them.
 */
#include "InetManager.h"

#include <algorithm>

#include "ClassGlobals.h"
#include "InetRequest.h"
#include "InetWorker.h"
#include "InetWrapper.h"
#include "SBcache.h"
#include "TarnLog.h"
#include "TarnUtils.h"
#include "TarnXercesHelper.h"
#include "platform/Clock.h"

// Static, so the count carries on when a later manager replaces this one.
std::atomic<uint64_t> InetManager::m_nNoThreads{0};

namespace {

constexpr int64_t kMegabyte = 1048576;
constexpr int kDefaultThreads = 5;
constexpr long kReportSeconds = 30;
// The manager sleeps until there is work; this only bounds a sleep so that
// the cache report still comes now and then on a busy process.
constexpr uint32_t kIdleWaitMs = 30000;

// A missing entry and text that is not a number both read as 0.
int64_t Number(const char* text) { return text != nullptr ? atoll(text) : 0; }

}  // namespace

InetSettings InetSettings::FromConfig() {
    InetSettings settings;
    TarnXercesHelper* config = g_class != nullptr ? g_class->GetConfig() : nullptr;
    if (config != nullptr) {
        // Configured in megabytes and kept in bytes: 10 becomes 10485760.
        settings.cacheLimit = Number(config->GetConfig("Environment", "InetCacheSize")) * kMegabyte;
        settings.cacheLifetime = Number(config->GetConfig("Environment", "InetCacheTimeout"));
        const int64_t threads = Number(config->GetConfig("Environment", "InetThreads"));
        // A missing, zero or negative count gives 5 threads, and 5000 is cut to 1000.
        settings.threads = threads > 0 ? static_cast<int>(std::min<int64_t>(threads, 1000)) : kDefaultThreads;
    }
    if (settings.cacheLimit < 0) settings.cacheLimit = 0;
    return settings;
}

InetManager::InetManager(const InetSettings& settings, TarnLog* log)
    : TarnThread("inet-manager", nullptr, log), m_Settings(settings) {
    if (g_class != nullptr) {
        g_class->m_nInetCacheLimit = m_Settings.cacheLimit;
        g_class->m_nInetCacheLifetime = m_Settings.cacheLifetime;
    }
    const VXIcacheResult cacheRc = SBcacheInit(nullptr, 101000, L"./cache/inet", 200, 20, 3600, 1, 1);
    // A failed cache start is only logged; the pool is built all the same.
    if (cacheRc != VXIcache_RESULT_SUCCESS) m_pLog->log(LOG_WARNING, "!Unable to initialize cache - %d\n", cacheRc);
    for (int index = 0; index < m_Settings.threads; ++index) {
        std::unique_ptr<InetWorker> worker;
        // At least one attempt is made even if the setting is 0 or less. With 3 attempts there is
        // a pause after the first and the second, but none after the last.
        for (int attempt = 1; attempt <= std::max(m_Settings.attempts, 1); ++attempt) {
            auto made = std::make_unique<InetWorker>(index, this, log);
            if (made->GetFailure() == 0) {
                worker = std::move(made);
                break;
            }
            m_pLog->log(LOG_WARNING, "Failed to create inet object, will retry\n");
            if (attempt < m_Settings.attempts && m_Settings.retryPauseMs > 0) tarn::plat::SleepMillis(m_Settings.retryPauseMs);
        }
        if (!worker) {
            m_pLog->log(LOG_ERROR, "!Inet worker %d left out after %d attempts\n", index, m_Settings.attempts);
            // The pool goes on with fewer workers, and this index stays absent from m_Workers.
            continue;
        }
        // Started before it is listed as idle, so a worker taken from the list is already running.
        worker->Run();
        {
            std::lock_guard<std::mutex> hold(m_WorkerMutex);
            m_Idle.push_back(worker.get());
        }
        m_pLog->log(LOG_INFO, "Created worker thread %d\n", index);
        m_Workers[index] = std::move(worker);
    }
    m_pLog->log(LOG_INFO, "Pool of %d Inet worker threads.\n", static_cast<int>(m_Workers.size()));
}

InetManager::~InetManager() {
    // The stop flag is set before the event, so the woken loop sees it and leaves. The manager
    // thread has to end before the workers go, or Dispatch could hand a request to a destroyed
    // one.
    RequestStop();
    m_Event.Set();
    StopAndWait();
    // Each worker finishes the request it holds; nothing queued is fetched.
    for (auto& [index, worker] : m_Workers) worker->RequestStop();
    // Emptied before the leftovers are failed: a callback that adds a new request then meets the
    // empty pool in AddRequest and is refused at once instead of being queued.
    m_Workers.clear();
    std::deque<std::shared_ptr<InetRequest>> left;
    {
        std::lock_guard<std::mutex> hold(m_QueueMutex);
        // Swapped into a local so that the callbacks run without the queue mutex, which AddRequest
        // takes as well.
        left.swap(m_Queue);
    }
    for (const auto& request : left) Fail(request);
}

std::string InetManager::GetAsString() {
    return "InetManager, workers " + std::to_string(m_Workers.size()) + ", queued " + std::to_string(GetQueueSize());
}

void InetManager::Fail(const std::shared_ptr<InetRequest>& request) {
    // The completion is finished last, so whoever waits on it finds the callback already returned.
    // The callback is told of the failure by null data and length 0.
    InetWrapper::Fetched(*request, nullptr);
    if (request->m_Callback != nullptr) request->m_Callback(nullptr, 0, request->m_pUser, request->m_nCall);
    if (request->m_pCompletion != nullptr) request->m_pCompletion->Finish(request->m_nNumber);
}

void InetManager::AddRequest(std::shared_ptr<InetRequest> request) {
    if (m_Workers.empty()) {
        m_pLog->log(LOG_WARNING, "!No inet worker, request #%llu for '%s' fails\n",
                    static_cast<unsigned long long>(request->m_nNumber), TarnUtils::w2s(request->m_sUrl).c_str());
        Fail(request);
        return;
    }
    size_t before;
    // Stamped before the push, which moves the pointer away; Dispatch subtracts it to get the
    // wait.
    request->m_nQueued = tarn::plat::Clock::MonoMillis();
    {
        std::lock_guard<std::mutex> hold(m_QueueMutex);
        before = m_Queue.size();
        m_Queue.push_back(std::move(request));
    }
    if (m_pLog->ShouldLog(LOG_VERBOSE)) {
        m_pLog->log(LOG_VERBOSE, "Added req to the queue, size before %d\n", static_cast<int>(before));
    }
    if (g_class != nullptr) {
        ++g_class->m_nInetRequests;
        g_class->m_nInetNoThreads = m_nNoThreads.load();
    }
    m_Event.Set();
}

std::shared_ptr<InetRequest> InetManager::GetRequest(bool remove) {
    std::lock_guard<std::mutex> hold(m_QueueMutex);
    if (m_Queue.empty()) return nullptr;
    std::shared_ptr<InetRequest> first = m_Queue.front();
    // Without remove this is only a peek, and another caller may take the request before the next
    // call.
    if (remove) m_Queue.pop_front();
    return first;
}

InetWorker* InetManager::GetWorker() {
    std::lock_guard<std::mutex> hold(m_WorkerMutex);
    if (m_Idle.empty()) return nullptr;
    // Taken from the front while AddWorker appends at the back, so work rotates through the pool.
    InetWorker* worker = m_Idle.front();
    m_Idle.pop_front();
    // Counted after the pop, so it includes this worker: 5 workers with 3 left idle make 2 busy.
    const int busy = static_cast<int>(m_Workers.size() - m_Idle.size());
    int peak = m_nBusyPeak.load();
    // A failed exchange reloads peak, so the loop ends once this count is stored or a peak at
    // least as high is found.
    while (busy > peak && !m_nBusyPeak.compare_exchange_weak(peak, busy)) {
    }
    return worker;
}

void InetManager::AddWorker(InetWorker* worker) {
    {
        std::lock_guard<std::mutex> hold(m_WorkerMutex);
        m_Idle.push_back(worker);
    }
    m_Event.Set();
}

size_t InetManager::GetIdleCount() {
    std::lock_guard<std::mutex> hold(m_WorkerMutex);
    return m_Idle.size();
}

size_t InetManager::GetQueueSize() {
    std::lock_guard<std::mutex> hold(m_QueueMutex);
    return m_Queue.size();
}

CRV InetManager::MainLoop() {
    while (!IsStopRequested()) {
        MainLoopHook();
        ReportCache();
        m_Event.Wait(kIdleWaitMs);
        // The wake may come from the destructor, in which case nothing more is handed out.
        if (IsStopRequested()) break;
        Dispatch();
    }
    return CRV_OK;
}

void InetManager::Dispatch() {
    // Looks before taking a worker, so an empty queue leaves the idle list alone.
    while (GetRequest(false) != nullptr) {
        InetWorker* worker = GetWorker();
        if (worker == nullptr) {
            const uint64_t times = ++m_nNoThreads;
            if (g_class != nullptr) g_class->m_nInetNoThreads = times;
            m_pLog->log(LOG_INFO, "No worker threads available %llu times\n", static_cast<unsigned long long>(times));
            return;  // a worker that turns idle wakes the manager
        }
        std::shared_ptr<InetRequest> request = GetRequest(true);
        if (request == nullptr) {
            // The queue was unlocked since the peek and may have been emptied; the worker must go
            // back or it would be lost to the pool.
            AddWorker(worker);
            return;
        }
        if (g_class != nullptr) {
            // Running average of the time requests wait for a worker.
            const int64_t waited = tarn::plat::Clock::MonoMillis() - request->m_nQueued;
            const int64_t before = g_class->m_nInetAverageWait.load();
            // The old average weighs 7/8: 80 ms and a new wait of 160 ms give (560 + 160) / 8 =
            // 90. Division truncates, so from 0 a wait under 8 ms leaves it at 0.
            g_class->m_nInetAverageWait = (before * 7 + waited) / 8;
        }
        m_pLog->log(LOG_VERBOSE, "Assigned request #%llu, uri '%s' to worker %d\n",
                    static_cast<unsigned long long>(request->m_nNumber), TarnUtils::w2s(request->m_sUrl).c_str(),
                    worker->GetIndex());
        worker->ProcessRequest(std::move(request));
    }
}

void InetManager::ReportCache() {
    const long now = TarnThread::m_nTimeNow.load();
    // A gap of exactly 30 is still too short; 31 reports.
    if (now - m_nLastReport <= kReportSeconds) return;
    m_nLastReport = now;
    m_pLog->log(LOG_INFO, "%s\n", InetWrapper::GetCacheReport().c_str());
}
