// CPU readings of load programs: the whole process, one of its threads by
// its kernel id, or any process or thread from its /proc stat text.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace vesk::test {

// User and system seconds of this process.
inline double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// User and system seconds in the text of a /proc stat file (0 when it is
// not one).
inline double StatCpuSeconds(const std::string& text) {
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 > text.size()) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);
        if (i == 15) break;
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// User and system seconds of a thread of this process (0 when it is gone).
inline double ThreadCpuSeconds(long tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    return StatCpuSeconds(std::string((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>()));
}

}  // namespace vesk::test
