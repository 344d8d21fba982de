// What the process knows of a service: its name, kind (the handler it
// runs), address, capabilities, MRCP adapter and status. Lookups hand out
// copies: two records are the same service when their names are equal.
#pragma once

#include <string>
#include <vector>

struct RemoteService {
    std::string m_sName;
    std::string m_sKind;
    std::string m_sAddress;
    std::vector<std::string> m_Capabilities;
    std::string m_sAdapter;
    int m_nStatus = 0;

    // The remote type of the service: 2 for a speech server reached
    // through the MRCP link (kind "speechlane"), 0 for any other.
    static constexpr int kSpeechServer = 2;
    int GetType() const { return m_sKind == "speechlane" ? kSpeechServer : 0; }
    bool SameService(const RemoteService& other) const { return m_sName == other.m_sName; }
};
