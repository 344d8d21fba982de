// A clock the test moves by hand.
#pragma once

#include "ToolClock.h"

namespace tools::test {

class ManualClock : public ToolClock {
public:
    int64_t MonotonicMillis() const override { return m_millis; }
    LocalTime Local() const override { return m_local; }
    void Advance(int64_t millis) { m_millis += millis; }
    void SetLocal(const LocalTime& t) { m_local = t; }

private:
    int64_t m_millis = 1000000;
    LocalTime m_local{2026, 3, 7, 9, 5, 4, 32, 6};
};

}  // namespace tools::test
