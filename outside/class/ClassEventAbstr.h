// Names of the channel events and client requests, both ways.
#pragma once

#include <string>
#include <vector>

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

    // An event's data come in three forms: the speech responses (34, 35)
    // lead with the event's name, events passed through from a session's
    // far side have lost it, and the platforms' own never had it. Item n
    // counts from 1 after the name in every form ("" when there is no such
    // item); the count is of the items after the name.
    static std::string GetItem(ClassEvent event, const std::vector<std::string>& data, size_t n);
    static size_t GetItemCount(ClassEvent event, const std::vector<std::string>& data);
};
