// The fetch pool: one thread that hands queued requests to idle workers,
// and the workers it made at start. Every wait is for an event (a request
// queued, a worker turned idle, a stop): no thread of the pool wakes up
// while there is nothing to do.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "TarnThread.h"
#include "platform/Event.h"

class InetRequest;
class InetWorker;
struct VXIcacheInterface;
struct VXIinetInterface;

// A worker's OpenVXI resources (fetch and cache); non-zero on failure.
typedef int (*InetResourceMaker)(VXIinetInterface** inet, VXIcacheInterface** cache);

struct InetSettings {
    int64_t cacheLimit = 10 * 1048576;  // bytes, 0: no cache
    int64_t cacheLifetime = 60;         // seconds
    int threads = 5;
    // Attempts at making a worker's resources, and the pause between them.
    int attempts = 10;
    int retryPauseMs = 200;
    // How long a caller waits for a synchronous fetch (process clock).
    int64_t syncWaitMs = 20342;
    InetResourceMaker maker = nullptr;  // null: the OpenVXI libraries

    // Environment InetCacheSize (MB), InetCacheTimeout (s), InetThreads
    // (0: 5) of the process configuration; the defaults above only without
    // a configuration. Also kept in the channel layer's settings.
    static InetSettings FromConfig();
};

class InetManager : public TarnThread {
public:
    // Makes the workers (each index up to settings.attempts times) and
    // starts them; the caller runs the manager.
    InetManager(const InetSettings& settings, TarnLog* log);
    ~InetManager() override;
    InetManager(const InetManager&) = delete;
    InetManager& operator=(const InetManager&) = delete;

    std::string GetAsString() override;
    CRV MainLoop() override;

    const InetSettings& GetSettings() const { return m_Settings; }
    // Queues the request (a pool without workers fails it at once).
    void AddRequest(std::shared_ptr<InetRequest> request);
    // The first queued request (taken off with remove), or none.
    std::shared_ptr<InetRequest> GetRequest(bool remove);
    // An idle worker taken off the idle list, or none.
    InetWorker* GetWorker();
    // The worker is idle again.
    void AddWorker(InetWorker* worker);
    void Wake() { m_Event.Set(); }

    size_t GetWorkerCount() const { return m_Workers.size(); }
    size_t GetIdleCount();
    size_t GetQueueSize();
    // The most workers busy at once.
    int GetBusyPeak() const { return m_nBusyPeak.load(); }
    // Dispatches that found no idle worker (process-wide).
    static std::atomic<uint64_t> m_nNoThreads;

    // Ends a request without data: the callback or the waiter hears of it.
    static void Fail(const std::shared_ptr<InetRequest>& request);

private:
    void Dispatch();
    void ReportCache();

    InetSettings m_Settings;
    std::mutex m_QueueMutex;
    std::deque<std::shared_ptr<InetRequest>> m_Queue;
    std::mutex m_WorkerMutex;
    std::list<InetWorker*> m_Idle;
    std::map<int, std::unique_ptr<InetWorker>> m_Workers;
    std::atomic<int> m_nBusyPeak{0};
    tarn::plat::Event m_Event;
    long m_nLastReport = 0;
};
