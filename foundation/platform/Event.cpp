/*
 * Set, Pulse and Wait share one flag under one mutex; a successful Wait clears it, so several Sets
 * before a Wait release it once.
 */
#include "Event.h"

#include <chrono>

namespace tarn::plat {

void Event::Set() {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_signalled = true;
    }
    m_cv.notify_one();
}

void Event::Pulse() {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_waiters == 0) return;
        m_signalled = true;
    }
    m_cv.notify_one();
}

void Event::Reset() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_signalled = false;
}

bool Event::Wait(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> guard(m_mutex);
    ++m_waiters;
    // The predicate is tested before sleeping and after each wake-up, so spurious wake-ups do not
    // count.
    bool got = m_cv.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return m_signalled; });
    --m_waiters;
    if (got) m_signalled = false;  // auto-reset
    return got;
}

}  // namespace tarn::plat
