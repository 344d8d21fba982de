/*
 * Turns each event into one line of text, logs it and keeps it in a list guarded by a mutex.
 */
#include "CstaManager.h"

#include "TarnLog.h"

void CstaManager::SendEvent(int type, const std::string& device, const std::vector<std::string>& items) {
    std::string text = std::to_string(type) + " " + device + " ";
    // Type 3 for device 21 with items a and b gives "3 21 a|b".
    for (size_t i = 0; i < items.size(); ++i) text += (i == 0 ? "" : "|") + items[i];
    if (m_pLog != nullptr) m_pLog->log(LOG_INFO, "CSTA event %s\n", text.c_str());
    std::lock_guard<std::mutex> hold(m_Mutex);
    m_Events.push_back(text);
}

std::vector<std::string> CstaManager::GetEvents() const {
    std::lock_guard<std::mutex> hold(m_Mutex);
    return m_Events;
}
