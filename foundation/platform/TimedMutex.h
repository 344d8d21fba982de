// A re-entrant mutex with a timed lock on the monotonic clock. Unlocking a
// mutex that the calling thread does not hold is refused (EPERM), never
// undefined behaviour.
#pragma once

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
    bool IsLocked() const;

private:
    mutable std::mutex m_state;
    std::condition_variable m_free;
    long m_owner = 0;      // kernel tid of the holder, 0 when free
    unsigned m_depth = 0;  // nested takes by the holder
    unsigned m_waiters = 0;
};

}  // namespace tarn::plat
