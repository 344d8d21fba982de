// The channel's socket helpers: plain sends on sockets that other parts of
// the engine or its applications own.
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

#include "BroxChannel.h"
#include "EngineLog.h"

bool BroxChannel::SendData(int socket, const char* data, int length) {
    if (socket < 0 || length < 0 || (data == nullptr && length > 0)) {
        EngineLogLine(VruLog::V_ERROR, "Unable to send to remote host\n");
        return false;
    }
    size_t left = static_cast<size_t>(length);
    while (left > 0) {
        const ssize_t sent = ::send(socket, data, left, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) break;
        data += sent;
        left -= static_cast<size_t>(sent);
    }
    if (left == 0) return true;
    EngineLogLine(VruLog::V_ERROR, "Unable to send to remote host\n");
    return false;
}

bool BroxChannel::SendData(int socket, const std::string& data) {
    return SendData(socket, data.data(), static_cast<int>(data.size()));
}
