// Worker threads: construction, the action items, the active-channel queue,
// statuses and the main thread's checks. The time-out queue is in
// ThreadTimeouts.cpp.
#include "ThreadABC.h"
#include "Wserver.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "AppBaseABC.h"
#include "BroxChannel.h"
#include "CommandABC.h"
#include "ExecutionThread.h"
#include "Globals.h"
#include "TarnLock.h"
#include "ThreadNT.h"
#include "UserCommand.h"
#include "VruLog.h"
#include "WorkerListUse.h"
#include "platform/Clock.h"
#include "platform/Futex.h"

// Workers by position: GetChan takes worker number n to be at index n - 1. StopAllWorkers deletes
// the workers and shortens the list.
std::vector<ThreadABC*>* g_threads = new std::vector<ThreadABC*>();
// Set when a load command has been taken; GetLoadCommand polls it and clears it again for the next
// load.
std::atomic<bool> ThreadABC::m_bLoadCommandAccepted{false};
// 0 means no call yet, and ProcessStats then prints nothing.
std::atomic<long> ThreadABC::m_nFirstCallTime{0};
std::atomic<long> ThreadABC::m_nFullStartTime{0};
std::atomic<long> ThreadABC::m_nMainThreadId{0};
// Held through StopThread, so workers that end together go through it one at a time.
std::mutex ThreadABC::m_DestrMutex;
std::atomic<int64_t> ThreadABC::m_nTimeoutSerial{0};
std::atomic<long> ActiveChannelInfo::m_nInfoNumMax{0};

namespace {

constexpr int kPollMs = 100;
// Seconds. It is also the shortest period TimeoutPeriod accepts.
constexpr double kScanPeriod = 0.02;
constexpr double kStatusPeriod = 1.0;
constexpr double kStatsPeriod = 60.0;
constexpr int kStatsPerLine = 6;

size_t WorkerCount() { return g_threads ? g_threads->size() : 0; }

// Workers all of whose channels stopped making calls (STOP) while the run goes on.
std::atomic<size_t> g_nIdleWorkers{0};

VruLog* EngineLog() { return g_pGlobals != nullptr ? g_pGlobals->GetLog() : nullptr; }

template <typename... Args>
void EngineLine(VruLog::LogLevel level, const char* format, Args... args) {
    if (VruLog* log = EngineLog()) log->log(level, format, args...);
}

Globals::Status EngineStatus() { return Globals::m_Status.load(); }

// Text without leading digits gives 0, and so does a call made before the globals exist.
int ConfInt(const char* key) { return g_pGlobals != nullptr ? atoi(g_pGlobals->GetConf(key).c_str()) : 0; }

// Anything that reads as 0 for BROXSender makes the engine a receiver, which starts its channels
// without a typed command.
bool IsReceiver() { return g_pGlobals != nullptr && ConfInt("BROXSender") == 0; }

int MonitoringChannel() {
    return g_pGlobals != nullptr ? atoi(g_pGlobals->GetOption("CallMonitor", "MonitoringChannel").c_str()) : 0;
}

std::string InstanceName() { return g_pGlobals != nullptr ? g_pGlobals->GetInstanceName() : std::string(); }

// Commands whose waiting state takes an arrived message or event.
bool TakesArrivals(const CommandABC* command) {
    if (command == nullptr) return false;
    // Names are compared whole. While any other command is current, DeliverActive does not hand
    // the arrival to it.
    static const char* const kNames[] = {"MSG-GET", "DB-EXEC", "MGCP", "WAITEVENT", "PLAY-STREAM"};
    for (const char* name : kNames) {
        if (command->GetCommandName() == name) return true;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Small records

ActiveChannelInfo::ActiveChannelInfo() : m_nSerial(m_nInfoNumMax++) {}

// The serial counts over all workers, so it tells queue entries apart in the logs.
ActiveChannelInfo::ActiveChannelInfo(BroxChannel* channel, EventAbstr::Event event, Kind kind)
    : m_nSerial(m_nInfoNumMax++), m_pChannel(channel), m_Event(event), m_nKind(kind) {}

// A zero last time makes the action due on the first round; with any other start it first waits a
// full period.
ActionItem::ActionItem(double period, const OurTime& last, const std::string& name, ThreadHook callback)
    : m_dPeriod(period), m_Last(last), m_bDueAtOnce(last == 0L), m_sName(name), m_Callback(callback) {}

// ---------------------------------------------------------------------------
// Construction

ThreadABC::ThreadABC(int number, ThreadHook hook) : TarnCounter("ChannelThread"), m_nNumber(number) {
    Init(hook, ConfInt("NumberOfChannels"));
}

// Takes the number of channels from the caller instead of the configuration; with 0 the worker
// starts empty and AdoptChannel can fill it.
ThreadABC::ThreadABC(int number, ThreadHook hook, int channels) : TarnCounter("ChannelThread"), m_nNumber(number) {
    Init(hook, channels);
}

// The setting is in tenths of a second: "5" gives 0.5 s and "20" gives 2 s. Results under 0.02 s
// or over 5 s fall back to 0.5 s, so "60" (6 s) and an empty text (0) both give 0.5 s.
double ThreadABC::TimeoutPeriod(const std::string& granularity) {
    const double period = atof(granularity.c_str()) / 10.0;
    if (period < kScanPeriod || period > 5.0) return 0.5;
    return period;
}

void ThreadABC::Init(ThreadHook hook, int channels) {
    m_pLog = std::make_unique<VruLog>(m_nNumber, InstanceName().c_str());
    m_sName = "ct " + std::to_string(m_nNumber);
    m_pLog->log(VruLog::V_INFO, "Initializing thread %d\n", m_nNumber);
    m_pTimeoutsLock = std::make_unique<TarnLock>();
    m_Hook = hook;
    m_bLoadCommandAccepted = false;

    for (int position = 1; position <= channels; ++position) {
        // Numbers run on from worker to worker: with 30 channels each, worker 3 gets (3 - 1) * 30
        // + 1 = 61 up to 90. GetChan reverses this sum, so the two must change together.
        m_Channels.push_back(new BroxChannel((m_nNumber - 1) * channels + position, this));
    }

    const OurTime zero(0);
    const std::string granularity = g_pGlobals != nullptr ? g_pGlobals->GetConf("TimeoutGranularity") : "";
    // PerformActions goes through the actions in the order they are added here, so queued channel
    // work comes before time-outs and status checks.
    m_Actions.push_back(std::make_unique<ActionItem>(kScanPeriod, zero, "Active Items Scan", &ActiveChannelsScan));
    m_Actions.push_back(
        std::make_unique<ActionItem>(TimeoutPeriod(granularity), zero, "Timeouts", &ProcessTimeouts));
    m_Actions.push_back(std::make_unique<ActionItem>(kStatusPeriod, zero, "Status Check", &RunTimeStatusCheck));
    if (hook != nullptr) {
        m_pLog->log(VruLog::V_INFO, "Scheduled callback timer at %08lx\n",
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(hook)));
        m_Actions.push_back(std::make_unique<ActionItem>(kStatusPeriod, zero, "Timer hook", hook));
    }
    m_Actions.push_back(std::make_unique<ActionItem>(kStatsPeriod, zero, "UDP stats", &SendStats));
    // Starts from the current time rather than zero, so the first report comes after a full minute
    // and not on the first round.
    m_Actions.push_back(std::make_unique<ActionItem>(kStatsPeriod, OurTime(), "Screen stats", &ProcessStats));
}

ThreadABC::~ThreadABC() {
    // A thread that still runs uses the channels deleted below, so it is asked to stop and joined
    // first.
    if (m_bThreadStarted && !m_bThreadEnded.load()) {
        RequestStop();
        JoinThread(5000);
    }
    m_pLog->log(VruLog::V_INFO, "Deleting thread %d\n", m_nNumber);
    size_t left = m_Channels.size();
    while (!m_Channels.empty()) {
        BroxChannel* channel = m_Channels.back();
        --left;
        m_pLog->log(VruLog::V_INFO, "Deleting chan %d at %p, left %d\n", channel->GetNumber(),
                    static_cast<void*>(channel), static_cast<int>(left));
        delete channel;
        m_Channels.pop_back();
    }
    // These are the channels RebuildBroxChannel took out of service. They go after the current
    // ones, whose link to a previous channel points at them.
    for (BroxChannel* channel : m_Replaced) delete channel;
    m_Replaced.clear();
    m_pLog->log(VruLog::V_INFO, "Deleted channels\n");
    m_Actions.clear();
    m_pLog->log(VruLog::V_INFO, "Deleted thread %d\n", m_nNumber);
    m_pContext.reset();
}

std::string ThreadABC::GetAsString() {
    return "Thread " + std::to_string(m_nNumber) + " status '" + GetStatusAsString() + "', channels " +
           std::to_string(m_Channels.size());
}

void ThreadABC::AdoptChannel(BroxChannel* channel) {
    // The worker owns the channel from here on and deletes it in its destructor.
    if (channel != nullptr) m_Channels.push_back(channel);
}

// ---------------------------------------------------------------------------
// The thread

void ThreadABC::Run(void* argument) {
    auto* worker = static_cast<ThreadABC*>(argument);
    // StopAllWorkers compares this id with its own to avoid a worker waiting for itself.
    worker->m_nThreadId = tarn::plat::CurrentThreadId();
    worker->m_pLog->log(VruLog::V_INFO, "Started thread %d\n", worker->m_nNumber);
    srand(static_cast<unsigned>(time(nullptr)) + static_cast<unsigned>(worker->m_nNumber));
    // The primary application of the first channel drives the whole worker. Without one the thread
    // ends at once, and CheckInitialization sees from m_bThreadEnded that it will never be ready.
    AppBaseABC* app = worker->m_Channels.empty() ? nullptr : worker->m_Channels.front()->GetPrimary();
    if (app == nullptr) {
        worker->m_pLog->log(VruLog::V_ERROR, "Thread %d has no application to run\n", worker->m_nNumber);
    } else {
        app->Run(worker);
    }
    worker->m_pLog->log(VruLog::V_INFO, "Thread %d finished\n", worker->m_nNumber);
    // Comes last, after every other use of the worker: whoever sees it set may join the thread and
    // then delete the worker.
    worker->m_bThreadEnded = true;
}

bool ThreadABC::StartThread() {
    // Repeated calls are harmless; JoinThread clears the flag once the thread is gone.
    if (m_bThreadStarted) return true;
    const int error = tarn::plat::StartThread(&ThreadABC::Run, this, m_Thread);
    if (error != 0) {
        EngineLine(VruLog::V_ERROR, "Unable to start thread %d\n", m_nNumber);
        m_bThreadEnded = true;  // nothing will ever run: never wait for it
        return false;
    }
    m_bThreadStarted = true;
    return true;
}

// Waits in steps of 10 ms for the thread to say it has ended, and only then joins it, so the join
// itself is short. With 5000 ms that is at most 500 sleeps. On false the thread still runs and can
// be joined later.
bool ThreadABC::JoinThread(int64_t timeoutMs) {
    if (!m_bThreadStarted) return true;
    // Counted in real sleeps: the wait ends even when a test drives the clock.
    for (int64_t waited = 0; !m_bThreadEnded.load(); waited += 10) {
        if (waited >= timeoutMs) return false;
        // Repeated on each step, so a worker that has parked again gets another look at its stop
        // flag.
        Wake();
        tarn::plat::SleepMillis(10);
    }
    if (m_Thread.valid) tarn::plat::JoinThread(m_Thread);
    m_bThreadStarted = false;
    return true;
}

void ThreadABC::RequestStop() {
    // The flag is set before the wake-up, so the worker that wakes finds it.
    m_bStopRequested = true;
    Wake();
}

// ---------------------------------------------------------------------------
// The loop

bool ThreadABC::PerformActions() {
    // One round of the worker's loop: resumes first, then each action that is due. True tells the
    // caller to leave the loop.
    if (m_bStopRequested.load()) return true;
    ++m_nLoopCount;
    // One time serves the whole round, so periods count from the start of a round and not from the
    // end of a slow action.
    const OurTime now;
    // Queued work is scanned on the round that finds it: the scan's period
    // is its longest wait, so a post costs the worker one wake-up.
    ProcessResumes();
    const bool queued = GetActiveQueueSize() != 0;
    bool result = false;
    for (auto& item : m_Actions) {
        OurTime elapsed;
        now.Subtract(item->m_Last, elapsed);
        const bool scanNow = queued && item->m_Callback == &ActiveChannelsScan;
        // The comparison is strict: an action with a period of 1 s that last ran at 10.0 s runs in
        // the first round after 11.0 s. NextDueMicros relies on this.
        if (!item->m_bDueAtOnce && !scanNow && !(elapsed.AsSeconds() > item->m_dPeriod)) continue;
        // Cleared before the call, because ActiveChannelsScan may set it again to ask for another
        // pass.
        item->m_bDueAtOnce = false;
        result = item->Execute(this);
        item->m_Last = now;
        // The actions after this one are skipped; the worker is ending.
        if (result) return true;
    }
    return result || m_bStopRequested.load();
}

// Gives the earliest moment at which PerformActions would have something to do, as an absolute
// time in microseconds. 0 means now, INT64_MAX means nothing is scheduled.
int64_t ThreadABC::NextDueMicros() const {
    const bool activeWork = GetActiveQueueSize() != 0;
    const bool timeouts = GetTimeoutCount() != 0;
    int64_t next = INT64_MAX;
    for (const auto& item : m_Actions) {
        // An empty queue needs no look: posting work or adding a time-out
        // wakes the worker. Queued work is due at once.
        if (item->m_Callback == &ActiveChannelsScan) {
            if (activeWork) return 0;
            continue;
        }
        if (item->m_Callback == &ProcessTimeouts && !timeouts) continue;
        // The extra microsecond matches the strict comparison in PerformActions. An action last
        // run at 5,000,000 with a period of 1 s is due at 6,000,001; waking at 6,000,000 would
        // find it not yet due.
        const int64_t due = item->m_bDueAtOnce ? 0
                                               : item->m_Last.TotalMicros() + static_cast<int64_t>(item->m_dPeriod * 1e6) + 1;
        next = std::min(next, due);
    }
    // The resumes are ordered by time, so the first is the earliest.
    if (!m_Resumes.empty()) next = std::min(next, m_Resumes.begin()->first);
    return next;
}

// Parks the worker until its next action is due, untilMicros comes, maxWaitMs has passed or
// someone wakes it. An untilMicros of 0 or less sets no limit. The wake state goes from awake to
// parked here, and Wake sets it to woken; each check below closes a gap in which a wake-up could
// be missed.
void ThreadABC::WaitForWork(int64_t untilMicros, int64_t maxWaitMs) {
    int64_t due = NextDueMicros();
    if (untilMicros > 0) due = std::min(due, untilMicros);
    const int64_t now = tarn::plat::Clock::MonoMicros();
    // A wake-up that came while the worker ran is taken here.
    if (m_nWakeState.exchange(kAwake) == kWoken || m_bStopRequested.load()) return;
    if (due <= now) return;
    // The cap also covers a due time of INT64_MAX, when nothing is scheduled.
    const int64_t waitMicros = std::min<int64_t>(due - now, maxWaitMs * 1000);
    // A wake-up since the look above (a time-out added) is not lost.
    uint32_t awake = kAwake;
    // Fails only when Wake has changed the state since the exchange above; the worker then goes
    // round again instead of sleeping.
    if (!m_nWakeState.compare_exchange_strong(awake, kParked)) {
        m_nWakeState.store(kAwake);
        return;
    }
    // Work posted since the look above did not wake us: it saw us awake.
    if (m_nActiveCount.load() == 0 && !m_bStopRequested.load()) {
        // The futex sleeps only while the state is still kParked, so a Wake just before the call
        // makes it return at once.
        tarn::plat::FutexWait(m_nWakeState, kParked, std::max<int64_t>(waitMicros, 0));
    }
    m_nWakeState.store(kAwake);
}

void ThreadABC::Wake() {
    // Only the first waker of a park makes the system call.
    if (m_nWakeState.exchange(kWoken) == kParked) tarn::plat::FutexWakeOne(m_nWakeState);
}

// ---------------------------------------------------------------------------
// Active-channel queue

void ThreadABC::PushActiveLocked(const ActiveChannelInfo& info) {
    m_ActiveChannels.push_back(info);
    // The caller holds m_InputMutex. The count is a copy of the queue's size that others read
    // without the lock, so each change of the queue has to update it.
    m_nActiveCount = m_ActiveChannels.size();
}

void ThreadABC::PostActiveChannel(const ActiveChannelInfo& info) {
    {
        // The lock is released before the wake-up, so the woken worker does not run straight into
        // it.
        std::lock_guard<std::mutex> hold(m_InputMutex);
        PushActiveLocked(info);
    }
    // A worker that is running looks at its queue before it parks.
    if (m_nWakeState.load() == kParked) Wake();
}

// Binds the event to the command it was meant for: DeliverActive drops it if the channel has moved
// on. A negative number turns that check off.
void ThreadABC::PostChannelEvent(BroxChannel* channel, EventAbstr::Event event, int expectedCommand) {
    ActiveChannelInfo info(channel, event, ActiveChannelInfo::Deliver);
    info.m_nExtra = expectedCommand;
    PostActiveChannel(info);
}

void ThreadABC::PostApplicationEvent(BroxChannel* channel, EventAbstr::Event event, AppBaseABC* source) {
    ActiveChannelInfo info(channel, event, ActiveChannelInfo::AppEvent);
    // Handed to the channel together with the event, so the sending application has to exist until
    // the worker takes the entry.
    info.m_pSource = source;
    PostActiveChannel(info);
}

void ThreadABC::PostChannelStart(BroxChannel* channel) {
    PostActiveChannel(ActiveChannelInfo(channel, EventAbstr::E_ARTIFICIAL, ActiveChannelInfo::Start));
}

void ThreadABC::PostChannelResume(BroxChannel* channel) {
    ActiveChannelInfo info(channel, EventAbstr::E_ARTIFICIAL, ActiveChannelInfo::Resume);
    // Notes the command that is current now. If the resume is posted at command 12 and the channel
    // is at 13 when it is taken, it is dropped. With no current command, -1 lets it through to
    // whatever is current then.
    const CommandABC* command = channel->GetCurrentCommand();
    info.m_nExtra = command != nullptr ? command->GetNumber() : -1;
    PostActiveChannel(info);
}

// Only queues the request; each worker ends the calls of its own channels on its next scan, so
// calls may still be running when this returns.
void ThreadABC::EndCallsInProgress() {
    for (size_t i = 0; i < WorkerCount(); ++i) {
        ThreadABC* worker = (*g_threads)[i];
        for (BroxChannel* channel : worker->m_Channels) {
            worker->PostActiveChannel(ActiveChannelInfo(channel, EventAbstr::E_ARTIFICIAL, ActiveChannelInfo::EndCall));
        }
    }
}

// Reads the copied count without the lock, so the queue may change right after.
size_t ThreadABC::GetActiveQueueSize() const { return m_nActiveCount.load(); }

// Takes back a message that has not been delivered, matched by its transmission number; entries of
// other kinds stay. False means that no such entry waits, for example because a scan has already
// taken it.
bool ThreadABC::RemoveActiveEntry(long long transmission) {
    std::lock_guard<std::mutex> hold(m_InputMutex);
    for (auto it = m_ActiveChannels.begin(); it != m_ActiveChannels.end(); ++it) {
        if (it->m_nKind == ActiveChannelInfo::Message && it->m_nTransmission == transmission) {
            m_ActiveChannels.erase(it);
            m_nActiveCount = m_ActiveChannels.size();
            return true;
        }
    }
    return false;
}

bool ThreadABC::ActiveChannelsScan(ThreadABC* worker) {
    // Only what was queued when the pass began, taken under one lock: work
    // posted meanwhile (a channel's chain handed on) waits for the next
    // pass, after the worker has looked at its stop flag and its other
    // actions.
    std::vector<ActiveChannelInfo> batch;
    // Borrows the vector of the last pass, so a steady load allocates no new memory.
    batch.swap(worker->m_ScanBatch);  // its room, not its entries
    {
        std::lock_guard<std::mutex> hold(worker->m_InputMutex);
        // Copying, emptying and resetting the count under one lock means that an entry is either
        // in this batch or in the queue for the next, never in both.
        batch.assign(worker->m_ActiveChannels.begin(), worker->m_ActiveChannels.end());
        worker->m_ActiveChannels.clear();
        worker->m_nActiveCount = 0;
    }
    for (const ActiveChannelInfo& info : batch) {
        // The channel may have been replaced since the entry was posted. Belongs compares only the
        // pointer, so this check has to come before anything is read through it.
        if (info.m_pChannel == nullptr || !worker->Belongs(info.m_pChannel)) continue;
        worker->DeliverActive(info);
        // Done after DeliverActive has returned, when none of its calls into a command is still on
        // the stack. The pointer holds even if the delivery rebuilt the channel, because replaced
        // channels live as long as the worker.
        info.m_pChannel->FreeRetiredCommands();
    }
    batch.clear();
    worker->m_ScanBatch.swap(batch);
    // What was posted meanwhile is due at the next pass, without a wait.
    if (worker->GetActiveQueueSize() != 0) {
        // PerformActions cleared the flag before this call, so the value set here lasts until the
        // next round.
        for (auto& item : worker->m_Actions) {
            if (item->m_Callback == &ActiveChannelsScan) item->m_bDueAtOnce = true;
        }
    }
    return false;
}

// Carries out one queue entry on the worker's thread. Starts, application events, call ends,
// events and resumes finish inside the switch; other kinds go on to the arrival handling below it.
void ThreadABC::DeliverActive(const ActiveChannelInfo& info) {
    BroxChannel* channel = info.m_pChannel;
    switch (info.m_nKind) {
        case ActiveChannelInfo::Start:
            // The status is looked at again because a stop may have come between posting and
            // delivery. In any other state the entry does nothing.
            if (channel->GetStatus() == BroxChannel::Starting) {
                channel->Start();
            } else if (channel->GetStatus() == BroxChannel::Stopping) {
                // Stopped before it could start: it never ran a call.
                channel->SetStatus(BroxChannel::Ready);
            }
            return;
        case ActiveChannelInfo::AppEvent:
            channel->DeliverApplicationEvent(info.m_pSource, info.m_Event);
            return;
        case ActiveChannelInfo::EndCall:
            channel->EndCallNow();
            return;
        case ActiveChannelInfo::Deliver:
        case ActiveChannelInfo::Resume: {
            const CommandABC* command = channel->GetCurrentCommand();
            // The channel has nothing to run any more, so there is nothing to deliver to.
            if (command == nullptr) return;
            // A late event or resume must not act on a later command. A negative expected number
            // accepts any command.
            if (info.m_nExtra >= 0 && command->GetNumber() != info.m_nExtra) {
                channel->log(VruLog::V_INFO, "Dropped stale %s for cmd #%d, now at cmd #%d\n",
                             info.m_nKind == ActiveChannelInfo::Deliver ? "event" : "resume", info.m_nExtra,
                             command->GetNumber());
                return;
            }
            if (info.m_nKind == ActiveChannelInfo::Deliver) {
                channel->SetEventSource(nullptr);
                command->Event(info.m_Event, channel, "");
                return;
            }
            // A resume carries no event: it enters the current command's State.
            command->State(channel);
            if (channel->IsLaunched()) {
                // As after any completion: "main" goes on past the command
                // that launched script threads.
                channel->SetCurrentThread(channel->GetMainThread());
                if (const CommandABC* main = channel->GetCurrentCommand()) {
                    // The qualified name calls the Event of the base class itself and not an
                    // override, so the launching command's own event handling does not run.
                    main->CommandABC::Event(EventAbstr::E_ARTIFICIAL, channel, "");
                }
            }
            return;
        }
        default:
            break;
    }

    // A message or stream event arrived for the channel.
    channel->SetCurrentThread(nullptr);
    bool found = false;
    // Two results: the return value says whether a context could be set, and found whether the
    // event already has a place to go. A found context is processed whatever the command;
    // otherwise TakesArrivals decides.
    if (!channel->SetCurrentContext(info.m_Event, found)) {
        channel->log(VruLog::V_ERROR, "Unable to set context in active event handler. Evt %s\n",
                     EventAbstr::GetEventName(info.m_Event).c_str());
        return;
    }
    const CommandABC* command = channel->GetCurrentCommand();
    bool process = found;
    if (!found) {
        process = TakesArrivals(command);
        channel->log(VruLog::V_VERBOSE, "Arrived event #%ld/%lld -'%s', cmd '%s' - will %s, pl size %d\n",
                     info.m_nSerial, info.m_nTransmission, EventAbstr::GetEventName(info.m_Event).c_str(),
                     command != nullptr ? command->GetAsString().c_str() : "", process ? "process" : "queue",
                     static_cast<int>(channel->GetPlayListSize()));
    }
    // When process is false nothing is passed to the command here, and the line logged above says
    // "queue".
    if (process && command != nullptr) command->Event(info.m_Event, channel, "");
}

// ---------------------------------------------------------------------------
// Status

std::string ThreadABC::GetStatusName(int status) {
    switch (status) {
        case Unused: return "Unused";
        case Created: return "Created";
        case Initializing: return "Initializing";
        case Ready: return "Ready";
        case Running: return "Running";
        case Stopping: return "Stopping";
        case Ended: return "Ended";
        // An unknown number gives an empty text, so callers can log it without a check.
        default: return "";
    }
}

std::string ThreadABC::GetStatusAsString() const { return GetStatusName(m_nStatus.load()); }

// True when all the channels it looks at are in one of the two channel statuses and their
// applications in appStatus. Unused for appStatus accepts any application status. A channel status
// of 0 matches nothing, so at least one of the two must be set.
bool ThreadABC::AllStatus(int appStatus, int channelStatus, int channelStatus2) {
    const int monitoring = MonitoringChannel();
    bool looked = false;
    for (BroxChannel* channel : m_Channels) {
        // The monitoring channel, unusable channels and those without a primary application have
        // no say, so one broken channel does not hold up a start or a stop.
        if (channel->GetNumber() == monitoring || channel->GetStatus() == BroxChannel::Unusable) continue;
        AppBaseABC* primary = channel->GetPrimary();
        if (primary == nullptr) continue;
        looked = true;
        const int status = channel->GetStatus();
        bool pass = (channelStatus != 0 && status == channelStatus) || (channelStatus2 != 0 && status == channelStatus2);
        pass = pass && (appStatus == AppBaseABC::Unused || primary->GetStatus() == appStatus);
        if (pass && channel->GetSecondary() != nullptr) {
            pass = appStatus == AppBaseABC::Unused || channel->GetSecondary()->GetStatus() == appStatus;
            // With a secondary application the channel has to be in the first status; the second
            // one does not count.
            pass = pass && (channelStatus == 0 || status == channelStatus);
        }
        if (!pass) {
            channel->log(VruLog::V_VERBOSE, "All chan. status is %d+%d - %s - chan %d, prim '%s', init '%s'\n",
                         appStatus, channelStatus, "failed", channel->GetNumber(), primary->GetAppStatus().c_str(),
                         BroxChannel::GetStatusName(channel, status).c_str());
            return false;
        }
    }
    // A worker with no channel to look at gives false, so it is never reported ready or ended on
    // that ground.
    return looked;
}

void ThreadABC::SetAllStatus(int status) {
    for (BroxChannel* channel : m_Channels) channel->SetStatus(status);
    m_pLog->log(VruLog::V_INFO, "Status of all BroxChannels in the thread is set to %d\n", status);
}

void ThreadABC::LogChannelState() const {
    m_pLog->log(VruLog::V_INFO, "        Channel state as follows:\n");
    for (BroxChannel* channel : m_Channels) {
        channel->log(VruLog::V_VERBOSE, "Status '%s', prim '%s', sec '%s'\n",
                     BroxChannel::GetStatusName(channel, channel->GetStatus()).c_str(),
                     channel->GetPrimary() ? channel->GetPrimary()->GetAppStatus().c_str() : "",
                     channel->GetSecondary() ? channel->GetSecondary()->GetAppStatus().c_str() : "");
    }
}

int ThreadABC::GetErrorCount() const {
    int errors = 0;
    for (BroxChannel* channel : m_Channels) errors += channel->GetErrorCount();
    return errors;
}

// Compares addresses only and never reads through the pointer, so it may be asked about a channel
// that is gone.
bool ThreadABC::Belongs(const BroxChannel* channel) const {
    return std::find(m_Channels.begin(), m_Channels.end(), channel) != m_Channels.end();
}

void ThreadABC::IncrementCalls() {
    // The first ten calls of a worker leave the flag alone. From the eleventh on the exchange lets
    // one worker switch reporting off, so the notice comes once for the engine.
    if (++m_nCalls > 10 && Globals::m_bReportCalls.exchange(false)) {
        printf("\n");
        fflush(stdout);
        EngineLine(VruLog::V_WARNING, "Calls reporting turned off\n");
    }
}

// Runs once a second on each worker and moves its status on: to Ready when its channels are, and
// to Ended when the engine stops and its channels are done. Only the change to Ended ends the
// loop.
bool ThreadABC::RunTimeStatusCheck(ThreadABC* worker) {
    const Globals::Status engine = EngineStatus();
    const int status = worker->m_nStatus.load();
    if (status == Running && engine == Globals::Running) {
        worker->NoteIdle();
        return false;
    }
    if (engine == Globals::Stopping && status == Stopping) {
        // The channels are done when all are Ready. A receiver also accepts channels still
        // Stopping if their applications are on hook, as no call is left to wait for.
        const bool ended = worker->AllStatus(AppBaseABC::Unused, BroxChannel::Ready, 0) ||
                           (IsReceiver() && worker->AllStatus(AppBaseABC::OnHook, BroxChannel::Stopping,
                                                              BroxChannel::Ready));
        if (ended) {
            worker->m_pLog->log(VruLog::V_WARNING, "Thread %2d ended.\n", worker->m_nNumber);
            // Set before StopThread; CheckShutdown on the main thread watches for it.
            worker->m_nStatus = Ended;
            return worker->StopThread();
        }
        return false;
    }
    // CheckInitialization waits for this change. A worker that is stopping or has ended does not
    // become Ready again, even though its channels are.
    if (status != Ready && status != Stopping && status != Ended && engine != Globals::Stopping &&
        worker->AllStatus(AppBaseABC::Unused, BroxChannel::Ready, 0)) {
        worker->m_nStatus = Ready;
        worker->m_pLog->log(VruLog::V_WARNING, "WRK: %3d ready, %3d channels\n", worker->m_nNumber,
                            static_cast<int>(worker->m_Channels.size()));
    }
    return false;
}

// Keeps g_nIdleWorkers equal to the number of workers whose m_bIdle is set. Each change goes
// through an exchange on the flag, so a worker is counted once however often the check runs.
void ThreadABC::NoteIdle() {
    if (!AllStatus(AppBaseABC::Unused, BroxChannel::Ready, 0)) {
        if (m_bIdle.exchange(false)) --g_nIdleWorkers;
        return;
    }
    if (m_bIdle.exchange(true)) return;
    // Said once, when the last worker's channels stop: whoever runs the
    // engine can end the run.
    if (++g_nIdleWorkers == WorkerCount()) EngineLine(VruLog::V_WARNING, "All channels have stopped\n");
}

bool ThreadABC::StopThread() {
    static bool statsDone = false;
    // With one worker here at a time, each sees the marks of those before it, so only the last
    // finds all the others stopped.
    std::lock_guard<std::mutex> hold(m_DestrMutex);
    if (!statsDone) {
        statsDone = true;
        ProcessStats(this);
    }
    // Marked before the look at the others: a worker that comes later must not find this one still
    // running.
    m_bStopped = true;
    EngineLine(VruLog::V_INFO, "Request to stop thread %d\n", m_nNumber);
    bool allStopped = true;
    for (size_t i = 0; i < WorkerCount(); ++i) {
        ThreadABC* other = (*g_threads)[i];
        if (other != this && !other->m_bStopped.load()) {
            EngineLine(VruLog::V_INFO, "Thread %d at %p is still running\n", other->m_nNumber,
                       static_cast<void*>(other));
            allStopped = false;
            break;
        }
    }
    if (allStopped) EngineLine(VruLog::V_INFO, "All threads stopped, exiting \n");
    // Passed back through RunTimeStatusCheck to PerformActions, which ends the loop.
    return true;
}

// ---------------------------------------------------------------------------
// Statistics

bool ThreadABC::SendStats(ThreadABC* worker) { return Wserver::SendStats(worker); }

bool ThreadABC::ProcessStats(ThreadABC* worker) {
    // Each worker has this action, but the report covers the whole engine, so only worker 1 writes
    // it.
    if (worker->m_nNumber != 1) return false;
    static std::atomic<long> previousCalls{0};
    int calls = 0;
    int errors = 0;
    for (size_t i = 0; i < WorkerCount(); ++i) {
        ThreadABC* one = (*g_threads)[i];
        calls += one->m_nCalls.load();
        errors += one->GetErrorCount();
    }
    // The exchange runs even when nothing is printed, so the period figure covers one interval:
    // 500 calls at the last report and 620 now give 120.
    const long period = calls - previousCalls.exchange(calls);
    const long first = m_nFirstCallTime.load();
    if (Globals::m_DisplayStatus.load() != 1 || first == 0) return false;
    // The wall clock can be set back; the elapsed time is then 0 and not negative.
    const long elapsed = std::max<long>(tarn::plat::Clock::WallSeconds() - first, 0);
    char text[32];
    // For example, 3725 seconds give "01:02:05".
    snprintf(text, sizeof text, "%02ld:%02ld:%02ld", elapsed / 3600, (elapsed / 60) % 60, elapsed % 60);
    // Calls per hour; the first hour counts as a whole one (no division by zero).
    const long hours = elapsed / 3600;
    // Hours are whole ones: 500 calls in 2 h 50 min give 500 / 2 = 250.
    const long perHour = hours > 0 ? calls / hours : calls;
    EngineLine(VruLog::V_WARNING, "%s-T %d,p %ld,ph %ld, e %s e %d\n", InstanceName().c_str(), calls, period,
               perHour, text, errors);
    const long fullStart = m_nFullStartTime.load();
    // The table of workers is printed only in the first five minutes after a full start.
    if (fullStart != 0 && tarn::plat::Clock::WallSeconds() - fullStart < 300) PrintThreadStats();
    return false;
}

void ThreadABC::PrintThreadStats() {
    static std::atomic<long> previous{0};
    const long now = tarn::plat::Clock::WallSeconds();
    // The first call finds 0 here and reports 0 seconds, as there is no earlier print to measure
    // from.
    const long before = previous.exchange(now);
    char line[512];
    snprintf(line, sizeof line, "Thread information for %ld seconds\n", before == 0 ? 0L : now - before);
    printf("%s", line);
    EngineLine(VruLog::V_INFO, "%s", line);
    std::string text;
    for (size_t i = 0; i < WorkerCount(); ++i) {
        ThreadABC* worker = (*g_threads)[i];
        int calls = 0;
        for (BroxChannel* channel : worker->m_Channels) calls += channel->GetCallsLastStatPeriod();
        char item[32];
        // Worker 7 with 42 calls gives "007-   42|"; the fixed widths keep the columns in line.
        snprintf(item, sizeof item, "%03d-%5d|", worker->m_nNumber, calls);
        text += item;
        // The second condition writes out a last row that is not full: 8 workers give a row of 6
        // and one of 2.
        if ((i + 1) % kStatsPerLine == 0 || i + 1 == WorkerCount()) {
            printf("%s\n", text.c_str());
            EngineLine(VruLog::V_INFO, "%s\n", text.c_str());
            text.clear();
        }
    }
    fflush(stdout);
}

// ---------------------------------------------------------------------------
// Console

void ThreadABC::Command(const UserCommand& command) {
    const std::vector<std::string>& words = command.GetWords();
    if (words.empty()) return;
    const std::string& verb = words[0];
    const bool argument = words.size() > 1;
    m_pLog->log(VruLog::V_INFO, "Executing command '%s'\n", command.GetAsString().c_str());
    // Without a channel list the command means all channels.
    const std::vector<int> numbers = UserCommand::GetBroxChannels(argument ? words[1] : "all");

    std::vector<BroxChannel*> listed;
    for (int number : numbers) {
        for (BroxChannel* channel : m_Channels) {
            // Numbers that belong to other workers find no match here and drop out.
            if (channel->GetNumber() == number) listed.push_back(channel);
        }
    }
    // Starting takes two passes: this one marks all the listed channels that are Ready, the next
    // one posts them. So no channel runs while a listed neighbour is still unmarked.
    if (verb == "start") {
        for (BroxChannel* channel : listed) {
            if (channel->GetStatus() == BroxChannel::Ready) {
                channel->SetStatus(BroxChannel::Starting);
                channel->log(VruLog::V_INFO, "Channel starting\n");
            } else {
                channel->log(VruLog::V_INFO, "Attempt to start BroxChannel in state '%s' ignored\n",
                             BroxChannel::GetStatusName(channel, channel->GetStatus()).c_str());
            }
        }
    }
    for (BroxChannel* channel : listed) {
        if (channel->GetPrimary() == nullptr) continue;
        if (verb == "start") {
            // Leaves out channels the first pass refused, such as those already in a call.
            if (channel->GetStatus() != BroxChannel::Starting) continue;
            // The worker leaves the idle count at once and not at its next status check, so the
            // count does not include a worker that has been given work.
            if (m_bIdle.exchange(false)) --g_nIdleWorkers;
            m_nStatus = Running;
            // The channel's script runs on this worker's thread only.
            PostChannelStart(channel);
            Globals::SetGlobalStatus(Globals::Running);
            if (!argument) {
                long expected = 0;
                // Only a start of all channels counts as a full start, and the first one keeps its
                // time, since the exchange succeeds only while the value is 0.
                m_nFullStartTime.compare_exchange_strong(expected, tarn::plat::Clock::WallSeconds());
            }
        } else if (verb == "stop") {
            // A bare "stop" stops the whole engine; "stop 5" stops that channel and leaves the
            // engine and worker status alone.
            if (!argument) {
                Globals::SetGlobalStatus(Globals::Stopping);
                m_nStatus = Stopping;
            }
            channel->Stop();
        } else if (verb == "status") {
            channel->LogStatus();
        }
    }
}

void ThreadABC::SetLogLevel(const std::string& levelName) {
    const VruLog::LogLevel level = VruLog::GetLevelValue(levelName);
    // An unknown name leaves the levels as they were.
    if (level <= VruLog::V_NULL) {
        m_pLog->log(VruLog::V_WARNING, "Attempt to set log level to '%s'\n", levelName.c_str());
        return;
    }
    m_pLog->SetLevel(level);
    for (BroxChannel* channel : m_Channels) channel->SetLogLevel(level);
    m_pLog->log(VruLog::V_INFO, "Set thread logging to '%s'\n", levelName.c_str());
}

// Puts a new channel with the same number in the place of a failed one, carrying over its recovery
// settings, counters and variables. It takes the same position in the list, so GetChan still finds
// it.
void ThreadABC::RebuildBroxChannel(BroxChannel* channel) {
    auto it = std::find(m_Channels.begin(), m_Channels.end(), channel);
    if (it == m_Channels.end()) {
        m_pLog->log(VruLog::V_WARNING, "Channel not found on recovery\n");
        return;
    }
    m_pLog->log(VruLog::V_INFO, "Creating a new BroxChannel.\n");
    auto* fresh = new BroxChannel(channel->GetNumber(), this);
    fresh->SetRecoveryLabel(channel->GetRecoveryLabel());
    fresh->SetRecoveryDelay(channel->GetRecoveryDelay());
    fresh->SetCalls(channel->GetCalls());
    fresh->SetErrorCount(channel->GetErrorCount());
    fresh->SetVariables(channel->GetVariables());
    fresh->SetPreviousChannel(channel);
    fresh->SetStatus(BroxChannel::Running);
    *it = fresh;
    // The old channel may still be on the stack of its caller: it is
    // deleted with the worker.
    RemoveBroxChannelTimeouts(3, channel, nullptr, -1, true);
    // Queue entries that still name the old channel are dropped by the scan, because Belongs no
    // longer finds it.
    m_Replaced.push_back(channel);
    m_pLog->log(VruLog::V_INFO, "Finished channel recovery - channel will resume when ready.\n");
}

// ---------------------------------------------------------------------------
// Main thread

BroxChannel* ThreadABC::GetChan(int number) {
    // Reverses the numbering of Init: with 30 channels per worker, number 61 gives (61 - 1) / 30 =
    // 2, the third worker, and position 60 % 30 = 0.
    const int perWorker = ConfInt("NumberOfChannels");
    if (perWorker <= 0) return nullptr;
    const size_t workers = WorkerCount();
    if (number < 1 || static_cast<size_t>((number - 1) / perWorker) >= workers) {
        EngineLine(VruLog::V_WARNING, "A reference is made to chan %d - more then exists\n", number);
        return nullptr;
    }
    ThreadABC* worker = (*g_threads)[(number - 1) / perWorker];
    const size_t position = static_cast<size_t>((number - 1) % perWorker);
    // A worker may hold fewer channels than the configuration says.
    if (position >= worker->m_Channels.size()) return nullptr;
    BroxChannel* channel = worker->m_Channels[position];
    // Channels that were adopted or made with another count need not follow the numbering, so the
    // number is checked before the channel is given out.
    if (channel->GetNumber() != number) {
        EngineLine(VruLog::V_WARNING, "Chan number %d is inconsistent with it's position %d\n", number,
                   static_cast<int>(position));
        return nullptr;
    }
    return channel;
}

// Waits for all workers to become Ready and then opens the engine for calls. Without wait it looks
// once and returns, to be called again later; with wait it looks every 100 ms until the workers
// are ready, one has died or the engine is stopping.
void ThreadABC::CheckInitialization(bool wait) {
    EngineLine(VruLog::V_VERBOSE, "Check init: stat %d, nc %d\n", static_cast<int>(EngineStatus()),
               static_cast<int>(Globals::m_bNoMoreCalls.load()));
    if (!wait && EngineStatus() == Globals::Running) return;
    EngineLine(VruLog::V_INFO, "Checking initialization of threads\n");
    while (EngineStatus() != Globals::Stopping) {
        ThreadABC* notReady = nullptr;
        bool dead = false;
        for (size_t i = 0; i < WorkerCount(); ++i) {
            ThreadABC* worker = (*g_threads)[i];
            // The first worker that is not ready settles the round; the ones after it are looked
            // at in a later one.
            if (worker->m_nStatus.load() == Ready) continue;
            notReady = worker;
            dead = worker->m_bThreadEnded.load();
            break;
        }
        if (notReady == nullptr) {
            EngineLine(VruLog::V_WARNING, "Ready to start, type \"start\" when ready.\n");
            // A receiver has nobody to type the command, so the same "start" is processed for it
            // here.
            if (IsReceiver()) {
                UserCommand start("start");
                start.Process();
                EngineLine(VruLog::V_WARNING, "Started receiver, ready to accept calls\n");
            }
            Globals::SetGlobalStatus(Globals::Running);
            return;
        }
        EngineLine(VruLog::V_VERBOSE, "Thread %d is not ready\n", notReady->m_nNumber);
        if (dead) {
            // Its thread is gone: waiting longer would never end.
            EngineLine(VruLog::V_ERROR, "Thread %d ended before it was ready\n", notReady->m_nNumber);
            return;
        }
        if (!wait) return;
        tarn::plat::SleepMillis(kPollMs);
    }
}

bool ThreadABC::CheckShutdown() {
    if (EngineStatus() != Globals::Stopping) return false;
    EngineLine(VruLog::V_VERBOSE, "Checking shutdown of threads\n");
    int calls = 0;
    for (size_t i = 0; i < WorkerCount(); ++i) {
        ThreadABC* worker = (*g_threads)[i];
        // A worker whose thread is gone counts as shut down even if it never reached Ended;
        // waiting for that status would not finish.
        if (worker->m_nStatus.load() != Ended && !worker->m_bThreadEnded.load()) {
            EngineLine(VruLog::V_VERBOSE, "Thread %d is not shut down\n", worker->m_nNumber);
            return false;
        }
        calls += worker->m_nCalls.load();
    }
    // Reached only when all the workers are done, so the total is no longer growing when it is
    // stored.
    Globals::StoreDbStats(2, "calls", " ", std::to_string(calls));
    Globals::SaveFinalStatsDb();
    return true;
}

void ThreadABC::GetLoadCommand() {
    if (WorkerCount() > 0) {
        EngineLine(VruLog::V_ERROR, "Requested to load config with %d threads running\n",
                   static_cast<int>(WorkerCount()));
    }
    while (!m_bLoadCommandAccepted.load()) {
        CheckExecCommand();
        // Looked at again after the input check, so an accepted command does not cost another 100
        // ms.
        if (m_bLoadCommandAccepted.load()) break;
        tarn::plat::SleepMillis(kPollMs);
    }
    // Cleared so that the next load waits for a command of its own.
    m_bLoadCommandAccepted = false;
}

void ThreadABC::CheckExecCommand() { ThreadNT::CheckInput(); }

bool ThreadABC::StopAllWorkers(int64_t timeoutMs, const std::function<void()>& beforeDelete) {
    g_nIdleWorkers = 0;  // the next run's workers start busy
    if (g_threads == nullptr) return true;
    const long self = tarn::plat::CurrentThreadId();
    // All the workers are asked before any is waited for, so they wind down side by side.
    for (ThreadABC* worker : *g_threads) worker->RequestStop();
    const long mainThread = m_nMainThreadId.load();
    if (mainThread != 0 && self != mainThread) {
        // An exit raised on another thread (a worker's own): the main thread
        // may still be reading the workers, so none is freed or unlisted.
        for (ThreadABC* worker : *g_threads) {
            if (worker->m_nThreadId.load() != self) worker->JoinThread(timeoutMs);
        }
        // False tells the caller that the workers are still listed and allocated.
        return false;
    }
    bool all = true;
    std::vector<bool> ended;
    for (ThreadABC* worker : *g_threads) {
        // A worker never waits for itself (an exit raised by its own script).
        const bool own = worker->m_nThreadId.load() == self;
        // The time limit is for each worker, so the whole wait can be that long for each one that
        // does not end.
        ended.push_back(!own && worker->JoinThread(timeoutMs));
        all = all && ended.back();
    }
    // Skipped unless every worker has ended, as one still running could be using what the callback
    // takes down.
    if (all && beforeDelete) beforeDelete();
    // The message exchangers and status pages let go of the workers first;
    // the list stays closed until the next run's is complete.
    WorkerListUse::Close();
    std::vector<ThreadABC*> kept;
    for (size_t i = 0; i < g_threads->size(); ++i) {
        ThreadABC* worker = (*g_threads)[i];
        if (!ended[i]) {
            kept.push_back(worker);
            continue;
        }
        // Already joined above, so the destructor does not wait again.
        delete worker;
    }
    // Workers that did not end are left alone (never freed under their feet).
    *g_threads = kept;
    return all;
}
