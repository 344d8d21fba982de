/*
 * Each tick puts the total in front; an average subtracts the total 1, 30 or 300 ticks back, or 0
 * while that is missing.
 */
#include "RateHistory.h"

RateHistory::Rates RateHistory::Tick(int64_t total) {
    if (m_totals.size() >= kKeep) m_totals.pop_back();
    m_totals.push_front(total);
    Rates r;
    r.oneSecond = m_totals.size() > 1 ? total - m_totals[1] : total;
    int64_t thirtyBack = m_totals.size() > 30 ? m_totals[30] : 0;
    r.thirtySeconds = (total - thirtyBack) / 30;
    int64_t oldest = m_totals.size() >= kKeep ? m_totals.back() : 0;
    r.threeHundredSeconds = (total - oldest) / 300;
    return r;
}
