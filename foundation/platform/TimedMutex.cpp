#include "TimedMutex.h"

#include <cerrno>
#include <chrono>

#include "Thread.h"

namespace tarn::plat {

bool TimedMutex::LockFor(uint32_t timeoutMs) {
    const long me = CurrentThreadId();
    std::unique_lock<std::mutex> guard(m_state);
    if (m_owner == me) {
        ++m_depth;
        return true;
    }
    if (m_owner != 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        ++m_waiters;
        bool got = m_free.wait_until(guard, deadline, [this] { return m_owner == 0; });
        --m_waiters;
        if (!got) return false;
    }
    m_owner = me;
    m_depth = 1;
    return true;
}

void TimedMutex::Lock() {
    const long me = CurrentThreadId();
    std::unique_lock<std::mutex> guard(m_state);
    if (m_owner == me) {
        ++m_depth;
        return;
    }
    ++m_waiters;
    m_free.wait(guard, [this] { return m_owner == 0; });
    --m_waiters;
    m_owner = me;
    m_depth = 1;
}

bool TimedMutex::TryLock() {
    const long me = CurrentThreadId();
    std::lock_guard<std::mutex> guard(m_state);
    if (m_owner != 0 && m_owner != me) return false;
    m_owner = me;
    ++m_depth;
    return true;
}

int TimedMutex::Unlock() {
    const long me = CurrentThreadId();
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(m_state);
        if (m_owner != me || m_depth == 0) return EPERM;
        if (--m_depth == 0) {
            m_owner = 0;
            wake = m_waiters > 0;
        }
    }
    if (wake) m_free.notify_one();
    return 0;
}

bool TimedMutex::HeldByMe() const {
    std::lock_guard<std::mutex> guard(m_state);
    return m_owner == CurrentThreadId();
}

bool TimedMutex::IsLocked() const {
    std::lock_guard<std::mutex> guard(m_state);
    return m_owner != 0;
}

}  // namespace tarn::plat
