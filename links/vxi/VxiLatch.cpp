#include "VxiLatch.h"

#include "platform/Clock.h"
#include "platform/Futex.h"

VxiLatch::VxiLatch() {
    // A clock a test moves wakes the waiters to look at it again.
    m_nMoveHook = tarn::plat::Clock::AddMoveHook([this] {
        {
            std::lock_guard<std::mutex> hold(m_Mutex);
            m_nWakes.fetch_add(1);
        }
        tarn::plat::FutexWakeAll(m_nWakes);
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
        // Read under the lock: a pulse or a clock move after it changes the
        // word, and the sleep below ends at once.
        const uint32_t wakes = m_nWakes.load();
        lock.unlock();
        tarn::plat::FutexWait(m_nWakes, wakes, left * 1000);
        lock.lock();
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
        m_nWakes.fetch_add(1);
    }
    // Woken after the lock is let go: the waiter takes it at once instead
    // of sleeping again on it.
    tarn::plat::FutexWakeAll(m_nWakes);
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
