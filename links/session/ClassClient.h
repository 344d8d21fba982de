// The session link's client of the manager library: it runs the calls of
// one configured service on channels of the channel layer. It owns a pool
// of sessions (one per channel), drives each through a transition table
// that a derived client fills, forwards channel events to a session's
// remote peer as manager messages and carries out what the peer passes
// through, watches sessions and channels for inactivity, keeps a timer for
// session time-outs and publishes management resources and alarms.
//
// Threads: channel events arrive on the channels' threads, manager
// messages on the manager's delivery thread, time-outs on the client's
// timer thread, the watchdog on the manager's hook thread. What the
// watchdog does to a channel runs on that channel's thread, after the
// manager's session lock is released.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ClassSession.h"
#include "ClassSessionStateTransition.h"
#include "ClassTypes.h"
#include "ClientInterface.h"
#include "TarnCounter.h"

class ClassInstance;
class TarnLock;
class TarnTimer;
class VeskLog;

typedef void (*ClassMessageHandler)(Manager* manager, ManagerMsg* message);

class CHANBRIDGE_API ClassClient : public ClientInterface, public TarnCounter {
public:
    enum CCAlarmAction { CC_ALARM_SET = 1, CC_ALARM_CLEAR = 2, CC_ALARM_EVENT = 3 };
    // Ids of the client's timer.
    static constexpr uint64_t kPoolSetupId = 999999999;

    explicit ClassClient(Manager* manager);
    ~ClassClient() override;

    std::string GetAsString() override;
    void RequestStop() override;
    void RequestShutdown() override;
    void HandlePassthruRequest(ManagerMsg* message, const std::string& sessionId) override;
    void HandleClientRequest(ManagerMsg* message, const std::string& sessionId) override;
    void HandleUserCommand(const std::string& text) override;
    void DeliverClientEvent(ManagerMsg* message) override;
    int MessageExaminer(ManagerMsg* message) override;
    void ClientHook() override;
    void PrintClientState() override;
    std::string GetSizes() override;
    std::string GetVersion() override;
    void HandleCommand(const std::vector<std::string>& words) override;
    virtual void ClassCientAddVormResources() {}
    virtual void ClientInitSessions() {}
    virtual void ClassClientEventHandler(int event, ClassChannel* channel);
    virtual void ClassClientHook() {}
    virtual void UpdateVormInfo();
    // A derived client's own resources, refreshed by its own hook.
    virtual void ClassCientUpdateVormResources() {}

    void AddTransition(int state, int event, ClassTransitionHandler handler, int nextState);
    CRV MakeTransition(ClassSession* session, int event);
    // A transition changed the session's state from one to the other on the
    // event (held: its handler waits, and the state went back).
    virtual void StateChanged(ClassSession* /*session*/, int /*from*/, int /*event*/, int /*to*/, bool /*held*/) {}
    static long ClassEventHandler(ClassEvent event, ClassChannel* channel);
    void ReregisterEventHandler(ClassEventHandlerFn handler);
    // The handler becomes the manager's delivery callback (DeliverClientEvent).
    void RegisterMessageHandler(ClassMessageHandler handler);
    void HandlePassthruCCR(ManagerMsg* message, ClassChannel* channel);
    static void TimeoutHandler(uint64_t id, const std::string& comment, void* user);
    void TerminateSession(ClassSession* session);
    void EndPeerTransaction(ClassSession* session);
    void Alarm(CCAlarmAction action, const std::string& level, unsigned code, ClassSession* session,
               const std::string& text);
    static void AddVormResources(ClassInstance* instance, void* client);
    static void ProcessVormCommand(ClassInstance* instance, const std::string& command, const std::string& argument);
    // The console line a management command becomes.
    static std::string VormCommandLine(const std::string& command, const std::string& argument,
                                       const std::string& instance);
    static void HandlePlatformWarning(ClassInstance* instance, const std::string& text);
    static void HandlePlatformError(ClassSession* session, const std::string& text);
    static bool TakeOutOfFreeList(ClassChannel* channel);

    // The pool (the set-up time-out builds it).
    void InitSessions();
    bool IsInitialized() const { return m_bInitialized.load(); }
    bool IsReady() const override { return IsInitialized(); }
    int GetPoolSize() const;
    ClassSession* GetSession(int index) const;
    // A derived session takes the place of the one at index (which gives
    // up its channel and is deleted).
    void ReplaceSession(int index, ClassSession* session);

    ClassInstance* GetInstance() const { return m_pInstance; }
    ClassInstance* GetOutgoingInstance() const { return m_pOutgoing; }
    TarnTimer* GetTimer() const { return m_pTimer.get(); }
    VeskLog* GetLog() const { return m_pLog.get(); }
    // The service's value of Service/key; the number, or the default for
    // 0, empty or not a number.
    std::string GetConfig(const std::string& key) const;
    long GetConfigNumber(const std::string& key, long fallback) const;

    // Ends the process (also from a death test): output flushed, no
    // destructors run.
    static void ExitProcess(int code);

    static TarnLock* m_pVormSerLock;
    static std::atomic<int> m_nClients;

protected:
    // For a derived client: its pool is not built before ReleasePool (the
    // end of the derived constructor), so the pool's set-up, due at once
    // for the first client, calls the derived client's ClientInitSessions
    // and never the base's on an object still being made.
    ClassClient(Manager* manager, bool holdPool);
    void ReleasePool();
    // The first step of going: the pool timer stops, and the channels stop
    // calling back (a handler running now ends first). A derived client
    // calls it first in its destructor, so that no callback reaches it
    // half destroyed; more calls do nothing.
    void StopCallbacks();
    // The two halves of it, for a client whose sessions run threads of
    // their own: the channels stop calling back first; the threads then
    // end while the timer they set and clear time-outs on is still there;
    // the timer goes last.
    void StopChannelCallbacks();
    void StopTimer();

private:
    // A copy of the session table, for walks that must not hold the pool's
    // lock while they visit the sessions.
    std::vector<ClassSession*> SessionsNow() const;
    std::string WatchLine(ClassSession* session, long now, const std::string& criteria) const;
    void CheckWaitingList(long now);
    void DumpSession(const std::vector<std::string>& words);

    ClassMessageHandler m_MessageHandler = nullptr;
    std::map<int, ClassSessionStateTransition> m_Transitions;
    ClassInstance* m_pInstance = nullptr;
    ClassInstance* m_pOutgoing = nullptr;
    std::unique_ptr<VeskLog> m_pLog;
    std::unique_ptr<TarnTimer> m_pTimer;
    std::atomic<bool> m_bInitialized{false};
    mutable std::mutex m_PoolMutex;
    std::vector<ClassSession*> m_Sessions;  // owned
    std::mutex m_HoldMutex;
    std::condition_variable m_HoldCv;
    bool m_bPoolHeld = false;  // guarded by m_HoldMutex
    long m_nConstructed = 0;
    long m_nLastPass = 0;
    long m_nLastWaitCheck = 0;
    long m_nLastRefresh = 0;
};
