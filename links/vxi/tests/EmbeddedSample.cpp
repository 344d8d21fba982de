// libembedded_sample.so: an embedded-object library for tests. Its one
// function, get_date, answers the date and time of the process clock as
// name=value strings: date (YYYYMMDD), time (HHMMSS) and the same parts as
// members of "when" (when.year, when.month, when.day).
#include <ctime>
#include <string>

#include "TarnParameters.h"
#include "platform/Clock.h"

class VxiSession;

extern "C" __attribute__((visibility("default"))) void get_date(VxiSession*, TarnParameters*, TarnParameters* out) {
    if (out == nullptr) return;
    const time_t now = static_cast<time_t>(tarn::plat::Clock::WallSeconds());
    tm parts{};
    localtime_r(&now, &parts);
    char date[16];
    char time[16];
    strftime(date, sizeof(date), "%Y%m%d", &parts);
    strftime(time, sizeof(time), "%H%M%S", &parts);
    out->m_Items.push_back(std::string("date=") + date);
    out->m_Items.push_back(std::string("time=") + time);
    out->m_Items.push_back("when.year=" + std::to_string(parts.tm_year + 1900));
    out->m_Items.push_back("when.month=" + std::to_string(parts.tm_mon + 1));
    out->m_Items.push_back("when.day=" + std::to_string(parts.tm_mday));
}
