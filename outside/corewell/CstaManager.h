// The process's CSTA side (made when the configuration names Csta): it
// logs every event it is sent and keeps them for whoever reads them.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "CorewellTypes.h"

class TarnLog;

class COREWELL_API CstaManager {
public:
    explicit CstaManager(TarnLog* log) : m_pLog(log) {}
    // Kept as "<type> <device> item|item|...".
    void SendEvent(int type, const std::string& device, const std::vector<std::string>& items);
    std::vector<std::string> GetEvents() const;

private:
    TarnLog* m_pLog;
    mutable std::mutex m_Mutex;
    std::vector<std::string> m_Events;
};
