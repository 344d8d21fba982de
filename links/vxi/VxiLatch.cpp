#include "VxiLatch.h"

#include <chrono>

#include "platform/Clock.h"

VxiLatch::VxiLatch() {
    // A clock a test moves wakes the waiters to look at it again.
    m_nMoveHook = tarn::plat::Clock::AddMoveHook([this] {
        std::lock_guard<std::mutex> hold(m_Mutex);
        m_Cv.notify_all();
    });
}

VxiLatch::~VxiLatch() { tarn::plat::Clock::RemoveMoveHook(m_nMoveHook); }

bool VxiLatch::Wait(uint32_t ms) {
    const int64_t deadline = tarn::plat::Clock::MonoMillis() + ms;
    std::unique_lock<std::mutex> lock(m_Mutex);
    ++m_nWaiting;
    for (;;) {
        if (m_bReleased) break;
        const int64_t left = deadline - tarn::plat::Clock::MonoMillis();
        if (left <= 0) break;
        m_Cv.wait_for(lock, std::chrono::milliseconds(left));
    }
    --m_nWaiting;
    return m_bReleased;
}

void VxiLatch::Pulse(int who) {
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        if (m_bReleased) return;
        m_bReleased = true;
        m_nWho = who;
        if (m_nWaiting.load() == 0) return;
    }
    // Woken after the lock is let go: the waiter takes it at once instead
    // of sleeping again on it.
    m_Cv.notify_all();
}

void VxiLatch::Clean(int who) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    m_bReleased = false;
    m_nWho = who;
}

bool VxiLatch::IsHeld() const {
    std::unique_lock<std::mutex> probe(m_Mutex, std::try_to_lock);
    return !probe.owns_lock();
}

int VxiLatch::LastWho() const {
    std::lock_guard<std::mutex> hold(m_Mutex);
    return m_nWho;
}
