// Names of the channel events and client requests, both ways.
#pragma once

#include <string>

#include "ClassTypes.h"

class CLASS_API ClassEventAbstr {
public:
    // "CE_..." for a known event, "CE_EVENT_<n>" for any other number.
    static std::string GetEventName(ClassEvent event);
    // 0 for a name that is no event.
    static ClassEvent GetEvent(const std::string& name);
    // "CCR..." for a known request, "CCR_<n>" for any other number.
    static std::string GetClientRequestName(ClassClientRequest request);
    // 0 for a name that is no request.
    static ClassClientRequest GetClientRequest(const std::string& name);
};
