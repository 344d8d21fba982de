// The one thread that writes the waiting blocks of the logs that write in
// blocks (TarnLog::WriteInBlocks, the engine's logs with flushing off): a
// log whose first line starts a block enrols it here (TarnLogBlock), and the writer writes the block once it waited
// kLagMillis on the process clock, so a file is never more than about that
// far behind its log (a block due within kSlackMillis of a pass goes with
// it). Enrolling is one atomic push (no lock); the writer
// takes the pushed blocks in one exchange. It sleeps while nothing waits
// (no wake-up until the next enrolment) and, while blocks wait, until the
// first of them falls due; a block due sooner than that wakes it. At the
// process's exit every waiting block is written, and when it is aborted
// (SIGABRT) or faults every block whose lock is free (a lock held by
// another thread gets a moment to come free).
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "TarnLogBlock.h"
#include "TarnTypes.h"

class TARN_API TarnLogWriter {
public:
    // How long a block waits at most before the writer writes it.
    static constexpr int64_t kLagMillis = 1000;
    // How long a block with an error or a warning waits at most.
    static constexpr int64_t kSoonMillis = 50;
    // A pass also writes the blocks falling due this much after it: blocks
    // of many logs, enrolled a moment apart, take one wake-up between them
    // instead of one each.
    static constexpr int64_t kSlackMillis = 20;

    // The process's writer (made on first need; never destroyed).
    static TarnLogWriter& Instance();

    // Writes the block within kLagMillis. False when the writer has
    // stopped (the process is ending): the caller writes it itself.
    bool Enrol(std::shared_ptr<TarnLogBlock> block, int64_t lagMillis = kLagMillis);
    // Writes every enrolled block now (tests).
    void WriteAll();
    // The process ends (its exit handlers, or _exit without them): stops
    // the writer and writes every enrolled block; a block begun later is
    // written by whoever begins it.
    static void WriteAllAtEnd();

    TarnLogWriter(const TarnLogWriter&) = delete;
    TarnLogWriter& operator=(const TarnLogWriter&) = delete;

private:
    struct Node {
        std::shared_ptr<TarnLogBlock> block;
        int64_t due = 0;
        Node* next = nullptr;
    };

    TarnLogWriter();
    void Run();
    // Moves the pushed nodes to the writer's own list (the caller holds
    // m_ListMutex).
    void TakePushed();
    // The heap order of m_List: the first due on top.
    static bool DueLater(const Node* a, const Node* b) { return a->due > b->due; }
    void WriteDue(int64_t now);
    void Stop();
    // Abort and the fault signals: writes every waiting block, then passes
    // the signal on to whoever handled it before.
    static void OnEndSignal(int signal, siginfo_t* info, void* context);
    static void PassOn(int signal, siginfo_t* info, void* context);
    // In an end signal: waits, at most kSignalWaitMillis, for passes that
    // write blocks they took off the list.
    void AwaitWritingInSignal();
    // In an end signal: takes m_ListMutex, waiting at most
    // kSignalWaitMillis for whoever holds it; false if it stayed held.
    bool LockListInSignal();
    static constexpr int kSignalWaitMillis = 200;

    std::atomic<Node*> m_pPushed{nullptr};
    // The due time the writer sleeps until (INT64_MAX: none); a block due
    // sooner wakes it.
    std::atomic<int64_t> m_nWaitDue{INT64_MAX};
    std::atomic<bool> m_bStopped{false};
    // Passes writing blocks they took off the list, and the thread that
    // began the last of them: the end signals wait a moment for them.
    std::atomic<int> m_nWriting{0};
    std::atomic<pthread_t> m_WritingThread{};
    // Guards m_List, m_bStop, m_bMoved and m_bWake; taken by the writer, by an
    // enrolment that wakes an idle writer and by the clock's move hook.
    std::mutex m_ListMutex;
    std::condition_variable m_Wake;
    std::vector<Node*> m_List;  // a heap by due time (DueLater)
    bool m_bStop = false;
    bool m_bMoved = false;
    bool m_bWake = false;
    int m_nPid = 0;
    std::thread m_Thread;
};
