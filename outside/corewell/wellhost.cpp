// wellhost: the host program of the manager library. It reads the
// configuration from class.xml in the working folder, runs one service per
// Services element whose Service section names a Handler (the handler
// library's "CreateObject" makes its client), and carries out one console
// line per line of standard input (and, with --udp, per datagram on
// 127.0.0.1:PORT; port 0 picks a free one, printed as "udp <port>") until
// "exit".
//
//   wellhost <configuration> [--udp PORT] [--trace]
//
// Standard output carries console results, one line per channel event
// ("<service> <chan> <EVENT> item|item...") and, with --trace, one line per
// delivered message; whatever the libraries print goes to the error
// stream. Exit codes: 0 after "exit" (or the end of standard input without
// --udp), 155 when the configuration or a handler cannot be used.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "ClassGlobals.h"
#include "ManagerProcess.h"
#include "TarnGlobals.h"

namespace {

constexpr int kFatal = 155;
constexpr size_t kMaxDatagram = 2000;

FILE* g_Output = nullptr;

// Console lines go to the standard output the program was given;
// descriptor 1 becomes the error stream.
bool SeparateOutput() {
    const int lines = dup(STDOUT_FILENO);
    if (lines < 0) return false;
    g_Output = fdopen(lines, "w");
    if (g_Output == nullptr) {
        close(lines);
        return false;
    }
    fflush(stdout);
    return dup2(STDERR_FILENO, STDOUT_FILENO) >= 0;
}

void PrintLine(const std::string& line) {
    fprintf(g_Output, "%s\n", line.c_str());
    fflush(g_Output);
}

class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

std::unique_ptr<Descriptor> OpenLoopback(int port, int& bound) {
    auto socket = std::make_unique<Descriptor>(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket->Get() < 0) return nullptr;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(socket->Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return nullptr;
    socklen_t length = sizeof(address);
    if (getsockname(socket->Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return nullptr;
    bound = ntohs(address.sin_port);
    return socket;
}

std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Console lines from standard input and datagrams, in arrival order.
class Input {
public:
    explicit Input(const Descriptor* udp) : m_pUdp(udp) {}

    // False when no line can come any more.
    bool Next(std::string& line) {
        for (;;) {
            if (!m_Lines.empty()) {
                line = std::move(m_Lines.front());
                m_Lines.pop_front();
                return true;
            }
            if (!m_bStdinOpen && m_pUdp == nullptr) return false;
            Wait();
        }
    }

private:
    void Wait() {
        pollfd entries[2];
        nfds_t count = 0;
        if (m_bStdinOpen) entries[count++] = {STDIN_FILENO, POLLIN, 0};
        if (m_pUdp != nullptr) entries[count++] = {m_pUdp->Get(), POLLIN, 0};
        if (poll(entries, count, -1) < 0) {
            if (errno != EINTR) {
                m_bStdinOpen = false;
                m_pUdp = nullptr;
            }
            return;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (entries[i].revents == 0) continue;
            if (entries[i].fd == STDIN_FILENO) {
                ReadStdin();
            } else {
                char buffer[kMaxDatagram];
                const ssize_t got = recv(m_pUdp->Get(), buffer, sizeof(buffer), 0);
                if (got >= 0) m_Lines.push_back(Trimmed(std::string(buffer, static_cast<size_t>(got))));
            }
        }
    }

    void ReadStdin() {
        char buffer[4096];
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) return;
        if (got <= 0) {
            m_bStdinOpen = false;
            if (!Trimmed(m_sPartial).empty()) m_Lines.push_back(Trimmed(m_sPartial));
            m_sPartial.clear();
            return;
        }
        m_sPartial.append(buffer, static_cast<size_t>(got));
        for (size_t end; (end = m_sPartial.find('\n')) != std::string::npos;) {
            m_Lines.push_back(Trimmed(m_sPartial.substr(0, end)));
            m_sPartial.erase(0, end + 1);
        }
    }

    const Descriptor* m_pUdp;
    bool m_bStdinOpen = true;
    std::string m_sPartial;
    std::deque<std::string> m_Lines;
};

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
        fprintf(stderr, "usage: wellhost <configuration> [--udp PORT] [--trace]\n");
        return kFatal;
    }
    if (!SeparateOutput()) return kFatal;
    const std::string configuration = argv[1];
    int udpPort = -1;
    bool trace = false;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--udp") == 0 && i + 1 < argc) {
            udpPort = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--trace") == 0) {
            trace = true;
        }
    }
    TarnGlobals::InitStatic();
    ClassGlobals::InitStatic();
    bool ok = false;
    auto globals = std::make_unique<ClassGlobals>(configuration, ok);
    if (!ok) {
        fprintf(stderr, "Unable to read configuration '%s' from class.xml\n", configuration.c_str());
        return kFatal;
    }
    std::unique_ptr<Descriptor> udp;
    if (udpPort >= 0) {
        int bound = 0;
        udp = OpenLoopback(udpPort, bound);
        if (!udp) {
            fprintf(stderr, "Unable to bind 127.0.0.1:%d\n", udpPort);
            return kFatal;
        }
        PrintLine("udp " + std::to_string(bound));
    }
    auto process = std::make_unique<ManagerProcess>();
    process->SetOutput(&PrintLine);
    process->m_bTrace = trace;
    std::string error;
    if (!process->LoadServices(error)) {
        fprintf(stderr, "Unable to start the services: %s\n", error.c_str());
        PrintLine("error: " + error);
        process.reset();
        return kFatal;
    }
    process->StartHookThread();
    Input input(udp.get());
    for (std::string line; !process->ExitRequested() && input.Next(line);) process->ScreenCommandHandler(line);
    process->Shutdown();
    process->SetOutput(nullptr);
    process.reset();
    globals.reset();
    PrintLine("bye");
    return 0;
}
