// The engine's worker threads. A worker owns a fixed block of channels and
// drives them: its thread runs the first channel's primary application's
// Run, whose loop calls PerformActions (and WaitForWork between rounds).
// PerformActions runs the worker's action items, each on its own period:
// the scan of the active-channel queue, the time-out queue, the status
// check, an optional hook, and the statistics.
//
// A channel's script code runs only on its worker's thread. Other threads
// (the console, service threads, SYNC releases on other workers) hand work
// to a channel through the worker's active-channel queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "BroxTypes.h"
#include "EventAbstr.h"
#include "OurTime.h"
#include "TarnCounter.h"
#include "platform/Thread.h"

class AppBaseABC;
class BroxChannel;
class ExecutionThread;
class TarnLock;
class ThreadABC;
class UserCommand;
class VruLog;

typedef bool (*ThreadHook)(ThreadABC* worker);

// Per-thread resources of an application plug-in; plug-ins derive from it.
class BROX_API ThreadContext : public TarnCounter {
public:
    explicit ThreadContext(ThreadABC* worker);
    // Copies the other context's worker (none when other is null).
    explicit ThreadContext(const ThreadContext* other);
    ~ThreadContext() override;

    ThreadABC* GetWorker() const { return m_pWorker; }
    int GetValue() const { return m_nValue; }
    void SetValue(int value) { m_nValue = value; }
    // The socket of the worker's control link to a test server (TCP-SEND
    // writes on it); -1 when the application keeps no such link.
    virtual int GetControlSocket() const { return -1; }

protected:
    ThreadABC* m_pWorker = nullptr;
    int m_nValue = -1;
};

// One entry of a worker's active-channel queue.
struct BROX_API ActiveChannelInfo {
    // What the scan does with the entry.
    enum Kind : int {
        Message = 0,  // an event announcing a received message or stream block
        Deliver = 1,  // deliver the event to the channel's current command (SYNC release)
        Start = 2,    // console "start": run the channel's Start
        Resume = 3,   // run the channel's current command's State (deep chains)
        AppEvent = 4, // an application's completion (m_pSource raised it)
        EndCall = 5,  // a stopped run's call still going: ended now (hung up)
    };
    ActiveChannelInfo();
    ActiveChannelInfo(BroxChannel* channel, EventAbstr::Event event, Kind kind = Message);

    long m_nSerial = 0;
    BroxChannel* m_pChannel = nullptr;
    EventAbstr::Event m_Event = EventAbstr::E_UNUSED;
    long long m_nTransmission = 0;
    int m_nKind = Message;
    int m_nExtra = 0;  // free for the receiving exchanger
    AppBaseABC* m_pSource = nullptr;  // AppEvent: the application that raised it

    static std::atomic<long> m_nInfoNumMax;
};

struct BROX_API ThreadInfo {
    ThreadInfo(int a, int b, int c) : m_a(a), m_b(b), m_c(c) {}
    virtual ~ThreadInfo() = default;
    int m_a, m_b, m_c;
};

class BROX_API ActionItem {
public:
    // last: the last run to start from (the zero time: due at once).
    ActionItem(double period, const OurTime& last, const std::string& name, ThreadHook callback);
    virtual ~ActionItem() = default;
    bool Execute(ThreadABC* worker) { return m_Callback ? m_Callback(worker) : false; }

    double m_dPeriod;
    OurTime m_Last;
    // An item whose first run is due at once runs on the first round,
    // whatever the clock reads.
    bool m_bDueAtOnce = false;
    std::string m_sName;
    ThreadHook m_Callback;
};

class BROX_API ThreadABC : public TarnCounter {
public:
    enum Status { Unused = 0, Created = 1, Initializing = 2, Ready = 3, Running = 4, Stopping = 5, Ended = 6 };

    // One time-out of the queue.
    struct TimQE {
        BroxChannel* channel = nullptr;
        int number = 0;  // the channel's number, for removals that scan the queue
        ExecutionThread* thread = nullptr;
        std::unique_ptr<OurTime> due;
        int64_t serial = 0;
        bool backstop = false;
        std::string GetAsString() const;
    };
    // Queue order: (due seconds, due micros), then minus the serial.
    using TimeoutKey = std::pair<std::pair<long, long>, int64_t>;
    using TimeoutQueue = std::map<TimeoutKey, TimQE>;

    // Creates NumberOfChannels channels numbered (number-1)*N+1 .. number*N.
    explicit ThreadABC(int number, ThreadHook hook = nullptr);
    // A worker with `channels` channels regardless of the configuration
    // (tests; 0 makes none).
    ThreadABC(int number, ThreadHook hook, int channels);
    ~ThreadABC() override;
    ThreadABC(const ThreadABC&) = delete;
    ThreadABC& operator=(const ThreadABC&) = delete;

    std::string GetAsString() override;
    int GetNumber() const { return m_nNumber; }
    const std::string& GetName() const { return m_sName; }
    VruLog* GetLog() const { return m_pLog.get(); }
    const std::vector<BroxChannel*>& GetChannels() const { return m_Channels; }
    // Adds a channel the worker then owns (tests, recovery).
    void AdoptChannel(BroxChannel* channel);

    // ---- The thread ----
    // Thread body: runs the first channel's primary application's Run.
    static void Run(void* worker);
    // Starts the thread; false (logged) when it cannot.
    bool StartThread();
    // Waits for the thread to end, at most timeoutMs; true when it ended
    // (or never started).
    bool JoinThread(int64_t timeoutMs);
    // Asks the application loop to end (PerformActions returns true).
    void RequestStop();
    bool IsStopRequested() const { return m_bStopRequested.load(); }
    // Rounds of PerformActions so far.
    long GetLoopCount() const { return m_nLoopCount.load(); }

    // Runs every due action item; true: the application's loop must end.
    bool PerformActions();
    // Sleeps until an action item is due, work is posted, a stop is
    // requested, or untilMicros (monotonic clock micros; 0: no limit of
    // the caller's) passes. Never longer than maxWaitMs of real time.
    void WaitForWork(int64_t untilMicros = 0, int64_t maxWaitMs = 100);
    // Wakes the worker from WaitForWork.
    void Wake();
    // Monotonic micros at which the next action item is due.
    int64_t NextDueMicros() const;

    // ---- Action items ----
    static bool ActiveChannelsScan(ThreadABC* worker);
    static bool ProcessTimeouts(ThreadABC* worker);
    static bool RunTimeStatusCheck(ThreadABC* worker);
    // While the run goes on: notes when every channel of the worker has
    // stopped making calls; when the last worker's have, the engine says
    // "All channels have stopped".
    void NoteIdle();
    static bool ProcessStats(ThreadABC* worker);
    static bool SendStats(ThreadABC* worker);
    // The "Timeouts" period for a TimeoutGranularity text (tenths).
    static double TimeoutPeriod(const std::string& granularity);

    // ---- Active-channel queue ----
    void PostActiveChannel(const ActiveChannelInfo& info);
    // Deliver event to channel's current command on this worker.
    // expectedCommand >= 0: delivered only while the channel's current
    // command still has that number (a stale release is dropped).
    void PostChannelEvent(BroxChannel* channel, EventAbstr::Event event, int expectedCommand = -1);
    // An application's completion, raised on another thread: delivered on
    // this worker as the application would deliver it itself.
    void PostApplicationEvent(BroxChannel* channel, EventAbstr::Event event, AppBaseABC* source);
    void PostChannelStart(BroxChannel* channel);
    void PostChannelResume(BroxChannel* channel);
    // Main thread: every channel of every worker that is being stopped and
    // still has a call ends it now (hangs it up).
    static void EndCallsInProgress();
    size_t GetActiveQueueSize() const;
    // Removes the first entry for this transmission; true when found.
    bool RemoveActiveEntry(long long transmission);
    // The input mutex: guards the active-channel queue and the channels'
    // message queues and play lists.
    std::mutex& GetInputMutex() const { return m_InputMutex; }

    // ---- Time-out queue ----
    // Takes over due. backstop: a fired time-out ends the call with
    // BROXError instead of reaching the command as event 2.
    void AddTimeout(BroxChannel* channel, OurTime* due, ExecutionThread* thread, bool backstop);
    // Runs the channel's current command's State again at due (micros of
    // the engine's clock): a call start the call pacer holds back. Worker
    // only; the worker wakes for it whatever its time-out period.
    void AddResume(BroxChannel* channel, int64_t due);
    // Posts the resumes that are due (worker only).
    void ProcessResumes();
    // Removes the time-outs of channel (of thread only, when given), and the
    // one with serial (-1: none). reason is logged. The lock is re-entrant
    // and always taken; lock only chooses whether the taking is logged.
    void RemoveBroxChannelTimeouts(int reason, const BroxChannel* channel, const ExecutionThread* thread,
                                   int64_t serial, bool lock);
    size_t GetTimeoutCount() const;
    // A copy of the queue (serial, channel number, backstop) for tests.
    std::vector<int64_t> GetTimeoutSerials() const;
    void PrintTimeouts();
    TarnLock* GetTimeoutsLock() const { return m_pTimeoutsLock.get(); }

    // ---- Status ----
    int GetStatus() const { return m_nStatus.load(); }
    void SetStatus(int status) { m_nStatus = status; }
    std::string GetStatusAsString() const;
    static std::string GetStatusName(int status);
    bool AllStatus(int appStatus, int channelStatus, int channelStatus2);
    void SetAllStatus(int status);
    void LogChannelState() const;
    int GetErrorCount() const;
    int GetCalls() const { return m_nCalls.load(); }
    bool Belongs(const BroxChannel* channel) const;
    void IncrementCalls();

    // Console start, stop and status for this worker's channels (main thread).
    void Command(const UserCommand& command);
    void SetLogLevel(const std::string& levelName);
    bool StopThread();
    void RebuildBroxChannel(BroxChannel* channel);

    ThreadContext* GetContext() const { return m_pContext.get(); }
    // Takes ownership (deleted with the worker).
    void SetContext(ThreadContext* context) { m_pContext.reset(context); }

    // ---- Main thread ----
    static BroxChannel* GetChan(int number);
    // Waits (100 ms at a time, when asked) until every worker is ready;
    // gives up when a worker's thread has ended or failed to start.
    static void CheckInitialization(bool wait);
    // True once the engine is stopping and every worker has ended.
    static bool CheckShutdown();
    // Main thread: runs console commands every 100 ms until one of them is
    // a "load".
    static void GetLoadCommand();
    // One poll of the console.
    static void CheckExecCommand();
    static void PrintThreadStats();
    // Stops and joins every worker (bounded wait) and deletes those that
    // ended; false when one did not end in time (it is left alone). Called
    // off the main thread (an exit raised on a worker), it only stops and
    // joins them: the main thread may still be reading them. False then.
    // beforeDelete runs once every worker has ended, before any is deleted.
    static bool StopAllWorkers(int64_t timeoutMs, const std::function<void()>& beforeDelete = {});
    // The kernel thread id of the engine's main thread (0: not set).
    static std::atomic<long> m_nMainThreadId;

    static std::atomic<bool> m_bLoadCommandAccepted;
    // Wall seconds of the first call and of the full start (0: not yet).
    static std::atomic<long> m_nFirstCallTime;
    static std::atomic<long> m_nFullStartTime;
    // The kernel thread id of the worker's thread (0 before it runs).
    long GetThreadId() const { return m_nThreadId.load(); }
    bool HasThreadEnded() const { return m_bThreadEnded.load(); }

private:
    friend class BroxChannel;
    void Init(ThreadHook hook, int channels);
    void HandleChannelTimeout(BroxChannel* channel, const TimQE& entry);
    void RemoveTimeoutsLocked(int reason, const BroxChannel* channel, const ExecutionThread* thread,
                              int64_t serial);
    // Takes the entry out of the queue and its index.
    void EraseTimeout(TimeoutQueue::iterator entry);
    // The same with the entry's channel list at hand.
    void EraseTimeout(TimeoutQueue::iterator entry, std::vector<TimeoutQueue::iterator>& listed);
    // Puts the entry in the queue in a kept node when there is one.
    TimeoutQueue::iterator InsertTimeout(const TimeoutKey& key, TimQE&& entry);
    // The entry with serial among channel number's; then, when anywhere,
    // in the whole queue. m_Timeouts.end() when there is none.
    TimeoutQueue::iterator FindTimeout(int number, int64_t serial, bool anywhere);
    void DeliverActive(const ActiveChannelInfo& info);
    // Appends to the active-channel queue; the input mutex is held.
    void PushActiveLocked(const ActiveChannelInfo& info);

protected:
    int m_nNumber;
    std::string m_sName;
    std::unique_ptr<VruLog> m_pLog;
    std::vector<BroxChannel*> m_Channels;
    // The time-out queue in firing order: earliest due first, among equal
    // due times the newest (highest serial) first. Indexed by channel
    // number, so a channel's removals cost the same however many channels
    // the worker serves.
    TimeoutQueue m_Timeouts;
    std::unordered_map<int, std::vector<TimeoutQueue::iterator>> m_TimeoutsByChannel;
    // Queue nodes of removed time-outs, reused by the next adds (at most
    // kFreeTimeoutNodes), and the room of a removal's list.
    static constexpr size_t kFreeTimeoutNodes = 64;
    std::vector<TimeoutQueue::node_type> m_FreeTimeoutNodes;
    std::vector<TimeoutQueue::iterator> m_DoomedTimeouts;
    std::vector<std::unique_ptr<ActionItem>> m_Actions;
    // Call starts waiting for their moment, by due time (worker only).
    std::multimap<int64_t, BroxChannel*> m_Resumes;
    std::deque<ActiveChannelInfo> m_ActiveChannels;
    // The queue's length, changed under the input mutex and read without it.
    std::atomic<size_t> m_nActiveCount{0};
    std::unique_ptr<TarnLock> m_pTimeoutsLock;
    mutable std::mutex m_InputMutex;
    std::atomic<int> m_nStatus{Created};
    std::atomic<int> m_nCalls{0};
    std::atomic<bool> m_bStopped{false};
    // Every channel of this worker stopped making calls since the last start.
    std::atomic<bool> m_bIdle{false};
    std::atomic<bool> m_bStopRequested{false};
    std::atomic<bool> m_bThreadEnded{false};
    ThreadHook m_Hook = nullptr;
    std::unique_ptr<ThreadContext> m_pContext;
    tarn::plat::ThreadHandle m_Thread;
    bool m_bThreadStarted = false;
    std::atomic<long> m_nThreadId{0};
    std::atomic<long> m_nLoopCount{0};
    // Channels replaced by RebuildBroxChannel, deleted with the worker.
    std::vector<BroxChannel*> m_Replaced;
    long m_nLastStatsSeconds = 0;

    // Wake-ups of WaitForWork: the worker parks on this word (a futex).
    // kAwake: running; kParked: in WaitForWork and not woken yet, set before
    // the worker's last look at its queue (a post that finds the worker not
    // parked needs no wake-up); kWoken: a wake-up not yet taken (the next
    // WaitForWork returns at once). One wake-up system call per park.
    enum WakeState : uint32_t { kAwake = 0, kParked = 1, kWoken = 2 };
    std::atomic<uint32_t> m_nWakeState{kAwake};
    // The entries of one pass of the active-channel scan (worker thread
    // only): taken from the queue under one lock, their room kept.
    std::vector<ActiveChannelInfo> m_ScanBatch;

    // Serialises StopThread over all workers.
    static std::mutex m_DestrMutex;
    static std::atomic<int64_t> m_nTimeoutSerial;
};

// The worker threads of the loaded script (empty when none is loaded).
// Changed by the main thread only.
extern BROX_API std::vector<ThreadABC*>* g_threads;
