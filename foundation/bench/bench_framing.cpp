// The framing routine on a hostile head: header lines without a colon,
// 4 to 64 KiB of them, under SIP's rule (a 64 KiB head at most). Measured:
// one look at a whole head; the head arriving in TCP-sized reads with the
// connection's framer asked after each read; and a whole head followed by
// a body that trickles in a byte per read. The time per byte of head
// stays flat when framing is linear.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "LengthFraming.h"

namespace {

const FramingRule kSip = {"SIP", {"content-length", "l"}, {"content-type", "c"}, 65536, 65536, true};
constexpr size_t kRead = 1460;

// A head of exactly size bytes: a start line, header lines without a
// colon, a length line and the empty line.
std::string ColonlessHead(size_t size, size_t body) {
    std::string head = "INVITE sip:a@b SIP/2.0\r\n";
    const std::string length = "Content-Length: " + std::to_string(body) + "\r\n";
    while (head.size() + 8 + length.size() + 5 <= size) head += "xxxxxx\r\n";
    head += std::string(size - head.size() - length.size() - 4, 'y') + "\r\n";
    head += length + "\r\n";
    return head;
}

void BM_MeasureWholeHead(benchmark::State& state) {
    const std::string head = ColonlessHead(static_cast<size_t>(state.range(0)), 0);
    for (auto _ : state) {
        size_t total = 0;
        std::string reason;
        LengthFraming::Result result = LengthFraming::Measure(kSip, head, total, reason);
        benchmark::DoNotOptimize(result);
        if (result != LengthFraming::Result::Message) state.SkipWithError(reason.c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_HeadInReads(benchmark::State& state) {
    const std::string head = ColonlessHead(static_cast<size_t>(state.range(0)), 0);
    for (auto _ : state) {
        LengthFraming framing(kSip);
        std::string message;
        std::string reason;
        LengthFraming::Result result = LengthFraming::Result::NeedMore;
        for (size_t at = 0; at < head.size(); at += kRead) {
            framing.Append(std::string_view(head).substr(at, kRead));
            result = framing.Take(message, reason);
        }
        if (result != LengthFraming::Result::Message) state.SkipWithError(reason.c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_BodyTrickles(benchmark::State& state) {
    constexpr size_t kBody = 256;
    const std::string head = ColonlessHead(static_cast<size_t>(state.range(0)), kBody);
    for (auto _ : state) {
        LengthFraming framing(kSip);
        framing.Append(head);
        std::string message;
        std::string reason;
        LengthFraming::Result result = framing.Take(message, reason);
        for (size_t sent = 0; sent < kBody; ++sent) {
            framing.Append("b");
            result = framing.Take(message, reason);
        }
        if (result != LengthFraming::Result::Message) state.SkipWithError(reason.c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_MeasureWholeHead)->RangeMultiplier(2)->Range(4 << 10, 64 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HeadInReads)->RangeMultiplier(2)->Range(4 << 10, 64 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BodyTrickles)->RangeMultiplier(2)->Range(4 << 10, 64 << 10)->Unit(benchmark::kMicrosecond);
