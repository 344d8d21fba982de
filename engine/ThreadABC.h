// The engine's worker threads: each owns a block of channels and drives
// them. This file holds what the main thread needs of them: the worker
// list, waiting for a console "load", and the start and shut-down checks.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "BroxTypes.h"
#include "TarnCounter.h"

class BROX_API ThreadABC : public TarnCounter {
public:
    explicit ThreadABC(int number);
    ~ThreadABC() override;

    int GetNumber() const { return m_nNumber; }

    // Main thread: runs console commands every 100 ms until one of them is
    // a "load".
    static void GetLoadCommand();
    // One poll of the console.
    static void CheckExecCommand();
    // Waits (100 ms at a time, when asked) until every worker is ready.
    static void CheckInitialization(bool wait);
    // True once the engine is stopping and every worker has ended.
    static bool CheckShutdown();

    static std::atomic<bool> m_bLoadCommandAccepted;

protected:
    int m_nNumber;
};

// The worker threads of the loaded script (empty when none is loaded).
// Changed by the main thread only.
extern BROX_API std::vector<ThreadABC*>* g_threads;
