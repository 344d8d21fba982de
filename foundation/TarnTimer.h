// A timer thread: an ordered list of pending time-outs, each handed to one
// registered handler on the timer thread when it falls due.
//
// Time is counted in hundredths of a second of the monotonic clock
// (tarn::plat::Clock::MonoMicros), so that a test can drive it with a
// ManualClock. A time-out cancelled by CancelTimeouts never runs after
// CancelTimeouts returns, so its owner may free the user value at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "TarnCounter.h"
#include "TarnLock.h"
#include "TarnThread.h"
#include "TarnTypes.h"

class TarnXercesHelper;

// Called on the timer thread with the time-out's id, comment and user value.
typedef std::function<void(uint64_t id, const std::string& comment, void* userAttr)> TarnTimeoutHandler;

class TARN_API TarnTimer : public TarnThread {
public:
    class TARN_API TimerDescriptor : public TarnCounter {
    public:
        TimerDescriptor(TarnTimer* timer, uint64_t id, uint32_t msec, int64_t due, const std::string& comment,
                        void* userAttr);
        ~TimerDescriptor() override;

        // The id in decimal followed at once by the comment.
        std::string GetAsString() override;

        int64_t m_nDue;           // hundredths of a second, monotonic clock
        std::string m_sComment;
        uint64_t m_nId;
        void* m_pUserAttr;        // not owned
        TarnTimer* m_pTimer;
        uint32_t m_nMsec;
        // Set (under the list lock) when cancelled after the timer thread
        // took it for execution; it is then skipped.
        bool m_bCancelled = false;
    };

    // Longest accepted request, and the id of the first time-out whose id
    // the timer draws itself.
    static constexpr uint32_t kMaxMsec = 40000000;
    static constexpr uint64_t kFirstDrawnId = 10000;

    TarnTimer(const std::string& name, TarnXercesHelper* config);
    // Stops the thread, then deletes what is still pending without calling
    // the handler.
    ~TarnTimer() override;

    void RegisterTimeoutHandler(TarnTimeoutHandler handler);
    // Returns the time-out's id (the given one, or the one drawn for 0), or
    // 0 when refused (more than kMaxMsec).
    uint64_t AddTimeout(uint64_t id, uint32_t msec, const std::string& comment, void* userAttr);
    // Removes every time-out with first <= id <= last; when last has all
    // bits set, those whose id is first. Waits for a matching handler that
    // is running right now, unless called from the timer thread.
    CRV CancelTimeouts(uint64_t first, uint64_t last);
    // The same for every time-out with exactly this comment.
    CRV CancelTimeouts(const std::string& comment);
    void LogTimeouts();

    CRV MainLoop() override;

    // Makes the timer thread look at its list again now (after a test
    // moved a ManualClock, for instance).
    void Wake();
    size_t GetPendingCount();

    // Now, in hundredths of a second of the monotonic clock.
    static int64_t NowHundredths();

private:
    typedef std::multimap<int64_t, std::unique_ptr<TimerDescriptor>> PendingList;
    typedef std::function<bool(const TimerDescriptor&)> Matcher;

    // Takes the list lock; waits as long as it takes, warning on each
    // expired wait (the list is never touched without it).
    void LockList(uint32_t tag, const char* warning);
    // Removes the matching pending time-outs, marks the matching taken
    // ones, waits for a matching running handler; returns how many were
    // removed or marked. The id or the comment only shape the log lines.
    int Cancel(const Matcher& matches, uint32_t tag, const uint64_t* requestedId, const std::string* comment);
    // One pass of the loop after the wait: takes what is due and runs it.
    void TakeDue();
    void RunTaken();
    bool OnTimerThread() const;

    TarnLock m_ListLock;      // guards m_Pending, m_Taken and m_bCancelled
    TarnLock m_WakeLatch;     // latch side only
    PendingList m_Pending;
    std::deque<std::unique_ptr<TimerDescriptor>> m_Taken;

    // The handler and the one now running.
    std::mutex m_RunMutex;
    std::condition_variable m_RunCv;
    TarnTimeoutHandler m_Handler;               // guarded by m_RunMutex
    const TimerDescriptor* m_pRunning = nullptr;  // guarded by m_RunMutex
    uint64_t m_nRunGeneration = 0;               // guarded by m_RunMutex
    std::atomic<long> m_nTimerThreadId{0};

    static std::atomic<uint64_t> m_nNextId;
};
