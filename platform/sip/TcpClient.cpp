#include "TcpClient.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "ClassChannel.h"
#include "ClassInstance.h"
#include "PlatformSip.h"
#include "SipLog.h"
#include "TarnThread.h"
#include "TarnUtils.h"
#include "TcpHandler.h"

TcpClient::TcpClient(const std::string& host, int port, bool outbound, TcpHandler* handler, ClassInstance* instance)
    : TarnCounter("SipTcpClient"),
      m_sHost(host),
      m_nPort(port),
      m_pHandler(handler),
      m_pInstance(instance),
      m_bOutbound(outbound) {
    if (outbound) m_nSocket = TarnUtils::GetConnectedSocket(host, port, true);
    SipLog(LOG_INFO, "Created client #%lld for host '%s' and port %d\n", static_cast<long long>(GetSerial()),
           host.c_str(), port);
}

TcpClient::~TcpClient() {
    CloseSocket();
    SipLog(LOG_INFO, "Deleted client #%lld for host '%s' and port %d\n", static_cast<long long>(GetSerial()),
           m_sHost.c_str(), m_nPort);
}

std::string TcpClient::GetAsString() {
    return "TcpClient #" + std::to_string(GetSerial()) + " " + m_sHost + ":" + std::to_string(m_nPort);
}

void TcpClient::SetSocket(TSOCKET socket) {
    std::lock_guard<std::mutex> hold(m_SocketMutex);
    const TSOCKET old = m_nSocket.exchange(socket);
    // A replaced connection is closed, never leaked.
    if (old >= 0 && old != socket) close(old);
}

void TcpClient::CloseSocket() {
    std::lock_guard<std::mutex> hold(m_SocketMutex);
    const TSOCKET old = m_nSocket.exchange(-1);
    if (old >= 0) close(old);
}

CRV TcpClient::Send(const std::string& text) {
    std::lock_guard<std::mutex> hold(m_SocketMutex);
    if (m_nSocket.load() < 0) {
        SipLog(LOG_INFO, "Request to send TCP client data with closed socket, trying to reconnect.\n");
        m_nSocket = TarnUtils::GetConnectedSocket(m_sHost, m_nPort, true);
        if (m_nSocket.load() < 0) {
            SipLog(LOG_WARNING, "Sip tcp transm to '%s:%d' - reconnect failed\n", m_sHost.c_str(), m_nPort);
            return 3;
        }
    }
    TSOCKET socket = m_nSocket.load();
    if (TarnUtils::TcpSend(socket, text.data(), static_cast<int>(text.size())) != CRV_OK) {
        m_nSocket = socket;  // TcpSend closed it (-1): the next send reconnects
        return 0;
    }
    SipLog(LOG_INFO, "Sent '%s'\n", text.c_str());
    return 0;
}

bool TcpClient::ReadAndDispatch() {
    const TSOCKET socket = m_nSocket.load();
    if (socket < 0) return false;
    char buffer[16384];
    const ssize_t got = recv(socket, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (got <= 0) {
        SipLog(got == 0 ? LOG_INFO : LOG_WARNING, got == 0 ? "Handler disconnect\n" : "Unable to read SIP TCP connection\n");
        CloseSocket();
        return false;
    }
    if (m_nMarkedTime.load() != 0) {
        SipLog(LOG_INFO, "Reusing client #%lld (%s:%d)\n", static_cast<long long>(GetSerial()), m_sHost.c_str(), m_nPort);
        m_nMarkedTime = 0;
    }
    m_sData.append(buffer, static_cast<size_t>(got));
    for (;;) {
        std::string message;
        std::string reason;
        const Frame frame = TakeMessage(m_sData, message, reason);
        if (frame == Frame::NeedMore) break;
        if (frame == Frame::Refused) {
            SipLog(LOG_WARNING, "SIP/TCP connection #%lld (%s:%d) refused: %s, dropped\n",
                   static_cast<long long>(GetSerial()), m_sHost.c_str(), m_nPort, reason.c_str());
            m_sData.clear();
            CloseSocket();
            return false;
        }
        // The channel may be gone by now: the router said which one it was.
        int channel = -1;
        if (PlatformSip::HandlePacket(message, m_sHost + ":" + std::to_string(m_nPort), m_pInstance, this, nullptr,
                                      &channel) != nullptr) {
            SipLog(LOG_INFO, "Gave '%s' to channel %d, len %zu, client #%lld\n", message.c_str(), channel,
                   message.size(), static_cast<long long>(GetSerial()));
        } else {
            SipLog(LOG_INFO, "Message '%s' NOT handed to the channel\n", message.c_str());
        }
    }
    if (m_sData.size() > kMaxBuffer) {
        SipLog(LOG_WARNING, "SIP/TCP connection #%lld (%s:%d) holds %zu bytes without a whole message, dropped\n",
               static_cast<long long>(GetSerial()), m_sHost.c_str(), m_nPort, m_sData.size());
        m_sData.clear();
        CloseSocket();
        return false;
    }
    return true;
}

void TcpClient::AddPlatform(PlatformSip* platform) {
    std::lock_guard<std::recursive_mutex> hold(m_PlatformsMutex);
    if (std::find(m_Platforms.begin(), m_Platforms.end(), platform) != m_Platforms.end()) {
        SipLog(LOG_WARNING, "Did not add the platform to TcpClient #%lld (%s:%d) - already there\n",
               static_cast<long long>(GetSerial()), m_sHost.c_str(), m_nPort);
        return;
    }
    m_Platforms.push_back(platform);
    m_nMarkedTime = 0;
    SipLog(LOG_INFO, "Added to TcpClient #%lld (%s:%d)\n", static_cast<long long>(GetSerial()), m_sHost.c_str(), m_nPort);
}

void TcpClient::RemovePlatform(PlatformSip* platform) {
    std::lock_guard<std::recursive_mutex> hold(m_PlatformsMutex);
    auto found = std::find(m_Platforms.begin(), m_Platforms.end(), platform);
    if (found == m_Platforms.end()) {
        SipLog(LOG_INFO, "Did not find the platform to remove in TcpClient #%lld (%s:%d)\n",
               static_cast<long long>(GetSerial()), m_sHost.c_str(), m_nPort);
        return;
    }
    m_Platforms.erase(found);
    if (m_Platforms.empty()) {
        m_nMarkedTime = TarnThread::m_nTimeNow.load();
        SipLog(LOG_INFO, "Client #%lld (%s:%d) removed last platform, client marked for removal\n",
               static_cast<long long>(GetSerial()), m_sHost.c_str(), m_nPort);
    }
    SipLog(LOG_INFO, "Removed from TcpClient #%lld (%s:%d)\n", static_cast<long long>(GetSerial()), m_sHost.c_str(),
           m_nPort);
}

int TcpClient::CountPlatforms() const {
    std::lock_guard<std::recursive_mutex> hold(m_PlatformsMutex);
    return static_cast<int>(m_Platforms.size());
}
