// A one-shot latch whose waits are measured on the process clock
// (tarn::plat::Clock), so a test that drives the clock drives every wait
// of a call: a pulse releases the latch and wakes its waiters; a release
// nobody waited for is kept until the next wait takes it or a re-arm
// (Clean) forgets it. A wait that times out leaves the latch armed.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

class VxiLatch {
public:
    VxiLatch();
    // Never while a thread waits on it.
    ~VxiLatch();
    VxiLatch(const VxiLatch&) = delete;
    VxiLatch& operator=(const VxiLatch&) = delete;

    // True when released (at once when it already was), false after ms
    // milliseconds of the process clock.
    bool Wait(uint32_t ms);
    void Pulse(int who = 0);
    void Clean(int who = 0);

    // What a log line shows of the latch: never blocks, a snapshot.
    bool IsReleased() const { return m_bReleased.load(); }
    bool IsWaiting() const { return m_nWaiting.load() > 0; }
    // A thread holds the latch's mutex at this moment (it is pulsing,
    // cleaning or looking at its wait).
    bool IsHeld() const;
    // Who pulsed or cleaned it last.
    int LastWho() const;

private:
    friend struct VxiLatchTestAccess;

    mutable std::mutex m_Mutex;
    // Waiters sleep on this word, not on a condition variable (which would
    // hand the mutex back marked contended, so the waiter's next unlock
    // made a system call): a pulse, or a move of the process clock, changes
    // it and wakes them.
    std::atomic<uint32_t> m_nWakes{0};
    // Written under m_Mutex; read without it for the log.
    std::atomic<bool> m_bReleased{false};
    std::atomic<int> m_nWaiting{0};
    int m_nWho = 0;
    int m_nMoveHook = 0;
};
