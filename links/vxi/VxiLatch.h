// A one-shot latch whose waits are measured on the process clock
// (tarn::plat::Clock), so a test that drives the clock drives every wait
// of a call: a pulse releases the latch and wakes its waiters; a release
// nobody waited for is kept until the next wait takes it or a re-arm
// (Clean) forgets it. A wait that times out leaves the latch armed.
#pragma once

#include <condition_variable>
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

    bool IsReleased() const;
    bool IsWaiting() const;
    // Who pulsed or cleaned it last.
    int LastWho() const;

private:
    mutable std::mutex m_Mutex;
    std::condition_variable m_Cv;
    bool m_bReleased = false;
    int m_nWaiting = 0;
    int m_nWho = 0;
    int m_nMoveHook = 0;
};
