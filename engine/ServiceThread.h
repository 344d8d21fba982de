// The base of the engine's network services (message exchangers, the MGCP
// listener, the HTTP status server, the XML manager link, the call-monitor
// sender). A service thread owns its thread and a log named after the
// engine instance and the service, and runs a loop of three virtual steps:
// WaitForWork, Lock, MainLoopHook, then ServiceWork when there was work.
//
// Start is a second step after construction: the thread only ever sees a
// fully built object. Stop ends the loop and joins the thread; the most
// derived class calls it in its destructor (and an owner may call it
// earlier), so no step ever runs on a half-destroyed object. Idle service
// threads sleep in poll or on their work event without any periodic
// wake-up; Stop wakes them through an eventfd.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "BroxTypes.h"
#include "TarnCounter.h"
#include "VruLog.h"

class BROX_API ServiceThread : public TarnCounter {
public:
    enum Status { Created = 0, Running = 1, Deleting = 3 };

    explicit ServiceThread(const std::string& name);
    ~ServiceThread() override;
    ServiceThread(const ServiceThread&) = delete;
    ServiceThread& operator=(const ServiceThread&) = delete;

    // Starts the thread and lets it enter its loop ("Starting thread
    // operation"); false when the thread cannot be made.
    bool Start();
    // Ends the loop and joins the thread. Idempotent.
    void Stop();
    // Pulses the work event (wakes a thread waiting in the default Lock).
    void Release();
    // Best effort: lowest / above-normal scheduling priority for the thread.
    void DropPriority();
    void IncreasePriority();

    int GetId() const { return m_nId; }
    int GetStatus() const { return m_nStatus.load(); }
    bool IsRunning() const { return m_nStatus.load() == Running; }
    const std::string& GetName() const { return m_sName; }
    // The system id of the running thread (0 before it starts).
    long GetTid() const { return m_nTid.load(); }
    VruLog* GetLog() const { return m_pLog.get(); }

    static std::atomic<int> m_max_id;

protected:
    virtual void MainLoopHook() {}
    virtual void Run();
    // Default: waits for Release (or Stop).
    virtual void Lock();
    virtual bool WaitForWork();
    virtual void ServiceWork();

    // Waits until fd is readable, the thread is asked to stop, or
    // timeoutMs passes (-1: no limit). True only when fd is readable.
    bool WaitReadable(int fd, int timeoutMs = -1) const;
    // Ends the loop from the service's own thread (its peer went away).
    void EndLoop() { m_nStatus = Deleting; }
    // Readable when the thread is asked to stop (for waits on many fds).
    int GetStopFd() const { return m_nStopFd; }
    // Sleeps up to ms, woken early by Stop; false when stopping.
    bool PauseMillis(int ms) const;

    template <typename... Args>
    void Log(VruLog::LogLevel level, const char* format, Args... args) const {
        if (m_pLog) m_pLog->log(level, format, args...);
    }

    std::unique_ptr<VruLog> m_pLog;

private:
    static void StartThread(ServiceThread* self);
    void ApplyPriority();

    std::string m_sName;
    int m_nId;
    std::atomic<int> m_nStatus{Created};
    std::atomic<int> m_nNice{0};
    std::atomic<long> m_nTid{0};
    int m_nStopFd = -1;
    std::thread m_Thread;
    std::mutex m_StopMutex;  // serialises Start and Stop

    // The work event: auto-reset, pulsed by Release and Stop.
    mutable std::mutex m_WorkMutex;
    mutable std::condition_variable m_WorkCond;
    bool m_bWork = false;
};
