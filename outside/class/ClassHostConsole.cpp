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
#include <cstring>

#include "TarnLogBlock.h"
#include "TarnLogWriter.h"
#include "TarnUtils.h"
#include "platform/Clock.h"

namespace {

constexpr size_t kMaxDatagram = 2000;

std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

// The lines printed on the separate output that wait to be written: the
// process's log writer writes them 50 ms after the first at most, unless more
// than a batch's worth comes first. Each write ends at a line's end and holds at
// most PIPE_BUF bytes (but for a longer line, alone), so it lands whole
// beside whatever other processes write to the same pipe.
class ClassHostConsole::Output : public TarnLogBlock, public std::enable_shared_from_this<Output> {
public:
    // Takes the descriptor over.
    explicit Output(int fd) : m_nFd(fd) {}

    void Print(const std::string& line) {
        {
            std::lock_guard<std::mutex> hold(m_Mutex);
            if (m_nFd < 0) return;
            m_sWaiting.append(line).push_back('\n');
            const int64_t now = tarn::plat::Clock::MonoMicros();
            const bool quiet = !m_bEnrolled && now - m_nLastWrite >= kQuietMicros;
            if (quiet || m_sWaiting.size() >= kBatchBytes) {
                WriteLocked(now);
                return;
            }
            if (m_bEnrolled) return;
            m_bEnrolled = true;
        }
        if (!TarnLogWriter::Instance().Enrol(shared_from_this(), kBatchMillis)) WriteDueBlock();
    }

    // What waits is written and the output closed; nothing is written after.
    void Close() {
        std::lock_guard<std::mutex> hold(m_Mutex);
        WriteLocked(tarn::plat::Clock::MonoMicros());
        if (m_nFd >= 0) close(m_nFd);
        m_nFd = -1;
    }

    void WriteDueBlock() override {
        std::lock_guard<std::mutex> hold(m_Mutex);
        m_bEnrolled = false;
        WriteLocked(tarn::plat::Clock::MonoMicros());
    }

    void WriteInSignal() override {
        if (!m_Mutex.try_lock()) return;
        if (m_nFd >= 0) WritePieces();
        m_sWaiting.clear();
        m_Mutex.unlock();
    }

private:
    // A line this soon after the last write waits for the ones after it,
    // at most as long as the log writer holds a warning (it writes a block
    // due within its slack at once: a shorter wait would be a write a line).
    static constexpr int64_t kQuietMicros = 2000;
    static constexpr int64_t kBatchMillis = TarnLogWriter::kSoonMillis;
    static constexpr size_t kBatchBytes = 16 * 1024;

    void WriteLocked(int64_t now) {
        if (m_nFd >= 0 && !m_sWaiting.empty()) WritePieces();
        m_sWaiting.clear();
        m_nLastWrite = now;
    }

    // Writes what waits in pieces that end at a line's end (only write(2):
    // a signal handler calls it too).
    void WritePieces() {
        const char* at = m_sWaiting.data();
        const char* const end = at + m_sWaiting.size();
        while (at < end) {
            const size_t left = static_cast<size_t>(end - at);
            size_t piece = left;
            if (left > PIPE_BUF) {
                const void* last = memrchr(at, '\n', PIPE_BUF);
                const void* first = last != nullptr ? last : memchr(at, '\n', left);
                piece = first != nullptr ? static_cast<size_t>(static_cast<const char*>(first) - at) + 1 : left;
            }
            TarnUtils::WriteWhole(m_nFd, at, piece);
            at += piece;
        }
    }

    std::mutex m_Mutex;
    std::string m_sWaiting;
    int m_nFd;
    bool m_bEnrolled = false;
    int64_t m_nLastWrite = INT64_MIN / 2;
};

const LineRule ClassHostConsole::kLines = {"console", LineEnd::CrLf, LineSkip::Nothing, 64 * 1024};

// A program started with its standard input closed has none: descriptor 0
// may later be a socket of its own.
ClassHostConsole::ClassHostConsole() : m_bStdinOpen(fcntl(STDIN_FILENO, F_GETFD) != -1) {}

ClassHostConsole::~ClassHostConsole() {
    if (m_nUdp >= 0) close(m_nUdp);
    if (m_nSignals >= 0) close(m_nSignals);
    // The log writer may still hold the lines' block: it writes nothing more.
    if (m_pLines) m_pLines->Close();
}

bool ClassHostConsole::SeparateOutput() {
    const int lines = dup(STDOUT_FILENO);
    if (lines < 0) return false;
    fflush(stdout);
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        close(lines);
        return false;
    }
    m_pLines = std::make_shared<Output>(lines);
    return true;
}

void ClassHostConsole::PrintLine(const std::string& line) {
    if (m_pLines) {
        m_pLines->Print(line);
        return;
    }
    // Standard output, which the libraries may also print on.
    std::lock_guard<std::mutex> hold(m_OutputMutex);
    fprintf(stdout, "%s\n", line.c_str());
    fflush(stdout);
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
