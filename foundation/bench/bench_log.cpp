// Lines per second through TarnLog, with the file flushed after every line
// and without.
#include <benchmark/benchmark.h>

#include "TarnLog.h"

namespace {

void LogLines(benchmark::State& state, const char* name, bool flush) {
    TarnLog log(name, 3, LOG_INFO, flush);
    int n = 0;
    for (auto _ : state) {
        log.log(LOG_INFO, "%d: benchmark line %d with a little payload %s\n", 5, ++n, "abcdefghijklmnop");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_LogFlushOn(benchmark::State& state) { LogLines(state, "bench-flush-on", true); }
void BM_LogFlushOff(benchmark::State& state) { LogLines(state, "bench-flush-off", false); }

// Lines that the level filters out cost only the check.
void BM_LogFiltered(benchmark::State& state) {
    TarnLog log("bench-filtered", 1, LOG_INFO, true);
    for (auto _ : state) log.log(LOG_VERBOSE, "%d: never written %d\n", 5, 1);
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_LogFlushOn);
BENCHMARK(BM_LogFlushOff);
BENCHMARK(BM_LogFlushOff)->Threads(4);
BENCHMARK(BM_LogFiltered);
