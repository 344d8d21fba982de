// One service of the process: its client, its sessions (the table and the
// free list under one re-entrant session lock), its record, its counters,
// and the thread that delivers messages to its client in the order they
// were sent (a channel event that finds nothing queued before it is
// delivered by its sender).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "CorewellTypes.h"
#include "RemoteService.h"
#include "TarnLock.h"
#include "VeskSession.h"
#include "platform/Futex.h"

class TarnXercesHelper;
class VeskLog;

// Takes a message the client hands out (DeliverClientEvent).
typedef void (*ManagerDeliveryFn)(Manager* manager, ManagerMsg* message);

class COREWELL_API Manager {
public:
    // The service name (the configuration name of its client) and its
    // handler library; reads Capacity, Capability, Adapter from the
    // service's section "Service".
    Manager(ManagerProcess* process, const std::string& name, const std::string& handler);
    // Stops the delivery thread. The client and the sessions go first.
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    const std::string& GetConfigName() const { return m_sName; }
    const std::string& GetHandler() const { return m_sHandler; }
    TarnXercesHelper* GetConfigReader() const;
    // The service's value of Service/key ("" when missing).
    std::string GetOption(const std::string& key) const;
    ManagerProcess* GetProcess() const { return m_pProcess; }
    VeskLog* GetLog() const { return m_pLog.get(); }

    // ---- Client ----
    void SetClient(ClientInterface* client) { m_pClient = client; }
    ClientInterface* GetClient() const { return m_pClient.load(); }
    // Client state 2; the service's layer instance starts.
    void AnnounceAvailability();
    std::atomic<int> m_nClientState{CLIENT_STARTING};
    int GetStatus() const { return m_nStatus.load(); }
    void SetStatus(int status);
    static std::string GetStatusName(int status);
    // The record gets the status now, the capabilities of the text (split
    // at ","; empty: the configured Capability).
    void SendStatus();
    void SendOurCapabilities(const std::string& text);
    // A reply to the management side (kept: the last one).
    void SendCommand(const std::string& reply);
    std::string GetLastCommandReply() const;
    std::atomic<ManagerDeliveryFn> m_DeliveryCallback{nullptr};

    // ---- Sessions ----
    // Into the table and onto the free list.
    void AddSession(VeskSession* session);
    void RemoveSession(VeskSession* session);
    VeskSession* FindSession(const std::string& id);
    std::vector<VeskSession*> GetSessions();
    int GetSessionCount();
    // With a session: gives it a transaction (the id, or a new one) and
    // takes it off the free list. Without: the first free session not
    // marked not for launch gets one. Null when there is none.
    VeskSession* TransactionStart(const std::string& id, ManagerMsg* message, VeskSession* session);
    bool TakeOffFreeList(VeskSession* session);
    void FreeSession(VeskSession* session);
    bool IsOnFreeList(VeskSession* session);
    int GetFreeCount();
    int GetFreeLowWater() const { return m_nFreeLowWater.load(); }
    void SetFreeLowWater(int value) { m_nFreeLowWater = value; }
    TarnLock* GetSessionLock() { return &m_SessionLock; }
    // The other side of a session's dissolution (VeskSession).
    void ForgetPeer(const std::string& id, const Manager* manager, const std::string& peerId);

    int Capacity = 0;
    std::atomic<long> m_nErrors{0};
    std::atomic<long> m_nRequests{0};
    std::atomic<long> m_nTransactions{0};
    std::atomic<long> m_nTimeouts{0};

    // ---- Messages ----
    // Delivers the message (taken over) to the session's peer of its kind;
    // a type 6 without one pairs first; when no peer has a free session it
    // is false at once, and a type 7 naming the refused transaction (its
    // one item) comes back to the session as well. False when it went nowhere. A
    // message of the call's end (endOfCall) finding its peer gone is the
    // normal end (the peer ended first): dropped quietly, no error.
    bool FindAndSend(VeskSession* session, ManagerMsg* message, bool endOfCall = false);
    // A free session takes the sender's transaction and is paired back
    // with the sender; its name, or none.
    VeskSession::Peer StartPaired(const std::string& id, ManagerMsg* message, VeskSession* sender,
                                  const std::string& kind);
    // Queues the message (taken over) for this service's client, or
    // delivers a channel event at once when nothing waits before it.
    void Enqueue(ManagerMsg* message);
    // Remote services, see ManagerProcess.
    RemoteService* FindRemote(const std::vector<std::string>& capabilities, RemoteService& out, VeskSession* session,
                              bool flag);
    std::shared_ptr<const RemoteService> GetRemoteManager(const std::string& name);
    // Stops delivering; what is queued is dropped.
    void StopDelivery();
    // Waits until what was queued so far was delivered (tests).
    bool Drain(int timeoutMs);

private:
    void DeliveryLoop();
    // Under m_QueueMutex, after a delivery (the thread's batch or a
    // sender's message): counted, and the next deliverer may start.
    void DoneDeliveringLocked(uint64_t count);
    void Dispatch(ManagerMsg* message);
    static std::string NewTransactionId(const std::string& service);
    // The free list under m_SessionLock: joining is a no-op for a session
    // already on it, leaving for one that is not; true when it changed.
    bool JoinFreeListLocked(VeskSession* session);
    bool LeaveFreeListLocked(VeskSession* session);
    void NoteFreeLowWaterLocked();

    ManagerProcess* m_pProcess;
    std::string m_sName;
    std::string m_sHandler;
    std::unique_ptr<VeskLog> m_pLog;
    std::atomic<ClientInterface*> m_pClient{nullptr};
    std::atomic<int> m_nStatus{SERVICE_UP};

    TarnLock m_SessionLock;
    std::map<std::string, VeskSession*> m_Sessions;
    // Free sessions in the order they became free, and where each sits in
    // that order: a session joins, leaves or is looked up at once, however
    // many there are (under m_SessionLock).
    std::list<VeskSession*> m_FreeList;
    std::unordered_map<VeskSession*, std::list<VeskSession*>::iterator> m_FreeIndex;
    std::atomic<int> m_nFreeLowWater{0};

    mutable std::mutex m_CommandMutex;
    std::string m_sLastCommandReply;

    std::mutex m_QueueMutex;
    // The delivery thread sleeps on it under m_QueueMutex: waking it takes
    // no lock back (see Futex.h).
    tarn::plat::FutexSleeper m_DeliverySleeper;
    std::condition_variable m_DrainCv;  // Drain's waiters
    std::deque<std::unique_ptr<ManagerMsg>> m_Queue;
    uint64_t m_nQueued = 0;         // guarded by m_QueueMutex
    uint64_t m_nDelivered = 0;      // guarded by m_QueueMutex
    int m_nDrainWaiters = 0;        // guarded by m_QueueMutex
    bool m_bStopping = false;       // guarded by m_QueueMutex
    // The delivery thread or a sender is delivering (one at a time, so the
    // order holds); guarded by m_QueueMutex.
    bool m_bDelivering = false;
    std::atomic<bool> m_bHalted{false};  // m_bStopping, read between deliveries
    std::thread m_Thread;
};
