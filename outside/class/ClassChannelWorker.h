// The one thread of a channel and its FIFO: every task posted to it
// (received messages, requests, events, timer expiries) runs on the thread,
// one at a time, in the order posted. A timer's task joins the FIFO when
// it falls due on the process clock.
//
// The thread sleeps until a task is posted or its earliest timer falls
// due; nothing else wakes it. When a test moves the process clock, the
// clock's move hook (one for all workers, held while any worker lives)
// wakes every worker to look at its timers again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "ClassTypes.h"

class CLASS_API ClassChannelWorker {
public:
    typedef std::function<void()> Task;

    explicit ClassChannelWorker(const std::string& name);
    // Stops the thread: the running task ends, queued ones are dropped.
    ~ClassChannelWorker();
    ClassChannelWorker(const ClassChannelWorker&) = delete;
    ClassChannelWorker& operator=(const ClassChannelWorker&) = delete;

    void Post(Task task);
    // Runs task on the thread after ms; the timer's id (from 1). Timers of
    // one group are cancelled together.
    int64_t AddTimer(int64_t ms, Task task, int group = 0);
    // Cancels the group's timers not yet due; how many were cancelled.
    size_t CancelTimers(int group = 0);
    // Cancels one timer not yet due; false when it is not pending.
    bool CancelTimer(int64_t id);
    bool IsWorkerThread() const;
    // Tasks waiting (not counting timers).
    size_t Pending() const;
    // Waits until the FIFO is idle: every task posted, also by the tasks
    // that ran meanwhile, has run (never on the thread itself); false after
    // timeoutMs.
    bool Drain(int timeoutMs);

    struct State;

private:
    static void Loop(std::shared_ptr<State> state);
    static void ClockMoved();
    static void Enlist(State* state);
    static void Delist(State* state);

    std::shared_ptr<State> m_pState;
    std::thread m_Thread;
    std::thread::id m_ThreadId;
};
