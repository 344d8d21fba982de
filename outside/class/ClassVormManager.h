// An instance's management resources: values by path, each change logged
// on the layer's log, and the handlers the instance's owner registers:
// registration (once, when the resources are set up), update (a fast and a
// slow period, run by whoever drives the refresh) and commands that the
// management side sends. Paths may name "<#Host>", "<#ConfigName>" and
// "<#Service>"; they are stored expanded.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ClassTypes.h"

class TarnLog;

typedef void (*VormRegistrationFn)(ClassInstance* instance, void* user);
typedef void (*VormUpdateFn)(ClassInstance* instance, void* user, bool slow);
typedef void (*VormCommandFn)(ClassInstance* instance, const std::string& command, const std::string& argument);

class CLASS_API ClassVormManager {
public:
    explicit ClassVormManager(TarnLog* log, ClassInstance* instance = nullptr) : m_pLog(log), m_pInstance(instance) {}

    void AddResource(const std::string& path, const std::string& label, const std::string& description);
    // False when the path was never added. Before the resources are
    // registered (Register) such an update is expected (a service's updates
    // start before it is up) and logged at the verbose level only; after,
    // it is a warning.
    bool UpdateResource(const std::string& path, const std::string& value);
    bool UpdateResourceA(const std::string& path, const std::string& value) { return UpdateResource(path, value); }
    // The value ("" when unknown).
    std::string GetResource(const std::string& path) const;
    size_t GetResourceCount() const;
    // "<#Host>" (the host name), "<#ConfigName>" (the layer's configuration)
    // and "<#Service>" (the instance) replaced.
    std::string Expand(const std::string& path) const;

    // The handlers; periods in seconds.
    void SetRegistrationHandler(VormRegistrationFn handler, void* user);
    void SetUpdateHandler(VormUpdateFn handler, void* user, int fastSeconds, int slowSeconds);
    void SetCommandHandler(VormCommandFn handler);
    int GetFastPeriod() const;
    int GetSlowPeriod() const;
    // Run the registered handler (nothing when none); false without one.
    bool Register();
    bool Update(bool slow);
    bool Command(const std::string& command, const std::string& argument);
    // The resource that reports the status of all channels ("" when none).
    void SetAllChannelsStatusPath(const std::string& path);
    std::string GetAllChannelsStatusPath() const;
    // A management document sent as it stands (kept, the last ones first
    // out when more than a few).
    void SendXml(const std::string& xml);
    std::vector<std::string> GetSentXml() const;

private:
    struct Resource {
        std::string label;
        std::string description;
        std::string value;
    };
    TarnLog* m_pLog;
    ClassInstance* m_pInstance;
    mutable std::mutex m_Mutex;
    std::map<std::string, Resource> m_Resources;
    VormRegistrationFn m_Registration = nullptr;
    void* m_pRegistrationUser = nullptr;
    bool m_bRegistered = false;
    VormUpdateFn m_Update = nullptr;
    void* m_pUpdateUser = nullptr;
    int m_nFastSeconds = 0;
    int m_nSlowSeconds = 0;
    VormCommandFn m_Command = nullptr;
    std::vector<std::string> m_Sent;
    std::string m_sAllChannelsStatusPath;
};
