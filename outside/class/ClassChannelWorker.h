// The serial queue (strand) of a channel: every task posted to it
// (received messages, requests, events, timer expiries) runs one at a time,
// in the order posted, never on the thread that posted it. A timer's task
// joins the queue when it falls due on the process clock.
//
// A post is one atomic push on the strand's own queue; only a strand that
// was idle then takes its shard's lock, to join the shard's ready list.
// Strands share a pool of threads, split in shards (one per 4 cores, at
// most 16; a channel's strand belongs to one shard, each shard has its own
// lock). A shard's threads take ready strands in turn and run all that each
// holds; a strand runs on one thread at a time. A ready strand wakes an
// idle thread only when no running thread will come for it; a shard makes
// up to 4 threads that way. A task may block: while a shard runs strands,
// its monitor adds a thread when strands wait and every running thread has
// run its strand for 10 ms (up to 64 a shard); it looks when the thread
// that took its strand first may have run it that long (at least 2 ms
// apart), and looks for timers due that no idle thread watches; a
// thread beyond the first that stays idle for 10 s ends. The first idle
// thread of a shard sleeps until the shard's earliest timer and then takes
// every timer due within 1 ms after it (a timer runs up to 1 ms late so that
// timers falling due together take one wake-up); it runs the strands they
// made ready itself, waking another thread only for strands beyond those
// the running threads will take. The others sleep until woken; an idle
// thread sleeps on a word of its own, so waking it is one system call.
// Idle, nothing wakes: no timer, no monitor. When a test moves the process
// clock, the clock's move hook (held while any strand lives) wakes the
// timer-watching threads to look again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ClassTask.h"
#include "ClassTypes.h"

class CLASS_API ClassChannelWorker {
public:
    typedef ClassTask Task;

    explicit ClassChannelWorker(const std::string& name);
    // Stops the strand: the running task ends, queued ones are dropped.
    ~ClassChannelWorker();
    ClassChannelWorker(const ClassChannelWorker&) = delete;
    ClassChannelWorker& operator=(const ClassChannelWorker&) = delete;

    void Post(Task task);
    // Runs the task on the calling thread when the strand is idle (nothing
    // queued, nothing running) and the caller runs no strand's task itself;
    // posts it otherwise. The strand's promises hold either way: one task at
    // a time, in the order posted (what the task posts runs after it, on the
    // pool). Only for tasks that return at once: a task that blocks here
    // stalls the caller.
    void RunOrPost(Task task);
    // Runs task on the strand after ms; the timer's id (from 1). Timers of
    // one group are cancelled together.
    int64_t AddTimer(int64_t ms, Task task, int group = 0);
    // Cancels the group's timers not yet due; how many were cancelled.
    size_t CancelTimers(int group = 0);
    // Cancels one timer not yet due; false when it is not pending.
    bool CancelTimer(int64_t id);
    // Whether the calling thread runs one of the strand's tasks now.
    bool IsWorkerThread() const;
    // Tasks waiting (not counting timers).
    size_t Pending() const;
    // Waits until the strand is idle: every task posted, also by the tasks
    // that ran meanwhile, and every timer due by now, has run (never from
    // the strand itself); false after timeoutMs.
    bool Drain(int timeoutMs);

    // The pool's threads now (figures and tests).
    static size_t PoolThreads();

    struct State;

private:
    std::shared_ptr<State> m_pState;
};
