/*
 * Writes text to a socket without blocking and keeps the unsent tail in m_sWaiting. Send writes
 * directly while nothing waits; otherwise it appends and lets Flush write from the oldest byte,
 * which keeps the order. Bytes that went out are first only counted in m_nSent and cut off later.
 */
#include "TarnSendQueue.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

bool TarnSendQueue::MakeNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

TarnSendQueue::Result TarnSendQueue::Send(int fd, const std::string& text) {
    if (fd < 0) return Result::Failed;
    // Checked before anything is appended, so the waiting bytes stay as they were. An empty queue
    // skips the check, because the socket may take even a text above the bound whole.
    if (Size() + text.size() > m_nLimit && !Empty()) return Result::Overflow;
    if (Empty()) {
        // The usual case: straight out, nothing copied.
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t sent = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                done += static_cast<size_t>(sent);
                continue;
            }
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            return Result::Failed;
        }
        if (done == text.size()) return Result::Sent;
        // Part of the text may be out already, so the stream can end in the middle of it.
        if (text.size() - done > m_nLimit) return Result::Overflow;
        m_sWaiting.assign(text, done, std::string::npos);
        m_nSent = 0;
        return Result::Queued;
    }
    m_sWaiting.append(text);
    return Flush(fd);
}

TarnSendQueue::Result TarnSendQueue::Flush(int fd) {
    if (fd < 0) return Result::Failed;
    while (!Empty()) {
        const ssize_t sent =
            ::send(fd, m_sWaiting.data() + m_nSent, m_sWaiting.size() - m_nSent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            m_nSent += static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return Result::Failed;
    }
    if (Empty()) {
        Clear();
        return Result::Sent;
    }
    // Drop what went out once it is the larger part.
    if (m_nSent > m_sWaiting.size() / 2) {
        // With 10 bytes held, 5 sent stay in place and 6 sent are cut off.
        m_sWaiting.erase(0, m_nSent);
        m_nSent = 0;
    }
    return Result::Queued;
}

void TarnSendQueue::Clear() {
    m_sWaiting.clear();
    m_sWaiting.shrink_to_fit();
    m_nSent = 0;
}
