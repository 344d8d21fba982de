/*
 * Keeps an instance's resource values by path, runs the callbacks its owner installs and remembers
 * the latest documents sent. Resource paths go through Expand before they are stored or looked up,
 * so a placeholder and its expanded form reach the same entry. m_Mutex guards the map, the handler
 * settings and the documents. Register also changes how later updates of unknown paths are logged.
 */
#include "ClassVormManager.h"

#include <unistd.h>

#include "ClassGlobals.h"
#include "ClassInstance.h"
#include "TarnLog.h"

namespace {

constexpr size_t kKeptDocuments = 16;

// The search resumes behind the inserted text, so a replacement that contains the placeholder
// cannot loop forever. what must not be empty, as it would match at every position.
void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

}  // namespace

std::string ClassVormManager::Expand(const std::string& path) const {
    if (path.find("<#") == std::string::npos) return path;
    std::string expanded = path;
    char host[256] = {};
    // The last byte is kept zero because gethostname may leave a cut name unterminated. On failure
    // the placeholder is replaced by nothing.
    if (gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
    ReplaceAll(expanded, "<#Host>", host);
    // Without g_class the placeholder vanishes: "<#ConfigName>/x" becomes "/x".
    ReplaceAll(expanded, "<#ConfigName>", g_class != nullptr ? g_class->GetConfigName() : std::string());
    ReplaceAll(expanded, "<#Service>", m_pInstance != nullptr ? m_pInstance->GetName() : std::string());
    return expanded;
}

void ClassVormManager::AddResource(const std::string& path, const std::string& label, const std::string& description) {
    const std::string full = Expand(path);
    std::lock_guard<std::mutex> hold(m_Mutex);
    // Adding a path a second time replaces the whole entry, so its value is empty again until the
    // next update.
    m_Resources[full] = Resource{label, description, ""};
    if (m_pLog != nullptr) m_pLog->log(LOG_INFO, "Resource '%s' (%s) added\n", full.c_str(), label.c_str());
}

bool ClassVormManager::UpdateResource(const std::string& path, const std::string& value) {
    const std::string full = Expand(path);
    std::lock_guard<std::mutex> hold(m_Mutex);
    auto found = m_Resources.find(full);
    if (found == m_Resources.end()) {
        if (m_pLog != nullptr)
            m_pLog->log(m_bRegistered ? LOG_WARNING : LOG_VERBOSE, "Update of unknown resource '%s'\n", full.c_str());
        return false;
    }
    found->second.value = value;
    if (m_pLog != nullptr) m_pLog->log(LOG_VERBOSE, "Resource '%s' = '%s'\n", full.c_str(), value.c_str());
    return true;
}

// An unknown path and a resource that has had no update both give "", so the result cannot tell
// them apart.
std::string ClassVormManager::GetResource(const std::string& path) const {
    const std::string full = Expand(path);
    std::lock_guard<std::mutex> hold(m_Mutex);
    auto found = m_Resources.find(full);
    return found != m_Resources.end() ? found->second.value : std::string();
}

size_t ClassVormManager::GetResourceCount() const {
    std::lock_guard<std::mutex> hold(m_Mutex);
    return m_Resources.size();
}

void ClassVormManager::SetRegistrationHandler(VormRegistrationFn handler, void* user) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    m_Registration = handler;
    m_pRegistrationUser = user;
}

// The periods are only stored here. Whoever drives the refresh reads them and calls Update with
// slow false or true.
void ClassVormManager::SetUpdateHandler(VormUpdateFn handler, void* user, int fastSeconds, int slowSeconds) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    m_Update = handler;
    m_pUpdateUser = user;
    m_nFastSeconds = fastSeconds;
    m_nSlowSeconds = slowSeconds;
}

void ClassVormManager::SetCommandHandler(VormCommandFn handler) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    m_Command = handler;
}

int ClassVormManager::GetFastPeriod() const {
    std::lock_guard<std::mutex> hold(m_Mutex);
    return m_nFastSeconds;
}

int ClassVormManager::GetSlowPeriod() const {
    std::lock_guard<std::mutex> hold(m_Mutex);
    return m_nSlowSeconds;
}

// The handlers run without the lock: they add and update resources.
bool ClassVormManager::Register() {
    VormRegistrationFn handler;
    void* user;
    {
        // Handler and user pointer are copied in one hold, so a concurrent SetRegistrationHandler
        // cannot pair an old handler with a new pointer.
        std::lock_guard<std::mutex> hold(m_Mutex);
        handler = m_Registration;
        user = m_pRegistrationUser;
    }
    if (handler == nullptr) return false;
    handler(m_pInstance, user);
    // The flag is set once the handler has returned, so unknown paths updated while it runs are
    // still logged as verbose.
    std::lock_guard<std::mutex> hold(m_Mutex);
    m_bRegistered = true;
    return true;
}

bool ClassVormManager::Update(bool slow) {
    VormUpdateFn handler;
    void* user;
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        handler = m_Update;
        user = m_pUpdateUser;
    }
    if (handler == nullptr) return false;
    // A handler replaced after the copy was made can still get this call, so its user data has to
    // stay valid that long.
    handler(m_pInstance, user, slow);
    return true;
}

bool ClassVormManager::Command(const std::string& command, const std::string& argument) {
    VormCommandFn handler;
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        handler = m_Command;
    }
    if (m_pLog != nullptr) m_pLog->log(LOG_INFO, "Command '%s' '%s'%s\n", command.c_str(), argument.c_str(),
                                       handler == nullptr ? ", no handler" : "");
    if (handler == nullptr) return false;
    handler(m_pInstance, command, argument);
    return true;
}

void ClassVormManager::SendXml(const std::string& xml) {
    const std::string full = Expand(xml);
    std::lock_guard<std::mutex> hold(m_Mutex);
    // The oldest document makes room for the new one: after 17 calls the list holds documents 2 to
    // 17.
    if (m_Sent.size() == kKeptDocuments) m_Sent.erase(m_Sent.begin());
    m_Sent.push_back(full);
    if (m_pLog != nullptr) m_pLog->log(LOG_INFO, "Sent '%s'\n", full.c_str());
}

std::vector<std::string> ClassVormManager::GetSentXml() const {
    std::lock_guard<std::mutex> hold(m_Mutex);
    return m_Sent;
}

void ClassVormManager::SetAllChannelsStatusPath(const std::string& path) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    // Expand does not take m_Mutex, which is not recursive, so it can be called while the lock is
    // held.
    m_sAllChannelsStatusPath = Expand(path);
}

std::string ClassVormManager::GetAllChannelsStatusPath() const {
    std::lock_guard<std::mutex> hold(m_Mutex);
    return m_sAllChannelsStatusPath;
}
