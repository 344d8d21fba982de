// The process that hosts services (g_pProc): one Manager per configured
// service whose Service section names a Handler, the records of all
// services, the hook thread that runs every client's ClientHook each
// second, the console commands, and the order of shutting down.
//
// It installs the remote platform's relay (requests of a channel go to the
// far side of the channel's session as type 2 messages) and the channel
// event observer that prints events when the process has an output.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "CorewellTypes.h"
#include "RemoteService.h"

class CstaManager;
class TarnLog;

class COREWELL_API ManagerProcess {
public:
    ManagerProcess();
    // Shuts down (if not yet) and deletes the managers.
    ~ManagerProcess();
    ManagerProcess(const ManagerProcess&) = delete;
    ManagerProcess& operator=(const ManagerProcess&) = delete;

    // Every service of the layer's configuration with a Handler: a manager,
    // its library loaded by name and its "CreateObject" called once. False
    // (with the reason) when a library or its factory is missing or the
    // factory makes no client.
    bool LoadServices(std::string& error);
    // A manager without a client (the caller sets one).
    Manager* AddManager(const std::string& name, const std::string& handler);
    Manager* GetManager(const std::string& name) const;
    // The managers in the order they were made.
    std::vector<std::unique_ptr<Manager>> m_Managers;

    // ---- Records ----
    void SetRecord(const RemoteService& record);
    void UpdateRecord(const std::string& name, const std::function<void(RemoteService&)>& change);
    // The first service whose first capability is capabilities[0] and
    // whose list holds every further non-empty item (flag: only services
    // that are up); a copy in out.
    RemoteService* FindRemote(const std::vector<std::string>& capabilities, RemoteService& out, VeskSession* session,
                              bool flag) const;
    std::shared_ptr<const RemoteService> GetRemoteManager(const std::string& name) const;

    // ---- Hooks ----
    // One pass: the start-up hooks once every service is available and its
    // client ready, every client's ClientHook, and the update handlers of
    // the services' management objects when their fast or slow period has
    // passed.
    void RunHooks();
    // RunHooks each second on a thread of its own.
    void StartHookThread();
    void StopHookThread();
    void NoteAvailability();
    bool IsStartedUp() const { return m_bStartedUp.load(); }

    // ---- Console ----
    void ScreenCommandHandler(const std::string& line);
    // Where console results and event lines go (none: nowhere). Channels
    // print at once: the output takes lines from many threads together.
    void SetOutput(std::function<void(const std::string&)> output);
    void Print(const std::string& line);
    bool HasOutput() const { return m_bHasOutput.load(); }
    std::atomic<bool> m_bTrace{false};
    bool ExitRequested() const { return m_bExit.load(); }
    void TraceDelivery(Manager* manager, ManagerMsg* message);

    // Client state 5, each client's RequestStop, no more hooks and
    // deliveries, the clients deleted in reverse order. Once.
    void Shutdown();

    CstaManager* GetCsta() const { return m_pCsta.get(); }
    TarnLog* GetLog() const { return m_pLog.get(); }

private:
    void HookLoop();
    bool ClientsReady() const;
    void RunVormUpdates();
    void Begin(const std::vector<std::string>& words);
    void Request(const std::vector<std::string>& words);
    void End(const std::vector<std::string>& words);
    void External(const std::vector<std::string>& words);
    // The session "<service> <chan>" of words 1 and 2, when there are at
    // least least words; null when there is none.
    VeskSession* SessionNamed(const std::vector<std::string>& words, size_t least);
    void Vorm(const std::vector<std::string>& words);
    void Client(const std::vector<std::string>& words);
    void SetServiceStatus(const std::vector<std::string>& words, int status);

    std::unique_ptr<TarnLog> m_pLog;
    std::unique_ptr<CstaManager> m_pCsta;

    mutable std::shared_mutex m_RecordMutex;
    std::vector<std::shared_ptr<const RemoteService>> m_Records;

    // Printers share it; changing the output waits for them.
    std::shared_mutex m_OutputMutex;
    std::function<void(const std::string&)> m_Output;
    std::atomic<bool> m_bHasOutput{false};

    std::mutex m_HookMutex;
    std::condition_variable m_HookCv;
    bool m_bHooksStopping = false;  // guarded by m_HookMutex
    std::thread m_HookThread;
    // When each service's management object was last updated, fast and
    // slow (the hook thread's own).
    std::map<const Manager*, std::pair<long, long>> m_VormUpdates;
    std::atomic<int> m_nAvailable{0};
    std::atomic<int> m_nLoaded{-1};  // clients made by LoadServices (-1: not yet done)
    std::atomic<bool> m_bStartedUp{false};
    std::atomic<bool> m_bStartupPending{false};
    std::atomic<bool> m_bExit{false};
    std::atomic<bool> m_bShutDown{false};
    std::mutex m_ShutdownMutex;
};

extern COREWELL_API ManagerProcess* g_pProc;
