#include "Clock.h"

#include <time.h>

#include <atomic>
#include <cerrno>

namespace tarn::plat {

namespace {
std::atomic<ClockSource*> g_source{nullptr};

int64_t ReadClock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
}  // namespace

int64_t Clock::WallMicros() {
    ClockSource* source = g_source.load(std::memory_order_acquire);
    return source ? source->WallMicros() : ReadClock(CLOCK_REALTIME);
}

int64_t Clock::MonoMicros() {
    ClockSource* source = g_source.load(std::memory_order_acquire);
    return source ? source->MonoMicros() : ReadClock(CLOCK_MONOTONIC);
}

void Clock::SetSource(ClockSource* source) { g_source.store(source, std::memory_order_release); }

ClockSource* Clock::GetSource() { return g_source.load(std::memory_order_acquire); }

void SleepMillis(int64_t ms) {
    if (ms <= 0) return;
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace tarn::plat
