// Load figures of the engine's network services (not a test: it prints
// measurements). brox runs on the simulated application, 1 worker of 8
// channels, each looping MSG-GET then MSG-SEND back to this program.
//   services_load path/to/brox [seconds per step]
// 1. Engine datagrams into waiting MSG-GETs at several offered rates:
//    delivered per second, loss, and the round trip from sending a
//    datagram to receiving the channel's answer (an upper bound of the
//    time from arrival to the command's Event) p50/p99.
// 2. Status pages with 50 concurrent clients (and one idle client that
//    never sends a byte): pages per second.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
// Goes into the script as the number of channels and spreads the datagrams over them in Datagrams;
// the two uses must agree.
constexpr int kChannels = 8;
constexpr int kClients = 50;

// The steady clock has no meaningful zero, so only differences between two of these values count.
int64_t NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// Takes a copy, so sorting leaves the caller's order alone. The index is cut to a whole number:
// with 10 values and p 0.5 it is 4.5, cut to 4, the fifth smallest. No values give 0.
double Percentile(std::vector<int64_t> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return static_cast<double>(values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))]);
}

int UdpSocket(int& port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, which lets the kernel choose a free one; getsockname then reads
    // back which it was.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    // Asks for 4 MB so that bursts of answers can queue while the receiver is busy; the kernel may
    // grant less.
    int size = 4 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return fd;
}

// The sender script loops from GOTO back to "Get", so each channel takes one message, returns its
// $seq to replyPort and waits again. Both port settings get the same number; main reads the ports
// really in use from the engine's output.
std::string Script(int messagePort, int replyPort) {
    return "<?xml version=\"1.0\"?>\n<BROXScript><Properties>"
           "<Instance Name=\"svcload\"/><UseArchitecture Value=\"sim\"/>"
           "<NumberOfThreads Value=\"1\"/><NumberOfChannels Value=\"" + std::to_string(kChannels) + "\"/>"
           "<Messaging Port=\"" + std::to_string(messagePort) + "\"/><HttpPort Value=\"" +
           std::to_string(messagePort) + "\"/>"
           "<TimeoutGranularity Value=\"1\"/><SimDelay Value=\"0\"/><LogLevel Value=\"Warning\"/>"
           "<MaxErrorsAllowed Value=\"100000\"/><MaxErrorsAllowedPerChan Value=\"10000\"/>"
           "</Properties><CallScripts><Sender>"
           "<NOOP Label=\"BROXStartCall\"/>"
           "<MSG-GET Label=\"Get\" Values=\"$seq\"/>"
           "<MSG-SEND Host=\"127.0.0.1\" Port=\"" + std::to_string(replyPort) + "\" Values=\"$seq\"/>"
           "<GOTO DestLabel=\"Get\"/>"
           "<NOOP Label=\"BROXEndCall\"/>"
           "</Sender><Receiver><NOOP Label=\"BROXStartCall\"/><NOOP Label=\"BROXEndCall\"/></Receiver>"
           "</CallScripts></BROXScript>\n";
}

struct StepResult {
    long sent = 0;
    long received = 0;
    double seconds = 0;
    std::vector<int64_t> rtt;
};

// Offers rate datagrams a second (0: as fast as it can) for seconds.
StepResult Datagrams(int sendFd, int replyFd, int enginePort, int rate, int seconds, long& sequence) {
    StepResult result;
    // An answer's number minus this one is its index in sentAt. Late answers to an earlier step
    // lie below it and give no round trip.
    const long first = sequence;
    std::vector<int64_t> sentAt;
    // Reserves space up front so that the sending loop is not held up by the vector growing: 1000
    // a second for 5 seconds reserves 5016 entries.
    sentAt.reserve(static_cast<size_t>(rate > 0 ? rate * seconds + 16 : 4000000));
    std::atomic<bool> sending{true};
    std::mutex guard;
    std::vector<int64_t> rtt;
    std::atomic<long> received{0};
    std::vector<int64_t>* times = &sentAt;
    std::thread receiver([&] {
        char buffer[2048];
        for (;;) {
            pollfd one{replyFd, POLLIN, 0};
            // A timeout ends the thread only once sending has stopped, so answers still under way
            // are collected until the socket has been quiet for a while. During sending it merely
            // leads to another look at the flag.
            if (poll(&one, 1, sending ? 1000 : 2000) != 1) {
                if (!sending) break;
                continue;
            }
            const ssize_t got = recv(replyFd, buffer, sizeof buffer - 1, 0);
            if (got <= 0) continue;
            // recv was given one byte less than the buffer, which leaves room for the null that
            // strrchr and atol need.
            buffer[got] = '\0';
            // The sequence number is what follows the last \x01; an answer without that separator
            // is read from its beginning.
            const char* value = strrchr(buffer, '\x01');
            const long seq = atol(value != nullptr ? value + 1 : buffer);
            const int64_t now = NowMicros();
            std::lock_guard<std::mutex> hold(guard);
            // Both bounds are checked before indexing, so a stray or garbled number cannot reach
            // outside the vector. The answer still counts as received.
            if (seq >= first && static_cast<size_t>(seq - first) < times->size()) {
                rtt.push_back(now - (*times)[static_cast<size_t>(seq - first)]);
            }
            ++received;
        }
    });
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(enginePort));
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    char datagram[128];
    for (long n = 0; Clock::now() < end; ++n) {
        if (rate > 0) {
            // Each due time is reckoned from the start, not from the previous send, so delays do
            // not add up. At 5000 a second, datagram 10 is due after 2000 microseconds; when the
            // loop is late, sleep_until returns at once and it catches up.
            const auto due = start + std::chrono::microseconds(n * 1000000L / rate);
            std::this_thread::sleep_until(due);
        }
        const long seq = sequence++;
        // Channels count from 1: sequence 0 goes to channel 1, 7 to channel 8, and 8 to channel 1
        // again.
        const int channel = static_cast<int>(seq % kChannels) + 1;
        // The number stands first and last. Sequence 10 gives the fields 10, load, 0, 3 and 10.
        const int length = snprintf(datagram, sizeof datagram, "%ld\x01load\x01%d\x01%d\x01%ld", seq, 0, channel, seq);
        {
            // The time is stored before sendto, otherwise a fast answer could arrive before its
            // entry exists. The lock is needed because push_back may move the vector while the
            // receiver reads it.
            std::lock_guard<std::mutex> hold(guard);
            sentAt.push_back(NowMicros());
        }
        sendto(sendFd, datagram, static_cast<size_t>(length), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // The result of sendto is not looked at, so a datagram the kernel refuses shows up as
        // loss.
        ++result.sent;
    }
    // Taken before the receiver is joined, so the time spent waiting for late answers does not
    // lower the rates.
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The flag must be cleared before join, or the receiver would never leave its loop. After the
    // join rtt has no other user and can be moved without the lock.
    sending = false;
    receiver.join();
    result.received = received.load();
    result.rtt = std::move(rtt);
    return result;
}

// One page: connect, GET /, read to the close; true when it was a 200.
bool GetPage(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return false;
    }
    const char request[] = "GET / HTTP/1.0\r\n\r\n";
    // The size leaves out the literal's terminating null, and MSG_NOSIGNAL turns a closed
    // connection into an error return.
    send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
    std::string answer;
    char buffer[8192];
    // The loop ends when the server closes the connection or recv fails; either way the text so
    // far decides the result.
    for (ssize_t got; (got = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(got));
    close(fd);
    return answer.rfind("HTTP/1.0 200", 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s path/to/brox [seconds per step]\n", argv[0]);
        return 2;
    }
    const std::string brox = std::filesystem::absolute(argv[1]).string();
    const int seconds = argc > 2 ? atoi(argv[2]) : 5;
    // Writing to a pipe or socket whose other end is gone then returns an error and does not end
    // the program.
    signal(SIGPIPE, SIG_IGN);
    int replyPort = 0;
    const int replyFd = UdpSocket(replyPort);
    int sendPort = 0;
    const int sendFd = UdpSocket(sendPort);
    int probe = 0;
    // Opens and closes a socket just to learn a port number that is free at this moment, for use
    // in the script.
    close(UdpSocket(probe));

    char folderTemplate[] = "/tmp/services-load-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a literal.
    const std::string folder = mkdtemp(folderTemplate);
    std::filesystem::create_directories(folder + "/scripts");
    std::filesystem::create_directories(folder + "/web");
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before the engine starts.
    std::ofstream(folder + "/scripts/load.xml") << Script(probe, replyPort);
    std::ofstream(folder + "/web/index.html")
        << "<html><body>###$###GG.NAME  calls ###$###GG.CALLS_TOTAL  status ###$###GG.STATUS "
           "###$###GTDB<p>###$###TD(###$###GTDI ).NUMBER </p>###$###GTDE</body></html>\n";

    vesk::test::ChildProcess engine(brox, folder, {"-s", "-f", "load.xml"});
    if (!engine.Started()) return 1;
    vesk::test::Eventually([&] { return engine.Output().find("Ready to start") != std::string::npos; }, 60);
    const std::string out = engine.Output();
    std::smatch match;
    // A port that is not found in the output stays 0, and its measurement is replaced by a
    // message.
    int enginePort = 0;
    int httpPort = 0;
    if (std::regex_search(out, match, std::regex("mex-svcload-1: listening, port ([0-9]+)"))) enginePort = std::stoi(match[1]);
    if (std::regex_search(out, match, std::regex("WEB: ([0-9]+) is UP"))) httpPort = std::stoi(match[1]);
    engine.Write("start\n");
    std::this_thread::sleep_for(std::chrono::seconds(1));

    // Runs on through all the steps, so no number is used twice and late answers can be told
    // apart.
    long sequence = 0;
    if (enginePort != 0) {
        for (int rate : {1000, 5000, 20000, 0}) {
            const StepResult r = Datagrams(sendFd, replyFd, enginePort, rate, seconds, sequence);
            // 5000 sent and 4950 received give 1.00 percent; the check avoids dividing by zero.
            const double lost = r.sent > 0 ? 100.0 * static_cast<double>(r.sent - r.received) / static_cast<double>(r.sent) : 0;
            printf("offered %6s/s: sent %ld, answered %ld (%.0f/s), loss %.2f%%, round trip p50 %.0f us, p99 %.0f us\n",
                   rate == 0 ? "max" : std::to_string(rate).c_str(), r.sent, r.received,
                   static_cast<double>(r.received) / r.seconds, lost, Percentile(r.rtt, 0.5), Percentile(r.rtt, 0.99));
            fflush(stdout);
        }
    } else {
        printf("no message exchanger found in the engine's output\n");
    }

    if (httpPort != 0) {
        // One idle client that never sends a byte stays connected throughout.
        const int idle = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(httpPort));
        connect(idle, reinterpret_cast<sockaddr*>(&to), sizeof to);
        std::atomic<long> pages{0};
        std::atomic<long> failed{0};
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        std::vector<std::thread> clients;
        const auto start = Clock::now();
        for (int i = 0; i < kClients; ++i) {
            // The threads capture the counters and the end time by reference, which holds because
            // they are joined before those go out of scope.
            clients.emplace_back([&] {
                while (Clock::now() < end) (GetPage(httpPort) ? pages : failed)++;
            });
        }
        for (std::thread& client : clients) client.join();
        // A page begun just before the end is still read to its close, so the rate uses the
        // measured time and not the requested seconds.
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        printf("status pages: %ld in %.1f s = %.0f pages/s with %d concurrent clients and 1 idle client (%ld failed)\n",
               pages.load(), elapsed, static_cast<double>(pages.load()) / elapsed, kClients, failed.load());
        close(idle);
    } else {
        printf("no HTTP status server found in the engine's output\n");
    }

    engine.Write("stop\n");
    // Repeats "exit" once a second until the engine has gone, for at most 60 tries.
    for (int i = 0; i < 60 && !engine.HasExited(); ++i) {
        engine.Write("exit\n");
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::filesystem::remove_all(folder);
    return 0;
}
