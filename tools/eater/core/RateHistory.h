// Byte totals of the last 301 ticks, newest first, and the averages over
// 1, 30 and 300 seconds they give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

class RateHistory {
public:
    static constexpr size_t kKeep = 301;

    struct Rates {
        int64_t oneSecond = 0;
        int64_t thirtySeconds = 0;
        int64_t threeHundredSeconds = 0;
    };

    // One tick with the current total.
    Rates Tick(int64_t total);
    size_t Size() const { return m_totals.size(); }

private:
    std::deque<int64_t> m_totals;
};
