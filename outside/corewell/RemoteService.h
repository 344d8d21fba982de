// What the process knows of a service: its name, kind (the handler it
// runs), address, capabilities, MRCP adapter and status.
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
};
