// How many logs of the process pass verbose lines now. With none, a
// verbose line is filtered by every log: a check on a hot path need not
// read its log object.
#pragma once

#include <atomic>

#include "LogLevel.h"
#include "TarnTypes.h"

class TARN_API TarnLogCensus {
public:
    static bool AnyVerbose() { return m_nVerbose.load(std::memory_order_relaxed) != 0; }
    // A log's level went from one level to another (LOG_NULL: made, gone).
    static void Changed(LogLevel from, LogLevel to);

private:
    static std::atomic<int> m_nVerbose;
};
