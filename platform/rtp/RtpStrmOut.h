// An output streamer: paces the output of the endpoints of the channels
// whose number mod N is its index. Every endpoint with an output session
// has its own due time on the process clock: the moment its next step has
// something to do (its data left falls to the low mark, its padding falls
// due, a report is due). The streamer sleeps until a millisecond before
// the earliest due time (but wakes at most once per millisecond) and
// serves what falls due within the next millisecond, so each packet leaves
// at its own time and a pass costs O(endpoints due), not O(channels). An endpoint with nothing
// to send has no due time until it is activated (a block queued, a session
// or a stream started, a close request); a streamer with none sleeps. An
// activation wakes the streamer only when it sleeps past the activation's
// millisecond (a streamer in a pass, or one whose wait ends within it, takes
// the activation itself, keeping the moment it was made).
// With OutCycle N (2 or more) an endpoint is served as on every Nth pass of
// a loop of LoopInterval ms: its steps lie at least N intervals apart, and
// each sends what lasts until then (up to the high mark).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <queue>
#include <unordered_map>
#include <vector>

#include "MediawireApi.h"
#include "TarnThread.h"
#include "platform/Futex.h"

class ClassInstance;
class PlatformRtp;
class RtpSendBatch;

class MEDIAWIRE_API RtpStrmOut : public TarnThread {
public:
    // Steps due less than this many microseconds ahead are served in the
    // same wake-up.
    static constexpr int64_t kEarlyMicros = 1000;

    RtpStrmOut(int index, ClassInstance* instance);
    ~RtpStrmOut() override;

    std::string GetAsString() override;
    CRV MainLoop() override;
    void PrintThreadState() override;

    void Join(PlatformRtp* platform);
    void Leave(PlatformRtp* platform);
    // The platform is served at once (an output session, a stream, a close
    // request or data to send). Takes only a leaf lock: callable from any
    // thread, also while that thread holds other locks.
    void Activate(PlatformRtp* platform);
    bool IsMember(PlatformRtp* platform);
    // While the returned lock is held no step is served and no batch of
    // sends is under way: a socket an endpoint sends from may close. Takes
    // the list lock: never called with a platform's session lock held, nor
    // on the streamer's own thread.
    std::unique_lock<std::mutex> HoldSends();
    size_t GetPlatformCount();

    void SetParms(int interval, int cycle);
    int GetInterval() const { return m_nInterval.load(); }
    int GetCycle() const { return m_nCycle.load(); }
    int GetIndex() const { return m_nIndex; }
    // Waits until every step due at the process clock's present time has
    // been served (tests call it after moving the clock).
    bool WaitServed(int timeoutMs = 5000);
    // Steps served so far, and those so late that their stream's schedule
    // started again (the load program reports them).
    uint64_t GetSteps() const { return m_nSteps.load(); }
    uint64_t GetLateSteps() const { return m_nLateSteps.load(); }
    // Send error of the steps of streaming endpoints: when the step's
    // packets left against their due time, in tenths of a millisecond
    // from -1 ms (served early) in kErrorBuckets buckets, the last one
    // collecting everything later.
    static constexpr int kErrorBuckets = 600;
    std::vector<uint64_t> GetSendErrors() const;

private:
    struct Activation {
        PlatformRtp* platform;
        int64_t at;  // process clock, microseconds
    };
    struct Due {
        int64_t at;  // process clock, microseconds
        uint64_t ticket;
        uint32_t slot;
        bool operator>(const Due& other) const { return at > other.at; }
    };
    // A member's place: its due time's ticket (0 = none). A slot outlives
    // its member's stay (entries of a member that left find ticket 0 or a
    // newer member's ticket), so a due time never touches a platform gone.
    struct Slot {
        PlatformRtp* platform = nullptr;
        uint64_t ticket = 0;
    };

    void ClockMoved();
    // Under the list lock.
    void Schedule(uint32_t slot, int64_t at);
    void TakeActivated(const std::vector<Activation>& activated, int64_t now);
    PlatformRtp* ServeDue(int64_t now);
    void Serve(uint32_t slot, int64_t due, int64_t now, int64_t wallOffset);
    int64_t NextStep(PlatformRtp* platform, int64_t step) const;
    // The least time between two steps that send a stream (microseconds):
    // OutCycle loop intervals when OutCycle is 2 or more, else none (each
    // step at its own due time, finer than any pass of a loop).
    int64_t StreamSpacing() const;
    // Wall clock (microseconds) at which the platform's next report is due.
    static int64_t ReportDue(PlatformRtp* platform);

    int m_nIndex;
    std::atomic<int> m_nInterval{10};
    std::atomic<int> m_nCycle{2};
    int m_nHook = 0;
    std::atomic<uint64_t> m_nSteps{0};
    std::atomic<uint64_t> m_nLateSteps{0};
    std::atomic<uint64_t> m_SendErrors[kErrorBuckets] = {};

    std::mutex m_Mutex;  // the list lock: members, due times, the served platforms
    std::unordered_map<PlatformRtp*, uint32_t> m_Members;  // platform -> its slot
    std::vector<Slot> m_Slots;
    std::vector<uint32_t> m_FreeSlots;
    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> m_Dues;
    static constexpr size_t kBatch = 64;
    std::vector<Due> m_Batch;  // the steps a pass serves next
    std::unique_ptr<RtpSendBatch> m_pSendBatch;  // their datagrams (made on the thread)
    uint64_t m_nTicket = 0;
    int64_t m_nLastConference = 0;
    int64_t m_nWallOffset = 0;  // wall clock - process clock

    std::mutex m_WakeMutex;  // leaf lock: activations, sleep, stop
    // The streamer sleeps on it under m_WakeMutex; a waker that changed
    // what the streamer looks at, under that lock, wakes it (Wake).
    tarn::plat::FutexSleeper m_Sleeper;
    std::condition_variable m_ServedCv;
    std::vector<Activation> m_Activated;
    bool m_bRecheck = false;
    bool m_bStopping = false;
    // While the streamer waits: when its wait ends (process clock,
    // microseconds; kWaitsUntimed when only a wake ends it); 0 while it runs.
    static constexpr int64_t kWaitsUntimed = INT64_MAX;
    int64_t m_nSleepsUntil = 0;
    uint64_t m_nRoundBegun = 0;
    uint64_t m_nRoundDone = 0;
};
