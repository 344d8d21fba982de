// eater's figures on loopback: pump blocks per second (requests of 64
// blocks, answered by the pump thread) and TCP bytes per second counted by
// its listener and receivers.
//   eater_bench [seconds]
#include <QCoreApplication>
#include <QNetworkProxy>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Listener.h"
#include "PumpEngine.h"
#include "PumpThread.h"

using Clock = std::chrono::steady_clock;

// Binding to port 0 lets the kernel pick a free port, which getsockname reads back and port
// returns in host byte order. The caller owns the descriptor.
static int BoundUdp(uint16_t& port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // Leaves room for a burst of blocks while the reader is not scheduled; the kernel may grant
    // less.
    int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    return fd;
}

// Keeps one request under way at a time, so the figure includes the round trip. Blocks are counted
// where they arrive, so lost ones don't raise it.
static void PumpFigure(int seconds) {
    EaterCounters counters;
    PumpEngine engine(counters);
    engine.SetImage(std::string(1 << 20, 'x'));
    uint16_t pumpPort = 0, clientPort = 0;
    int pumpFd = BoundUdp(pumpPort);
    int clientFd = BoundUdp(clientPort);
    PumpThread pump(engine);
    // The pump takes pumpFd over and closes it in Stop, so only clientFd is closed here.
    pump.Start(pumpFd, clientPort, counters.pumpLoops);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(pumpPort);
    int32_t request[4] = {0, 1, 1, 64};  // rewind each time: always whole blocks
    std::vector<char> buffer(2048);
    long blocks = 0;
    auto end = Clock::now() + std::chrono::seconds(seconds);
    auto t0 = Clock::now();
    while (Clock::now() < end) {
        sendto(clientFd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        for (int i = 0; i < 64; ++i) {
            pollfd p{clientFd, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) break;  // a lost block: ask again
            if (recv(clientFd, buffer.data(), buffer.size(), 0) > 0) ++blocks;
        }
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    pump.Stop();
    close(clientFd);
    printf("pump: %ld blocks of 1024 bytes in %.1f s = %.0f blocks/s\n", blocks, s, blocks / s);
}

// The writer needs its own thread because its send blocks, while the listener gets its bytes
// through the event loop of this thread.
static void TcpFigure(int seconds) {
    EaterCounters counters;
    Listener listener(counters);
    QString error;
    // Port 0 asks for a free port; serverPort then tells which one the writer must connect to.
    if (!listener.Open(0, error)) return;
    int port = listener.serverPort();
    std::atomic<uint64_t> sent{0};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        std::vector<char> chunk(64 * 1024, 'z');
        while (!stop) {
            // MSG_NOSIGNAL turns a connection closed by the other side into an error return
            // instead of a SIGPIPE that would end the process.
            ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += uint64_t(n);
        }
        close(fd);
    });
    auto t0 = Clock::now();
    auto end = t0 + std::chrono::seconds(seconds);
    while (Clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    stop = true;
    // Events must go on until the connection is gone, and before the join: the writer may be
    // blocked in send on full buffers, and would never see stop if nobody read. The time for this
    // draining is part of the figure.
    while (counters.totalBytes < sent || counters.connections > 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    writer.join();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    double mb = double(counters.totalBytes.load()) / 1e6;
    printf("tcp: %.0f MB counted in %.1f s = %.0f MB/s\n", mb, s, mb / s);
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Keeps a proxy set on the system away from the loopback connections.
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    int seconds = argc > 1 ? atoi(argv[1]) : 5;
    PumpFigure(seconds);
    TcpFigure(seconds);
    return 0;
}
