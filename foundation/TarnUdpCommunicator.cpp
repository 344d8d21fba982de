/*
 * Receives UDP datagrams on one socket and passes their text to a registered function on the
 * thread's own loop. The constructor opens the socket, MainLoop repeats ServeOnePass until a stop
 * is requested, and the destructor ends the loop before it closes the descriptor being polled. The
 * handler pointer is atomic, so it can be changed while the loop runs.
 */
#include "TarnUdpCommunicator.h"

#include <poll.h>

#include <cerrno>

#include "TarnLog.h"
#include "TarnUtils.h"

namespace {

constexpr unsigned kHighestPort = 65535;
constexpr int kSenderSize = 100;

}  // namespace

TarnUdpCommunicator::TarnUdpCommunicator(unsigned port, TarnXercesHelper* config)
    : TarnThread("-udp-cmd-input", config), m_nPort(port) {
    // The range check comes before the cast, which would otherwise wrap 70000 to port 4464.
    if (port <= kHighestPort) m_nSocket = TarnUtils::OpenUdpListener(static_cast<uint16_t>(port), false, false);
    if (m_nSocket == TARN_INVALID_SOCKET) {
        m_pLog->log(LOG_WARNING, "!Unable to open listener on port %d", static_cast<int>(port));
    } else {
        m_pLog->log(LOG_INFO, "Opened listener on %d for passthrough", static_cast<int>(port));
    }
}

TarnUdpCommunicator::~TarnUdpCommunicator() {
    StopAndWait();
    TarnUtils::CloseSocket(m_nSocket, m_sName.c_str());
    m_nSocket = TARN_INVALID_SOCKET;
}

void TarnUdpCommunicator::ServeOnePass() {
    pollfd entry{m_nSocket, POLLIN, 0};
    // 100000 / 1000 gives a 100 ms wait, so an idle loop rechecks the stop flag about ten times a
    // second.
    const int ready = ::poll(&entry, 1, kWaitMicros / 1000);
    if (ready < 0) {
        if (errno != EINTR) m_bStopRequested = true;
        return;
    }
    if (ready == 0) return;
    if (entry.revents & POLLNVAL) {
        m_bStopRequested = true;  // the socket is gone: a failed wait
        return;
    }
    char packet[kMaxPacket + 1];
    char sender[kSenderSize];
    // A receive error is reported by UdpGet ("TarnUtils::UdpGet - receiving").
    const int count = TarnUtils::UdpGet(m_nSocket, packet, kMaxPacket, sender, kSenderSize, true);
    packet[count > 0 ? count : 0] = '\0';
    m_pLog->log(LOG_INFO, "Got %d - '%s' from '%s'\n", count, packet, sender);
    if (count < 0) return;  // nothing was received
    // One load serves both the test and the call, so unregistering in between cannot leave a null
    // pointer to call.
    TarnPacketHandler handler = m_pHandler.load();
    if (!handler) {
        m_pLog->log(LOG_INFO, "No handler for request from '%s'", sender);
        return;
    }
    m_pLog->log(LOG_INFO, "Handling '%s' from '%s'", packet, sender);
    // Built from count, so embedded NULs are kept; an empty datagram reaches the handler as an
    // empty string.
    handler(std::string(packet, static_cast<size_t>(count)));
    ++m_nSecondCounter;
}

CRV TarnUdpCommunicator::MainLoop() {
    if (m_nSocket == TARN_INVALID_SOCKET) {
        m_pLog->log(LOG_INFO, "Unable to open listener, will not run");
        return CRV_OK;
    }
    m_pLog->log(LOG_INFO, "Starting main loop");
    while (!m_bStopRequested) {
        ++m_nLoopCount;
        ServeOnePass();
    }
    m_pLog->log(LOG_INFO, "Ending main loop");
    return CRV_OK;
}
