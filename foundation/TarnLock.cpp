/*
 * Wraps a timed mutex in diagnostic bookkeeping and implements a one-shot latch beside it; the two
 * share an object but no state. A take counts itself in m_nWaiters, tries the mutex, reports slow
 * or expired waits and, on success, stores its tag, which Unlock clears before letting go. The
 * latch runs under m_latchMutex: WaitEvent sleeps until PulseEvent raises m_nPulses, and a
 * released latch lets further waits through at once until CleanEvent arms it again.
 */
#include "TarnLock.h"

#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "TarnLog.h"
#include "TarnThread.h"

std::atomic<unsigned> TarnLock::m_nRefCtr{0};
// Quiet takes that time out are not counted here.
std::atomic<unsigned> TarnLock::m_nExpirations{0};
TarnLockWaits TarnLock::times;

namespace {
// Compared with m_nWaiters, which includes successful takes not yet unlocked as well as threads
// still waiting.
constexpr int kCrowdedWaiters = 20;

// Latch trace lines are formatted under the latch mutex and written after
// it is released, so a trace log can never wait on the latch's owner.
struct PendingLine {
    TarnLog* log = nullptr;
    LogLevel level = LOG_NULL;
    char text[160] = {0};

    // The format is argument 4 because the implicit this is argument 1. A null target leaves the
    // line empty, so Flush writes nothing; text beyond 159 characters is cut.
    void Set(TarnLog* target, LogLevel lvl, const char* format, ...) __attribute__((format(printf, 4, 5))) {
        if (!target) return;
        log = target;
        level = lvl;
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof(text), format, args);
        va_end(args);
    }
    void Flush() {
        if (log) log->log(level, "%s", text);
        log = nullptr;
    }
};
}  // namespace

TarnLock::TarnLock() {
    // Four characters and the NUL fill m_sTag exactly; a longer tag would overrun it.
    strcpy(m_sTag, "lock");
    ++m_nRefCtr;
}

TarnLock::~TarnLock() {
    m_sTag[0] = '\0';
    --m_nRefCtr;
}

bool TarnLock::GetLock(uint32_t timeout, TarnLog* trace, bool quiet) {
    if (timeout == 0) timeout = kDefaultTimeout;
    const int tag = static_cast<int>(timeout);
    const int holderBefore = m_nHolder.load(std::memory_order_relaxed);
    const long started = TarnThread::m_nTimeNow.load(std::memory_order_relaxed);
    // The count includes this take: with two already counted, waiters is 3. A successful take
    // stays counted until its Unlock.
    const int waiters = m_nWaiters.fetch_add(1, std::memory_order_relaxed) + 1;

    const bool got = m_mutex.LockFor(timeout);
    if (!got) {
        --m_nWaiters;  // the take did not happen
        if (!quiet) {
            ++m_nExpirations;
            // From 20 waiters up the expiry is still counted but no longer logged.
            TarnLog* log = trace ? trace : g_pLog;
            if (waiters < kCrowdedWaiters && log) {
                log->log(LOG_WARNING, "Getting lock in %d msec timed out, locked by %d/%d/%d\n", tag, holderBefore,
                         m_nHolder.load(), m_nLastTaker.load());
            }
        }
    }

    const long waited = TarnThread::m_nTimeNow.load(std::memory_order_relaxed) - started;
    // Checked for failed takes too, even quiet ones. A difference above 9999 is not reported,
    // though it still lands in the last slot of times.
    if (waited >= kLongWaitSeconds && waited <= 9999) {
        if (waiters < kCrowdedWaiters) {
            if (g_pLog) {
                g_pLog->log(LOG_WARNING, "Took %u sec. to get the lock %d, locked by %d/%d/%d\n",
                            static_cast<unsigned>(waited), tag, holderBefore, m_nHolder.load(), m_nLastTaker.load());
            }
        } else {
            printf("Nesting level > 20! Took %u sec. to get the lock %d, locked by %d/%d/%d\n",
                   static_cast<unsigned>(waited), tag, holderBefore, m_nHolder.load(), m_nLastTaker.load());
        }
    }
    times.Add(waited);

    if (trace) trace->log(LOG_INFO, "Got lock at %p, delay %d\n", static_cast<void*>(this), tag);

    // A lock that was not had records nothing: the holder's tag stays the
    // holder's, so the diagnostics keep telling who really holds it.
    if (got) {
        m_nHolder.store(tag, std::memory_order_relaxed);
        m_nLastTaker.store(tag, std::memory_order_relaxed);
        m_bLocked.store(true, std::memory_order_relaxed);
    }
    return got;
}

void TarnLock::GetLockWait(uint32_t timeout, TarnLog* trace) {
    // Each failed pass takes its own waiter count back, so retrying does not inflate m_nWaiters.
    while (!GetLock(timeout, trace, false)) {
    }
}

// Ownership is decided by the mutex, not by the tag: a take with 5000 may be released with tag 12,
// which is only recorded as the last releaser.
bool TarnLock::Unlock(int tag, TarnLog* trace) {
    if (!m_mutex.HeldByMe()) {
        if (g_pLog) {
            std::string where = "Unlocking mutex, handle " + std::to_string(reinterpret_cast<uintptr_t>(&m_mutex)) +
                                " at " + std::to_string(tag) + " locked by " + std::to_string(m_nHolder.load()) +
                                " at " + std::to_string(reinterpret_cast<uintptr_t>(this));
            g_pLog->log(LOG_WARNING, "Error %d while at '%s'\n", EPERM, where.c_str());
        }
        return false;
    }
    // Read before the field is cleared, so the trace after the release can still name the tag.
    const int holder = m_nHolder.load(std::memory_order_relaxed);
    m_nLastReleaser.store(tag, std::memory_order_relaxed);
    m_nWaiters.fetch_sub(1, std::memory_order_relaxed);
    // Cleared while still held, so the fields never describe a holder
    // that has already let go.
    m_nHolder.store(0, std::memory_order_relaxed);
    m_bLocked.store(false, std::memory_order_relaxed);
    m_mutex.Unlock();
    if (trace) trace->log(LOG_INFO, "Released lock at %p, delay %d\n", static_cast<void*>(this), holder);
    return true;
}

bool TarnLock::isWaiting() const {
    std::lock_guard<std::mutex> guard(m_latchMutex);
    return m_bWaiting;
}

bool TarnLock::WaitEvent(uint32_t timeout, TarnLog* trace, bool quiet) {
    PendingLine before, after, warning;
    bool result = false;
    {
        std::unique_lock<std::mutex> guard(m_latchMutex);
        if (m_bReleased) {
            before.Set(trace, LOG_VERBOSE, "TarnLock at %p : already released, by %d will not wait\n",
                       static_cast<void*>(this), m_nLatchWho);
            result = true;
        } else {
            before.Set(trace, LOG_VERBOSE, "TarnLock at %p : starting wait. Delay %d\n", static_cast<void*>(this),
                       static_cast<int>(timeout));
            m_bWaiting = true;
            // The wait compares pulse counts rather than m_bReleased, so spurious wakeups are
            // ignored, and a waiter already pulsed still returns true if CleanEvent resets the
            // flags before it runs. If m_nPulses was 7, only a change from 7 ends the wait early.
            const uint64_t generation = m_nPulses;
            result = m_latchCv.wait_for(guard, std::chrono::milliseconds(timeout),
                                        [&] { return m_nPulses != generation; });
            // A latch that was waited on counts as released until re-armed,
            // whether it was pulsed or the wait timed out.
            if (m_bWaiting) m_bReleased = true;
            m_bWaiting = false;
            if (!result && !quiet && g_pLog) {
                warning.Set(g_pLog, LOG_WARNING, "TarnLock at %p : timeout while waiting for event, delay=%d\n",
                            static_cast<void*>(this), static_cast<int>(timeout));
            }
        }
        after.Set(trace, LOG_VERBOSE, "TarnLock at %p : wait done %d\n", static_cast<void*>(this),
                  static_cast<int>(reinterpret_cast<uintptr_t>(&m_latchCv) & 0x7fffffff));
    }
    // Written in the order the events happened, with m_latchMutex already free.
    before.Flush();
    warning.Flush();
    after.Flush();
    return result;
}

void TarnLock::PulseEvent(TarnLog* trace, int who) {
    PendingLine line;
    {
        std::lock_guard<std::mutex> guard(m_latchMutex);
        // A repeated pulse changes nothing, so m_nLatchWho keeps its earlier value.
        if (m_bReleased) {
            line.Set(trace, LOG_VERBOSE, "TarnLock at %p : already released by %d\n", static_cast<void*>(this),
                     m_nLatchWho);
        } else {
            m_nLatchWho = who;
            m_bReleased = true;
            line.Set(trace, LOG_VERBOSE, "TarnLock at %p : pulsing %d, req %d, w %d\n", static_cast<void*>(this),
                     static_cast<int>(reinterpret_cast<uintptr_t>(&m_latchCv) & 0x7fffffff), who,
                     m_bWaiting ? 1 : 0);
            // With nobody waiting, m_bReleased alone carries the pulse to the next WaitEvent.
            if (m_bWaiting) {
                ++m_nPulses;
                m_latchCv.notify_all();
            }
        }
    }
    line.Flush();
}

void TarnLock::CleanEvent(int who, TarnLog* trace) {
    PendingLine warning, line;
    {
        std::lock_guard<std::mutex> guard(m_latchMutex);
        if (m_bWaiting && !m_bReleased) {
            warning.Set(trace ? trace : g_pLog, LOG_WARNING, "Cleared a waiting lock at %d\n", who);
        }
        // This does not wake a sleeping waiter. It also keeps that waiter from marking the latch
        // released when it returns, so the latch stays armed unless a new pulse or wait changes
        // it.
        m_bWaiting = false;
        m_bReleased = false;
        m_nLatchWho = who;
        line.Set(trace, LOG_VERBOSE, "TarnLock at %p : lock cleaned by %d\n", static_cast<void*>(this), who);
    }
    warning.Flush();
    line.Flush();
}
