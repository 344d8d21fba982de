// The base of every long-running worker: a named thread that runs the
// virtual MainLoop, restarts it on error, stops on request, and keeps the
// process-wide coarse clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "LogLevel.h"
#include "TarnCounter.h"
#include "TarnLock.h"
#include "TarnTypes.h"
#include "platform/Thread.h"

class TarnLog;
class TarnXercesHelper;
class TarnParameters;

class TARN_API TarnThread : public TarnCounter {
public:
    TarnThread(const std::string& name, TarnXercesHelper* config, TarnLog* log = nullptr);
    // Subclasses must stop their loop (StopAndWait) in their own destructor;
    // the base never frees an object whose loop still runs.
    ~TarnThread() override;

    virtual CRV MainLoop() = 0;
    virtual void PrintThreadState() {}

    void Run();
    // The stack of the thread Run starts (0: the system's default).
    void SetStackSize(size_t bytes) { m_nStackBytes = bytes; }
    static void StartThread(void* thread);
    CRV RequestStop();
    // Asks the loop to end and waits up to 5003 ms for it: 0 when there was
    // no loop to wait for (never run, or already ended), 3 after a wait.
    CRV StopAndWait();
    void MainLoopHook();
    void KillThread(int rc);
    void DropPriority();
    void IncreasePriority();
    std::string GetState();
    void InitMembers();

    static bool LessNumber(TarnThread* a, TarnThread* b);
    static void PrintThreads(TarnCounter* thread, TarnParameters* params);
    static void ThreadWatchdog();
    static void ThreadIterationCallback(TarnCounter* thread, TarnParameters* params);

    bool IsStopRequested() const { return m_bStopRequested.load(); }
    bool IsEnded() const { return m_bEnded.load(); }
    bool IsRunning() const { return m_bRunning.load(); }
    const std::string& GetName() const { return m_sName; }
    TarnLog* GetLog() const { return m_pLog; }
    long GetThreadId() const { return m_nThreadId.load(); }
    uint64_t GetLoopCount() const { return m_nLoopCount.load(); }

    // The coarse clock of the process, seconds since 1970.
    static std::atomic<long> m_nTimeNow;
    static std::list<TarnThread*>& m_Threads;  // guarded by m_ThreadsMutex; never destroyed
    static std::mutex m_ThreadsMutex;
    static std::atomic<unsigned> m_nRelaunched;
    static std::atomic<unsigned> m_nRestarted;
    static TarnLock* m_pCheckAliveLock;
    // Same storage as TarnUtils::m_nTimeServerNumber.
    static int& m_nTimeServerNumber;

protected:
    std::atomic<long> m_nLastStartTime{0};
    std::atomic<int> m_nCheckValue{0};
    std::string m_sName;
    TarnXercesHelper* m_pConfig = nullptr;
    TarnLock m_StartEndLatch;
    tarn::plat::ThreadHandle m_hThread;
    std::atomic<long> m_nThreadId{0};
    std::atomic<bool> m_bStopRequested{false};
    std::atomic<bool> m_bRestartRequested{false};
    std::atomic<bool> m_bEnded{false};
    std::atomic<bool> m_bSpare{false};
    bool m_bLogShared = false;
    std::atomic<bool> m_bKeepRunning{true};
    std::atomic<bool> m_bCrashTest{false};
    std::atomic<uint64_t> m_nLoopCount{0};
    std::atomic<uint64_t> m_nSecondCounter{0};
    std::atomic<int> m_nState{0};
    TarnLog* m_pLog = nullptr;
    std::atomic<bool> m_bRunning{false};

private:
    void ThreadBody();
    // The operating-system thread was started and its loop has not ended.
    bool LoopAlive() const;
    void LogLine(LogLevel level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    std::atomic<bool> m_bStarted{false};  // the operating-system thread was created
    size_t m_nStackBytes = 0;
};
