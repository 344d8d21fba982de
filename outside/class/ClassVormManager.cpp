#include "ClassVormManager.h"

#include "TarnLog.h"

void ClassVormManager::AddResource(const std::string& path, const std::string& label, const std::string& description) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    m_Resources[path] = Resource{label, description, ""};
    if (m_pLog != nullptr) m_pLog->log(LOG_INFO, "Resource '%s' (%s) added\n", path.c_str(), label.c_str());
}

bool ClassVormManager::UpdateResource(const std::string& path, const std::string& value) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    auto found = m_Resources.find(path);
    if (found == m_Resources.end()) {
        if (m_pLog != nullptr) m_pLog->log(LOG_WARNING, "Update of unknown resource '%s'\n", path.c_str());
        return false;
    }
    found->second.value = value;
    if (m_pLog != nullptr) m_pLog->log(LOG_VERBOSE, "Resource '%s' = '%s'\n", path.c_str(), value.c_str());
    return true;
}

std::string ClassVormManager::GetResource(const std::string& path) const {
    std::lock_guard<std::mutex> hold(m_Mutex);
    auto found = m_Resources.find(path);
    return found != m_Resources.end() ? found->second.value : std::string();
}

size_t ClassVormManager::GetResourceCount() const {
    std::lock_guard<std::mutex> hold(m_Mutex);
    return m_Resources.size();
}
