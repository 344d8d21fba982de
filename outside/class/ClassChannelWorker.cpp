#include "ClassChannelWorker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "platform/Clock.h"
#include "platform/Thread.h"

struct ClassChannelWorker::State {
    std::string name;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> tasks;
    struct Timer {
        int64_t id;
        int group;
        Task task;
    };
    std::multimap<int64_t, Timer> timers;  // by due time
    int64_t lastTimerId = 0;
    uint64_t posted = 0;
    uint64_t done = 0;
    std::condition_variable progress;
    int drainers = 0;      // threads in Drain
    bool sleeping = false;  // the thread waits on wake and nobody woke it yet
    bool recheck = false;   // the clock moved or a new earliest timer came: look at the timers again
    std::atomic<bool> stop{false};

    // Under mutex: wakes the thread when it sleeps (once per sleep).
    bool TakeSleeper() {
        if (!sleeping) return false;
        sleeping = false;
        return true;
    }
};

namespace {

// The living workers, for the clock's move hook.
struct Registry {
    std::mutex install;  // the hook and the count; taken before `mutex`
    std::mutex mutex;    // the set
    std::set<ClassChannelWorker::State*> workers;
    size_t count = 0;
    int hook = 0;
};

Registry& Workers() {
    static Registry* registry = new Registry();  // never destroyed: workers may die during exit
    return *registry;
}

}  // namespace

void ClassChannelWorker::ClockMoved() {
    Registry& registry = Workers();
    std::lock_guard<std::mutex> hold(registry.mutex);
    for (State* state : registry.workers) {
        bool wake;
        {
            std::lock_guard<std::mutex> own(state->mutex);
            state->recheck = true;
            wake = state->TakeSleeper();
        }
        if (wake) state->wake.notify_one();
    }
}

void ClassChannelWorker::Enlist(State* state) {
    Registry& registry = Workers();
    std::lock_guard<std::mutex> install(registry.install);
    if (registry.count++ == 0) registry.hook = tarn::plat::Clock::AddMoveHook(&ClassChannelWorker::ClockMoved);
    std::lock_guard<std::mutex> hold(registry.mutex);
    registry.workers.insert(state);
}

void ClassChannelWorker::Delist(State* state) {
    Registry& registry = Workers();
    std::lock_guard<std::mutex> install(registry.install);
    {
        std::lock_guard<std::mutex> hold(registry.mutex);
        registry.workers.erase(state);
    }
    if (--registry.count == 0) {
        // The hook goes with the last worker: the library that holds it may
        // be unloaded after that.
        tarn::plat::Clock::RemoveMoveHook(registry.hook);
        registry.hook = 0;
    }
}

ClassChannelWorker::ClassChannelWorker(const std::string& name) : m_pState(std::make_shared<State>()) {
    m_pState->name = name;
    Enlist(m_pState.get());
    m_Thread = std::thread(&ClassChannelWorker::Loop, m_pState);
    m_ThreadId = m_Thread.get_id();
}

ClassChannelWorker::~ClassChannelWorker() {
    {
        std::lock_guard<std::mutex> hold(m_pState->mutex);
        m_pState->stop = true;
        m_pState->tasks.clear();
        m_pState->timers.clear();
    }
    m_pState->wake.notify_all();
    m_pState->progress.notify_all();
    Delist(m_pState.get());
    if (!m_Thread.joinable()) return;
    // Deleted from one of its own tasks: the thread ends after that task
    // and keeps its state alive until then.
    if (IsWorkerThread()) {
        m_Thread.detach();
    } else {
        m_Thread.join();
    }
}

void ClassChannelWorker::Post(Task task) {
    bool wake;
    {
        std::lock_guard<std::mutex> hold(m_pState->mutex);
        if (m_pState->stop) return;
        m_pState->tasks.push_back(std::move(task));
        ++m_pState->posted;
        wake = m_pState->TakeSleeper();
    }
    if (wake) m_pState->wake.notify_one();
}

int64_t ClassChannelWorker::AddTimer(int64_t ms, Task task, int group) {
    const int64_t due = tarn::plat::Clock::MonoMicros() + std::max<int64_t>(ms, 0) * 1000;
    int64_t id;
    bool wake = false;
    {
        std::lock_guard<std::mutex> hold(m_pState->mutex);
        id = ++m_pState->lastTimerId;
        auto added = m_pState->timers.emplace(due, State::Timer{id, group, std::move(task)});
        // Only a new earliest timer moves the thread's wake-up.
        if (added == m_pState->timers.begin() && m_pState->sleeping) {
            m_pState->recheck = true;
            wake = m_pState->TakeSleeper();
        }
    }
    if (wake) m_pState->wake.notify_one();
    return id;
}

size_t ClassChannelWorker::CancelTimers(int group) {
    std::lock_guard<std::mutex> hold(m_pState->mutex);
    return std::erase_if(m_pState->timers, [group](const auto& entry) { return entry.second.group == group; });
}

bool ClassChannelWorker::CancelTimer(int64_t id) {
    std::lock_guard<std::mutex> hold(m_pState->mutex);
    return std::erase_if(m_pState->timers, [id](const auto& entry) { return entry.second.id == id; }) != 0;
}

bool ClassChannelWorker::IsWorkerThread() const { return m_ThreadId == std::this_thread::get_id(); }

size_t ClassChannelWorker::Pending() const {
    std::lock_guard<std::mutex> hold(m_pState->mutex);
    return m_pState->tasks.size();
}

bool ClassChannelWorker::Drain(int timeoutMs) {
    if (IsWorkerThread()) return false;
    std::unique_lock<std::mutex> hold(m_pState->mutex);
    ++m_pState->drainers;
    // Idle: every task posted so far, also by the tasks themselves, has run.
    const bool idle = m_pState->progress.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
        return m_pState->done >= m_pState->posted || m_pState->stop;
    });
    --m_pState->drainers;
    return idle;
}

void ClassChannelWorker::Loop(std::shared_ptr<State> state) {
    std::unique_lock<std::mutex> hold(state->mutex);
    std::deque<Task> batch;
    while (!state->stop) {
        // Timers that fell due join the FIFO in due order.
        const int64_t now = tarn::plat::Clock::MonoMicros();
        while (!state->timers.empty() && state->timers.begin()->first <= now) {
            state->tasks.push_back(std::move(state->timers.begin()->second.task));
            state->timers.erase(state->timers.begin());
            ++state->posted;
        }
        if (state->tasks.empty()) {
            state->recheck = false;
            state->sleeping = true;
            auto woken = [&] { return state->stop || state->recheck || !state->tasks.empty(); };
            if (state->timers.empty()) {
                state->wake.wait(hold, woken);
            } else {
                state->wake.wait_for(hold, std::chrono::microseconds(state->timers.begin()->first - now), woken);
            }
            state->sleeping = false;
            continue;
        }
        // Everything queued runs in one go, in order; a task posted
        // meanwhile waits for the next round.
        batch.swap(state->tasks);
        hold.unlock();
        uint64_t ran = 0;
        for (Task& task : batch) {
            if (state->stop) break;  // deleted by a task: the rest is dropped
            task();
            ++ran;
        }
        batch.clear();
        hold.lock();
        state->done += ran;
        if (state->drainers > 0) state->progress.notify_all();
    }
    state->progress.notify_all();
}
