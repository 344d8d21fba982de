// pelk's figures: the time to add the 4000 Fill lines to the window, and
// the datagrams per second it takes in without loss (each rate for a few
// seconds; a sender thread paces datagrams to its port on loopback).
//   pelk_bench [seconds per rate]
#include <QApplication>
#include <QNetworkProxy>
#include <QTemporaryDir>
#include <QTimer>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "CMainFrame.h"

using Clock = std::chrono::steady_clock;

static long Received(CMainFrame& frame) {
    const pelk::SenderRecord* r = frame.Core().Senders().Find("127.0.0.1");
    return r ? r->count : 0;
}

static void Pace(int port, int rate, int seconds, std::atomic<bool>& done) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char line[] = " 0001-bench-0001 a monitor line of ordinary length, as the engine sends them";
    auto start = Clock::now();
    long total = long(rate) * seconds;
    for (long i = 0; i < total; ++i) {
        // Datagram i leaves at its time (batches of one millisecond).
        auto due = start + std::chrono::microseconds(i * 1000000 / rate);
        if (i % std::max(1, rate / 1000) == 0) std::this_thread::sleep_until(due);
        sendto(fd, line, sizeof line - 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    close(fd);
    done = true;
}

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    int seconds = argc > 1 ? atoi(argv[1]) : 5;
    QTemporaryDir dir;
    tools::SystemClock clock;
    tools::MonitorEndpoint nowhere{"127.0.0.1", 9};
    {
        CMainFrame frame(clock, 0, nowhere, dir.path());
        frame.show();
        QCoreApplication::processEvents();
        auto t0 = Clock::now();
        frame.OnFill();
        QCoreApplication::processEvents();
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        printf("Fill: 4000 lines added and drawn in %.1f ms\n", ms);
    }
    int best = 0;
    for (int rate : {5000, 10000, 20000, 40000, 80000}) {
        CMainFrame frame(clock, 0, nowhere, dir.path());
        frame.show();
        QString error;
        if (!frame.OpenListener(error)) return 1;
        std::atomic<bool> done{false};
        std::thread sender(Pace, frame.ListeningPort(), rate, seconds, std::ref(done));
        while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        sender.join();
        // Drain what is queued: until nothing new arrives for 300 ms.
        long last = -1;
        while (Received(frame) != last) {
            last = Received(frame);
            auto until = Clock::now() + std::chrono::milliseconds(300);
            while (Clock::now() < until) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        long sent = long(rate) * seconds, got = Received(frame);
        printf("rate %6d/s for %d s: sent %ld, shown %ld, lost %ld\n", rate, seconds, sent, got, sent - got);
        if (got == sent) best = rate;
    }
    printf("highest lossless rate tried: %d/s\n", best);
    return 0;
}
