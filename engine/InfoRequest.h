// One data token of the status pages: a group ("GG" global, "GV" global
// variables, "TD" thread data, "TIMD" thread timer data), its arguments
// and an item, answered with the item's current value as text. Also the
// call and error totals of all worker threads.
#pragma once

#include <string>
#include <vector>

#include "BroxTypes.h"

class BROX_API InfoRequest {
public:
    InfoRequest() = default;
    InfoRequest(const std::string& group, const std::string& item, const std::string& args);
    virtual ~InfoRequest() = default;

    std::string GetData() const;

    static int CountAllCalls();
    static int CountAllErrors();
    // Forgets the previous values of CALLS_PERIOD and CPER (tests).
    static void ResetPeriods();

private:
    std::string GetGlobalData() const;
    std::string GetGlobalVarData() const;
    std::string GetThreadData() const;
    std::string GetThreadTimerData() const;
    int Arg(size_t i) const { return i < m_Args.size() ? m_Args[i] : -1; }

    std::string m_sGroup;
    std::string m_sItem;
    std::vector<int> m_Args;
};
