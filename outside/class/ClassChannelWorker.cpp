#include "ClassChannelWorker.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Clock.h"

namespace classpool {
struct Shard;
}

struct ClassChannelWorker::State : std::enable_shared_from_this<ClassChannelWorker::State> {
    std::string name;
    classpool::Shard* shard = nullptr;
    // Everything below is guarded by the shard's mutex.
    std::deque<Task> tasks;
    struct Timer {
        int64_t id;
        int group;
        Task task;
    };
    std::multimap<int64_t, Timer> timers;  // by due time
    // The strand's entry in the shard's index of earliest timers.
    std::multimap<int64_t, State*>::iterator indexed;
    bool hasIndex = false;
    int64_t lastTimerId = 0;
    uint64_t posted = 0;
    uint64_t done = 0;
    bool queued = false;   // in the shard's ready list
    bool running = false;  // a pool thread runs its tasks
    std::thread::id runner;
    int drainers = 0;
    std::condition_variable progress;  // Drain and the destructor wait on it
    std::atomic<bool> stop{false};
};

namespace classpool {

using State = ClassChannelWorker::State;
using StatePtr = std::shared_ptr<State>;
using Task = ClassChannelWorker::Task;

constexpr unsigned kCoresPerShard = 4;
constexpr unsigned kMaxShards = 16;
constexpr int kMaxThreadsPerShard = 64;
constexpr auto kRetireAfter = std::chrono::seconds(10);
// How late a timer may run so that timers falling due together take one wake-up.
constexpr int64_t kTimerSlackMicros = 1000;
// The monitor's look at a busy shard, and how many quiet looks end its watch.
constexpr auto kMonitorPeriod = std::chrono::milliseconds(2);
constexpr int kQuietLooks = 25;
// A thread that runs one strand for longer is taken for blocked. The
// monitor reads the steady clock, not the process clock: a test that holds
// the process clock still must not hide a blocked thread.
constexpr int64_t kBlockedMicros = 10'000;

int64_t SteadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

thread_local State* t_current = nullptr;

// One pool thread's wait: its own condition, so a wake reaches exactly it.
struct Idler {
    std::condition_variable wake;
    bool woken = false;
    int64_t since = 0;  // when the thread took the strand it runs (steady micros; 0: none)
};

struct Shard {
    std::mutex mutex;
    std::deque<StatePtr> ready;
    std::multimap<int64_t, State*> due;  // each strand's earliest timer
    std::list<Idler> idlers;             // kept while the pool lives: a waker may still hold one
    std::vector<Idler*> freeIdlers;      // of threads that ended
    std::vector<Idler*> idle;            // idle threads without a due time, the latest last
    Idler* watcher = nullptr;            // the idle thread that sleeps until the earliest timer
    int64_t watchUntil = 0;              // when it wakes (process clock; max: never by itself)
    std::vector<std::thread> threads;
    std::vector<std::thread::id> ended;  // threads that retired, to join
    int live = 0;                        // threads
    int active = 0;                      // threads running a strand
    int waking = 0;                      // threads woken or made that have not looked yet
    // The monitor: while the shard is busy it looks every period and adds a
    // thread when ready strands wait and every running thread has run its
    // strand for long (blocked), or timers fell due with nobody watching them.
    std::thread monitor;
    std::condition_variable monitorWake;
    bool monitoring = false;
    bool stop = false;
};

struct Pool {
    std::vector<std::unique_ptr<Shard>> shards;
    size_t next = 0;  // under the registry's mutex
};

// The pool and the clock's move hook, while any strand lives.
struct Registry {
    std::mutex install;
    size_t count = 0;
    int hook = 0;
    std::atomic<Pool*> pool{nullptr};
};

Registry& Workers() {
    static Registry* registry = new Registry();  // never destroyed: strands may die during exit
    return *registry;
}

// Under the shard's mutex: puts the strand's earliest timer in the index;
// true when it is the shard's earliest.
bool Reindex(Shard& shard, State& state) {
    if (state.hasIndex) {
        if (!state.timers.empty() && state.indexed->first == state.timers.begin()->first) return false;
        shard.due.erase(state.indexed);
        state.hasIndex = false;
    }
    if (state.timers.empty()) return false;
    state.indexed = shard.due.emplace(state.timers.begin()->first, &state);
    state.hasIndex = true;
    return state.indexed == shard.due.begin();
}

// Under the shard's mutex: the strand's timers that fell due join its
// queue, in due order.
void TakeDueTimers(Shard& shard, State& state, int64_t now) {
    if (state.timers.empty() || state.timers.begin()->first > now) return;
    while (!state.timers.empty() && state.timers.begin()->first <= now) {
        state.tasks.push_back(std::move(state.timers.begin()->second.task));
        state.timers.erase(state.timers.begin());
        ++state.posted;
    }
    Reindex(shard, state);
}

// Under the shard's mutex: a strand with work that neither runs nor waits
// joins the ready list; false when it needs not.
bool Enqueue(Shard& shard, State& state) {
    if (state.running || state.queued || state.tasks.empty()) return false;
    state.queued = true;
    shard.ready.push_back(state.shared_from_this());
    return true;
}

// Under the shard's mutex: every strand with a timer due joins the ready list.
void TakeDue(Shard& shard, int64_t now) {
    while (!shard.due.empty() && shard.due.begin()->first <= now) {
        State& state = *shard.due.begin()->second;
        TakeDueTimers(shard, state, now);
        Enqueue(shard, state);
    }
}

void Serve(Shard* shard, Idler* me);

// Under the shard's mutex: an idle thread to wake (after unlocking), or a
// new thread when none is idle.
Idler* AddWorker(Shard& shard) {
    Idler* idler = nullptr;
    if (!shard.idle.empty()) {
        idler = shard.idle.back();
        shard.idle.pop_back();
    } else if (shard.watcher != nullptr) {
        idler = shard.watcher;
        shard.watcher = nullptr;
    }
    if (idler != nullptr) {
        idler->woken = true;
        ++shard.waking;
        return idler;
    }
    if (shard.live >= kMaxThreadsPerShard || shard.stop) return nullptr;
    // Threads that retired are joined here (they have left the lock).
    for (const std::thread::id& id : shard.ended) {
        auto found = std::find_if(shard.threads.begin(), shard.threads.end(),
                                  [&id](const std::thread& thread) { return thread.get_id() == id; });
        if (found == shard.threads.end()) continue;
        found->join();
        shard.threads.erase(found);
    }
    shard.ended.clear();
    if (!shard.freeIdlers.empty()) {
        idler = shard.freeIdlers.back();
        shard.freeIdlers.pop_back();
    } else {
        idler = &shard.idlers.emplace_back();
    }
    idler->woken = true;
    ++shard.live;
    ++shard.waking;
    shard.threads.emplace_back(&Serve, &shard, idler);
    return nullptr;
}

// Under the shard's mutex: a thread for ready strands that no running or
// woken thread will take (a running thread takes the next one when its
// strand is done). An idle thread is woken; a new one is made only while
// the shard has fewer than its share of the cores: beyond that only the
// monitor adds threads, when every thread is blocked.
Idler* WakeForReady(Shard& shard) {
    if (static_cast<size_t>(shard.active + shard.waking) >= shard.ready.size()) return nullptr;
    if (shard.idle.empty() && shard.watcher == nullptr && shard.live >= static_cast<int>(kCoresPerShard)) {
        return nullptr;
    }
    return AddWorker(shard);
}

// Under the shard's mutex: whether a thread runs a strand it took lately.
bool AnyWorking(const Shard& shard, int64_t now) {
    for (const Idler& idler : shard.idlers) {
        if (idler.since != 0 && now - idler.since < kBlockedMicros) return true;
    }
    return false;
}

void Monitor(Shard* shard) {
    pthread_setname_np(pthread_self(), "class-monitor");
    std::unique_lock<std::mutex> hold(shard->mutex);
    int quiet = 0;
    while (!shard->stop) {
        if (!shard->monitoring) {
            shard->monitorWake.wait(hold, [shard] { return shard->monitoring || shard->stop; });
            quiet = 0;
            continue;
        }
        shard->monitorWake.wait_for(hold, kMonitorPeriod, [shard] { return shard->stop; });
        if (shard->stop) break;
        // Timers due with no thread watching them (every thread busy).
        if (shard->watcher == nullptr) TakeDue(*shard, tarn::plat::Clock::MonoMicros());
        Idler* wake = nullptr;
        // Ready strands, none on its way, and every running thread blocked:
        // one more steps in.
        if (!shard->ready.empty() && shard->waking == 0 && !AnyWorking(*shard, SteadyMicros())) {
            wake = AddWorker(*shard);
        }
        quiet = shard->active == 0 && shard->ready.empty() ? quiet + 1 : 0;
        if (quiet >= kQuietLooks) shard->monitoring = false;
        if (wake != nullptr) {
            hold.unlock();
            wake->wake.notify_one();
            hold.lock();
        }
    }
}

// Under the shard's mutex: the monitor watches while threads run strands.
bool StartMonitoring(Shard& shard) {
    if (shard.monitoring) return false;
    shard.monitoring = true;
    if (!shard.monitor.joinable()) {
        shard.monitor = std::thread(&Monitor, &shard);
        return false;
    }
    return true;
}

// Runs what the strand holds (the shard's mutex is held on entry and exit).
void RunStrand(Shard& shard, Idler& me, StatePtr strand, std::unique_lock<std::mutex>& hold) {
    TakeDueTimers(shard, *strand, tarn::plat::Clock::MonoMicros());
    strand->running = true;
    strand->runner = std::this_thread::get_id();
    std::deque<Task> batch;
    batch.swap(strand->tasks);
    ++shard.active;
    me.since = SteadyMicros();
    Idler* helper = WakeForReady(shard);
    const bool monitor = StartMonitoring(shard);
    hold.unlock();
    if (helper != nullptr) helper->wake.notify_one();
    if (monitor) shard.monitorWake.notify_one();
    uint64_t ran = 0;
    t_current = strand.get();
    for (Task& task : batch) {
        if (strand->stop) break;  // the strand was stopped (maybe by this task): the rest is dropped
        task();
        ++ran;
    }
    t_current = nullptr;
    batch.clear();
    hold.lock();
    --shard.active;
    me.since = 0;
    strand->running = false;
    strand->done += ran;
    if (strand->stop || strand->drainers > 0) strand->progress.notify_all();
    if (strand->stop || strand->tasks.empty()) return;
    // Posted meanwhile: to the back of the line, after the strands waiting.
    strand->queued = true;
    shard.ready.push_back(std::move(strand));
}

void Serve(Shard* shard, Idler* me) {
    pthread_setname_np(pthread_self(), "class-pool");
    std::unique_lock<std::mutex> hold(shard->mutex);
    while (!shard->stop) {
        if (me->woken) {
            me->woken = false;
            --shard->waking;
        }
        const int64_t now = tarn::plat::Clock::MonoMicros();
        TakeDue(*shard, now);
        if (!shard->ready.empty()) {
            StatePtr strand = std::move(shard->ready.front());
            shard->ready.pop_front();
            strand->queued = false;
            if (!strand->stop) RunStrand(*shard, *me, std::move(strand), hold);
            continue;
        }
        auto woken = [&] { return me->woken || shard->stop; };
        if (shard->watcher == nullptr) {
            // The first idle thread sleeps until the earliest timer.
            shard->watcher = me;
            if (shard->due.empty()) {
                shard->watchUntil = INT64_MAX;
                me->wake.wait(hold, woken);
            } else {
                shard->watchUntil = shard->due.begin()->first + kTimerSlackMicros;
                me->wake.wait_for(hold, std::chrono::microseconds(shard->watchUntil - now), woken);
            }
            if (shard->watcher == me) shard->watcher = nullptr;
            continue;
        }
        shard->idle.push_back(me);
        bool timedOut = false;
        if (shard->live > 1) {
            timedOut = !me->wake.wait_for(hold, kRetireAfter, woken);
        } else {
            me->wake.wait(hold, woken);
        }
        if (me->woken) continue;
        std::erase(shard->idle, me);
        // A thread beyond the first that found nothing to do for a while ends.
        if (timedOut && !shard->stop && shard->ready.empty() && shard->live > 1) {
            --shard->live;
            shard->freeIdlers.push_back(me);
            shard->ended.push_back(std::this_thread::get_id());
            return;
        }
    }
}

// Under the shard's mutex: wakes the watcher to look at the timers again.
Idler* WakeWatcher(Shard& shard) {
    Idler* watcher = shard.watcher;
    if (watcher == nullptr) return nullptr;
    shard.watcher = nullptr;
    watcher->woken = true;
    ++shard.waking;
    return watcher;
}

void ClockMoved() {
    Pool* pool = Workers().pool.load();
    if (pool == nullptr) return;
    for (auto& shard : pool->shards) {
        Idler* watcher;
        {
            std::lock_guard<std::mutex> hold(shard->mutex);
            watcher = WakeWatcher(*shard);
        }
        // Without a watcher every thread is busy: each looks at the timers
        // before it sleeps, and the monitor looks while they are busy.
        if (watcher != nullptr) watcher->wake.notify_one();
    }
}

// Stops and joins the pool's threads; false when the calling thread is one
// of them (it is detached and the pool must outlive it).
bool StopPool(Pool& pool) {
    bool self = false;
    for (auto& shard : pool.shards) {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> hold(shard->mutex);
            shard->stop = true;
            for (Idler& idler : shard->idlers) idler.wake.notify_all();
            shard->monitorWake.notify_all();
            threads.swap(shard->threads);
            if (shard->monitor.joinable()) threads.push_back(std::move(shard->monitor));
        }
        for (std::thread& thread : threads) {
            if (thread.get_id() == std::this_thread::get_id()) {
                thread.detach();
                self = true;
            } else {
                thread.join();
            }
        }
    }
    return !self;
}

Shard& Enlist() {
    Registry& registry = Workers();
    std::lock_guard<std::mutex> install(registry.install);
    if (registry.count++ == 0) {
        auto* pool = new Pool();
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        const unsigned shards = std::clamp(cores / kCoresPerShard, 1u, kMaxShards);
        for (unsigned i = 0; i < shards; ++i) pool->shards.push_back(std::make_unique<Shard>());
        registry.pool = pool;
        registry.hook = tarn::plat::Clock::AddMoveHook(&ClockMoved);
    }
    Pool& pool = *registry.pool.load();
    return *pool.shards[pool.next++ % pool.shards.size()];
}

void Delist() {
    Registry& registry = Workers();
    std::lock_guard<std::mutex> install(registry.install);
    if (--registry.count != 0) return;
    // The hook and the threads go with the last strand: the library that
    // holds them may be unloaded after that.
    tarn::plat::Clock::RemoveMoveHook(registry.hook);
    registry.hook = 0;
    Pool* pool = registry.pool.exchange(nullptr);
    if (StopPool(*pool)) delete pool;  // else kept for the calling thread (never freed)
}

}  // namespace classpool

using namespace classpool;

ClassChannelWorker::ClassChannelWorker(const std::string& name) : m_pState(std::make_shared<State>()) {
    m_pState->name = name;
    m_pState->shard = &Enlist();
}

ClassChannelWorker::~ClassChannelWorker() {
    State& state = *m_pState;
    Shard& shard = *state.shard;
    // Dropped outside the lock: a task's captures may post when they go.
    std::deque<Task> tasks;
    std::multimap<int64_t, State::Timer> timers;
    {
        std::unique_lock<std::mutex> hold(shard.mutex);
        state.stop = true;
        tasks.swap(state.tasks);
        timers.swap(state.timers);
        Reindex(shard, state);
        if (state.queued) {
            std::erase_if(shard.ready, [&state](const StatePtr& ready) { return ready.get() == &state; });
            state.queued = false;
        }
        // A task running on another thread ends first; from its own task
        // the strand stops after that task.
        if (state.running && state.runner != std::this_thread::get_id()) {
            state.progress.wait(hold, [&state] { return !state.running; });
        }
    }
    state.progress.notify_all();
    tasks.clear();
    timers.clear();
    Delist();
}

void ClassChannelWorker::Post(Task task) {
    State& state = *m_pState;
    Shard& shard = *state.shard;
    Idler* wake = nullptr;
    {
        std::lock_guard<std::mutex> hold(shard.mutex);
        if (state.stop) return;
        state.tasks.push_back(std::move(task));
        ++state.posted;
        if (Enqueue(shard, state)) wake = WakeForReady(shard);
    }
    if (wake != nullptr) wake->wake.notify_one();
}

int64_t ClassChannelWorker::AddTimer(int64_t ms, Task task, int group) {
    State& state = *m_pState;
    Shard& shard = *state.shard;
    const int64_t now = tarn::plat::Clock::MonoMicros();
    const int64_t due = now + std::max<int64_t>(ms, 0) * 1000;
    int64_t id;
    Idler* wake = nullptr;
    {
        std::lock_guard<std::mutex> hold(shard.mutex);
        if (state.stop) return 0;
        id = ++state.lastTimerId;
        if (due <= now) {
            // Due at once: joins the queue now, after the timers due before it.
            TakeDueTimers(shard, state, now);
            state.tasks.push_back(std::move(task));
            ++state.posted;
            if (Enqueue(shard, state)) wake = WakeForReady(shard);
        } else {
            state.timers.emplace(due, State::Timer{id, group, std::move(task)});
            if (Reindex(shard, state)) {
                // A new earliest timer of the shard: the watcher sleeps
                // again until it, unless it wakes within the slack anyway.
                if (shard.live == 0) {
                    wake = AddWorker(shard);
                } else if (shard.watcher != nullptr && due + kTimerSlackMicros < shard.watchUntil) {
                    wake = WakeWatcher(shard);
                }
            }
        }
    }
    if (wake != nullptr) wake->wake.notify_one();
    return id;
}

size_t ClassChannelWorker::CancelTimers(int group) {
    State& state = *m_pState;
    std::vector<Task> cancelled;  // dropped outside the lock
    {
        std::lock_guard<std::mutex> hold(state.shard->mutex);
        for (auto it = state.timers.begin(); it != state.timers.end();) {
            if (it->second.group != group) {
                ++it;
                continue;
            }
            cancelled.push_back(std::move(it->second.task));
            it = state.timers.erase(it);
        }
        if (!cancelled.empty()) Reindex(*state.shard, state);
    }
    return cancelled.size();
}

bool ClassChannelWorker::CancelTimer(int64_t id) {
    State& state = *m_pState;
    Task cancelled;
    {
        std::lock_guard<std::mutex> hold(state.shard->mutex);
        auto found = std::find_if(state.timers.begin(), state.timers.end(),
                                  [id](const auto& entry) { return entry.second.id == id; });
        if (found == state.timers.end()) return false;
        cancelled = std::move(found->second.task);
        state.timers.erase(found);
        Reindex(*state.shard, state);
    }
    return true;
}

bool ClassChannelWorker::IsWorkerThread() const { return t_current == m_pState.get(); }

size_t ClassChannelWorker::Pending() const {
    std::lock_guard<std::mutex> hold(m_pState->shard->mutex);
    return m_pState->tasks.size();
}

bool ClassChannelWorker::Drain(int timeoutMs) {
    if (IsWorkerThread()) return false;
    State& state = *m_pState;
    std::unique_lock<std::mutex> hold(state.shard->mutex);
    ++state.drainers;
    // Idle: every task posted so far, also by the tasks themselves, has run.
    const bool idle = state.progress.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&state] {
        return state.stop || (state.done >= state.posted && !state.running);
    });
    --state.drainers;
    return idle;
}

size_t ClassChannelWorker::PoolThreads() {
    Registry& registry = Workers();
    std::lock_guard<std::mutex> install(registry.install);
    Pool* pool = registry.pool.load();
    if (pool == nullptr) return 0;
    size_t threads = 0;
    for (auto& shard : pool->shards) {
        std::lock_guard<std::mutex> hold(shard->mutex);
        threads += static_cast<size_t>(shard->live) + (shard->monitor.joinable() ? 1 : 0);
    }
    return threads;
}
