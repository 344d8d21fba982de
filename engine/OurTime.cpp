// The engine's time value.
#include "OurTime.h"

#include <time.h>

#include <cmath>
#include <cstdio>

#include "EngineLog.h"
#include "VruLog.h"
#include "platform/Clock.h"

std::atomic<int> OurTime::m_nMaxId{0};
// While this isn't kNoTime, new default-made values take it instead of the clock.
std::atomic<int64_t> OurTime::m_current_time{OurTime::kNoTime};
std::atomic<bool> OurTime::m_current_time_changed{false};

namespace {

constexpr int64_t kMicrosPerSecond = 1000000;

}  // namespace

// Returns the count before adding, so ids start at 0. Relaxed order is enough: the ids only have
// to differ, they order no other data.
int OurTime::NextId() { return m_nMaxId.fetch_add(1, std::memory_order_relaxed); }

OurTime::OurTime() : m_nId(NextId()) {
    const int64_t simulated = m_current_time.load();
    SetMicros(simulated != kNoTime ? simulated : tarn::plat::Clock::MonoMicros());
}

OurTime::OurTime(int v) : m_nId(NextId()), m_nMicros(v), m_nSeconds(v) {}

OurTime::OurTime(long seconds, short milliseconds) : m_nId(NextId()) {
    SetMicros(static_cast<int64_t>(seconds) * kMicrosPerSecond + static_cast<int64_t>(milliseconds) * 1000);
}

// A copy gets an id of its own, while assignment keeps the target's id.
OurTime::OurTime(const OurTime& other)
    : m_nId(NextId()), m_nMicros(other.m_nMicros), m_nSeconds(other.m_nSeconds) {}

OurTime& OurTime::operator=(const OurTime& other) {
    m_nMicros = other.m_nMicros;
    m_nSeconds = other.m_nSeconds;
    return *this;
}

OurTime& OurTime::operator=(long v) {
    SetMicros(v);
    return *this;
}

OurTime& OurTime::operator=(double x) {
    // Beyond about 292,000 years either way the value is held at the limit.
    constexpr double kLimit = 9.2e12;
    // NaN passes both limit checks below, since every comparison with it is false, and has no
    // defined integer value.
    if (std::isnan(x)) x = 0;
    if (x > kLimit) x = kLimit;
    if (x < -kLimit) x = -kLimit;
    const double whole = std::trunc(x);
    // Rounding can give a full 1000000, as for 0.9999999; SetMicros carries it into the seconds.
    const int64_t micros = static_cast<int64_t>(std::llround((x - whole) * 1e6));
    SetMicros(static_cast<int64_t>(whole) * kMicrosPerSecond + micros);
    return *this;
}

// Works for negative values too, because SetMicros keeps the microseconds at 0 or above: -0.25 is
// held as -1 and 750000, which sorts before 0.
bool OurTime::operator<(const OurTime& other) const {
    if (m_nSeconds != other.m_nSeconds) return m_nSeconds < other.m_nSeconds;
    return m_nMicros < other.m_nMicros;
}

bool OurTime::operator<=(const OurTime& other) const { return !(other < *this); }

OurTime& OurTime::operator+=(long tenths) {
    // One tenth is 100000 microseconds, so 15 adds 1.5 seconds.
    SetMicros(TotalMicros() + static_cast<int64_t>(tenths) * 100000);
    return *this;
}

OurTime& OurTime::operator+=(const OurTime& other) {
    SetMicros(TotalMicros() + other.TotalMicros());
    return *this;
}

void OurTime::Add(long tenths, OurTime& result) const {
    result = *this;
    result += tenths;
}

void OurTime::Add(const OurTime& other, OurTime& result) const {
    // The sum is complete before result is written, so result may be either operand.
    result.SetMicros(TotalMicros() + other.TotalMicros());
}

void OurTime::Subtract(const OurTime& other, OurTime& result) const {
    result.SetMicros(TotalMicros() - other.TotalMicros());
}

// Dividing by 0 gives 0.0.
double OurTime::operator/(int n) const { return n != 0 ? AsSeconds() / n : 0.0; }

std::string OurTime::GetAsString() const {
    VruLog* log = EngineLog();
    if (log == nullptr || log->GetLevel() != VruLog::V_VERBOSE) {
        return "n/a";
    }
    char buffer[64];
    // Id, seconds modulo 10000 and milliseconds: id 7 at 12345.678 seconds gives "7.2345.678".
    snprintf(buffer, sizeof buffer, "%d.%ld.%03ld", m_nId, m_nSeconds % 10000, m_nMicros / 1000);
    return buffer;
}

int OurTime::GetAsPrintString(char* buffer, size_t size) const {
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    // The value is on the monotonic clock: shift it to the wall clock.
    const int64_t offset = tarn::plat::Clock::WallMicros() - tarn::plat::Clock::MonoMicros();
    const int64_t wall = TotalMicros() + offset;
    // Rounds down for times before the epoch as well, so millis never goes negative: -1
    // microsecond gives second -1 and 999 milliseconds.
    const time_t seconds = static_cast<time_t>(wall >= 0 ? wall / kMicrosPerSecond : (wall - 999999) / kMicrosPerSecond);
    const int millis = static_cast<int>((wall - static_cast<int64_t>(seconds) * kMicrosPerSecond) / 1000);
    struct tm local {};
    localtime_r(&seconds, &local);
    const int length = snprintf(buffer, size, "%02d/%02d %02d:%02d:%02d.%03d (%d)", local.tm_mon + 1, local.tm_mday,
                                local.tm_hour, local.tm_min, local.tm_sec, millis, m_nId);
    if (length < 0) {
        buffer[0] = '\0';
        return 0;
    }
    // snprintf returns the length the full text would have; when it was cut, the characters really
    // written are size - 1.
    return static_cast<size_t>(length) < size ? length : static_cast<int>(size - 1);
}

std::string OurTime::GetAsPrintString() const {
    char buffer[64];
    const int length = GetAsPrintString(buffer, sizeof buffer);
    return std::string(buffer, static_cast<size_t>(length));
}

void OurTime::CheckTime() const {
    if (m_nId <= kMaxValidId) {
        return;
    }
    if (VruLog* log = EngineLog()) {
        log->log(VruLog::V_ERROR, "Time value id is incorrect\n");
    }
}

void OurTime::SetCurrentTime(const OurTime* simulated) {
    // Null goes back to the real clock. The time is stored before the flag, so whoever sees the
    // flag set also sees the new time.
    m_current_time.store(simulated != nullptr ? simulated->TotalMicros() : kNoTime);
    m_current_time_changed.store(true);
}

void OurTime::SetMicros(int64_t total) {
    int64_t seconds = total / kMicrosPerSecond;
    int64_t micros = total % kMicrosPerSecond;
    // C++ division rounds toward zero, so a negative remainder borrows one second: -1250000 first
    // gives -1 and -250000, then -2 and 750000.
    if (micros < 0) {
        micros += kMicrosPerSecond;
        --seconds;
    }
    m_nSeconds = static_cast<long>(seconds);
    m_nMicros = static_cast<long>(micros);
}
