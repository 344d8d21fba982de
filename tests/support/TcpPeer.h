#pragma once
// A TCP listener on 127.0.0.1 for tests that play a server: a free port,
// one accepted connection, and reads bounded in time (the bound only keeps a
// broken build from hanging).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace vesk::test {

class TcpPeer {
public:
    TcpPeer() {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(m_fd, 4);
        socklen_t length = sizeof address;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_nPort = ntohs(address.sin_port);
    }
    ~TcpPeer() {
        if (m_nPeer >= 0) close(m_nPeer);
        if (m_fd >= 0) close(m_fd);
    }
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;

    int Port() const { return m_nPort; }

    bool Accept(int limitMs = 5000) {
        pollfd one{m_fd, POLLIN, 0};
        if (poll(&one, 1, limitMs) != 1) return false;
        m_nPeer = accept(m_fd, nullptr, nullptr);
        return m_nPeer >= 0;
    }

    void Send(const std::string& text) const { send(m_nPeer, text.data(), text.size(), MSG_NOSIGNAL); }

    // Reads until text has arrived; false when the connection ends or a read
    // waits longer than limitMs.
    bool WaitFor(const std::string& text, int limitMs = 30000) {
        while (m_sReceived.find(text) == std::string::npos) {
            if (!ReadSome(limitMs)) return false;
        }
        return true;
    }

    // Everything received once count lines have come (or reading stopped).
    std::string Lines(int count, int limitMs = 5000) {
        while (std::count(m_sReceived.begin(), m_sReceived.end(), '\n') < count) {
            if (!ReadSome(limitMs)) break;
        }
        return m_sReceived;
    }

    const std::string& Received() const { return m_sReceived; }

    // Everything received until the other end closed (or a read waited
    // longer than limitMs).
    std::string ReadToEnd(int limitMs = 30000) {
        while (ReadSome(limitMs)) {
        }
        return m_sReceived;
    }

    // Closes the accepted connection: the other end reads its end.
    void ClosePeer() {
        if (m_nPeer >= 0) close(m_nPeer);
        m_nPeer = -1;
    }

private:
    bool ReadSome(int limitMs) {
        pollfd one{m_nPeer, POLLIN, 0};
        if (poll(&one, 1, limitMs) != 1) return false;
        char buffer[4096];
        const ssize_t got = recv(m_nPeer, buffer, sizeof buffer, 0);
        if (got <= 0) return false;
        m_sReceived.append(buffer, static_cast<size_t>(got));
        return true;
    }

    int m_fd = -1;
    int m_nPeer = -1;
    int m_nPort = 0;
    std::string m_sReceived;
};

}  // namespace vesk::test
