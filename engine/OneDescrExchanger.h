// A service thread that waits on one socket.
#pragma once

#include <string>

#include "ServiceThread.h"

class BROX_API OneDescrExchanger : public ServiceThread {
public:
    OneDescrExchanger(const std::string& host, int port, bool& ok, const std::string& name);
    ~OneDescrExchanger() override;

    int GetPort() const { return m_nPort; }
    int GetSocket() const { return m_nSocket; }

protected:
    // The socket drives the loop, not the work event.
    void Lock() override {}
    // True when the socket is readable; false when stopping (or without a
    // socket, after a pause of a second).
    bool WaitForWork() override;

    int m_nSocket = -1;
    int m_nPort = 0;
    std::string m_sHost;
};
