#include "ClassChannelWorker.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "platform/Clock.h"
#include "platform/Thread.h"

namespace {
// The longest wait: a test that moves the process clock is seen this soon.
constexpr int64_t kMaxWaitMicros = 20'000;
}  // namespace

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
    bool stop = false;
    std::thread::id thread;
};

ClassChannelWorker::ClassChannelWorker(const std::string& name) : m_pState(std::make_shared<State>()) {
    m_pState->name = name;
    m_Thread = std::thread(&ClassChannelWorker::Loop, m_pState);
}

ClassChannelWorker::~ClassChannelWorker() {
    {
        std::lock_guard<std::mutex> hold(m_pState->mutex);
        m_pState->stop = true;
        m_pState->tasks.clear();
        m_pState->timers.clear();
    }
    m_pState->wake.notify_all();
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
    {
        std::lock_guard<std::mutex> hold(m_pState->mutex);
        if (m_pState->stop) return;
        m_pState->tasks.push_back(std::move(task));
        ++m_pState->posted;
    }
    m_pState->wake.notify_one();
}

int64_t ClassChannelWorker::AddTimer(int64_t ms, Task task, int group) {
    const int64_t due = tarn::plat::Clock::MonoMicros() + std::max<int64_t>(ms, 0) * 1000;
    int64_t id;
    {
        std::lock_guard<std::mutex> hold(m_pState->mutex);
        id = ++m_pState->lastTimerId;
        m_pState->timers.emplace(due, State::Timer{id, group, std::move(task)});
    }
    m_pState->wake.notify_one();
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

bool ClassChannelWorker::IsWorkerThread() const {
    std::lock_guard<std::mutex> hold(m_pState->mutex);
    return m_pState->thread == std::this_thread::get_id();
}

size_t ClassChannelWorker::Pending() const {
    std::lock_guard<std::mutex> hold(m_pState->mutex);
    return m_pState->tasks.size();
}

bool ClassChannelWorker::Drain(int timeoutMs) {
    if (IsWorkerThread()) return false;
    std::unique_lock<std::mutex> hold(m_pState->mutex);
    // Idle: every task posted so far, also by the tasks themselves, has run.
    return m_pState->progress.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                       [&] { return m_pState->done >= m_pState->posted || m_pState->stop; });
}

void ClassChannelWorker::Loop(std::shared_ptr<State> state) {
    std::unique_lock<std::mutex> hold(state->mutex);
    state->thread = std::this_thread::get_id();
    while (!state->stop) {
        // Timers that fell due join the FIFO in due order.
        const int64_t now = tarn::plat::Clock::MonoMicros();
        while (!state->timers.empty() && state->timers.begin()->first <= now) {
            state->tasks.push_back(std::move(state->timers.begin()->second.task));
            state->timers.erase(state->timers.begin());
            ++state->posted;
        }
        if (state->tasks.empty()) {
            int64_t wait = kMaxWaitMicros;
            if (!state->timers.empty()) wait = std::min(wait, std::max<int64_t>(state->timers.begin()->first - now, 0));
            state->wake.wait_for(hold, std::chrono::microseconds(wait));
            continue;
        }
        Task task = std::move(state->tasks.front());
        state->tasks.pop_front();
        hold.unlock();
        task();
        hold.lock();
        ++state->done;
        state->progress.notify_all();
    }
    state->progress.notify_all();
}
