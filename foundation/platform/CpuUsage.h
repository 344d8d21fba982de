// Total processor load from the kernel's cumulative counters (/proc/stat).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "../TarnTypes.h"

namespace tarn::plat {

class TARN_API CpuUsage {
public:
    // Load when nothing has been measured yet.
    static constexpr int kUnknown = 50;

    explicit CpuUsage(std::string statPath = "/proc/stat") : m_statPath(std::move(statPath)) {}

    // Load in percent (0-100) over the time since the previous sample. The
    // first sample only primes the counters and gives kUnknown; a sample
    // that cannot be read, or that comes before the counters have moved,
    // gives the last load measured (kUnknown before the first one).
    int Sample();
    // True once a sample could be read.
    bool IsPrimed();

private:
    struct Counters {
        uint64_t busy = 0;
        uint64_t total = 0;
    };
    bool Read(Counters& counters) const;

    const std::string m_statPath;
    std::mutex m_mutex;
    Counters m_last;
    bool m_primed = false;
    int m_lastLoad = kUnknown;
};

}  // namespace tarn::plat
