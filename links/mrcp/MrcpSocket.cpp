/*
 * Shares one descriptor between writing threads: each change, send and close takes the mutex, and
 * -1 stands for closed.
 */
#include "MrcpSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

void MrcpSocket::Adopt(int fd) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    const int old = m_nFd.exchange(fd);
    if (old >= 0) close(old);
}

bool MrcpSocket::Send(const char* data, size_t length) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    const int fd = m_nFd.load();
    if (fd < 0) return false;
    size_t sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL makes a vanished peer an error return instead of a SIGPIPE.
        const ssize_t n = send(fd, data + sent, length - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A full send buffer gets up to 5 s to drain at each wait; after that Send returns
            // false, though part of the message may already be out.
            pollfd wait{fd, POLLOUT, 0};
            if (poll(&wait, 1, 5000) > 0) continue;
        }
        return false;
    }
    return true;
}

void MrcpSocket::Close() {
    std::lock_guard<std::mutex> hold(m_Mutex);
    const int fd = m_nFd.exchange(-1);
    if (fd >= 0) close(fd);
}

void MrcpSocket::CloseIf(int fd) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    if (fd < 0 || m_nFd.load() != fd) return;
    m_nFd = -1;
    close(fd);
}
