#include "ClassChannelWorker.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/AdaptiveMutex.h"
#include "platform/Clock.h"
#include "platform/Futex.h"

namespace classpool {
struct Shard;

// A queued task. The strand's queue is a stack any thread pushes on with
// one compare-and-swap; the strand's runner takes it whole with one
// exchange and runs it in the order pushed.
struct Node {
    Node* next = nullptr;
    ClassChannelWorker::Task task;
};

// The head of a strand's stack also tells the strand's state: empty (null)
// is idle; kBusy (alone or ending the stack) is scheduled or running;
// kStopped is gone for good.
Node* const kBusy = reinterpret_cast<Node*>(uintptr_t{1});
Node* const kStopped = reinterpret_cast<Node*>(uintptr_t{2});

bool IsTask(const Node* node) { return node != nullptr && node != kBusy && node != kStopped; }
}  // namespace classpool

struct ClassChannelWorker::State : std::enable_shared_from_this<ClassChannelWorker::State> {
    ~State() { delete spare.load(); }

    std::string name;
    classpool::Shard* shard = nullptr;
    std::atomic<classpool::Node*> head{nullptr};
    // A node that ran, kept for the strand's next task: most strands have
    // one or two tasks on their way at a time, so this saves an allocation
    // (and a free on another thread) per task. Taken and given back by an
    // exchange, so whoever holds it owns it.
    std::atomic<classpool::Node*> spare{nullptr};
    std::atomic<size_t> pending{0};
    // Threads that run (or are about to run) its tasks: a pool thread, or
    // a caller of RunOrPost (one of them gets to run).
    std::atomic<int> running{0};
    std::atomic<bool> stop{false};
    // Drain and the destructor: they count themselves in before they wait,
    // so the runner only locks to tell them when someone waits.
    std::atomic<int> waiters{0};
    std::mutex waitMutex;
    std::condition_variable progress;
    // Guarded by the shard's timer mutex. The node that joins the queue
    // when the timer falls due is made with the timer (no allocation under
    // the locks).
    struct Timer {
        int64_t due;
        int64_t id;
        int group;
        std::unique_ptr<classpool::Node> node;
    };
    // By due time, those due together in the order added. A strand holds a
    // few timers at most: a vector moves less memory than a tree.
    std::vector<Timer> timers;
    // The strand's entry in the shard's index of earliest timers (0: none)
    // and its due time; entries of the strand in the index, also outdated.
    uint64_t indexStamp = 0;
    int64_t indexDue = 0;
    size_t indexEntries = 0;
    int64_t lastTimerId = 0;
    // Written under the shard's timer mutex, read without it: how many
    // timers wait, and when the earliest falls due (max: none).
    std::atomic<size_t> timerCount{0};
    std::atomic<int64_t> firstDue{INT64_MAX};
};

namespace classpool {

using State = ClassChannelWorker::State;
using StatePtr = std::shared_ptr<State>;
using Task = ClassChannelWorker::Task;

constexpr unsigned kCoresPerShard = 4;
constexpr unsigned kMaxShards = 16;
constexpr int kMaxThreadsPerShard = 64;
constexpr int64_t kRetireAfterMicros = 10'000'000;
// How late a timer may run so that timers falling due together take one wake-up.
constexpr int64_t kTimerSlackMicros = 1000;
// The monitor's look at a busy shard, and how many quiet looks end its watch.
constexpr auto kMonitorPeriod = std::chrono::milliseconds(2);
constexpr int kQuietLooks = 5;
// A thread that runs one strand for longer is taken for blocked. The
// monitor reads the steady clock, not the process clock: a test that holds
// the process clock still must not hide a blocked thread.
constexpr int64_t kBlockedMicros = 10'000;
// How many times a strand's runner takes what was queued while it ran
// before the strand goes to the back of the ready list.
constexpr int kRounds = 4;

// The steady clock to a few milliseconds: enough to tell a blocked thread
// (10 ms), and cheaper to read than the precise one.
int64_t CoarseMicros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

int64_t SteadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

thread_local State* t_current = nullptr;

// One pool thread's sleep: a word of its own that a waker clears, so a wake
// reaches exactly it with one system call and no lock of the sleeper's.
struct Idler {
    std::atomic<uint32_t> parked{0};
    bool woken = false;  // under the shard's mutex
    int64_t since = 0;   // when the thread took the strand it runs (CoarseMicros; 0: none)
};

void Unpark(Idler* idler) {
    if (idler == nullptr) return;
    idler->parked.store(0, std::memory_order_release);
    tarn::plat::FutexWakeOne(idler->parked);
}

// The shard's lock: held for a few hundred instructions at most.
using ShardMutex = tarn::plat::AdaptiveMutex;
using ShardLock = std::unique_lock<ShardMutex>;
using ShardGuard = std::lock_guard<ShardMutex>;

// A shard has two locks: its mutex (ready strands and threads) and its
// timer mutex (timers). Whoever holds both took the mutex first.
struct Shard {
    ShardMutex mutex;
    std::deque<StatePtr> ready;
    ShardMutex timerMutex;
    // Each strand's earliest timer: a heap, earliest first (those due
    // together in the order indexed). An entry whose stamp is no longer its
    // strand's is outdated: it is dropped when it comes to the top, or when
    // outdated entries outnumber the others.
    struct DueEntry {
        int64_t due;
        uint64_t stamp;
        State* state;
        // The heap's order: the later (or newer) entry sinks.
        bool operator<(const DueEntry& other) const {
            return due != other.due ? due > other.due : stamp > other.stamp;
        }
    };
    std::vector<DueEntry> due;
    uint64_t lastStamp = 0;
    size_t indexed = 0;  // strands with an entry
    std::atomic<int64_t> nextDue{INT64_MAX};  // the earliest of them, read without the timer mutex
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
    // The monitor: while the shard is busy it looks when a running thread
    // may be blocked (NextLook) and adds a thread when ready strands wait and
    // every running thread has run its strand for long, and takes timers
    // that fell due with nobody watching them.
    std::thread monitor;
    std::condition_variable_any monitorWake;
    bool monitoring = false;
    bool stop = false;
};

// Under the shard's mutex: the calling thread sleeps until woken or
// timeoutMicros (negative: no limit); true when woken (or the pool stops).
bool Park(Shard& shard, Idler& me, ShardLock& hold, int64_t timeoutMicros) {
    if (me.woken || shard.stop) return true;
    me.parked.store(1, std::memory_order_relaxed);
    hold.unlock();
    const int64_t deadline = timeoutMicros >= 0 ? SteadyMicros() + timeoutMicros : INT64_MAX;
    while (me.parked.load(std::memory_order_acquire) == 1) {
        const int64_t left = deadline == INT64_MAX ? -1 : deadline - SteadyMicros();
        if (deadline != INT64_MAX && left <= 0) break;
        tarn::plat::FutexWait(me.parked, 1, left);
    }
    hold.lock();
    return me.woken || shard.stop;
}

// Pushes node on the strand's queue: true when the strand was idle and
// needs scheduling; false when it is scheduled already, or stopped (the
// node is then deleted).
bool Push(State& state, Node* node) {
    state.pending.fetch_add(1, std::memory_order_relaxed);
    Node* old = state.head.load(std::memory_order_relaxed);
    do {
        if (old == kStopped) {
            state.pending.fetch_sub(1, std::memory_order_relaxed);
            delete node;
            return false;
        }
        node->next = old;
    } while (!state.head.compare_exchange_weak(old, node, std::memory_order_acq_rel, std::memory_order_relaxed));
    return old == nullptr;
}

// Deletes the tasks of a taken stack.
void DropNodes(Node* node) {
    while (IsTask(node)) {
        Node* next = node->next;
        delete node;
        node = next;
    }
}

// A node for a task of the strand: its spare one when it has one.
Node* NewNode(State& state, Task&& task) {
    Node* node = state.spare.exchange(nullptr, std::memory_order_acquire);
    if (node == nullptr) node = new Node();
    node->next = nullptr;
    node->task = std::move(task);
    return node;
}

// A node whose task ran: its task goes (its captures may post to the
// strand), and the node becomes the strand's spare.
void Recycle(State& state, Node* node) {
    node->task = nullptr;
    delete state.spare.exchange(node, std::memory_order_acq_rel);
}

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

bool Outdated(const Shard::DueEntry& entry) { return entry.state->indexStamp != entry.stamp; }

// Under the shard's timer mutex: takes the index's top entry off.
void PopDue(Shard& shard) {
    std::pop_heap(shard.due.begin(), shard.due.end());
    --shard.due.back().state->indexEntries;
    shard.due.pop_back();
}

// Under the shard's timer mutex: drops the outdated entries of the index
// (or only those of state).
void DropOutdated(Shard& shard, const State* state = nullptr) {
    auto gone = std::remove_if(shard.due.begin(), shard.due.end(), [state](const Shard::DueEntry& entry) {
        const bool drop = state != nullptr ? entry.state == state : Outdated(entry);
        if (drop) --entry.state->indexEntries;
        return drop;
    });
    shard.due.erase(gone, shard.due.end());
    std::make_heap(shard.due.begin(), shard.due.end());
}

// Under the shard's timer mutex: puts the strand's earliest timer in the
// index; true when it is the shard's earliest.
bool Reindex(Shard& shard, State& state) {
    const int64_t first = state.timers.empty() ? INT64_MAX : state.timers.front().due;
    state.timerCount.store(state.timers.size(), std::memory_order_relaxed);
    state.firstDue.store(first, std::memory_order_relaxed);
    if (state.indexStamp != 0 && state.indexDue != first) {
        state.indexStamp = 0;
        --shard.indexed;
    }
    const bool added = state.indexStamp == 0 && first != INT64_MAX;
    if (added) {
        state.indexStamp = ++shard.lastStamp;
        state.indexDue = first;
        ++state.indexEntries;
        ++shard.indexed;
        shard.due.push_back(Shard::DueEntry{first, state.indexStamp, &state});
        std::push_heap(shard.due.begin(), shard.due.end());
    }
    while (!shard.due.empty() && Outdated(shard.due.front())) PopDue(shard);
    if (shard.due.size() > 2 * shard.indexed + 64) DropOutdated(shard);
    shard.nextDue.store(shard.due.empty() ? INT64_MAX : shard.due.front().due, std::memory_order_relaxed);
    return added && shard.due.front().stamp == state.indexStamp;
}

// Under the shard's mutex: a strand that became ready joins the ready list.
void Enqueue(Shard& shard, State& state) { shard.ready.push_back(state.shared_from_this()); }

// Under the shard's mutex and its timer mutex: the strand's timers that
// fell due join its queue, in due order; true when the strand became ready
// (it is in the ready list now).
bool TakeDueTimersLocked(Shard& shard, State& state, int64_t now) {
    if (state.timers.empty() || state.timers.front().due > now) return false;
    bool woke = false;
    auto timer = state.timers.begin();
    for (; timer != state.timers.end() && timer->due <= now; ++timer) woke = Push(state, timer->node.release()) || woke;
    state.timers.erase(state.timers.begin(), timer);
    Reindex(shard, state);
    if (woke) Enqueue(shard, state);
    return woke;
}

// Under the shard's mutex: as TakeDueTimersLocked; the timer mutex is
// only taken when a timer of the strand may be due.
bool TakeDueTimers(Shard& shard, State& state, int64_t now) {
    if (state.firstDue.load(std::memory_order_relaxed) > now) return false;
    ShardGuard timers(shard.timerMutex);
    return TakeDueTimersLocked(shard, state, now);
}

// Under the shard's mutex: every strand with a timer due joins its queue.
void TakeDue(Shard& shard, int64_t now) {
    if (shard.nextDue.load(std::memory_order_relaxed) > now) return;
    ShardGuard timers(shard.timerMutex);
    // Each strand taken reindexes: its entry becomes outdated and leaves the top.
    while (!shard.due.empty() && shard.due.front().due <= now) {
        if (Outdated(shard.due.front())) {
            PopDue(shard);
            continue;
        }
        TakeDueTimersLocked(shard, *shard.due.front().state, now);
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

// Under the shard's mutex: how long the monitor may sleep. No running
// thread can be taken for blocked before the one that took its strand
// first has run it for long, and a thread that takes a strand later not
// before it has run that long, so the monitor looks again then (at least
// one period ahead): while threads move from strand to strand it seldom
// wakes.
std::chrono::microseconds NextLook(const Shard& shard, int64_t now) {
    int64_t oldest = now;
    for (const Idler& idler : shard.idlers) {
        if (idler.since != 0 && idler.since < oldest) oldest = idler.since;
    }
    const int64_t period = std::chrono::duration_cast<std::chrono::microseconds>(kMonitorPeriod).count();
    return std::chrono::microseconds(std::max(period, oldest + kBlockedMicros - now));
}

void Monitor(Shard* shard) {
    pthread_setname_np(pthread_self(), "class-monitor");
    ShardLock hold(shard->mutex);
    int quiet = 0;
    while (!shard->stop) {
        if (!shard->monitoring) {
            shard->monitorWake.wait(hold, [shard] { return shard->monitoring || shard->stop; });
            quiet = 0;
            continue;
        }
        shard->monitorWake.wait_for(hold, NextLook(*shard, CoarseMicros()), [shard] { return shard->stop; });
        if (shard->stop) break;
        // Timers due with no thread watching them (every thread busy).
        if (shard->watcher == nullptr) TakeDue(*shard, tarn::plat::Clock::MonoMicros());
        Idler* wake = nullptr;
        // Ready strands, none on its way, and every running thread blocked:
        // one more steps in.
        if (!shard->ready.empty() && shard->waking == 0 && !AnyWorking(*shard, CoarseMicros())) {
            wake = AddWorker(*shard);
        }
        quiet = shard->active == 0 && shard->ready.empty() ? quiet + 1 : 0;
        if (quiet >= kQuietLooks) shard->monitoring = false;
        if (wake != nullptr) {
            hold.unlock();
            Unpark(wake);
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

// Tells Drain and the destructor that the strand moved on.
void Progress(State& state) {
    if (state.waiters.load() == 0) return;
    std::lock_guard<std::mutex> hold(state.waitMutex);
    state.progress.notify_all();
}

// Runs a taken stack in the order pushed, unless the strand stops (maybe
// by one of the tasks): the rest is dropped then.
void RunBatch(State& state, Node* taken) {
    // The stack holds the latest first.
    Node* batch = nullptr;
    size_t count = 0;
    while (IsTask(taken)) {
        Node* next = taken->next;
        taken->next = batch;
        batch = taken;
        taken = next;
        ++count;
    }
    state.pending.fetch_sub(count, std::memory_order_relaxed);
    while (batch != nullptr && !state.stop.load(std::memory_order_relaxed)) {
        Node* node = batch;
        batch = batch->next;
        node->task();
        Recycle(state, node);
    }
    DropNodes(batch);
}

// Runs what the strand's queue holds, without the shard's lock, and what
// was queued meanwhile (its own events, mostly) for a few rounds; true when
// more waits after that (the strand stays scheduled: it goes to the back of
// the ready list).
bool RunTasks(State& state) {
    state.running.fetch_add(1);
    bool more = false;
    t_current = &state;
    for (int round = 0; round < kRounds && !state.stop.load(); ++round) {
        RunBatch(state, state.head.exchange(kBusy, std::memory_order_acq_rel));
        if (state.stop.load()) break;
        Node* expected = kBusy;
        more = !state.head.compare_exchange_strong(expected, nullptr);
        if (!more) break;
    }
    t_current = nullptr;
    more = more && !state.stop.load();
    state.running.fetch_sub(1);
    Progress(state);
    return more;
}

// Runs what the strand holds (the shard's mutex is held on entry and exit).
void RunStrand(Shard& shard, Idler& me, StatePtr strand, ShardLock& hold) {
    if (strand->firstDue.load(std::memory_order_relaxed) != INT64_MAX) {
        TakeDueTimers(shard, *strand, tarn::plat::Clock::MonoMicros());
    }
    ++shard.active;
    me.since = CoarseMicros();
    Idler* helper = WakeForReady(shard);
    const bool monitor = StartMonitoring(shard);
    hold.unlock();
    Unpark(helper);
    if (monitor) shard.monitorWake.notify_one();
    const bool more = RunTasks(*strand);
    hold.lock();
    --shard.active;
    me.since = 0;
    // Posted meanwhile: to the back of the line, after the strands waiting.
    if (more) shard.ready.push_back(std::move(strand));
}

void Serve(Shard* shard, Idler* me) {
    pthread_setname_np(pthread_self(), "class-pool");
    ShardLock hold(shard->mutex);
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
            if (!strand->stop) RunStrand(*shard, *me, std::move(strand), hold);
            continue;
        }
        if (shard->watcher == nullptr) {
            // The first idle thread sleeps until the earliest timer.
            shard->watcher = me;
            // A timer added after this look that falls due earlier wakes it
            // (AddTimer reads watchUntil under the shard's mutex).
            const int64_t next = shard->nextDue.load(std::memory_order_relaxed);
            if (next == INT64_MAX) {
                shard->watchUntil = INT64_MAX;
                Park(*shard, *me, hold, -1);
            } else {
                shard->watchUntil = next + kTimerSlackMicros;
                Park(*shard, *me, hold, std::max<int64_t>(shard->watchUntil - now, 0));
            }
            if (shard->watcher == me) shard->watcher = nullptr;
            continue;
        }
        shard->idle.push_back(me);
        const bool woken = Park(*shard, *me, hold, shard->live > 1 ? kRetireAfterMicros : -1);
        if (me->woken) continue;
        std::erase(shard->idle, me);
        // A thread beyond the first that found nothing to do for a while ends.
        if (!woken && !shard->stop && shard->ready.empty() && shard->live > 1) {
            --shard->live;
            shard->freeIdlers.push_back(me);
            shard->ended.push_back(std::this_thread::get_id());
            return;
        }
    }
}

// A strand with tasks that no thread runs or is about to run joins its
// shard's ready list; a thread is woken for it when none will take it.
void Schedule(State& state) {
    Shard& shard = *state.shard;
    Idler* wake;
    {
        ShardGuard hold(shard.mutex);
        Enqueue(shard, state);
        wake = WakeForReady(shard);
    }
    Unpark(wake);
}

// The strand is taken on the calling thread when it is idle: true when the
// task ran (or was dropped because the strand stops meanwhile).
bool RunHere(State& state, Task& task) {
    if (state.stop.load(std::memory_order_relaxed) || state.head.load(std::memory_order_relaxed) != nullptr)
        return false;
    // Counted in first: a destructor that stops the strand now waits for
    // this thread.
    state.running.fetch_add(1);
    Node* expected = nullptr;
    if (!state.head.compare_exchange_strong(expected, kBusy, std::memory_order_acq_rel)) {
        state.running.fetch_sub(1);
        Progress(state);
        return false;
    }
    if (!state.stop.load()) {
        t_current = &state;
        task();
        t_current = nullptr;
    }
    expected = kBusy;
    // Posted meanwhile (the task's own events, mostly): the pool takes them.
    if (!state.head.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel) && !state.stop.load()) {
        Schedule(state);
    }
    state.running.fetch_sub(1);
    Progress(state);
    return true;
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
            ShardGuard hold(shard->mutex);
            watcher = WakeWatcher(*shard);
        }
        // Without a watcher every thread is busy: each looks at the timers
        // before it sleeps, and the monitor looks while they are busy.
        Unpark(watcher);
    }
}

// Stops and joins the pool's threads; false when the calling thread is one
// of them (it is detached and the pool must outlive it).
bool StopPool(Pool& pool) {
    bool self = false;
    for (auto& shard : pool.shards) {
        std::vector<std::thread> threads;
        {
            ShardGuard hold(shard->mutex);
            shard->stop = true;
            shard->monitorWake.notify_all();
            threads.swap(shard->threads);
            if (shard->monitor.joinable()) threads.push_back(std::move(shard->monitor));
        }
        for (Idler& idler : shard->idlers) Unpark(&idler);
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
    state.stop.store(true);
    // Dropped outside the lock: a task's captures may post when they go.
    std::vector<State::Timer> timers;
    {
        ShardGuard hold(shard.timerMutex);
        timers.swap(state.timers);
        Reindex(shard, state);
        // No entry may outlive the strand.
        if (state.indexEntries != 0) DropOutdated(shard, &state);
    }
    // A task running on another thread ends first; from its own task the
    // strand stops after that task.
    if (t_current != &state) {
        state.waiters.fetch_add(1);
        std::unique_lock<std::mutex> hold(state.waitMutex);
        state.progress.wait(hold, [&state] { return state.running.load() == 0; });
        state.waiters.fetch_sub(1);
    }
    DropNodes(state.head.exchange(kStopped));
    timers.clear();
    Delist();
}

void ClassChannelWorker::RunOrPost(Task task) {
    if (t_current == nullptr && RunHere(*m_pState, task)) return;
    Post(std::move(task));
}

void ClassChannelWorker::Post(Task task) {
    State& state = *m_pState;
    if (state.stop.load(std::memory_order_relaxed)) return;
    // The strand was idle: it joins the ready list.
    if (Push(state, NewNode(state, std::move(task)))) Schedule(state);
}

int64_t ClassChannelWorker::AddTimer(int64_t ms, Task task, int group) {
    State& state = *m_pState;
    Shard& shard = *state.shard;
    const int64_t now = tarn::plat::Clock::MonoMicros();
    const int64_t due = now + std::max<int64_t>(ms, 0) * 1000;
    int64_t id;
    Idler* wake = nullptr;
    std::unique_ptr<Node> node(NewNode(state, std::move(task)));
    if (due <= now) {
        // Due at once: joins the queue now, after the timers due before it.
        ShardGuard hold(shard.mutex);
        ShardGuard timers(shard.timerMutex);
        if (state.stop) return 0;
        id = ++state.lastTimerId;
        bool ready = TakeDueTimersLocked(shard, state, now);
        if (Push(state, node.release())) {
            Enqueue(shard, state);
            ready = true;
        }
        if (ready) wake = WakeForReady(shard);
    } else {
        bool earliest;
        {
            ShardGuard timers(shard.timerMutex);
            if (state.stop) return 0;
            id = ++state.lastTimerId;
            auto after = std::upper_bound(state.timers.begin(), state.timers.end(), due,
                                          [](int64_t at, const State::Timer& timer) { return at < timer.due; });
            state.timers.insert(after, State::Timer{due, id, group, std::move(node)});
            earliest = Reindex(shard, state);
        }
        if (earliest) {
            // A new earliest timer of the shard: the watcher sleeps again
            // until it, unless it wakes within the slack anyway.
            ShardGuard hold(shard.mutex);
            if (shard.live == 0) {
                wake = AddWorker(shard);
            } else if (shard.watcher != nullptr && due + kTimerSlackMicros < shard.watchUntil) {
                wake = WakeWatcher(shard);
            }
        }
    }
    Unpark(wake);
    return id;
}

size_t ClassChannelWorker::CancelTimers(int group) {
    State& state = *m_pState;
    // No timer at all: nothing to lock for.
    if (state.timerCount.load(std::memory_order_relaxed) == 0) return 0;
    std::vector<std::unique_ptr<Node>> cancelled;  // dropped outside the lock
    {
        ShardGuard hold(state.shard->timerMutex);
        for (auto it = state.timers.begin(); it != state.timers.end();) {
            if (it->group != group) {
                ++it;
                continue;
            }
            cancelled.push_back(std::move(it->node));
            it = state.timers.erase(it);
        }
        if (!cancelled.empty()) Reindex(*state.shard, state);
    }
    return cancelled.size();
}

bool ClassChannelWorker::CancelTimer(int64_t id) {
    State& state = *m_pState;
    std::unique_ptr<Node> cancelled;  // dropped outside the lock
    {
        ShardGuard hold(state.shard->timerMutex);
        auto found = std::find_if(state.timers.begin(), state.timers.end(),
                                  [id](const State::Timer& timer) { return timer.id == id; });
        if (found == state.timers.end()) return false;
        cancelled = std::move(found->node);
        state.timers.erase(found);
        Reindex(*state.shard, state);
    }
    return true;
}

bool ClassChannelWorker::IsWorkerThread() const { return t_current == m_pState.get(); }

size_t ClassChannelWorker::Pending() const { return m_pState->pending.load(std::memory_order_relaxed); }

bool ClassChannelWorker::Drain(int timeoutMs) {
    if (IsWorkerThread()) return false;
    State& state = *m_pState;
    Shard& shard = *state.shard;
    // Timers due by now belong to what was queued so far.
    Idler* wake = nullptr;
    {
        ShardGuard hold(shard.mutex);
        if (TakeDueTimers(shard, state, tarn::plat::Clock::MonoMicros())) wake = WakeForReady(shard);
    }
    Unpark(wake);
    state.waiters.fetch_add(1);
    std::unique_lock<std::mutex> hold(state.waitMutex);
    // Idle: every task posted so far, also by the tasks themselves, has run.
    const bool idle = state.progress.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&state] {
        Node* head = state.head.load();
        return state.stop.load() || head == nullptr || head == kStopped;
    });
    state.waiters.fetch_sub(1);
    return idle;
}

size_t ClassChannelWorker::PoolThreads() {
    Registry& registry = Workers();
    std::lock_guard<std::mutex> install(registry.install);
    Pool* pool = registry.pool.load();
    if (pool == nullptr) return 0;
    size_t threads = 0;
    for (auto& shard : pool->shards) {
        ShardGuard hold(shard->mutex);
        threads += static_cast<size_t>(shard->live) + (shard->monitor.joinable() ? 1 : 0);
    }
    return threads;
}
