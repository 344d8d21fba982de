#include "ConsoleInput.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace tarn::plat {

namespace {

constexpr size_t kReadSize = 4096;
constexpr size_t kReadsPerFill = 256;

}  // namespace

ConsoleInput::ConsoleInput(int fd) : m_fd(fd) {}

ConsoleInput& ConsoleInput::Standard() {
    // Never destroyed: an input thread may still poll it during exit.
    static ConsoleInput* standard = new ConsoleInput(STDIN_FILENO);
    return *standard;
}

bool ConsoleInput::ReadLine(std::string& line) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_Lines.empty() && !m_bEnded) Fill();
    if (m_Lines.empty()) return false;
    line = std::move(m_Lines.front());
    m_Lines.pop_front();
    return true;
}

bool ConsoleInput::Ended() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_bEnded;
}

uint64_t ConsoleInput::TakeDiscarded() {
    std::lock_guard<std::mutex> guard(m_mutex);
    const uint64_t count = m_nDiscarded;
    m_nDiscarded = 0;
    return count;
}

uint64_t ConsoleInput::PollCount() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_nPolls;
}

void ConsoleInput::CheckDescriptor() {
    m_bChecked = true;
    if (m_fd < 0 || fcntl(m_fd, F_GETFL) == -1) {
        End();  // no standard input at all
        return;
    }
    // With standard input closed, descriptor 0 is handed to the next socket
    // the process opens: a socket is never read as the console.
    struct stat info {};
    if (fstat(m_fd, &info) == 0 && S_ISSOCK(info.st_mode)) End();
}

void ConsoleInput::Fill() {
    if (!m_bChecked) CheckDescriptor();
    if (m_bEnded) return;
    // A process in the background of its terminal would be stopped
    // (SIGTTIN) by reading it: leave the input alone until it is brought
    // to the foreground.
    if (InBackground()) return;
    // Reads on while data waits and no whole line has come, up to a bound:
    // a long line (one to be dropped) is consumed in few calls.
    for (size_t reads = 0; reads < kReadsPerFill && m_Lines.empty() && !m_bEnded; ++reads) {
        if (!ReadOnce()) return;
    }
}

bool ConsoleInput::InBackground() const {
    if (!isatty(m_fd)) return false;
    const pid_t foreground = tcgetpgrp(m_fd);
    return foreground > 0 && foreground != getpgrp();
}

bool ConsoleInput::Wait(int wake) {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (!m_bChecked) CheckDescriptor();
        if (!m_Lines.empty() || m_bEnded) return true;
        if (InBackground()) return false;
    }
    pollfd entries[2] = {{m_fd, POLLIN, 0}, {wake, POLLIN, 0}};
    while (::poll(entries, 2, -1) < 0 && errno == EINTR) {
    }
    return true;
}

bool ConsoleInput::ReadOnce() {
    pollfd entry{m_fd, POLLIN, 0};
    ++m_nPolls;
    const int ready = ::poll(&entry, 1, 0);
    if (ready < 0) {
        if (errno != EINTR) End();
        return false;
    }
    if (ready == 0) return false;
    if (entry.revents & POLLNVAL) {
        End();
        return false;
    }
    // Readable, hung up or in error: the read tells which, without blocking.
    char buffer[kReadSize];
    const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
    if (got > 0) {
        Take(buffer, static_cast<size_t>(got));
        return true;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    End();  // end of file, or a terminal that hung up (EIO)
    return false;
}

void ConsoleInput::Take(const char* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const char c = data[i];
        if (c == '\n' && m_bLastWasCr) {
            m_bLastWasCr = false;
            continue;
        }
        if (c == '\n' || c == '\r') {
            if (m_bDiscarding) {
                m_bDiscarding = false;
            } else {
                m_Lines.push_back(std::move(m_sPending));
            }
            m_sPending.clear();
            m_bLastWasCr = (c == '\r');
            continue;
        }
        m_bLastWasCr = false;
        if (m_bDiscarding) continue;
        m_sPending += c;
        if (m_sPending.size() > kMaxLine) {
            // Too long: the whole line goes, its tail included.
            m_sPending.clear();
            m_bDiscarding = true;
            ++m_nDiscarded;
        }
    }
}

void ConsoleInput::End() {
    m_bEnded = true;
    m_bDiscarding = false;
    if (!m_sPending.empty()) {
        m_Lines.push_back(std::move(m_sPending));
        m_sPending.clear();
    }
}

}  // namespace tarn::plat
