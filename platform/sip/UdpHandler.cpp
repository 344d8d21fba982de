#include "UdpHandler.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "ClassChannel.h"
#include "ClassInstance.h"
#include "PlatformSip.h"
#include "TarnLog.h"
#include "TarnUtils.h"
#include "platform/Clock.h"

namespace {

constexpr int kWaitMs = 200;
constexpr int kOpenAttempts = 12;
constexpr int kRetryMs = 5000;
constexpr int kReceiveBuffer = 4 * 1024 * 1024;
// Queued ICMP errors read at one wake-up; more wait for the next.
constexpr int kMaxErrorsRead = 64;
// A send tried again while it meets the errors of earlier datagrams.
constexpr int kSendAttempts = 4;

// The errors an ICMP message leaves on the socket for its next call.
bool IsEarlierError(int error) {
    return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH || error == EHOSTDOWN ||
           error == ENETDOWN || error == EPROTO || error == ENOPROTOOPT;
}

}  // namespace

UdpHandler::UdpHandler(ClassInstance* instance, int port, const std::string& bindIp)
    : TarnThread(instance->GetName() + "-sip-udp-comm", instance->GetConfig()),
      m_pInstance(instance),
      m_nPort(port),
      m_sBindIp(bindIp),
      m_nWakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

UdpHandler::~UdpHandler() {
    RequestStop();
    Wake();
    StopAndWait();
    Close();
    if (m_nWakeFd >= 0) close(m_nWakeFd);
}

void UdpHandler::Wake() {
    const uint64_t one = 1;
    if (m_nWakeFd >= 0 && write(m_nWakeFd, &one, sizeof(one)) < 0) return;
}

bool UdpHandler::Open() {
    std::lock_guard<std::mutex> hold(m_OpenMutex);
    if (m_nSocket.load() >= 0) return true;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(m_nPort.load()));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!m_sBindIp.empty()) inet_pton(AF_INET, m_sBindIp.c_str(), &address.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return false;
    }
    // Room for bursts while the receiver routes (the system may cap it).
    const int room = kReceiveBuffer;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
    // ICMP errors our datagrams meet (a port nothing listens on) are queued
    // for the receiver: a call to such a port ends at once.
    const int on = 1;
    setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof(on));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    m_nPort = ntohs(address.sin_port);
    m_nSocket = fd;
    return true;
}

void UdpHandler::Close() {
    std::lock_guard<std::mutex> hold(m_OpenMutex);
    const int fd = m_nSocket.exchange(-1);
    if (fd >= 0) close(fd);
}

CRV UdpHandler::MainLoop() {
    // Named for profiles (a thread takes its maker's name: a pool thread's).
    pthread_setname_np(pthread_self(), "sip-udp");
    if (m_nPort.load() <= 0 && m_nSocket.load() < 0) {
        m_pLog->log(LOG_WARNING, "SIP udp port not specified, will not run listener\n");
        RequestStop();
        return 0;
    }
    m_pLog->log(LOG_INFO, "SIP udp port %d\n", m_nPort.load());
    int attempts = 0;
    while (!Open()) {
        m_pLog->log(LOG_WARNING, "Unable to open SIP listener on port %d\n", m_nPort.load());
        if (++attempts >= kOpenAttempts) {
            m_pLog->log(LOG_WARNING, "Unable to open SIP listener on port %d after %d attempts - exiting\n",
                        m_nPort.load(), kOpenAttempts);
            return 0;
        }
        for (int waited = 0; waited < kRetryMs && !IsStopRequested(); waited += kWaitMs) {
            tarn::plat::SleepMillis(kWaitMs);
        }
        if (IsStopRequested()) return 0;
    }
    m_pLog->log(LOG_WARNING, "SIP/UDP(%s):Opened sip udp listener on %d, socket %d\n", m_pInstance->GetName().c_str(),
                m_nPort.load(), m_nSocket.load());
    // Every call's signalling passes this one thread: raised like the
    // media threads, so that busy channel workers do not keep the socket
    // waiting (a late answer is a retransmission, then a lost call).
    IncreasePriority();
    while (!IsStopRequested()) {
        MainLoopHook();
        // Idle until a datagram comes or the handler is stopped.
        ReceiveOne(-1);
    }
    m_pLog->log(LOG_INFO, "Main loop exited\n");
    return 0;
}

bool UdpHandler::ReceiveOne(int waitMs) {
    const int fd = m_nSocket.load();
    if (fd < 0) return false;
    pollfd entries[2] = {{fd, POLLIN, 0}, {m_nWakeFd, POLLIN, 0}};
    if (poll(entries, m_nWakeFd >= 0 ? 2 : 1, waitMs) <= 0) return false;
    if (m_nWakeFd >= 0 && (entries[1].revents & POLLIN) != 0) {
        uint64_t count = 0;
        if (read(m_nWakeFd, &count, sizeof(count)) < 0) return false;
    }
    if ((entries[0].revents & POLLERR) != 0) ReadErrors(fd);
    if ((entries[0].revents & POLLIN) == 0) return false;
    thread_local std::vector<char> buffer(kMaxDatagram + 1);
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    const ssize_t got =
        recvfrom(fd, buffer.data(), kMaxDatagram, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
    if (got <= 0) return false;
    // A keep-alive (RFC 5626: CRLF CRLF) says only that the peer is there.
    if (std::all_of(buffer.data(), buffer.data() + got, [](char c) { return c == '\r' || c == '\n'; })) return true;
    char host[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &from.sin_addr, host, sizeof(host));
    const std::string source = std::string(host) + ":" + std::to_string(ntohs(from.sin_port));
    const std::string packet(buffer.data(), static_cast<size_t>(got));
    m_pLog->log(LOG_INFO, "=>'%s' from '%s'\n", packet.c_str(), source.c_str());
    // The channel may be gone by now: the router said which one it was.
    int channel = -1;
    if (PlatformSip::HandlePacket(packet, source, m_pInstance, nullptr, this, &channel) != nullptr) {
        m_pLog->log(LOG_INFO, "Given to channel %d of '%s'\n", channel, m_pInstance->GetName().c_str());
    } else {
        m_pLog->log(LOG_INFO, "Message NOT handed to the channel\n");
    }
    ++m_nHandedOn;
    return true;
}

void UdpHandler::ReadErrors(int fd) {
    for (int i = 0; i < kMaxErrorsRead; ++i) {
        char control[512];
        sockaddr_in to{};
        char data[1];
        iovec part{data, sizeof(data)};
        msghdr message{};
        message.msg_name = &to;
        message.msg_namelen = sizeof(to);
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        if (recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
        for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry != nullptr; entry = CMSG_NXTHDR(&message, entry)) {
            if (entry->cmsg_level != IPPROTO_IP || entry->cmsg_type != IP_RECVERR) continue;
            sock_extended_err error{};
            memcpy(&error, CMSG_DATA(entry), sizeof(error));
            // Destination unreachable, port unreachable (RFC 792): nothing
            // listens where the datagram went.
            if (error.ee_origin != SO_EE_ORIGIN_ICMP || error.ee_type != 3 || error.ee_code != 3) continue;
            char host[INET_ADDRSTRLEN] = {0};
            inet_ntop(AF_INET, &to.sin_addr, host, sizeof(host));
            const int port = ntohs(to.sin_port);
            m_pLog->log(LOG_INFO, "Port unreachable: %s:%d\n", host, port);
            PlatformSip::HandlePortUnreachable(host, port);
        }
    }
}

std::string UdpHandler::Resolve(const std::string& host) {
    const std::string address =
        (!host.empty() && isdigit(static_cast<unsigned char>(host[0]))) ? host : TarnUtils::GetHostIpAddress(host);
    in_addr parsed{};
    return inet_pton(AF_INET, address.c_str(), &parsed) == 1 ? address : std::string();
}

void UdpHandler::Send(const std::string& host, int port, const std::string& text) {
    const int fd = m_nSocket.load();
    if (fd < 0) {
        m_pLog->log(LOG_WARNING, "SipUdpSend - no socket, dropped %zu bytes to %s:%d\n", text.size(), host.c_str(),
                    port);
        return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    const std::string address = Resolve(host);
    if (address.empty() || inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) {
        m_pLog->log(LOG_WARNING, "SipUdpSend - no address for '%s'\n", host.c_str());
        return;
    }
    ssize_t sent = -1;
    for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
        sent = sendto(fd, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        // An ICMP error of an earlier datagram (to anyone) is reported by
        // the next send on the socket, which it fails: this one goes again.
        if (sent >= 0 || !IsEarlierError(errno)) break;
    }
    if (sent < static_cast<ssize_t>(text.size())) {
        TarnUtils::GetLastSocketError(
            ("SipUdpSend - sending " + std::to_string(text.size()) + " bytes, port " + std::to_string(port)).c_str());
    }
}
