// Lines per second through TarnLog, with the file flushed after every line
// and without; info and warning lines from many threads into one log, as
// the SIP receive threads and the channels write them.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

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

// The console goes to a file while warnings are written, as a load run's
// console does (and the benchmark's own report stays readable).
class ConsoleToFile {
public:
    ConsoleToFile() {
        fflush(stdout);
        m_saved = dup(1);
        const int file = ::open("logs/bench-console.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (file >= 0) {
            dup2(file, 1);
            ::close(file);
        }
    }
    ~ConsoleToFile() {
        fflush(stdout);
        if (m_saved < 0) return;
        dup2(m_saved, 1);
        ::close(m_saved);
    }
    ConsoleToFile(const ConsoleToFile&) = delete;
    ConsoleToFile& operator=(const ConsoleToFile&) = delete;

private:
    int m_saved = -1;
};

// One log shared by every thread of the benchmark (the process log that
// the SIP threads write), with the engine's setting: no flush per line.
TarnLog* g_pShared = nullptr;
ConsoleToFile* g_pConsole = nullptr;

void SharedLines(benchmark::State& state, LogLevel level) {
    if (state.thread_index() == 0) {
        g_pShared = new TarnLog("bench-shared", 3, LOG_INFO, false);
        if (level == LOG_WARNING) g_pConsole = new ConsoleToFile();
    }
    int n = 0;
    for (auto _ : state) {
        g_pShared->log(level, "%d: SIP line %d from thread %d, Call-ID %s\n", 5, ++n, state.thread_index(),
                       "a84b4c76e66710@pc33.example.com");
    }
    if (state.thread_index() == 0) {
        delete g_pShared;
        g_pShared = nullptr;
        delete g_pConsole;
        g_pConsole = nullptr;
    }
    state.SetItemsProcessed(state.iterations());
    // Wall time per line over all threads.
    state.counters["per_line"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SharedInfo(benchmark::State& state) { SharedLines(state, LOG_INFO); }
void BM_SharedWarning(benchmark::State& state) { SharedLines(state, LOG_WARNING); }

}  // namespace

BENCHMARK(BM_LogFlushOn);
BENCHMARK(BM_LogFlushOff);
BENCHMARK(BM_LogFlushOff)->Threads(4);
BENCHMARK(BM_LogFiltered);
BENCHMARK(BM_SharedInfo)->Threads(1)->UseRealTime();
BENCHMARK(BM_SharedInfo)->Threads(64)->UseRealTime();
BENCHMARK(BM_SharedWarning)->Threads(1)->UseRealTime();
BENCHMARK(BM_SharedWarning)->Threads(64)->UseRealTime();
