#include "ClassHostConsole.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "TarnUtils.h"

namespace {

constexpr size_t kMaxDatagram = 2000;

std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

const LineRule ClassHostConsole::kLines = {"console", LineEnd::CrLf, LineSkip::Nothing, 64 * 1024};

// A program started with its standard input closed has none: descriptor 0
// may later be a socket of its own.
ClassHostConsole::ClassHostConsole() : m_bStdinOpen(fcntl(STDIN_FILENO, F_GETFD) != -1) {}

ClassHostConsole::~ClassHostConsole() {
    if (m_nUdp >= 0) close(m_nUdp);
    if (m_nSignals >= 0) close(m_nSignals);
    if (m_pOutput != nullptr) fclose(m_pOutput);
}

bool ClassHostConsole::SeparateOutput() {
    const int lines = dup(STDOUT_FILENO);
    if (lines < 0) return false;
    m_pOutput = fdopen(lines, "w");
    if (m_pOutput == nullptr) {
        close(lines);
        return false;
    }
    fflush(stdout);
    return dup2(STDERR_FILENO, STDOUT_FILENO) >= 0;
}

void ClassHostConsole::PrintLine(const std::string& line) {
    if (m_pOutput == nullptr) {
        // Standard output, which the libraries may also print on.
        std::unique_lock<std::shared_mutex> hold(m_OutputMutex);
        fprintf(stdout, "%s\n", line.c_str());
        fflush(stdout);
        return;
    }
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line).push_back('\n');
    // One write of at most PIPE_BUF bytes lands whole, next to the lines of
    // other threads.
    if (whole.size() <= PIPE_BUF) {
        std::shared_lock<std::shared_mutex> hold(m_OutputMutex);
        TarnUtils::WriteWhole(fileno(m_pOutput), whole.data(), whole.size());
        return;
    }
    std::unique_lock<std::shared_mutex> hold(m_OutputMutex);
    TarnUtils::WriteWhole(fileno(m_pOutput), whole.data(), whole.size());
}

bool ClassHostConsole::ListenUdp(int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return false;
    }
    if (m_nUdp >= 0) close(m_nUdp);
    m_nUdp = fd;
    m_nUdpPort = ntohs(address.sin_port);
    return true;
}

bool ClassHostConsole::StopOnSignals() {
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGINT);
    sigaddset(&stopping, SIGTERM);
    sigaddset(&stopping, SIGHUP);
    if (pthread_sigmask(SIG_BLOCK, &stopping, nullptr) != 0) return false;
    const int fd = signalfd(-1, &stopping, SFD_CLOEXEC);
    if (fd < 0) return false;
    if (m_nSignals >= 0) close(m_nSignals);
    m_nSignals = fd;
    return true;
}

bool ClassHostConsole::Next(std::string& line) {
    for (;;) {
        if (m_nStopSignal != 0) return false;
        if (!m_Lines.empty()) {
            line = std::move(m_Lines.front());
            m_Lines.pop_front();
            return true;
        }
        if (!m_bStdinOpen && m_nUdp < 0 && m_nSignals < 0) return false;
        Wait();
    }
}

void ClassHostConsole::Wait() {
    pollfd entries[3];
    nfds_t count = 0;
    if (m_bStdinOpen) entries[count++] = {STDIN_FILENO, POLLIN, 0};
    if (m_nUdp >= 0) entries[count++] = {m_nUdp, POLLIN, 0};
    if (m_nSignals >= 0) entries[count++] = {m_nSignals, POLLIN, 0};
    if (poll(entries, count, -1) < 0) {
        if (errno == EINTR) return;
        m_bStdinOpen = false;
        if (m_nUdp >= 0) close(m_nUdp);
        m_nUdp = -1;
        if (m_nSignals >= 0) close(m_nSignals);
        m_nSignals = -1;
        return;
    }
    for (nfds_t i = 0; i < count; ++i) {
        if (entries[i].revents == 0) continue;
        if (entries[i].fd == STDIN_FILENO) {
            ReadStdin();
        } else if (entries[i].fd == m_nSignals) {
            ReadSignal();
        } else {
            ReadDatagram();
        }
    }
}

void ClassHostConsole::ReadSignal() {
    signalfd_siginfo info{};
    if (read(m_nSignals, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info)))
        m_nStopSignal = static_cast<int>(info.ssi_signo);
}

void ClassHostConsole::ReadStdin() {
    char buffer[4096];
    const ssize_t got = read(STDIN_FILENO, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) return;
    if (got <= 0) {
        EndInput();
        return;
    }
    TakeInput(buffer, static_cast<size_t>(got));
}

void ClassHostConsole::TakeInput(const char* data, size_t size) {
    m_Input.Append(data, size);
    std::string line;
    std::string reason;
    LineFraming::Result result;
    while ((result = m_Input.Take(line, reason)) == LineFraming::Result::Line) m_Lines.push_back(Trimmed(line));
    if (result != LineFraming::Result::Refused) return;
    // The console goes on without what it held.
    fprintf(stderr, "Console input dropped: %s\n", reason.c_str());
    m_Input.Clear();
}

void ClassHostConsole::EndInput() {
    m_bStdinOpen = false;
    const std::string rest = Trimmed(std::string(m_Input.Pending()));
    if (!rest.empty()) m_Lines.push_back(rest);
    m_Input.Clear();
}

void ClassHostConsole::ReadDatagram() {
    char buffer[kMaxDatagram];
    const ssize_t got = recv(m_nUdp, buffer, sizeof(buffer), 0);
    if (got >= 0) m_Lines.push_back(Trimmed(std::string(buffer, static_cast<size_t>(got))));
}
