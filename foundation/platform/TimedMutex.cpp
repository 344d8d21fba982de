#include "TimedMutex.h"

#include <cerrno>
#include <chrono>

#include "Thread.h"

namespace tarn::plat {

namespace {

// How long a thread that finds the mutex taken keeps looking before it
// waits: a holder mostly keeps it for a few hundred instructions, and a
// wait and its wake cost far more.
constexpr int kSpins = 100;

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

bool TimedMutex::SpinTake(long me) {
    for (int spin = 0; spin < kSpins; ++spin) {
        if (m_owner.load(std::memory_order_relaxed) == 0 && TryTake(me)) return true;
        Pause();
    }
    return false;
}

bool TimedMutex::TryTake(long me) {
    long expected = 0;
    if (!m_owner.compare_exchange_strong(expected, me, std::memory_order_acquire, std::memory_order_relaxed)) {
        return false;
    }
    m_depth = 1;
    return true;
}

// The waiter counts itself before it looks at the owner, and looks under
// m_waitLock; the holder clears the owner before it looks at the count and
// wakes under m_waitLock. So a release can never fall between a waiter's
// look and its wait.
bool TimedMutex::WaitAndTake(long me, const std::chrono::steady_clock::time_point* deadline) {
    std::unique_lock<std::mutex> guard(m_waitLock);
    m_waiters.fetch_add(1, std::memory_order_seq_cst);
    bool got;
    if (deadline) {
        got = m_free.wait_until(guard, *deadline, [&] { return TryTake(me); });
    } else {
        m_free.wait(guard, [&] { return TryTake(me); });
        got = true;
    }
    m_waiters.fetch_sub(1, std::memory_order_seq_cst);
    return got;
}

bool TimedMutex::LockFor(uint32_t timeoutMs) {
    const long me = CurrentThreadId();
    if (m_owner.load(std::memory_order_relaxed) == me) {
        ++m_depth;
        return true;
    }
    if (SpinTake(me)) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    return WaitAndTake(me, &deadline);
}

void TimedMutex::Lock() {
    const long me = CurrentThreadId();
    if (m_owner.load(std::memory_order_relaxed) == me) {
        ++m_depth;
        return;
    }
    if (SpinTake(me)) return;
    WaitAndTake(me, nullptr);
}

bool TimedMutex::TryLock() {
    const long me = CurrentThreadId();
    if (m_owner.load(std::memory_order_relaxed) == me) {
        ++m_depth;
        return true;
    }
    return TryTake(me);
}

int TimedMutex::Unlock() {
    if (!HeldByMe() || m_depth == 0) return EPERM;
    if (--m_depth > 0) return 0;
    m_owner.store(0, std::memory_order_seq_cst);
    if (m_waiters.load(std::memory_order_seq_cst) > 0) {
        std::lock_guard<std::mutex> guard(m_waitLock);
        m_free.notify_one();
    }
    return 0;
}

bool TimedMutex::HeldByMe() const { return m_owner.load(std::memory_order_relaxed) == CurrentThreadId(); }

}  // namespace tarn::plat
