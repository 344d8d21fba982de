#include "CpuUsage.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace tarn::plat {

// The first line of /proc/stat: "cpu user nice system idle iowait irq
// softirq steal guest guest_nice" in clock ticks since boot. guest and
// guest_nice are already counted in user and nice, so they are left out.
bool CpuUsage::Read(Counters& counters) const {
    FILE* file = fopen(m_statPath.c_str(), "re");
    if (!file) return false;
    char line[512];
    const bool got = fgets(line, sizeof(line), file) != nullptr;
    fclose(file);
    if (!got || strncmp(line, "cpu ", 4) != 0) return false;

    uint64_t v[8] = {0};
    const int n = sscanf(line + 4, "%" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64
                         " %" SCNu64 " %" SCNu64,
                         &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]);
    if (n < 4) return false;
    uint64_t total = 0;
    for (int i = 0; i < n; ++i) total += v[i];
    const uint64_t idle = v[3] + (n > 4 ? v[4] : 0);
    counters.total = total;
    counters.busy = total - idle;
    return true;
}

bool CpuUsage::IsPrimed() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_primed;
}

int CpuUsage::Sample() {
    std::lock_guard<std::mutex> guard(m_mutex);
    Counters now;
    if (!Read(now)) return m_lastLoad;
    if (!m_primed) {
        m_last = now;
        m_primed = true;
        return kUnknown;
    }
    // Counters that did not move (or went back, after a reset) give no
    // reading; keep the old sample so the next one spans a longer time.
    if (now.total <= m_last.total || now.busy < m_last.busy) {
        if (now.total < m_last.total) m_last = now;
        return m_lastLoad;
    }
    const uint64_t total = now.total - m_last.total;
    const uint64_t busy = now.busy - m_last.busy;
    m_last = now;
    m_lastLoad = static_cast<int>((busy * 100 + total / 2) / total);
    if (m_lastLoad > 100) m_lastLoad = 100;
    return m_lastLoad;
}

}  // namespace tarn::plat
