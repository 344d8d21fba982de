// An owned file descriptor: closed when the owner goes away.
#pragma once

#include <unistd.h>

#include <utility>

namespace vesk::test {

class FakeFd {
public:
    FakeFd() = default;
    explicit FakeFd(int fd) : m_fd(fd) {}
    ~FakeFd() { Reset(); }

    FakeFd(const FakeFd&) = delete;
    FakeFd& operator=(const FakeFd&) = delete;
    FakeFd(FakeFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    FakeFd& operator=(FakeFd&& other) noexcept {
        // Without this check a self-move would close the descriptor and keep -1.
        if (this != &other) {
            Reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }

    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    // Takes ownership of fd, which must not be the one already held, since that is closed first.
    // With no argument it closes and leaves the object empty.
    void Reset(int fd = -1) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

}  // namespace vesk::test
