// The clock of the window tools: a monotonic millisecond count for
// durations and the local wall time for printing. Programs use the system
// clock; tests hand in a clock they move themselves.
#pragma once

#include <cstdint>
#include <string>

namespace tools {

struct LocalTime {
    int year = 2000;
    int month = 1;   // 1-12
    int day = 1;     // 1-31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millis = 0;
    int weekday = 6;  // 0 = Sunday
};

class ToolClock {
public:
    virtual ~ToolClock() = default;
    virtual int64_t MonotonicMillis() const = 0;
    virtual LocalTime Local() const = 0;
    int64_t Seconds() const { return MonotonicMillis() / 1000; }
};

class SystemClock : public ToolClock {
public:
    int64_t MonotonicMillis() const override;
    LocalTime Local() const override;
};

// "%02d/%02d-%02d:%02d:%02d.%03d": month, day, hour, minute, second, millis.
std::string TimeStamp(const LocalTime& t);

}  // namespace tools
