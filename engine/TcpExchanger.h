// A service thread on one outgoing TCP connection. A connection that
// cannot be made is logged and leaves ok false: the engine runs without
// that link. When the peer closes the connection the thread ends.
#pragma once

#include <string>

#include "OneDescrExchanger.h"

class BROX_API TcpExchanger : public OneDescrExchanger {
public:
    static constexpr int kBufferSize = 10000;

    TcpExchanger(const std::string& host, int port, bool& ok, const std::string& name);
    ~TcpExchanger() override;

    // Sends every byte on socket; logged either way.
    static bool SendRequest(int socket, const char* data, int length, VruLog* log);

protected:
    // One receive into the buffer; false (the loop ends) when the peer
    // closed the connection or the receive failed.
    bool Receive();
    void ServiceWork() override { Receive(); }

    char m_Buffer[kBufferSize + 1] = {};
    int m_nLength = 0;
};
