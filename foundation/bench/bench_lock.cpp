// Hot paths of the runtime core: lock pairs and counted objects.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "TarnCounter.h"
#include "TarnGlobals.h"
#include "TarnLock.h"

namespace {

void Init() { TarnGlobals::InitStatic(); }

// One uncontended GetLock/Unlock pair.
void BM_LockPair(benchmark::State& state) {
    Init();
    TarnLock lock;
    for (auto _ : state) {
        lock.GetLock(4100);
        lock.Unlock(4100);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LockPair);

// Each thread takes its own lock: lock pairs per second over 1 and 8 threads.
void BM_LockPairDistinct(benchmark::State& state) {
    Init();
    static std::vector<std::unique_ptr<TarnLock>> locks;
    if (state.thread_index() == 0) {
        locks.clear();
        for (int i = 0; i < state.threads(); ++i) locks.push_back(std::make_unique<TarnLock>());
    }
    // Google Benchmark synchronises threads at the start of the loop.
    for (auto _ : state) {
        TarnLock& lock = *locks[state.thread_index()];
        lock.GetLock(4100);
        lock.Unlock(4100);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LockPairDistinct)->Threads(1)->Threads(8)->UseRealTime();

class BenchObject : public TarnCounter {
public:
    BenchObject() : TarnCounter("BenchObject") {}
};

void BM_CountedObject(benchmark::State& state) {
    Init();
    for (auto _ : state) {
        BenchObject object;
        benchmark::DoNotOptimize(object.GetSerial());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountedObject);

}  // namespace
