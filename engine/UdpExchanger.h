// A service thread listening on a UDP port. The listener walks up from the
// port it is given until a bind succeeds; past 65535 it gives up and ok
// becomes false.
#pragma once

#include <string>

#include "OneDescrExchanger.h"

class BROX_API UdpExchanger : public OneDescrExchanger {
public:
    static constexpr int kBufferSize = 10000;

    UdpExchanger(int port, bool& ok, const std::string& name);
    ~UdpExchanger() override;

    // Binds the port on any local address; false (logged) on failure.
    bool OpenListener();
    // Receives one datagram into the buffer (NUL-ended) and sets sender to
    // its source address; false on a receive error.
    bool UdpGet(std::string& sender);
    const char* GetBuffer() const { return m_Buffer; }
    int GetLength() const { return m_nLength; }
    // The source port of the last datagram.
    int GetSenderPort() const { return m_nSenderPort; }

protected:
    void ServiceWork() override;

    char m_Buffer[kBufferSize + 1] = {};
    int m_nLength = 0;
    int m_nSenderPort = 0;
};
