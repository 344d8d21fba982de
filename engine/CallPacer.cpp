/*
 * Decides when each new call may start by moving shared atomic counters, most of them in
 * compare-and-swap loops. Configure sets the limits; Admit then takes a place in progress, a place
 * in the run's total and last a start moment. Each Go is to be matched by one CallEnded or
 * Withdraw, or the place in progress stays taken. The limits are plain data, so they have to be
 * set before channels begin to ask.
 */
#include "CallPacer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <cstdio>

CallPacer::Limits CallPacer::m_Limits;
std::atomic<bool> CallPacer::m_bOn{false};
std::atomic<long> CallPacer::m_nStarted{0};
std::atomic<int> CallPacer::m_nInProgress{0};
std::atomic<int64_t> CallPacer::m_nNextSlot{0};

namespace {

constexpr int64_t kMicrosPerSecond = 1000000;
// How soon a channel that found every call place taken asks again.
constexpr int64_t kAtOnceRecheckMicros = 100000;
constexpr double kMaxRate = 100000;
constexpr double kMaxPauseSeconds = 3600;

// A number of the environment: true when the variable is not set (value
// left alone) or holds a number within the bounds.
bool Number(const char* name, double low, double high, double& value, std::string& message) {
    const char* text = getenv(name);
    if (text == nullptr || *text == '\0') return true;
    char* end = nullptr;
    const double read = strtod(text, &end);
    // The end check refuses trailing text such as "5x"; isfinite is needed because NaN would pass
    // both range comparisons.
    if (end == text || *end != '\0' || !std::isfinite(read) || read < low || read > high) {
        char bounds[96];
        snprintf(bounds, sizeof bounds, " needs a number from %g to %g, not '", low, high);
        message = std::string(name) + bounds + text + "'";
        return false;
    }
    value = read;
    return true;
}

}  // namespace

void CallPacer::Configure(const Limits& limits) {
    m_Limits = limits;
    m_nStarted = 0;
    m_nInProgress = 0;
    m_nNextSlot = 0;
    m_bOn = limits.calls > 0 || limits.rate > 0 || limits.atOnce > 0 || limits.failedPauseMicros > 0;
}

bool CallPacer::ConfigureFromEnvironment(std::string& message) {
    double calls = 0;
    double rate = 0;
    double atOnce = 0;
    double pause = 0;
    if (!Number("VESK_CALLS", 1, 100000000, calls, message) || !Number("VESK_RATE", 0.001, kMaxRate, rate, message) ||
        !Number("VESK_MAX_AT_ONCE", 1, 100000, atOnce, message) ||
        !Number("VESK_FAILED_PAUSE", 0, kMaxPauseSeconds, pause, message)) {
        return false;
    }
    Limits limits;
    limits.calls = static_cast<long>(calls);
    limits.rate = rate;
    limits.atOnce = static_cast<int>(atOnce);
    limits.failedPauseMicros = static_cast<int64_t>(pause * kMicrosPerSecond);
    Configure(limits);
    return true;
}

bool CallPacer::ReserveCall() {
    long started = m_nStarted.load();
    do {
        // A failed exchange reloads started, so the limit is tested again against the newest
        // count.
        if (m_Limits.calls > 0 && started >= m_Limits.calls) return false;
    } while (!m_nStarted.compare_exchange_weak(started, started + 1));
    return true;
}

CallPacer::Verdict CallPacer::Admit(int64_t now, int64_t notBefore, int64_t& due) {
    due = now;
    if (m_Limits.calls > 0 && m_nStarted.load() >= m_Limits.calls) return Verdict::NoMore;
    if (notBefore > now) {
        due = notBefore;
        return Verdict::Wait;
    }
    if (m_Limits.atOnce > 0) {
        int inProgress = m_nInProgress.load();
        do {
            if (inProgress >= m_Limits.atOnce) {
                due = now + kAtOnceRecheckMicros;
                return Verdict::Wait;
            }
        } while (!m_nInProgress.compare_exchange_weak(inProgress, inProgress + 1));
    } else {
        // Counted even without a limit, because CallEnded and Withdraw take one off regardless.
        ++m_nInProgress;
    }
    // Other channels may have taken the last calls since the check at the top; the place in
    // progress is then given back.
    if (!ReserveCall()) {
        --m_nInProgress;
        return Verdict::NoMore;
    }
    if (m_Limits.rate > 0) {
        // The next moment the rate allows is this call's; the one after it
        // is the next call's, whichever channel places it.
        const int64_t interval = std::max<int64_t>(std::llround(kMicrosPerSecond / m_Limits.rate), 1);
        int64_t slot = m_nNextSlot.load();
        int64_t mine = 0;
        do {
            // At 4 calls a second the interval is 250000: with the slot at 0, a call at 1000000
            // starts at once and moves the slot to 1250000, so one at 1100000 is due at 1250000.
            // Taking the later of slot and now keeps idle time from being saved up for a burst.
            mine = std::max(slot, now);
        } while (!m_nNextSlot.compare_exchange_weak(slot, mine + interval));
        due = mine;
    }
    return Verdict::Go;
}

int64_t CallPacer::CallEnded(int64_t now, bool failed) {
    --m_nInProgress;
    if (!failed) return 0;
    int64_t pause = m_Limits.failedPauseMicros;
    // The pause is at least one interval of the rate: at 0.5 calls a second, a pause of 1 second
    // becomes 2.
    if (m_Limits.rate > 0) pause = std::max<int64_t>(pause, std::llround(kMicrosPerSecond / m_Limits.rate));
    return pause > 0 ? now + pause : 0;
}

void CallPacer::Withdraw() {
    --m_nInProgress;
    --m_nStarted;
}
