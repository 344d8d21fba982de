// The output of one non-blocking stream socket: what the socket takes at
// once goes out, the rest waits here, up to a bound. A receiving thread
// never waits for a slow reader; a reader that falls further behind than
// the bound loses its connection (Overflow), and the owner closes it.
// Not locked: the owner serialises its calls.
#pragma once

#include <cstddef>
#include <string>

class TarnSendQueue {
public:
    enum class Result {
        Sent,      // nothing waits
        Queued,    // bytes wait for the socket to take them (poll for POLLOUT)
        Overflow,  // more would wait than the bound allows: close the connection
        Failed     // the socket failed: close the connection
    };

    explicit TarnSendQueue(size_t limit) : m_nLimit(limit) {}

    // Puts the file descriptor in non-blocking mode; false when it cannot.
    static bool MakeNonBlocking(int fd);

    // Sends text behind whatever waits already (never out of order).
    Result Send(int fd, const std::string& text);
    // Sends what waits (on POLLOUT).
    Result Flush(int fd);

    bool Empty() const { return m_nSent == m_sWaiting.size(); }
    size_t Size() const { return m_sWaiting.size() - m_nSent; }
    size_t Limit() const { return m_nLimit; }
    void Clear();

private:
    size_t m_nLimit;
    std::string m_sWaiting;
    size_t m_nSent = 0;  // bytes of m_sWaiting already out
};
