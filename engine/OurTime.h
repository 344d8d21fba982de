// The engine's time value: seconds and microseconds with a serial id. It
// holds either a point in time or a duration. Points in time come from the
// process clock's monotonic source (so due times and measurements never
// jump); printing turns them into local wall-clock time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "BroxTypes.h"

class BROX_API OurTime {
public:
    // Now: the simulated time when one is set, else the process clock.
    OurTime();
    // Seconds and microseconds both v (0: a zero duration; 999999999: a
    // value later than any real time).
    explicit OurTime(int v);
    OurTime(long seconds, short milliseconds);
    // Copies the value; the copy gets its own id.
    OurTime(const OurTime& other);
    virtual ~OurTime() = default;

    // Copies the value, keeps this object's id.
    OurTime& operator=(const OurTime& other);
    // v microseconds.
    OurTime& operator=(long v);
    OurTime& operator=(int v) { return *this = static_cast<long>(v); }
    // x seconds.
    OurTime& operator=(double x);

    bool operator<(const OurTime& other) const;
    bool operator<=(const OurTime& other) const;
    bool operator>(const OurTime& other) const { return other < *this; }
    bool operator>=(const OurTime& other) const { return other <= *this; }
    // True when both seconds and microseconds equal v.
    bool operator==(long v) const { return m_nSeconds == v && m_nMicros == v; }
    bool operator!=(long v) const { return !(*this == v); }

    // Adds tenths of a second / another value (microseconds carry).
    OurTime& operator+=(long tenths);
    OurTime& operator+=(const OurTime& other);
    // result = this + tenths / this + other / this - other; this unchanged.
    void Add(long tenths, OurTime& result) const;
    void Add(const OurTime& other, OurTime& result) const;
    void Subtract(const OurTime& other, OurTime& result) const;

    // The value in seconds.
    double AsSeconds() const { return static_cast<double>(m_nSeconds) + static_cast<double>(m_nMicros) / 1e6; }
    // The value in seconds divided by n (0 when n is 0).
    double operator/(int n) const;

    // "%d.%ld.%03ld" (id, seconds mod 10000, milliseconds) when the engine
    // log's level is VERBOSE, otherwise "n/a".
    std::string GetAsString() const;
    // "%02d/%02d %02d:%02d:%02d.%03d (%d)": local month, day, time of day and
    // id. Returns the length written (the text is cut to fit size).
    int GetAsPrintString(char* buffer, size_t size) const;
    std::string GetAsPrintString() const;

    // Logs "Time value id is incorrect" when the id is out of range.
    void CheckTime() const;
    static void KeepTime(int) {}

    int GetId() const { return m_nId; }
    long GetSeconds() const { return m_nSeconds; }
    long GetMicros() const { return m_nMicros; }
    // The whole value in microseconds.
    int64_t TotalMicros() const { return static_cast<int64_t>(m_nSeconds) * 1000000 + m_nMicros; }

    // A simulated current time for every later OurTime(); null returns to
    // the clock.
    static void SetCurrentTime(const OurTime* simulated);
    static bool CurrentTimeChanged() { return m_current_time_changed.load(); }

    // Ids above this are reported by CheckTime.
    static constexpr int kMaxValidId = 999999999;

private:
    void SetMicros(int64_t total);
    static int NextId();

    int m_nId;
    long m_nMicros = 0;   // 0..999999 after any arithmetic
    long m_nSeconds = 0;

    static std::atomic<int> m_nMaxId;
    // Microseconds of the simulated time; kNoTime when none is set.
    static std::atomic<int64_t> m_current_time;
    static constexpr int64_t kNoTime = INT64_MIN;
    static std::atomic<bool> m_current_time_changed;
};
