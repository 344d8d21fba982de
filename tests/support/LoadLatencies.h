// Latencies of a load program in microseconds, added from any thread and
// summed up as p50, p99 and max in milliseconds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace vesk::test {

class LoadLatencies {
public:
    void Add(int64_t micros) {
        std::lock_guard<std::mutex> hold(m_Mutex);
        m_Values.push_back(micros);
    }
    void Clear() {
        std::lock_guard<std::mutex> hold(m_Mutex);
        m_Values.clear();
    }
    // "p50 … ms, p99 … ms, max … ms", with the number of samples when asked.
    std::string Summary(bool withCount = false) {
        std::lock_guard<std::mutex> hold(m_Mutex);
        if (m_Values.empty()) return "no samples";
        std::sort(m_Values.begin(), m_Values.end());
        auto at = [&](double q) { return m_Values[std::min(m_Values.size() - 1, static_cast<size_t>(q * m_Values.size()))]; };
        char text[160];
        snprintf(text, sizeof(text), "p50 %.3f ms, p99 %.3f ms, max %.3f ms", at(0.5) / 1000.0, at(0.99) / 1000.0,
                 m_Values.back() / 1000.0);
        std::string summary = text;
        if (withCount) summary += " (" + std::to_string(m_Values.size()) + " samples)";
        return summary;
    }

private:
    std::mutex m_Mutex;
    std::vector<int64_t> m_Values;
};

}  // namespace vesk::test
