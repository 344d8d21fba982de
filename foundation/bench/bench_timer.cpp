// Timer lateness: how long after its due time a time-out's handler starts,
// with 5,000 time-outs pending and 1,000 added and 1,000 firing each second.
// And sessions arming and cancelling at once: arm/cancel pairs per second
// when 1..8 threads each arm and cancel their own sessions' ids (as the
// session link does) on one timer.
//
// 5,000 time-outs are first set 1..5,000 ms ahead (one falls due every
// millisecond); then one 5,000 ms time-out is added every millisecond, so
// the list stays near 5,000 while one fires per millisecond. Lateness is
// measured on the real clock, against the instant the caller asked for and
// against the hundredth the timer computed as due (its own resolution).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "TarnGlobals.h"
#include "TarnLog.h"
#include "TarnTimer.h"
#include "platform/Clock.h"

namespace {

constexpr int kPending = 5000;
constexpr int kRatePerSecond = 1000;
constexpr int kSeconds = 6;
constexpr uint64_t kFirstId = 1;

struct Record {
    int64_t requested = 0;  // micros, monotonic
    int64_t due = 0;        // the timer's due hundredth, in micros
    int64_t fired = 0;      // 0 until the handler ran
};

double Percentile(std::vector<double>& values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
    return values[index];
}

void BM_TimerLateness(benchmark::State& state) {
    TarnGlobals::InitStatic();
    const bool logged = state.range(0) != 0;
    for (auto _ : state) {
        const int total = kPending + kRatePerSecond * kSeconds;
        std::vector<Record> records(static_cast<size_t>(total));
        TarnTimer timer(logged ? "bench-timer-logged" : "bench-timer-quiet", nullptr);
        if (!logged) timer.GetLog()->SetLevel(LOG_WARNING);
        timer.RegisterTimeoutHandler([&records](uint64_t id, const std::string&, void*) {
            records[id - kFirstId].fired = tarn::plat::Clock::MonoMicros();
        });
        timer.Run();

        auto add = [&](int index, uint32_t msec) {
            Record& record = records[static_cast<size_t>(index)];
            const int64_t now = tarn::plat::Clock::MonoMicros();
            record.requested = now + static_cast<int64_t>(msec) * 1000;
            record.due = (now / 10000 + (static_cast<int64_t>(msec) - 1) / 10) * 10000;
            timer.AddTimeout(kFirstId + static_cast<uint64_t>(index), msec, "bench", nullptr);
        };
        for (int i = 0; i < kPending; ++i) add(i, static_cast<uint32_t>(i + 1));
        const auto start = std::chrono::steady_clock::now();
        for (int k = 0; k < kRatePerSecond * kSeconds; ++k) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(k * (1000000 / kRatePerSecond)));
            add(kPending + k, kPending);
        }
        const int64_t end = tarn::plat::Clock::MonoMicros();
        const size_t pendingAtEnd = timer.GetPendingCount();
        timer.StopAndWait();

        std::vector<double> vsRequest, vsDue;
        int missed = 0;
        for (const Record& record : records) {
            // Only those that fell due while the load ran (and a little
            // before its end, so that a late one is not mistaken for one
            // that was never due).
            if (record.requested == 0 || record.due > end - 50000) continue;
            if (record.fired == 0) {
                ++missed;
                continue;
            }
            vsRequest.push_back((record.fired - record.requested) / 1000.0);
            vsDue.push_back((record.fired - record.due) / 1000.0);
        }
        state.counters["fired"] = static_cast<double>(vsDue.size());
        state.counters["missed"] = missed;
        state.counters["pending_end"] = static_cast<double>(pendingAtEnd);
        state.counters["due_p50_ms"] = Percentile(vsDue, 0.50);
        state.counters["due_p99_ms"] = Percentile(vsDue, 0.99);
        state.counters["due_max_ms"] = Percentile(vsDue, 1.0);
        state.counters["req_p50_ms"] = Percentile(vsRequest, 0.50);
        state.counters["req_p99_ms"] = Percentile(vsRequest, 0.99);
    }
}
// Argument: 1 with the timer's INFO lines written, 0 with warnings only.
BENCHMARK(BM_TimerLateness)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Argument: the number of threads. Each owns 50 sessions (channel numbers
// of its own) and, per round, arms one time-out of each session 5 s ahead
// and cancels it again, by its id or by the session's range of ids in turn.
void BM_TimerSessions(benchmark::State& state) {
    TarnGlobals::InitStatic();
    const int threads = static_cast<int>(state.range(0));
    constexpr int kSessionsPerThread = 50;
    constexpr int kRounds = 400;
    TarnTimer timer("bench-timer-sessions", nullptr);
    timer.GetLog()->SetLevel(LOG_WARNING);
    timer.RegisterTimeoutHandler([](uint64_t, const std::string&, void*) {});
    timer.Run();
    for (auto _ : state) {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&timer, t] {
                for (int round = 0; round < kRounds; ++round) {
                    for (int s = 0; s < kSessionsPerThread; ++s) {
                        const uint64_t base = static_cast<uint64_t>(t * kSessionsPerThread + s) * 1000;
                        const uint64_t type = 2 + static_cast<uint64_t>(round % 7);
                        timer.AddTimeout(base + type, 5000, "session", nullptr);
                        if (round % 2 == 0) {
                            timer.CancelTimeouts(base + type, ~static_cast<uint64_t>(0));
                        } else {
                            timer.CancelTimeouts(base, base + 999);
                        }
                    }
                }
            });
        }
        for (std::thread& worker : workers) worker.join();
    }
    timer.StopAndWait();
    state.counters["pairs_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * threads * kSessionsPerThread * kRounds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TimerSessions)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
