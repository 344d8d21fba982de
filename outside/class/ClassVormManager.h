// An instance's management resources: values by path, each change logged
// on the layer's log.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "ClassTypes.h"

class TarnLog;

class CLASS_API ClassVormManager {
public:
    explicit ClassVormManager(TarnLog* log) : m_pLog(log) {}

    void AddResource(const std::string& path, const std::string& label, const std::string& description);
    // False when the path was never added.
    bool UpdateResource(const std::string& path, const std::string& value);
    bool UpdateResourceA(const std::string& path, const std::string& value) { return UpdateResource(path, value); }
    // The value ("" when unknown).
    std::string GetResource(const std::string& path) const;
    size_t GetResourceCount() const;

private:
    struct Resource {
        std::string label;
        std::string description;
        std::string value;
    };
    TarnLog* m_pLog;
    mutable std::mutex m_Mutex;
    std::map<std::string, Resource> m_Resources;
};
