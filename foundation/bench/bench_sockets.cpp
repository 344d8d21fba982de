// UdpSend on loopback: datagrams per second through the destination cache,
// with a made (cached) socket and with a socket given by the caller.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string>

#include "TarnUtils.h"

namespace {

// A receiver on 127.0.0.1 that the benchmark drains now and then.
class LoopbackSink {
public:
    LoopbackSink() {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 in the zeroed address lets the kernel pick a free port, so getsockname has to
        // read it back before Port() can name it.
        bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t size = sizeof addr;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &size);
        m_port = ntohs(addr.sin_port);
    }
    ~LoopbackSink() { close(m_fd); }
    // A copy would close the same descriptor a second time.
    LoopbackSink(const LoopbackSink&) = delete;
    LoopbackSink& operator=(const LoopbackSink&) = delete;

    uint16_t Port() const { return m_port; }
    void Drain() {
        char buffer[2048];
        // MSG_DONTWAIT makes recv return -1 once the queue is empty, which ends the loop instead
        // of blocking the benchmark.
        while (recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// Sends between two drains: with 1400-byte payloads at most 64 * 1400 = 89600 payload bytes wait
// in the sink.
constexpr int kDrainEvery = 64;

void BM_UdpSendCached(benchmark::State& state) {
    LoopbackSink sink;
    const std::string payload(static_cast<size_t>(state.range(0)), 'p');
    int n = 0;
    for (auto _ : state) {
        int rc = TarnUtils::UdpSend("127.0.0.1", sink.Port(), payload.data(), static_cast<int>(payload.size()));
        benchmark::DoNotOptimize(rc);
        // Runs inside the timed loop, so the reported time per send includes a 64th of a drain.
        if (++n % kDrainEvery == 0) sink.Drain();
    }
    sink.Drain();
    state.SetItemsProcessed(state.iterations());
    // Counts payload only, without UDP and IP headers.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
}
BENCHMARK(BM_UdpSendCached)->Arg(160)->Arg(1400);

void BM_UdpSendGivenSocket(benchmark::State& state) {
    LoopbackSink sink;
    // Opened once before the loop, so its creation is not timed; this function keeps ownership and
    // closes it after the last send.
    int own = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const std::string payload(160, 'p');
    int n = 0;
    for (auto _ : state) {
        int rc = TarnUtils::UdpSend("127.0.0.1", sink.Port(), payload.data(), static_cast<int>(payload.size()), 0,
                                    own);
        benchmark::DoNotOptimize(rc);
        if (++n % kDrainEvery == 0) sink.Drain();
    }
    sink.Drain();
    close(own);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UdpSendGivenSocket);

}  // namespace
