// A thread's sleep on a 32-bit word of its own: a waker changes the word and
// wakes it with one system call, and no lock is taken again on waking (a
// condition variable hands its mutex back marked contended, so its holder's
// next unlock makes a wake-up call even when nobody waits).
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <ctime>

namespace tarn::plat {

// Sleeps while word holds expected, at most micros of real time (negative:
// no limit); a wake-up, a change of the word or a signal end it sooner.
inline void FutexWait(std::atomic<uint32_t>& word, uint32_t expected, int64_t micros) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex is one 32-bit word");
    timespec limit{};
    timespec* timeout = nullptr;
    if (micros >= 0) {
        limit.tv_sec = static_cast<time_t>(micros / 1'000'000);
        limit.tv_nsec = static_cast<long>((micros % 1'000'000) * 1000);
        timeout = &limit;
    }
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

// Wakes one thread sleeping on word, if any.
inline void FutexWakeOne(std::atomic<uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Wakes every thread sleeping on word.
inline void FutexWakeAll(std::atomic<uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

// One thread that sleeps, its lock let go, until a waker comes. It is
// marked asleep under its lock, so a waker that changed what it looks at
// (under the same lock) after its last look finds it asleep; only a waker
// that finds it asleep makes the system call.
class FutexSleeper {
public:
    // Sleeps at most micros (negative: until woken); takes hold back.
    template <class Lock>
    void Sleep(Lock& hold, int64_t micros) {
        m_nAsleep.store(1, std::memory_order_relaxed);
        hold.unlock();
        FutexWait(m_nAsleep, 1, micros);
        hold.lock();
        m_nAsleep.store(0, std::memory_order_relaxed);
    }
    void Wake() {
        if (m_nAsleep.exchange(0) == 1) FutexWakeOne(m_nAsleep);
    }

private:
    std::atomic<uint32_t> m_nAsleep{0};
};

}  // namespace tarn::plat
