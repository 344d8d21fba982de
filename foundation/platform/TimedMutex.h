// A re-entrant mutex with a timed lock on the monotonic clock. Unlocking a
// mutex that the calling thread does not hold is refused (EPERM), never
// undefined behaviour.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "../TarnTypes.h"

namespace tarn::plat {

class TARN_API TimedMutex {
public:
    TimedMutex() = default;
    TimedMutex(const TimedMutex&) = delete;
    TimedMutex& operator=(const TimedMutex&) = delete;

    // Waits at most timeoutMs; false on time-out.
    bool LockFor(uint32_t timeoutMs);
    void Lock();
    bool TryLock();
    // 0 on success, EPERM when the caller does not hold the mutex.
    int Unlock();
    bool HeldByMe() const;
    bool IsLocked() const { return m_owner.load(std::memory_order_relaxed) != 0; }

private:
    bool TryTake(long me);
    // TryTake, tried again for a short while.
    bool SpinTake(long me);
    bool WaitAndTake(long me, const std::chrono::steady_clock::time_point* deadline);

    // The holder's kernel tid (0 when free). Taking and releasing an
    // uncontended mutex touches only this word; m_waitLock and m_free are
    // for the waiters.
    std::atomic<long> m_owner{0};
    unsigned m_depth = 0;  // written by the holder only
    std::atomic<unsigned> m_waiters{0};
    std::mutex m_waitLock;
    std::condition_variable m_free;
};

}  // namespace tarn::plat
