// The fetch front end of a channel: documents by http:// URL from the
// process's document cache, or fetched by the pool of workers (the caller
// waits, or hears of the data through a callback on a worker's thread).
//
// The cache is process-wide: documents by URL; a document being fetched is
// found by the number of the request that fills it, and fetched data are
// stored only under their own URL.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ClassTypes.h"
#include "InetManager.h"

class InetCacheDescr;
class InetRequest;
struct InetCompletion;
class TarnLog;

class InetWrapper {
public:
    // The first wrapper of the process starts the pool: with settings, or,
    // without, with those of the configuration (InetSettings::FromConfig).
    explicit InetWrapper(TarnLog* log, const InetSettings* settings = nullptr);
    virtual ~InetWrapper();
    InetWrapper(const InetWrapper&) = delete;
    InetWrapper& operator=(const InetWrapper&) = delete;

    // 0: data delivered (cached, or fetched while the caller waited; a
    // tracked buffer the caller frees), 1: a synchronous fetch failed or
    // was given up, 3: queued, the callback follows (its buffer is freed
    // when it returns; no data and length 0 on failure).
    CRV GetHttpData(const std::wstring& url, char*& data, int& length, HttpDataCallback callback, void* user,
                    int call);

    // Starts the pool unless it runs (as the first wrapper does).
    static void StartPool(TarnLog* log, const InetSettings* settings);
    // Stops the pool and empties the cache (the module goes). Wrappers
    // made afterwards start a new pool.
    static void Shutdown();
    static InetManager* GetManager();
    static std::shared_ptr<InetManager> HoldManager();

    // The worker's side: a fetch ended (data stored in the cache when the
    // request fills an entry of its own URL), and the cache kept under its
    // limit. Under the cache lock.
    static void Fetched(const InetRequest& request, TarnLog* log);
    static void MaintainCache(int64_t limit, TarnLog* log);

    // Statistics: documents served from the cache, and requests that went
    // to the pool; entries and bytes held.
    static std::atomic<uint64_t> m_nHits;
    static std::atomic<uint64_t> m_nMisses;
    // Callers waiting for a synchronous fetch now (their time is running).
    static std::atomic<int> m_nWaiting;
    static size_t GetCacheEntries();
    static int64_t GetCacheDataSize();
    static size_t GetCacheRequests();
    static std::string GetCacheReport();

private:
    static int64_t NowSeconds();
    bool FromCache(const std::wstring& url, char*& data, int& length);
    void EnterRequest(const std::wstring& url, uint64_t number, int64_t lifetime);
    CRV Wait(const std::shared_ptr<InetRequest>& request, int64_t waitMs, char*& data, int& length);

    TarnLog* m_pLog;
    std::shared_ptr<InetCompletion> m_pCompletion;
    int m_nMoveHook = 0;
};
