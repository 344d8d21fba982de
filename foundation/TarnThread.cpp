#include "TarnThread.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "TarnLog.h"
#include "TarnParameters.h"
#include "TarnUtils.h"
#include "TarnXercesHelper.h"
#include "platform/Clock.h"

std::atomic<long> TarnThread::m_nTimeNow{0};
std::list<TarnThread*>& TarnThread::m_Threads = *new std::list<TarnThread*>();
std::mutex TarnThread::m_ThreadsMutex;
std::atomic<unsigned> TarnThread::m_nRelaunched{0};
std::atomic<unsigned> TarnThread::m_nRestarted{0};
TarnLock* TarnThread::m_pCheckAliveLock = nullptr;
int& TarnThread::m_nTimeServerNumber = TarnUtils::m_nTimeServerNumber;

namespace {

constexpr uint32_t kStartWaitMs = 6000;
constexpr uint32_t kEndWaitMs = 5003;
constexpr int64_t kRestartPauseMs = 100;
constexpr int kCrashTestCode = 100;

// Priorities.  Linux has no priority classes: a thread has one nice value.
// The configured "class:priority" pair keeps the numbers of the original
// platform and is mapped onto a nice value for the thread alone (the rest
// of the process is left as it is):
//
//   class                     base nice      thread priority     nice
//   64    (idle)                  15           -15 (idle)          19
//   16384 (below normal)           5            -2 .. 2      base - 2 * p
//   32    (normal)                 0            15 (critical)     -20
//   32768 (above normal)          -5
//   128   (high)                 -10
//   256   (realtime)             -15
//
// The result is clamped to -20..19.  Any other class or thread priority is
// refused (EINVAL).  The default, high class and one step above normal,
// gives nice -12.  Raising a thread above nice 0 needs CAP_SYS_NICE (or a
// matching RLIMIT_NICE); a refusal only gives the usual warning.
constexpr int kHighPriorityClass = 128;
constexpr int kThreadPriorityAboveNormal = 1;

bool ClassToNice(int priorityClass, int& nice) {
    switch (priorityClass) {
        case 64: nice = 15; return true;
        case 16384: nice = 5; return true;
        case 32: nice = 0; return true;
        case 32768: nice = -5; return true;
        case 128: nice = -10; return true;
        case 256: nice = -15; return true;
        default: return false;
    }
}

bool ThreadPriorityToNice(int base, int priority, int& nice) {
    if (priority == -15) {
        nice = 19;
        return true;
    }
    if (priority == 15) {
        nice = -20;
        return true;
    }
    if (priority < -2 || priority > 2) return false;
    nice = base - 2 * priority;
    if (nice < -20) nice = -20;
    if (nice > 19) nice = 19;
    return true;
}

// The blanks that pad text up to width characters.
std::string Blanks(const std::string& text, size_t width) {
    return text.size() < width ? std::string(width - text.size(), ' ') : std::string();
}

}  // namespace

TarnThread::TarnThread(const std::string& name, TarnXercesHelper* config, TarnLog* log)
    : TarnCounter("TarnThread"), m_sName(name), m_pConfig(config) {
    m_nLastStartTime = tarn::plat::Clock::WallSeconds();
    m_bKeepRunning = true;
    if (log) {
        m_pLog = log;
        m_bLogShared = true;
    } else {
        m_pLog = new TarnLog(name, config);
        m_bLogShared = false;
    }
    std::lock_guard<std::mutex> guard(m_ThreadsMutex);
    m_Threads.push_back(this);
}

TarnThread::~TarnThread() {
    m_bKeepRunning = false;
    LogLine(LOG_INFO, "Request to stop the thread '%s', loops %lld\n", m_sName.c_str(),
            static_cast<long long>(m_nLoopCount.load()));
    {
        std::lock_guard<std::mutex> guard(m_ThreadsMutex);
        m_Threads.remove(this);
    }
    // The loop of a subclass must have been stopped by the subclass's own
    // destructor. If it still runs, freeing the object would pull the
    // ground from under it: keep asking and waiting instead.
    while (LoopAlive()) StopAndWait();
    tarn::plat::JoinThread(m_hThread);
    std::fputs(".", stdout);
    std::fflush(stdout);
    LogLine(LOG_INFO, "Destructing thread '%s', st %d\n", m_sName.c_str(), m_bEnded.load() ? 1 : 0);
    if (!m_bLogShared) delete m_pLog;
    m_pLog = nullptr;
}

void TarnThread::LogLine(LogLevel level, const char* format, ...) {
    if (!m_pLog) return;
    va_list args;
    va_start(args, format);
    m_pLog->vlog(level, format, args);
    va_end(args);
}

bool TarnThread::LoopAlive() const { return m_bStarted.load() && !m_bEnded.load(); }

void TarnThread::InitMembers() {
    m_bStopRequested = false;
    m_bEnded = false;
    m_bRestartRequested = false;
    m_bSpare = false;
    m_nState = 3;
    m_nLastStartTime = tarn::plat::Clock::WallSeconds();
}

void TarnThread::Run() {
    if (m_bRunning.exchange(true)) {
        LogLine(LOG_INFO, "Thread already running\n");
        return;
    }
    // The stop flag is cleared here, before the thread exists, and never by
    // the thread itself: a stop requested while the thread starts or
    // restarts is never lost.
    InitMembers();
    m_StartEndLatch.CleanEvent(12, nullptr);
    int rc = tarn::plat::StartThread(&TarnThread::StartThread, this, m_hThread, m_nStackBytes);
    if (rc != 0) {
        LogLine(LOG_ERROR, "Unable to create a thread '%s', rc %d\n", m_sName.c_str(), rc);
    } else {
        m_bStarted = true;
    }
    if (!m_StartEndLatch.WaitEvent(kStartWaitMs, nullptr, true)) {
        LogLine(LOG_WARNING, "Thread '%s' did not signal start\n", m_sName.c_str());
    }
    if (rc != 0) m_bRunning = false;  // constructed, not running; Run may be tried again
}

void TarnThread::StartThread(void* thread) {
    auto* self = static_cast<TarnThread*>(thread);
    self->ThreadBody();
}

void TarnThread::ThreadBody() {
    m_nThreadId = tarn::plat::CurrentThreadId();
    LogLine(LOG_INFO, "Starting thread '%s', id %d\n", m_sName.c_str(), static_cast<int>(m_nThreadId.load()));
    bool first = true;
    for (;;) {
        m_bRestartRequested = false;
        m_bCrashTest = false;
        m_bEnded = false;
        m_bSpare = false;
        m_nState = 3;
        m_nLastStartTime = tarn::plat::Clock::WallSeconds();
        tarn::plat::SleepMillis(kRestartPauseMs);
        if (!first && m_bStopRequested) break;
        LogLine(LOG_INFO, "Initialized, signaling start at %p\n", static_cast<void*>(this));
        // Only the first start releases the latch: on a restart the creator
        // no longer waits for it, and a StopAndWait that re-armed it in the
        // meantime waits for the end, not for this.
        if (first) m_StartEndLatch.PulseEvent(nullptr, 0);
        first = false;
        LogLine(LOG_INFO, "Thread id %u, pid %u, starting main loop\n", static_cast<unsigned>(m_nThreadId.load()),
                static_cast<unsigned>(tarn::plat::CurrentProcessId()));
        CRV rc = MainLoop();
        LogLine(LOG_INFO, "MainLoop exited\n");
        if (rc == CRV_OK && !m_bRestartRequested) break;
        if (m_bStopRequested) break;
        ++m_nRelaunched;
        ++m_nRestarted;
        LogLine(LOG_WARNING, "Restarting worker thread '%s', rc %d\n", m_sName.c_str(), rc);
    }
    m_bEnded = true;
    m_StartEndLatch.PulseEvent(nullptr, 0);
}

CRV TarnThread::RequestStop() {
    m_bStopRequested = true;
    return CRV_OK;
}

CRV TarnThread::StopAndWait() {
    m_StartEndLatch.CleanEvent(11, nullptr);
    m_bStopRequested = true;
    m_bKeepRunning = false;
    LogLine(LOG_INFO, "Requested termination of '%s'. Waiting for end.\n", m_sName.c_str());
    // The thread sets ended before it releases the latch, so checking ended
    // after re-arming the latch never misses the end.
    if (!LoopAlive()) return CRV_OK;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEndWaitMs);
    while (!m_bEnded) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        const bool released = m_StartEndLatch.WaitEvent(static_cast<uint32_t>(left), nullptr, false);
        if (!released || m_bEnded) break;
        // Released by the start signal, not by the end: wait on.
        m_StartEndLatch.CleanEvent(11, nullptr);
    }
    if (!m_bEnded) LogLine(LOG_WARNING, "Thread '%s' did not end on time.\n", m_sName.c_str());
    return CRV_PENDING;
}

void TarnThread::MainLoopHook() {
    m_nTimeNow = tarn::plat::Clock::WallSeconds();
    ++m_nLoopCount;
    if (m_bCrashTest) TarnLog::FlushAll();
}

void TarnThread::KillThread(int rc) {
    if (rc == kCrashTestCode) {
        LogLine(LOG_WARNING, "Crashing thread '%s'\n", m_sName.c_str());
        m_bCrashTest = true;
        return;
    }
    LogLine(LOG_WARNING, "Killing thread '%s', rc %d\n", m_sName.c_str(), rc);
    // A thread cannot be ended from outside without leaving its locks and
    // memory in an unknown state. Ask the loop to stop and report that the
    // thread was not killed.
    m_bStopRequested = true;
    const int error = ENOTSUP;
    if (g_pLog) g_pLog->log(LOG_WARNING, "Error %d while at '%s'\n", error, "killing thread");
    LogLine(LOG_WARNING, "Failed to kill - %d\n", error);
}

void TarnThread::DropPriority() {
    const long tid = m_nThreadId.load();
    // Without a started thread there is nothing to lower (tid 0 would mean
    // the caller's own thread).
    const int error = tid ? tarn::plat::SetThreadNice(tid, tarn::plat::kPriorityLowest) : ESRCH;
    if (error != 0) LogLine(LOG_WARNING, "Unable to lower priority h %d - %d\n", static_cast<int>(tid), error);
}

void TarnThread::IncreasePriority() {
    int priorityClass = kHighPriorityClass;
    int priority = kThreadPriorityAboveNormal;
    if (m_pConfig) {
        const char* text = m_pConfig->GetConfig("Environment", "ThreadPriority");
        const std::string entry = text ? text : "";
        if (!entry.empty()) {
            std::vector<std::string> parts = TarnUtils::Split(entry, ':');
            if (parts.size() == 2) {
                const int v1 = atoi(parts[0].c_str());
                const int v2 = atoi(parts[1].c_str());
                LogLine(LOG_INFO, "Parsed priority values: v1 %d, v2 %d\n", v1, v2);
                priorityClass = v1;
                priority = v2;
                LogLine(LOG_INFO, "Setting priority values: class %d, prior %d\n", priorityClass, priority);
            } else {
                LogLine(LOG_WARNING, "Erroneous ThreadPriority entry - '%s'\n", entry.c_str());
            }
        }
    }
    const long tid = m_nThreadId.load();
    int base = 0;
    if (!tid || !ClassToNice(priorityClass, base)) {
        LogLine(LOG_WARNING, "Unable to set priority class h 0x%lx - %d\n", static_cast<unsigned long>(tid),
                tid ? EINVAL : ESRCH);
        return;
    }
    int nice = 0;
    const int error = ThreadPriorityToNice(base, priority, nice) ? tarn::plat::SetThreadNice(tid, nice) : EINVAL;
    if (error != 0) LogLine(LOG_WARNING, "Unable to increase priority h %d - %d\n", static_cast<int>(tid), error);
}

std::string TarnThread::GetState() {
    char buffer[100];
    snprintf(buffer, sizeof(buffer), "'%s'/%d - now %ld, lot %ld, chk %d", m_sName.c_str(),
             static_cast<int>(m_nThreadId.load()), m_nTimeNow.load() % 10000, m_nLastStartTime.load() % 10000,
             m_nCheckValue.load() % 10000);
    return buffer;
}

bool TarnThread::LessNumber(TarnThread* a, TarnThread* b) { return a->GetSerial() < b->GetSerial(); }

void TarnThread::PrintThreads(TarnCounter* thread, TarnParameters* params) {
    // The registry may still list an object whose destructor has begun.
    // Only threads still in m_Threads are printed, and the list lock keeps
    // them from leaving (and from losing their log) while the line is made.
    // The match compares addresses only: the object's type is not read.
    std::lock_guard<std::mutex> guard(m_ThreadsMutex);
    TarnThread* self = nullptr;
    for (TarnThread* candidate : m_Threads) {
        if (static_cast<TarnCounter*>(candidate) == thread) {
            self = candidate;
            break;
        }
    }
    if (!self || !self->m_pLog) return;
    const std::string configName = self->m_pConfig ? TarnUtils::vesk_config : std::string("????");
    const std::string levelName = TarnLog::GetLevelName(self->m_pLog->GetLevel());
    const char level = levelName.empty() ? ' ' : levelName[0];
    const std::string name = self->m_sName.substr(0, 35);
    const std::string config = configName.substr(0, 10);
    self->m_pLog->log(LOG_WARNING, "%03d %s%s%s%s %16lld %16lld %c\n", static_cast<int>(self->GetSerial()),
                      name.c_str(), Blanks(name, 36).c_str(), config.c_str(), Blanks(config, 11).c_str(),
                      static_cast<long long>(self->m_nLoopCount.load()),
                      static_cast<long long>(self->m_nSecondCounter.load()), level);
}

void TarnThread::ThreadIterationCallback(TarnCounter* thread, TarnParameters* params) {}

void TarnThread::ThreadWatchdog() {
    auto params = std::make_unique<TarnParameters>("ThreadWatchdog");
    TarnCounter::IterateWith("TarnThread", ThreadIterationCallback, params.get());
}
