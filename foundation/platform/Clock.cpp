#include "Clock.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

namespace tarn::plat {

namespace {
std::atomic<ClockSource*> g_source{nullptr};
// Reads under way in a source given by SetSource (the system clocks count
// none): SetSource waits for them, so that the source it replaced may go
// as soon as it returns (a test's clock on its stack, read by a thread of
// the whole process).
std::atomic<int> g_readers{0};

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

template <typename Read>
int64_t ReadSource(clockid_t system, Read read) {
    if (g_source.load(std::memory_order_acquire) == nullptr) return ReadClock(system);
    // Counted in before the source is looked at again: either SetSource
    // sees this read and waits for it, or this read sees the new source.
    g_readers.fetch_add(1);
    ClockSource* source = g_source.load();
    const int64_t value = source != nullptr ? read(*source) : ReadClock(system);
    g_readers.fetch_sub(1);
    return value;
}
}  // namespace

int64_t Clock::WallMicros() {
    return ReadSource(CLOCK_REALTIME, [](ClockSource& source) { return source.WallMicros(); });
}

int64_t Clock::MonoMicros() {
    return ReadSource(CLOCK_MONOTONIC, [](ClockSource& source) { return source.MonoMicros(); });
}

void Clock::SetSource(ClockSource* source) {
    g_source.store(source);
    while (g_readers.load() != 0) std::this_thread::yield();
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
