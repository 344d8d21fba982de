// A raw RTSP client for the server's tests, on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace mrcp_test {

// A raw RTSP client: messages cut at the empty line plus Content-Length.
class RtspClient {
public:
    explicit RtspClient(int port) {
        // A failed connect is only an EXPECT, since the ASSERT macros return from the function and
        // a constructor cannot do that.
        m_nSocket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, ::connect(m_nSocket, reinterpret_cast<sockaddr*>(&address), sizeof address));
    }
    ~RtspClient() { Close(); }
    void Close() {
        if (m_nSocket >= 0) ::close(m_nSocket);
        // Back to -1, so the destructor after an explicit Close does not close a number the system
        // may have given out again.
        m_nSocket = -1;
    }
    // MSG_NOSIGNAL turns a send to a closed peer into a failed ASSERT; a SIGPIPE would end the
    // whole test program.
    void Send(const std::string& text) { ASSERT_EQ(static_cast<ssize_t>(text.size()), ::send(m_nSocket, text.data(), text.size(), MSG_NOSIGNAL)); }
    // "" after 10 s without a whole message.
    std::string Read() {
        // 100 rounds of at most 100 ms of poll make the 10 s.
        for (int round = 0; round < 100; ++round) {
            const size_t end = m_sBuffer.find("\r\n\r\n");
            if (end != std::string::npos) {
                const size_t label = m_sBuffer.find("Content-Length:");
                // 15 is the length of "Content-Length:". A label past the empty line belongs to
                // the MRCP text in the body and does not count.
                const size_t body = label != std::string::npos && label < end ? std::stoul(m_sBuffer.substr(label + 15)) : 0;
                if (m_sBuffer.size() >= end + 4 + body) {
                    std::string message = m_sBuffer.substr(0, end + 4 + body);
                    // What follows stays buffered: a reply and an event received together come out
                    // of two calls.
                    m_sBuffer.erase(0, end + 4 + body);
                    return message;
                }
            }
            pollfd fd{m_nSocket, POLLIN, 0};
            if (::poll(&fd, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t got = ::recv(m_nSocket, buffer, sizeof buffer, 0);
            if (got <= 0) return "";
            m_sBuffer.append(buffer, static_cast<size_t>(got));
        }
        return "";
    }
    std::string Request(const std::string& text) {
        Send(text);
        return Read();
    }

private:
    int m_nSocket = -1;
    std::string m_sBuffer;
};

}  // namespace mrcp_test
