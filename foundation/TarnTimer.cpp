#include "TarnTimer.h"

#include <utility>
#include <vector>

#include "TarnLog.h"
#include "platform/Clock.h"
#include "platform/Thread.h"

std::atomic<uint64_t> TarnTimer::m_nNextId{TarnTimer::kFirstDrawnId};

namespace {

// Holder tags of the list lock.
constexpr uint32_t kTagLoop = 9026;
constexpr uint32_t kTagDestroy = 9027;
constexpr uint32_t kTagAdd = 9028;
constexpr uint32_t kTagLog = 9029;
constexpr uint32_t kTagCancelId = 9031;
constexpr uint32_t kTagTake = 9052;
constexpr uint32_t kTagCancelComment = 9091;
constexpr int kLatchWho = 14;

// Hundredths of a second: the wait with nothing pending, the farthest a
// pending time-out can lie ahead, and the most it may be overdue.
constexpr int64_t kIdleHundredths = 1010;
constexpr int64_t kFarthestHundredths = 4000000;
constexpr int64_t kMostOverdueHundredths = 200;

constexpr uint64_t kAllBits = ~static_cast<uint64_t>(0);

long long LL(int64_t value) { return static_cast<long long>(value); }
long long LL(uint64_t value) { return static_cast<long long>(value); }

}  // namespace

// ---- TimerDescriptor -----------------------------------------------------

TarnTimer::TimerDescriptor::TimerDescriptor(TarnTimer* timer, uint64_t id, uint32_t msec, int64_t due,
                                            const std::string& comment, void* userAttr)
    : TarnCounter("TarnTimerDescriptor"),
      m_nDue(due),
      m_sComment(comment),
      m_nId(id),
      m_pUserAttr(userAttr),
      m_pTimer(timer),
      m_nMsec(msec) {}

TarnTimer::TimerDescriptor::~TimerDescriptor() = default;

std::string TarnTimer::TimerDescriptor::GetAsString() { return std::to_string(m_nId) + m_sComment; }

// ---- TarnTimer -----------------------------------------------------------

TarnTimer::TarnTimer(const std::string& name, TarnXercesHelper* config) : TarnThread(name, config) {}

TarnTimer::~TarnTimer() {
    // The loop reads the list: it must have ended before the list goes.
    RequestStop();
    while (IsRunning() && !IsEnded()) {
        Wake();
        StopAndWait();
    }
    LockList(kTagDestroy, nullptr);
    m_Taken.clear();
    m_Pending.clear();
    m_ListLock.Unlock(kTagDestroy);
}

int64_t TarnTimer::NowHundredths() { return tarn::plat::Clock::MonoMicros() / 10000; }

void TarnTimer::Wake() { m_WakeLatch.PulseEvent(nullptr, kLatchWho); }

bool TarnTimer::OnTimerThread() const {
    const long tid = m_nTimerThreadId.load();
    return tid != 0 && tid == tarn::plat::CurrentThreadId();
}

void TarnTimer::LockList(uint32_t tag, const char* warning) {
    while (!m_ListLock.GetLock(tag, nullptr, false)) {
        if (warning && m_pLog) m_pLog->log(LOG_WARNING, warning, m_sName.c_str());
    }
}

size_t TarnTimer::GetPendingCount() {
    LockList(kTagLog, nullptr);
    const size_t count = m_Pending.size();
    m_ListLock.Unlock(kTagLog);
    return count;
}

void TarnTimer::RegisterTimeoutHandler(TarnTimeoutHandler handler) {
    std::lock_guard<std::mutex> guard(m_RunMutex);
    m_Handler = std::move(handler);
}

uint64_t TarnTimer::AddTimeout(uint64_t id, uint32_t msec, const std::string& comment, void* userAttr) {
    if (msec > kMaxMsec) {
        m_pLog->log(LOG_WARNING, "Refused timeout of %d-'%s'\n", static_cast<int>(msec), comment.c_str());
        return 0;
    }
    if (id == 0) id = m_nNextId++;
    const int64_t now = NowHundredths();
    // 1 to 10 ms are due at once, 11 ms one hundredth later; 0 ms at once.
    const int64_t due = now + (msec == 0 ? 0 : (static_cast<int64_t>(msec) - 1) / 10);
    auto descriptor = std::make_unique<TimerDescriptor>(this, id, msec, due, comment, userAttr);
    const TimerDescriptor* address = descriptor.get();
    const uint64_t serial = descriptor->GetSerial();

    LockList(kTagAdd, "Failed to get timer lock - %s\n");
    // Before the first one due at the same time or later: among equal due
    // times the newest fires first.
    m_Pending.emplace_hint(m_Pending.lower_bound(due), due, std::move(descriptor));
    m_ListLock.Unlock(kTagAdd);

    m_pLog->log(LOG_INFO, "Set timeout at %p #%lld, id %lld, in %d msec. (%lld), now %lld for '%s' with uattr %p\n",
                static_cast<const void*>(address), LL(serial), LL(id), static_cast<int>(msec), LL(due), LL(now),
                comment.c_str(), userAttr);
    Wake();
    ++m_nSecondCounter;
    return id;
}

int TarnTimer::Cancel(const Matcher& matches, uint32_t tag, const uint64_t* requestedId, const std::string* comment) {
    struct Removed {
        uint64_t serial;
        uint64_t id;
    };
    std::vector<std::unique_ptr<TimerDescriptor>> removed;
    std::vector<Removed> lines;
    bool waitForRunning = false;
    uint64_t generation = 0;

    LockList(tag, nullptr);
    for (auto it = m_Pending.begin(); it != m_Pending.end();) {
        TimerDescriptor& descriptor = *it->second;
        if (requestedId) {
            m_pLog->log(LOG_VERBOSE, "Descr #%lld for id %lld, req id %lld\n", LL(descriptor.GetSerial()),
                        LL(descriptor.m_nId), LL(*requestedId));
        }
        if (!matches(descriptor)) {
            ++it;
            continue;
        }
        lines.push_back({descriptor.GetSerial(), descriptor.m_nId});
        removed.push_back(std::move(it->second));
        it = m_Pending.erase(it);
    }
    // Taken for execution but not yet run: marked, and skipped when their
    // turn comes.
    for (auto& descriptor : m_Taken) {
        if (descriptor->m_bCancelled || !matches(*descriptor)) continue;
        descriptor->m_bCancelled = true;
        lines.push_back({descriptor->GetSerial(), descriptor->m_nId});
    }
    {
        std::lock_guard<std::mutex> guard(m_RunMutex);
        if (m_pRunning && matches(*m_pRunning)) {
            waitForRunning = true;
            generation = m_nRunGeneration;
        }
    }
    m_ListLock.Unlock(tag);

    for (const Removed& line : lines) {
        if (comment) {
            m_pLog->log(LOG_INFO, "Removed tarn timeout #%lld, id %lld, comment '%s'\n", LL(line.serial),
                        LL(line.id), comment->c_str());
        } else {
            m_pLog->log(LOG_INFO, "Removed tarn timeout #%lld, id %lld\n", LL(line.serial), LL(line.id));
        }
    }
    removed.clear();
    if (!lines.empty()) Wake();

    // The handler of a matching time-out is running now: it has begun and
    // cannot be taken back, but the caller must not return before it ends
    // (unless the caller is that handler, or another on the timer thread).
    if (waitForRunning && !OnTimerThread()) {
        std::unique_lock<std::mutex> guard(m_RunMutex);
        m_RunCv.wait(guard, [&] { return m_pRunning == nullptr || m_nRunGeneration != generation; });
    }
    return static_cast<int>(lines.size());
}

CRV TarnTimer::CancelTimeouts(uint64_t first, uint64_t last) {
    const Matcher matches = [first, last](const TimerDescriptor& d) {
        return last == kAllBits ? d.m_nId == first : (d.m_nId >= first && d.m_nId <= last);
    };
    const int count = Cancel(matches, kTagCancelId, &first, nullptr);
    if (count > 0) {
        m_pLog->log(LOG_INFO, "Removed %d timeout(s) for id %lld\n", count, LL(first));
    } else {
        m_pLog->log(LOG_VERBOSE, "Did not find timeout for the id %lld\n", LL(first));
    }
    return CRV_OK;
}

CRV TarnTimer::CancelTimeouts(const std::string& comment) {
    const Matcher matches = [&comment](const TimerDescriptor& d) { return d.m_sComment == comment; };
    const int count = Cancel(matches, kTagCancelComment, nullptr, &comment);
    if (count > 0) {
        m_pLog->log(LOG_INFO, "Removed %d timeout(s) for comment '%s'\n", count, comment.c_str());
    } else {
        m_pLog->log(LOG_VERBOSE, "Did not find timeout for the comment '%s'\n", comment.c_str());
    }
    return CRV_OK;
}

void TarnTimer::LogTimeouts() {
    const int64_t now = NowHundredths();
    m_pLog->log(LOG_INFO, "     Timeout list. Now %d\n", static_cast<int>(now / 100));
    if (!m_ListLock.GetLock(kTagLog, nullptr, false)) return;
    for (const auto& [due, descriptor] : m_Pending) {
        m_pLog->log(LOG_INFO, "Id %10lld, timeout #%lld in %lld sec \n", LL(descriptor->m_nId),
                    LL(descriptor->GetSerial()), LL((due - now) / 100));
    }
    m_ListLock.Unlock(kTagLog);
}

CRV TarnTimer::MainLoop() {
    m_nTimerThreadId = tarn::plat::CurrentThreadId();
    m_pLog->log(LOG_INFO, "TMTH: up\n");
    while (!IsStopRequested()) {
        MainLoopHook();
        // Re-armed before the list is read: an add or cancel from now on
        // cuts the coming wait short, so none is missed.
        m_WakeLatch.CleanEvent(kLatchWho, nullptr);
        if (IsStopRequested()) break;

        if (!m_ListLock.GetLock(kTagLoop, nullptr, false)) {
            m_pLog->log(LOG_WARNING, "Unable to get tlist lock in %s\n", m_sName.c_str());
            tarn::plat::SleepMillis(1);
            continue;
        }
        int64_t dur = kIdleHundredths;
        if (!m_Pending.empty()) {
            m_pLog->log(LOG_INFO, "Getting ttll\n");
            auto front = m_Pending.begin();
            const TimerDescriptor& first = *front->second;
            const int64_t now = NowHundredths();
            dur = first.m_nDue - now;
            if (dur > kFarthestHundredths || dur < -kMostOverdueHundredths) {
                std::unique_ptr<TimerDescriptor> dropped = std::move(front->second);
                m_Pending.erase(front);
                m_ListLock.Unlock(kTagLoop);
                m_pLog->log(LOG_WARNING, "Removed erroneous timeout #%lld, dur %d\n", LL(dropped->GetSerial()),
                            static_cast<int>(dur));
                continue;
            }
            m_pLog->log(LOG_VERBOSE, "Next %lld, now %lld, mil %d, res %d, size %d, '%s'\n", LL(first.m_nDue),
                        LL(now), static_cast<int>(tarn::plat::Clock::MonoMillis() % 1000), static_cast<int>(dur),
                        static_cast<int>(m_Pending.size()), first.m_sComment.c_str());
        }
        m_ListLock.Unlock(kTagLoop);

        if (dur > 0) {
            const uint32_t wait = static_cast<uint32_t>((dur + 1) * 10);
            m_pLog->log(LOG_VERBOSE, "Waiting for %d msec for next timeout\n", static_cast<int>(wait));
            const bool woken = m_WakeLatch.WaitEvent(wait, nullptr, true);
            m_pLog->log(LOG_VERBOSE, "Wait ended - %s\n", woken ? "interrupted" : "elapsed");
        }
        TakeDue();
        RunTaken();
    }
    m_pLog->log(LOG_INFO, "TMTH: exiting.\n");
    return CRV_OK;
}

void TarnTimer::TakeDue() {
    const int64_t now = NowHundredths();
    LockList(kTagTake, nullptr);
    while (!m_Pending.empty()) {
        auto front = m_Pending.begin();
        const TimerDescriptor& descriptor = *front->second;
        m_pLog->log(LOG_VERBOSE, "Tim diff for #%lld: %lld-%lld =%lld\n", LL(descriptor.GetSerial()),
                    LL(descriptor.m_nDue), LL(now), LL(descriptor.m_nDue - now));
        if (descriptor.m_nDue > now) break;
        m_Taken.push_back(std::move(front->second));
        m_Pending.erase(front);
    }
    m_ListLock.Unlock(kTagTake);
}

void TarnTimer::RunTaken() {
    for (;;) {
        std::unique_ptr<TimerDescriptor> descriptor;
        TarnTimeoutHandler handler;
        LockList(kTagTake, nullptr);
        if (m_Taken.empty()) {
            m_ListLock.Unlock(kTagTake);
            return;
        }
        descriptor = std::move(m_Taken.front());
        m_Taken.pop_front();
        // Cancelled since it was taken, or the timer is stopping: dropped.
        const bool skip = descriptor->m_bCancelled || IsStopRequested();
        if (!skip) {
            std::lock_guard<std::mutex> guard(m_RunMutex);
            m_pRunning = descriptor.get();
            ++m_nRunGeneration;
            handler = m_Handler;
        }
        m_ListLock.Unlock(kTagTake);
        if (skip) continue;

        m_pLog->log(LOG_INFO, "Executing timeout id %lld #%lld, user attr %p\n", LL(descriptor->m_nId),
                    LL(descriptor->GetSerial()), descriptor->m_pUserAttr);
        if (handler) {
            handler(descriptor->m_nId, descriptor->m_sComment, descriptor->m_pUserAttr);
        } else {
            m_pLog->log(LOG_WARNING, "No timeout handler available for %lld\n", LL(descriptor->m_nId));
        }
        ++m_nSecondCounter;
        {
            std::lock_guard<std::mutex> guard(m_RunMutex);
            m_pRunning = nullptr;
        }
        m_RunCv.notify_all();
    }
}
