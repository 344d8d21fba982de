// The engine's datagram sender and its remote-monitor line.
#pragma once

#include <cstdint>
#include <string>

#include "BroxTypes.h"
#include "TarnTypes.h"

class BROX_API Wserver {
public:
    // Sends one datagram to host:port. size 0 sends data up to its NUL.
    // Without a socket the destination's cached socket is used (made, and
    // bound to bindPort when that is not 0, on first use); bufferK sets its
    // send buffer in KB. Send errors are ignored; always 0.
    static int UdpSend(const std::string& host, uint16_t port, const char* data, int size = 0,
                       uint16_t bindPort = 0, TSOCKET socket = TARN_INVALID_SOCKET, unsigned bufferK = 0);

    // Sends the text unchanged to the remote monitor (RemoteMonitor/Host
    // and Port); nothing when the host is empty or the placeholder "Host",
    // or the port is 0.
    static void Manifest(const std::string& text);
};
