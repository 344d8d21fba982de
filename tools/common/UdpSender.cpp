/*
 * Sends datagrams through sockets kept per host and port, and opens listening sockets. The first
 * Send to a destination creates its socket and stores it in m_destinations; later calls reuse it
 * until the destructor closes them all. Listeners are separate: OpenUdpListener hands back either
 * a bound socket or an error text.
 */
#include "UdpSender.h"

#include <arpa/inet.h>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace tools {

UdpSender::~UdpSender() {
    for (auto& entry : m_destinations) close(entry.second.fd);
}

bool UdpSender::Send(const std::string& host, int port, std::string_view data) {
    // Held through the lookup, the insert and sendto, so two threads cannot both create the same
    // entry.
    std::lock_guard<std::mutex> hold(m_mutex);
    auto key = std::make_pair(host, port);
    auto it = m_destinations.find(key);
    if (it == m_destinations.end()) {
        Destination d;
        d.address.sin_family = AF_INET;
        d.address.sin_port = htons(uint16_t(port));
        // Takes numeric IPv4 only, no host names; a failure here stores nothing, so the next call
        // starts afresh.
        if (inet_pton(AF_INET, host.c_str(), &d.address.sin_addr) != 1) return false;
        d.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (d.fd < 0) return false;
        it = m_destinations.emplace(key, d).first;
    }
    const Destination& d = it->second;
    ssize_t sent = sendto(d.fd, data.data(), data.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&d.address), sizeof d.address);
    // An empty datagram sends 0 bytes and still counts as success; true does not mean it arrived.
    return sent >= 0;
}

std::string ListenErrorText(int port, int error) {
    if (error == EADDRINUSE) return "Another copy is already running on port " + std::to_string(port);
    return "Error Initializing Listener - " + std::to_string(error);
}

UdpListenResult OpenUdpListener(int port, int receiveBuffer) {
    UdpListenResult result;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        result.error = ListenErrorText(port, errno);
        return result;
    }
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // The text is made before close, which may change errno.
        result.error = ListenErrorText(port, errno);
        close(fd);
        return result;
    }
    result.fd = fd;
    return result;
}

}  // namespace tools
