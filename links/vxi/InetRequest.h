// One fetch handed to the pool: the URL, the result, and who hears of it
// (a callback on the worker's thread, or a waiting caller through the
// completion it shares with the request). Requests are shared: a caller
// that stops waiting drops its hold and the request lives on until its
// worker is done with it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ClassTypes.h"
#include "TarnCounter.h"

// Where a waiting caller learns that its request is done: the number of the
// last request finished for it (a request it gave up on may finish later
// and is then told apart by its number).
struct InetCompletion {
    std::mutex mutex;
    std::condition_variable done;
    uint64_t finished = 0;
    void Finish(uint64_t number);
    // Wakes the waiter to look at the clock again.
    void Nudge();
};

class InetRequest : public TarnCounter {
public:
    InetRequest(const std::wstring& url, HttpDataCallback callback, void* user, int call,
                std::shared_ptr<InetCompletion> completion);
    ~InetRequest() override;
    InetRequest(const InetRequest&) = delete;
    InetRequest& operator=(const InetRequest&) = delete;

    bool IsSynchronous() const { return m_pCompletion != nullptr; }
    // The fetched data as a tracked buffer the caller frees (null when
    // none); the request no longer holds them.
    char* TakeData(int& length);
    void SetData(std::vector<char> data);
    const std::vector<char>& GetData() const { return m_Data; }
    bool HasData() const { return m_bHasData; }

    const std::wstring m_sUrl;
    const HttpDataCallback m_Callback;
    void* const m_pUser;
    const int m_nCall;
    const std::shared_ptr<InetCompletion> m_pCompletion;
    const uint64_t m_nNumber;
    // When it was queued (process clock, ms).
    int64_t m_nQueued = 0;

private:
    std::vector<char> m_Data;
    bool m_bHasData = false;
};
