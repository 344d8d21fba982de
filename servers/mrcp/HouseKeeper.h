// Ends version 1 sessions that were idle (InactivityTimeout) or held
// (SessionTimeout) for too long.
//
// The thread sleeps until the first session could fall due, checking at
// most every kCheckSeconds of real time; with no session that could fall
// due it sleeps until one becomes active (Notice).
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>

#include "TarnThread.h"

class ServerContext;

class HouseKeeper : public TarnThread {
public:
    HouseKeeper(ServerContext* context, TarnXercesHelper* config);
    ~HouseKeeper() override;
    CRV MainLoop() override;
    // Resets the sessions that fell due (seconds of the process clock);
    // returns the second at which the first of the others falls due, 0
    // when none can.
    long Check();
    // A session was set up or got a packet at this second: wakes the
    // thread when that makes something fall due before it would wake.
    void Notice(long seconds);
    // Stops the thread (waking it) and waits for it.
    void Stop();
    // The second the thread sleeps towards (0: until a session is active).
    long GetNextDue() const {
        const long due = m_nNextDue.load();
        return due == kNothingDue ? 0 : due;
    }

    // The shortest time between two checks of the thread.
    static constexpr long kCheckSeconds = 10;

private:
    static constexpr long kNothingDue = LONG_MAX;

    void LoadTimeouts();
    // Lowers m_nNextDue to due; true when it did.
    bool Lower(long due);
    // Sleeps until m_nNextDue has come and kCheckSeconds have passed since
    // the last check (false when stopping instead).
    bool SleepUntilDue(std::chrono::steady_clock::time_point earliest);

    ServerContext* m_pContext;
    std::once_flag m_TimeoutsRead;
    long m_nInactivityTimeout = 0;  // set once, in LoadTimeouts
    long m_nSessionTimeout = 0;
    // The second at which the first session can fall due, as the last
    // check found it and later activity lowered it.
    std::atomic<long> m_nNextDue{kNothingDue};
    std::mutex m_WakeMutex;
    std::condition_variable m_WakeCv;
    bool m_bWoken = false;  // guarded by m_WakeMutex
};
