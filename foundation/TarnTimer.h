// A timer thread: an ordered list of pending time-outs, each handed to one
// registered handler on the timer thread when it falls due.
//
// Time is counted in hundredths of a second of the monotonic clock
// (tarn::plat::Clock::MonoMicros), so that a test can drive it with a
// ManualClock. A time-out cancelled by CancelTimeouts never runs after
// CancelTimeouts returns, so its owner may free the user value at once.
//
// One timer serves many callers at once (every session of a client, every
// call of a platform), so the pending time-outs are kept in shards by
// blocks of 1000 ids (a session's ids share a block, neighbouring blocks
// go to different shards): a caller arming or cancelling its own ids takes
// only its shard's lock, and a range within one block touches one shard. The thread is woken
// only when an added time-out falls due before the one it sleeps towards,
// and with nothing pending it sleeps until something is added.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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
        // Set (under its shard's lock) when cancelled after the timer
        // thread took it for execution; it is then skipped.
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
    // The thread's StopAndWait, waking the thread first: with nothing
    // pending it sleeps until woken.
    CRV StopAndWait();
    size_t GetPendingCount();

    // Now, in hundredths of a second of the monotonic clock.
    static int64_t NowHundredths();

private:
    // Pending order: due time first, then newest (highest serial) first.
    struct PendingKey {
        int64_t due;
        uint64_t serial;
        bool operator<(const PendingKey& other) const {
            return due != other.due ? due < other.due : serial > other.serial;
        }
    };
    typedef std::map<PendingKey, std::unique_ptr<TimerDescriptor>> PendingList;
    typedef std::function<bool(const TimerDescriptor&)> Matcher;

    // The time-outs of every id block b with b % kShards == the shard's index.
    struct alignas(64) Shard {
        TarnLock lock;  // guards everything below but m_nFront's readers
        PendingList pending;
        // Pending keys by (id, serial), for cancelling by id.
        std::map<std::pair<uint64_t, uint64_t>, int64_t> byId;
        // Taken for execution, not yet started (owned by the timer thread).
        std::vector<TimerDescriptor*> taken;
        // Running on the timer thread now, and the run's ticket.
        const TimerDescriptor* running = nullptr;
        uint64_t runningTicket = 0;
        // Due time of the first pending one (kNothingDue when none);
        // written under the lock, read by the timer thread without it.
        std::atomic<int64_t> front;
        Shard();
    };
    static constexpr size_t kShards = 64;
    static constexpr uint64_t kIdBlock = 1000;
    static constexpr int64_t kNothingDue = INT64_MAX;
    // m_nWakeAt while the thread looks at its shards: every add wakes it.
    static constexpr int64_t kLooking = INT64_MIN;

    static size_t ShardOf(uint64_t id) { return static_cast<size_t>((id / kIdBlock) % kShards); }

    // Takes a shard's lock; waits as long as it takes, warning on each
    // expired wait (a shard is never touched without it).
    void LockShard(Shard& shard, uint32_t tag, const char* warning);
    static void UpdateFront(Shard& shard);
    // Takes one pending time-out off its shard (under the shard's lock).
    static std::unique_ptr<TimerDescriptor> Unlink(Shard& shard, PendingList::iterator it);
    // Ids first..last (both included).
    struct IdRange {
        uint64_t first;
        uint64_t last;
    };
    // Removes the matching pending time-outs, marks the matching taken
    // ones, waits for a matching running handler; returns how many were
    // removed or marked. With ids, only the shards of those ids are
    // looked at, through their id index; without, every time-out of every
    // shard. The comment only shapes the log lines.
    int Cancel(const Matcher& matches, const IdRange* ids, uint32_t tag, const std::string* comment);
    // Cancel's work on one shard.
    void CancelInShard(Shard& shard, const Matcher& matches, const IdRange* ids,
                       std::vector<std::unique_ptr<TimerDescriptor>>& removed,
                       std::vector<std::pair<uint64_t, uint64_t>>& lines, uint64_t& waitTicket);
    // The shard whose first pending time-out is due first (nullptr when
    // none is pending) and that due time.
    Shard* Earliest(int64_t& due);
    // One pass of the loop after the wait: takes what is due and runs it.
    void TakeDue();
    void RunTaken();
    bool OnTimerThread() const;

    Shard m_Shards[kShards];
    TarnLock m_WakeLatch;  // latch side only
    // The due time the thread sleeps towards (kNothingDue with nothing
    // pending, kLooking while it is not asleep).
    std::atomic<int64_t> m_nWakeAt{kLooking};
    // Taken in the current pass, in firing order; timer thread only.
    std::vector<std::unique_ptr<TimerDescriptor>> m_Batch;

    // The handler, and the last run that ended (for cancels that wait).
    std::mutex m_RunMutex;
    std::condition_variable m_RunCv;
    TarnTimeoutHandler m_Handler;  // guarded by m_RunMutex
    uint64_t m_nRunsDone = 0;      // guarded by m_RunMutex
    uint64_t m_nRunTickets = 0;    // timer thread only
    std::atomic<long> m_nTimerThreadId{0};

    static std::atomic<uint64_t> m_nNextId;
};
