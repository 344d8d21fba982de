// Paces the calls of a run at their start ("BROXStartCall"): at most N
// calls in all (no call starts once N have started), R new calls a second
// spread evenly over the run whichever channel places them, at most M
// calls at once, and a pause after a failed call before its channel starts
// the next one. Off unless the environment asks for it when the script is
// loaded (VESK_CALLS, VESK_RATE, VESK_MAX_AT_ONCE, VESK_FAILED_PAUSE), as
// dev/run.sh does.
//
// A start is decided without a lock: the counters are atomics, and a start
// the rate puts later reserves its moment (the channel waits for it on
// its worker's time-out queue, then starts without asking again).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "BroxTypes.h"

class BROX_API CallPacer {
public:
    struct Limits {
        long calls = 0;              // 0: no limit
        double rate = 0;             // new calls a second; 0: no limit
        int atOnce = 0;              // calls at once; 0: no limit
        int64_t failedPauseMicros = 0;  // after a failed call, before the channel's next
    };
    enum class Verdict {
        Go,      // the call starts (at `due` when that is later than now)
        Wait,    // ask again at `due`
        NoMore,  // every call of the run has started: the channel stops
    };

    // Sets the limits of a run and forgets the last run's counts.
    static void Configure(const Limits& limits);
    // Reads the environment (nothing set: pacing off). False, with the
    // value named in message, when one is not a number in its bounds.
    static bool ConfigureFromEnvironment(std::string& message);
    static bool IsOn() { return m_bOn.load(); }
    static const Limits& GetLimits() { return m_Limits; }

    // A channel is at the start of a call at now (micros of the engine's
    // clock); notBefore is the channel's own earliest start (its failed
    // call's pause). Go counts the call as started and in progress.
    static Verdict Admit(int64_t now, int64_t notBefore, int64_t& due);
    // A call that Admit let go has ended; failed: it never connected or
    // ended in error. Gives the channel's earliest next start (0: none).
    static int64_t CallEnded(int64_t now, bool failed);
    // A start that Go reserved and that will not happen (the channel was
    // stopped while it waited): the call is not counted.
    static void Withdraw();

    static long GetStarted() { return m_nStarted.load(); }
    static int GetInProgress() { return m_nInProgress.load(); }

private:
    static bool ReserveCall();
    static Limits m_Limits;
    static std::atomic<bool> m_bOn;
    static std::atomic<long> m_nStarted;
    static std::atomic<int> m_nInProgress;
    // The earliest moment of the next start the rate allows.
    static std::atomic<int64_t> m_nNextSlot;
};
