// A TCP connection to the speech server that several threads write to:
// every send and the close run under the socket's own mutex, so messages
// never interleave and nothing is written to a descriptor after it was
// closed (or reused). The reader polls and reads the descriptor without
// the mutex; only the reader's thread closes it.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

class MrcpSocket {
public:
    MrcpSocket() = default;
    ~MrcpSocket() { Close(); }
    MrcpSocket(const MrcpSocket&) = delete;
    MrcpSocket& operator=(const MrcpSocket&) = delete;

    int Fd() const { return m_nFd.load(); }
    bool IsOpen() const { return m_nFd.load() >= 0; }
    // Takes the descriptor (closing one held before).
    void Adopt(int fd);
    // The whole buffer, or false (closed, or the peer is gone).
    bool Send(const char* data, size_t length);
    void Close();
    // Closes only while the socket still holds that descriptor (a new
    // connection adopted meanwhile stays).
    void CloseIf(int fd);

private:
    std::mutex m_Mutex;
    std::atomic<int> m_nFd{-1};
};
