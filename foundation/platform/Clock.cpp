#include "Clock.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>

namespace tarn::plat {

namespace {
std::atomic<ClockSource*> g_source{nullptr};

struct MoveHooks {
    std::mutex mutex;
    std::map<int, std::function<void()>> hooks;
    int lastId = 0;
};

// Never destroyed: a hook may be removed during exit.
MoveHooks& Hooks() {
    static MoveHooks* hooks = new MoveHooks();
    return *hooks;
}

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

void Clock::SetSource(ClockSource* source) {
    g_source.store(source, std::memory_order_release);
    NotifyMoved();
}

int Clock::AddMoveHook(std::function<void()> hook) {
    MoveHooks& hooks = Hooks();
    std::lock_guard<std::mutex> hold(hooks.mutex);
    const int id = ++hooks.lastId;
    hooks.hooks.emplace(id, std::move(hook));
    return id;
}

void Clock::RemoveMoveHook(int id) {
    MoveHooks& hooks = Hooks();
    std::lock_guard<std::mutex> hold(hooks.mutex);
    hooks.hooks.erase(id);
}

void Clock::NotifyMoved() {
    MoveHooks& hooks = Hooks();
    std::lock_guard<std::mutex> hold(hooks.mutex);
    for (auto& [id, hook] : hooks.hooks) hook();
}

void ManualClock::AdvanceMillis(int64_t ms) {
    m_wall += ms * 1000;
    m_mono += ms * 1000;
    Clock::NotifyMoved();
}

ClockSource* Clock::GetSource() { return g_source.load(std::memory_order_acquire); }

void SleepMillis(int64_t ms) {
    if (ms <= 0) return;
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace tarn::plat
