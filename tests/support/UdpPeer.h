#pragma once
// A datagram socket on 127.0.0.1 for tests: a free port (or the one asked
// for), sends to a loopback port, and waits a bounded time for the next
// datagram (the bound only keeps a broken build from hanging; an empty text
// means nothing came).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::test {

class UdpPeer {
public:
    explicit UdpPeer(uint16_t port = 0) {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        m_bBound = bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        socklen_t length = sizeof address;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_nPort = ntohs(address.sin_port);
    }
    ~UdpPeer() {
        if (m_fd >= 0) close(m_fd);
    }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    bool Bound() const { return m_bBound; }
    int Port() const { return m_nPort; }
    int Fd() const { return m_fd; }

    void SendTo(int port, const std::string& data) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port));
        sendto(m_fd, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    // The next datagram and its source port ("" when none comes in time).
    std::string Receive(int limitMs = 10000, int* fromPort = nullptr) const {
        pollfd one{m_fd, POLLIN, 0};
        if (poll(&one, 1, limitMs) != 1) return "";
        std::vector<char> buffer(70000);
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t got =
            recvfrom(m_fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (fromPort != nullptr) *fromPort = ntohs(from.sin_port);
        return got > 0 ? std::string(buffer.data(), static_cast<size_t>(got)) : "";
    }

private:
    int m_fd = -1;
    int m_nPort = 0;
    bool m_bBound = false;
};

}  // namespace vesk::test
