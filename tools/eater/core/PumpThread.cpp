/*
 * Runs a blocking receive loop on its own thread and passes each datagram to the engine, whose
 * blocks go back through the same socket. The engine works on this thread, so its channels need no
 * lock as long as nobody else calls it meanwhile.
 */
#include "PumpThread.h"

#include <arpa/inet.h>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

void PumpThread::Start(int fd, int destPort, std::atomic<long>& loops) {
    m_fd = fd;
    m_thread = std::thread([this, destPort, &loops] { Loop(destPort, loops); });
}

void PumpThread::Stop() {
    if (m_fd < 0) return;
    // Must be set before the shutdown: the woken receive may return 0, which otherwise counts as
    // an empty datagram and keeps the loop going.
    m_closing = true;
    // Wakes the blocked receive; the socket itself is closed once the
    // thread is gone, so its number cannot be reused under the thread.
    shutdown(m_fd, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    close(m_fd);
    m_fd = -1;
}

void PumpThread::Loop(int destPort, std::atomic<long>& loops) {
    std::vector<char> buffer(10000);
    for (;;) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = recvfrom(m_fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        ++loops;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (n == 0 && m_closing)) return;
        sockaddr_in to = from;
        to.sin_port = htons(uint16_t(destPort));
        m_engine.HandleRequest(buffer.data(), size_t(n), [&](const std::string& datagram) {
            sendto(m_fd, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
        });
    }
}
