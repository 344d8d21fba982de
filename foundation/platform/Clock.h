// The one clock of the process. Every wait, time-out and pacing decision
// reads it; tests replace the source with a ManualClock to drive time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "../TarnTypes.h"

namespace tarn::plat {

class TARN_API ClockSource {
public:
    virtual ~ClockSource() = default;
    // Microseconds since 1970 (for printing and the coarse clock).
    virtual int64_t WallMicros() = 0;
    // Microseconds of a clock that never jumps (for waits and due times).
    virtual int64_t MonoMicros() = 0;
};

// A clock that only moves when a test moves it.
class TARN_API ManualClock : public ClockSource {
public:
    explicit ManualClock(int64_t wallMicros = 1'700'000'000'000'000LL, int64_t monoMicros = 1'000'000)
        : m_wall(wallMicros), m_mono(monoMicros) {}
    int64_t WallMicros() override { return m_wall.load(); }
    int64_t MonoMicros() override { return m_mono.load(); }
    // Moves both clocks, then tells the clock's hooks (Clock::AddMoveHook).
    void AdvanceMillis(int64_t ms);
    void AdvanceSeconds(int64_t s) { AdvanceMillis(s * 1000); }

private:
    std::atomic<int64_t> m_wall;
    std::atomic<int64_t> m_mono;
};

class TARN_API Clock {
public:
    static int64_t WallMicros();
    static int64_t WallMillis() { return WallMicros() / 1000; }
    static long WallSeconds() { return static_cast<long>(WallMicros() / 1000000); }
    static int64_t MonoMicros();
    static int64_t MonoMillis() { return MonoMicros() / 1000; }

    // Replace the source (nullptr restores the system clocks). The caller
    // keeps ownership and must restore before the source goes away: once
    // this returns, no read is inside the source it replaced.
    static void SetSource(ClockSource* source);
    static ClockSource* GetSource();

    // Hooks run after the clock moved other than by itself (a ManualClock
    // advanced, a source replaced): a thread that sleeps until a due time
    // registers one to look at its due times again. Hooks run on the thread
    // that moved the clock and must return quickly; one must not add or
    // remove hooks. AddMoveHook returns the id for RemoveMoveHook, which
    // returns once the hook no longer runs.
    static int AddMoveHook(std::function<void()> hook);
    static void RemoveMoveHook(int id);
    static void NotifyMoved();
};

// Sleep on the real clock.
TARN_API void SleepMillis(int64_t ms);

}  // namespace tarn::plat
