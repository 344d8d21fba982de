/*
 * Counts logs at verbose or above; level changes within one side leave it.
 */
#include "TarnLogCensus.h"

std::atomic<int> TarnLogCensus::m_nVerbose{0};

void TarnLogCensus::Changed(LogLevel from, LogLevel to) {
    const bool was = from >= LOG_VERBOSE, is = to >= LOG_VERBOSE;
    if (is && !was) ++m_nVerbose;
    if (was && !is) --m_nVerbose;
}
