// One session of a service (one per channel), kept in its manager's table:
// its id ("<service>#<channel>"), the transaction it serves, the peers it
// is paired with (one per kind of peer) and its activity times (seconds of
// the process clock; 0 means not set).
//
// Peers are named by manager and session id, never by pointer, so a peer
// that goes away leaves nothing dangling. A pairing is dissolved on both
// sides when either session ends its transaction.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "CorewellTypes.h"

class COREWELL_API VeskSession {
public:
    struct Peer {
        Manager* manager = nullptr;
        std::string id;
        explicit operator bool() const { return manager != nullptr; }
    };

    // Not yet in the manager's table (Manager::AddSession).
    VeskSession(Manager* manager, int channelNumber);
    // Leaves the manager's table and its pairings.
    virtual ~VeskSession();
    VeskSession(const VeskSession&) = delete;
    VeskSession& operator=(const VeskSession&) = delete;

    // "<id> trans '<transaction>' in <0|1> end <0|1> start <s> idle <s>".
    virtual std::string GetSessionInfo();
    // Clears the transaction and the flags, sets idle-since, dissolves the
    // pairings and puts the session back on its manager's free list.
    virtual void TransactionEnd();
    // The manager gave the session a transaction (the id is set).
    virtual void TransactionNew();
    virtual long GetThreadId() { return 0; }
    // An operation asked of the session from outside the call (the console's
    // "external"); what it does and gives is the session's: here nothing, 0.
    virtual int ExecuteExternal(const std::string& operation, const std::vector<std::string>& items) { return 0; }
    void SetLastActivityTime();

    const std::string& GetId() const { return m_sId; }
    int GetChannelNumber() const { return m_nChannel; }
    Manager* GetManager() const { return m_pManager; }
    std::string GetTransactionId() const;
    void SetTransactionId(const std::string& id);

    // The peer of a kind ("default": the remote peer).
    Peer GetPeer(const std::string& kind) const;
    bool HasRemote() const { return static_cast<bool>(GetPeer("default")); }
    void SetPeer(const std::string& kind, const Peer& peer);
    // Forgets every pairing, on both sides.
    void DissolvePairings();
    // Forgets the pairings with that session (its side of a dissolution).
    void ForgetPeer(const Manager* manager, const std::string& id);

    std::atomic<bool> m_bInTransaction{false};
    std::atomic<bool> m_bEndRequested{false};
    std::atomic<bool> m_bNotForLaunch{false};
    std::atomic<long> m_nTransactionStart{0};
    std::atomic<long> m_nLastActivity{0};
    std::atomic<long> m_nIdleSince{0};
    std::atomic<long> m_nEndRequestTime{0};

private:
    Manager* m_pManager;
    int m_nChannel;
    std::string m_sId;
    mutable std::mutex m_Mutex;  // a leaf: nothing is taken under it
    std::string m_sTransactionId;
    std::map<std::string, Peer> m_Peers;
};
