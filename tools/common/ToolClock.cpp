/*
 * Reads the system's monotonic and wall clocks and formats a local time as fixed-width text.
 */
#include "ToolClock.h"

#include <cstdio>
#include <ctime>

namespace tools {

int64_t SystemClock::MonotonicMillis() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Nanoseconds are cut, not rounded: 12 s and 345678901 ns give 12345.
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

LocalTime SystemClock::Local() const {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm parts{};
    localtime_r(&ts.tv_sec, &parts);
    LocalTime t;
    // tm counts years from 1900 and months from 0.
    t.year = parts.tm_year + 1900;
    t.month = parts.tm_mon + 1;
    t.day = parts.tm_mday;
    t.hour = parts.tm_hour;
    t.minute = parts.tm_min;
    t.second = parts.tm_sec;
    t.millis = int(ts.tv_nsec / 1000000);
    t.weekday = parts.tm_wday;
    return t;
}

std::string TimeStamp(const LocalTime& t) {
    char text[64];
    // Zero padding keeps the columns aligned: 3 July, 9:05:07 and 42 ms give "07/03-09:05:07.042".
    snprintf(text, sizeof text, "%02d/%02d-%02d:%02d:%02d.%03d", t.month, t.day, t.hour, t.minute,
             t.second, t.millis);
    return text;
}

}  // namespace tools
