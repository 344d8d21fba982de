/*
 * Runs one service loop on its own thread and ends it on request. Start launches Run, which
 * repeats WaitForWork, Lock, MainLoopHook and ServiceWork while the status is Running. Stop
 * changes the status first and then wakes the thread by two routes: the eventfd for a thread in
 * poll, the work event for one in Lock or PauseMillis. Only after that does it join. The status,
 * the work flag and the eventfd are what the two sides share.
 */
#include "ServiceThread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "Globals.h"
#include "platform/Thread.h"

std::atomic<int> ServiceThread::m_max_id{0};

namespace {

// The log of a service: "<instance>-<name>".
std::string LogName(const std::string& name) {
    const std::string instance = g_pGlobals != nullptr ? g_pGlobals->GetOption("Instance", "Name") : std::string();
    return instance + "-" + name;
}

}  // namespace

ServiceThread::ServiceThread(const std::string& name)
    : TarnCounter("ServiceThread"), m_sName(name), m_nId(m_max_id.fetch_add(1)) {
    m_pLog = std::make_unique<VruLog>(0, LogName(name).c_str());
    m_nStopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

ServiceThread::~ServiceThread() {
    Stop();
    Log(VruLog::V_INFO, "Thread deallocated\n");
    if (m_nStopFd >= 0) close(m_nStopFd);
}

bool ServiceThread::Start() {
    std::lock_guard<std::mutex> hold(m_StopMutex);
    // A second Start makes no new thread; it only tells whether the service is running. A stopped
    // service cannot be started again.
    if (m_nStatus.load() != Created) return m_nStatus.load() == Running;
    Log(VruLog::V_INFO, "Starting thread operation\n");
    // Set before the thread exists, because Run leaves its loop at once if it does not find
    // Running.
    m_nStatus = Running;
    try {
        m_Thread = std::thread(&ServiceThread::StartThread, this);
    } catch (...) {
        m_nStatus = Deleting;
        Log(VruLog::V_ERROR, "Unable to start service thread '%s'\n", m_sName.c_str());
        return false;
    }
    return true;
}

void ServiceThread::Stop() {
    std::lock_guard<std::mutex> hold(m_StopMutex);
    // After EndLoop the status is already Deleting but the thread still has to be joined, so only
    // a service with no thread left returns here.
    if (m_nStatus.exchange(Deleting) == Deleting && !m_Thread.joinable()) return;
    Log(VruLog::V_INFO, "Deleting service thread\n");
    if (m_nStopFd >= 0) {
        const uint64_t one = 1;
        (void)!write(m_nStopFd, &one, sizeof one);
    }
    Release();
    if (m_Thread.joinable() && m_Thread.get_id() != std::this_thread::get_id()) {
        Log(VruLog::V_INFO, "Locking shutdown mutex\n");
        m_Thread.join();
        Log(VruLog::V_INFO, "Locked shutdown mutex\n");
    } else if (m_Thread.joinable()) {
        // The service's own thread called Stop, and a thread cannot join itself.
        m_Thread.detach();
    }
}

void ServiceThread::Release() {
    {
        // The flag changes under the mutex, so a waiter between its test and its sleep cannot miss
        // the pulse.
        std::lock_guard<std::mutex> hold(m_WorkMutex);
        m_bWork = true;
    }
    m_WorkCond.notify_one();
}

void ServiceThread::DropPriority() {
    m_nNice = tarn::plat::kPriorityLowest;
    ApplyPriority();
}

void ServiceThread::IncreasePriority() {
    m_nNice = tarn::plat::kPriorityAboveNormal;
    ApplyPriority();
}

void ServiceThread::ApplyPriority() {
    // A refusal (no privilege to raise it) is not worth a line.
    const long tid = m_nTid.load();
    if (tid != 0) (void)tarn::plat::SetThreadNice(tid, m_nNice.load());
}

void ServiceThread::StartThread(ServiceThread* self) {
    // The id is stored before the priority is read, while the setters store the priority before
    // reading the id, so one side applies it.
    self->m_nTid = tarn::plat::CurrentThreadId();
    if (self->m_nNice.load() != 0) self->ApplyPriority();
    try {
        self->Run();
    } catch (...) {
        printf("Service thread terminated\n");
        fflush(stdout);
    }
}

void ServiceThread::Run() {
    Log(VruLog::V_INFO, "Unlocked for startup\n");
    Log(VruLog::V_INFO, "Started main loop, status %d\n", m_nStatus.load());
    while (m_nStatus.load() == Running) {
        Log(VruLog::V_VERBOSE, "Waiting for work, status %d\n", m_nStatus.load());
        const bool work = WaitForWork();
        Lock();
        MainLoopHook();
        // Stop may have ended the wait in Lock.
        if (m_nStatus.load() != Running) break;
        if (work) ServiceWork();
    }
    Log(VruLog::V_INFO, "Finished main loop\n");
}

void ServiceThread::Lock() {
    if (m_nStatus.load() != Running) return;
    Log(VruLog::V_VERBOSE, "Locked\n");
    std::unique_lock<std::mutex> hold(m_WorkMutex);
    m_WorkCond.wait(hold, [this] { return m_bWork || m_nStatus.load() != Running; });
    // Several pulses before this point count as one.
    m_bWork = false;
    Log(VruLog::V_VERBOSE, "Unlocked\n");
}

bool ServiceThread::WaitForWork() {
    Log(VruLog::V_VERBOSE, "ServiceThread::WaitingForWork\n");
    return true;
}

void ServiceThread::ServiceWork() { Log(VruLog::V_VERBOSE, "ServiceThread::ServiceWork\n"); }

bool ServiceThread::WaitReadable(int fd, int timeoutMs) const {
    if (m_nStatus.load() != Running) return false;
    pollfd fds[2] = {{fd, POLLIN, 0}, {m_nStopFd, POLLIN, 0}};
    const nfds_t count = m_nStopFd >= 0 ? 2 : 1;
    for (;;) {
        const int ready = poll(fds, count, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        if (m_nStatus.load() != Running) return false;
        // Errors and hang-ups count as readable: the caller's next read then reports them.
        return (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    }
}

bool ServiceThread::PauseMillis(int ms) const {
    std::unique_lock<std::mutex> hold(m_WorkMutex);
    // A plain Release does not cut the pause short.
    m_WorkCond.wait_for(hold, std::chrono::milliseconds(ms), [this] { return m_nStatus.load() == Deleting; });
    return m_nStatus.load() != Deleting;
}
