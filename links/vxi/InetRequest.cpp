/*
 * Carries the result of one fetch from the worker that stores it to the caller that takes it out,
 * and announces the end of a fetch by its number.
 */
#include "InetRequest.h"

#include <atomic>
#include <cstring>

#include "TarnUtils.h"

namespace {
// Incremented before use, so the first request is number 1 and a completion's initial 0 matches no
// request.
std::atomic<uint64_t> g_nNumbers{0};
}

void InetCompletion::Finish(uint64_t number) {
    {
        std::lock_guard<std::mutex> hold(mutex);
        finished = number;
    }
    done.notify_all();
}

void InetCompletion::Nudge() {
    // Taken and given back so that a waiter between its look at the clock
    // and its wait does not miss the wake-up.
    { std::lock_guard<std::mutex> hold(mutex); }
    done.notify_all();
}

InetRequest::InetRequest(const std::wstring& url, HttpDataCallback callback, void* user, int call,
                         std::shared_ptr<InetCompletion> completion)
    : TarnCounter("InetRequest"),
      m_sUrl(url),
      m_Callback(callback),
      m_pUser(user),
      m_nCall(call),
      m_pCompletion(std::move(completion)),
      m_nNumber(++g_nNumbers) {}

InetRequest::~InetRequest() = default;

void InetRequest::SetData(std::vector<char> data) {
    m_Data = std::move(data);
    // An empty result counts as no data, and TakeData then gives null.
    m_bHasData = !m_Data.empty();
}

char* InetRequest::TakeData(int& length) {
    length = 0;
    if (!m_bHasData) return nullptr;
    auto* buffer = static_cast<char*>(TarnUtils::tarn_new(static_cast<uint32_t>(m_Data.size()), __FILE__, __LINE__));
    memcpy(buffer, m_Data.data(), m_Data.size());
    length = static_cast<int>(m_Data.size());
    // The data can be taken once; a second call gets null and length 0.
    m_Data.clear();
    m_bHasData = false;
    return buffer;
}
