// The engine's datagram sender and its remote-monitor line.
#include "Wserver.h"

#include <sys/socket.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include "Globals.h"
#include "LogLevel.h"
#include "TarnLog.h"
#include "TarnUtils.h"

namespace {

// A port number from configuration text; 0 when it is not one.
uint16_t PortFrom(const std::string& text) {
    // strtol stops at the first character that is no digit, so "514x" gives 514. Text without a
    // leading number gives 0, and both 0 and "70000" fail the range test before the cast could
    // wrap them.
    long port = std::strtol(text.c_str(), nullptr, 10);
    return (port > 0 && port <= 65535) ? static_cast<uint16_t>(port) : 0;
}

// Sets the send buffer of a socket once.
void SizeSendBuffer(TSOCKET socket, unsigned bufferK) {
    static std::mutex guard;
    static std::set<TSOCKET> sized;
    std::lock_guard<std::mutex> lock(guard);
    // The socket is recorded before setsockopt runs, so a size the system refuses is logged once
    // and not tried again.
    if (!sized.insert(socket).second) {
        return;
    }
    int bytes = static_cast<int>(bufferK * 1024);
    int result = setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    if (g_pLog != nullptr) {
        g_pLog->log(LOG_INFO, "Set buffer size for socket to %d K, result %d\n", static_cast<int>(bufferK), result);
    }
}

}  // namespace

int Wserver::UdpSend(const std::string& host, uint16_t port, const char* data, int size, uint16_t bindPort,
                     TSOCKET socket, unsigned bufferK) {
    if (data == nullptr) {
        return 0;
    }
    if (socket == TARN_INVALID_SOCKET && bufferK != 0) {
        // Looked up with the same host, port and source port that the send below passes, so the
        // buffer is sized on the socket that carries the datagram.
        TSOCKET cached = TarnUtils::UdpSendSocket(host.c_str(), port, bindPort);
        if (cached != TARN_INVALID_SOCKET) {
            SizeSendBuffer(cached, bufferK);
        }
    }
    TarnUtils::UdpSend(host.c_str(), port, data, size, bindPort, socket);
    return 0;
}

void Wserver::Manifest(const std::string& text) {
    Globals* globals = g_pGlobals;
    if (globals == nullptr) {
        return;
    }
    const std::string host = globals->GetOption("RemoteMonitor", "Host");
    const uint16_t port = PortFrom(globals->GetOption("RemoteMonitor", "Port"));
    if (host.empty() || host == "Host" || port == 0) {
        return;
    }
    // Neither a socket nor a buffer size is passed: the monitor's cached socket is used with its
    // buffer as it is.
    UdpSend(host, port, text.c_str(), static_cast<int>(text.size()));
}
