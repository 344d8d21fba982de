// A service thread on one outgoing TCP connection of the XML manager link.
// A connection that cannot be made is logged and leaves ok false: the
// engine runs without that link. What the peer sends is cut into lines,
// each ended by a line feed, however the receives cut it. When the peer
// closes the connection the thread ends.
#pragma once

#include <string>

#include "LineFraming.h"
#include "OneDescrExchanger.h"

class BROX_API TcpExchanger : public OneDescrExchanger {
public:
    static constexpr int kBufferSize = 10000;
    // The longest line the peer may send.
    static constexpr size_t kMaxLine = 1024 * 1024;
    // How the link's lines end: a line feed (a carriage return before it
    // stays in the line).
    static const LineRule kLines;

    TcpExchanger(const std::string& host, int port, bool& ok, const std::string& name);
    ~TcpExchanger() override;

    // Sends every byte on socket; logged either way.
    static bool SendRequest(int socket, const char* data, int length, VruLog* log);

protected:
    // One receive into the buffer, its bytes added to the lines; false
    // (the loop ends) when the peer closed the connection or the receive
    // failed.
    bool Receive();
    // A bare exchanger reads and lets what it read go.
    void ServiceWork() override;

    char m_Buffer[kBufferSize + 1] = {};
    int m_nLength = 0;
    LineFraming m_Lines{kLines};  // the exchanger's own thread only
};
