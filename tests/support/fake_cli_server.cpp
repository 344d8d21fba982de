// Runs the fake test server for manual runs and load scripts: prints every
// line it receives ("<link> <key> -> text") and sends ("<link> <key> <- text")
// on stdout until standard input ends or SIGINT/SIGTERM arrives.
//
//   fake_cli_server [--port N] [--stream-port N] [--bridge] [--answer-delay MS]
//                   [--refuse-reg] [--digits TEXT] [--payload BYTES] [--no-stdin]
//
// --no-stdin keeps it running when standard input is closed or /dev/null
// (background runs): then only a signal stops it.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FakeFd.h"
#include "FakeTestServer.h"

namespace {

// Write end of the wake-up pipe. It is global because a signal handler gets no context argument,
// and it must be set before the handlers are installed.
int g_signalPipe = -1;

// Does nothing but write one byte, because write() is among the few calls allowed inside a signal
// handler. The byte stays in the pipe, so a signal that comes before the poll loop is reached
// still stops the program.
void OnSignal(int) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signalPipe, &byte, 1);
}

int Usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s [--port N] [--stream-port N] [--bridge] [--answer-delay MS] [--refuse-reg]\n"
                 "          [--digits TEXT] [--payload BYTES] [--no-stdin]\n",
                 program);
    return 2;
}

// Accepts only a whole non-negative decimal: "80x" leaves end short of the terminator, "" leaves
// end at text, and a number too large sets errno, which is why errno is cleared first. *value is
// overwritten even on failure.
bool ParseNumber(const char* text, long long* value) {
    char* end = nullptr;
    errno = 0;
    *value = std::strtoll(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && *value >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    vesk::test::FakeTestServer::Options options;
    options.quiet = false;
    options.recordLines = false;
    bool watchStdin = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        long long number = 0;
        if (arg == "--bridge") {
            options.bridge = true;
        } else if (arg == "--refuse-reg") {
            options.refuseRegistration = true;
        } else if (arg == "--no-stdin") {
            watchStdin = false;
        } else if (arg == "--digits" && hasValue) {
            options.defaultDigits = argv[++i];
        } else if ((arg == "--port" || arg == "--stream-port" || arg == "--answer-delay" || arg == "--payload") &&
                   hasValue && ParseNumber(argv[i + 1], &number)) {
            ++i;
            if (arg == "--port") options.controlPort = static_cast<int>(number);
            if (arg == "--stream-port") options.streamPort = static_cast<int>(number);
            if (arg == "--answer-delay") options.answerDelayMs = static_cast<int>(number);
            if (arg == "--payload") options.streamPayloadBytes = static_cast<size_t>(number);
        } else {
            // Also reached when an option lacks its value or a number does not parse, since the
            // conditions above then fail as a whole.
            return Usage(argv[0]);
        }
    }

    int pipeFds[2];
    // Non-blocking, so that a full pipe cannot hang the signal handler in its write.
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("pipe2");
        return 1;
    }
    vesk::test::FakeFd signalRead(pipeFds[0]);
    vesk::test::FakeFd signalWrite(pipeFds[1]);
    g_signalPipe = signalWrite.Get();
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    vesk::test::FakeTestServer server(options);
    if (!server.Start()) {
        std::fprintf(stderr, "fake_cli_server: cannot listen on 127.0.0.1 port %d / %d\n", options.controlPort,
                     options.streamPort);
        return 1;
    }
    std::printf("fake_cli_server: control port %d, stream port %d\n", server.ControlPort(), server.StreamPort());
    // Standard output is fully buffered when it is not a terminal; without the flush a script
    // waiting for the port numbers would not see them yet.
    std::fflush(stdout);

    // poll() skips a negative descriptor and leaves its revents at 0, so -1 turns off the watch on
    // standard input.
    pollfd fds[2] = {{signalRead.Get(), POLLIN, 0}, {watchStdin ? STDIN_FILENO : -1, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            // A signal interrupts poll() itself; the next round then finds the handler's byte in
            // the pipe.
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) break;
        if (fds[1].revents) {
            char buffer[4096];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof(buffer));
            // Input is read only to notice its end; the bytes are thrown away.
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
        }
    }
    server.Stop();
    std::printf("fake_cli_server: stopped, %llu calls connected\n",
                static_cast<unsigned long long>(server.CallsConnected()));
    return 0;
}
