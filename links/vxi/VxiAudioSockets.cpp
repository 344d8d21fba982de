// The audio sockets of one session (see VxiAudioSockets.h).
#include "VxiAudioSockets.h"

#include <optional>
#include <string>

#include "RemoteService.h"
#include "TarnUtils.h"
#include "VxiSession.h"

VxiAudioSockets::~VxiAudioSockets() { CloseAudioSockets(); }

bool VxiAudioSockets::ReleaseInSocket(int socket) {
    // The swap succeeds for one caller only, so two threads releasing the same descriptor cannot
    // both go on to close it. A stale number leaves a newer socket in place.
    if (!m_nInSocket.compare_exchange_strong(socket, -1)) return false;
    m_InSocketClosed.Pulse(10440);
    return true;
}

void VxiAudioSockets::CloseAudioSockets() {
    for (std::atomic<int>* socket : {&m_nInSocket, &m_nOutSocket}) {
        // Taking the descriptor out before closing it keeps a concurrent release from closing it
        // again; -1 means there was none.
        const int fd = socket->exchange(-1);
        if (fd >= 0) TarnUtils::CloseSocket(fd, "vxi session", false);
    }
}

bool VxiAudioSockets::DecideLocalStream() {
    const std::optional<RemoteService> handler = m_Session.GetReplyService();
    // No call handler to speak of: the call is this process's own.
    const std::string address = handler ? handler->m_sAddress : std::string();
    const bool local = address.empty() || address == "localhost" || address.rfind("127.", 0) == 0 ||
                       address == TarnUtils::GetMyIpAddress();
    m_bLocalStream = local;
    return local;
}
