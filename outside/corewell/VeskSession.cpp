/*
 * Keeps the state of one session through the life of a transaction: a start sets the times and
 * flags, an end clears them, dissolves the pairings and then hands the session back to its
 * manager. The mutex guards the transaction id and the peer table, while the flags and times are
 * atomics used without it. Managers are called with the mutex released, so two sessions dissolving
 * their pairing at the same moment cannot block each other on their own locks.
 */
#include "VeskSession.h"

#include <vector>

#include "Manager.h"
#include "platform/Clock.h"

VeskSession::VeskSession(Manager* manager, int channelNumber)
    : m_pManager(manager),
      m_nChannel(channelNumber),
      m_sId((manager != nullptr ? manager->GetConfigName() : std::string()) + "#" + std::to_string(channelNumber)) {}

VeskSession::~VeskSession() {
    DissolvePairings();
    if (m_pManager != nullptr) m_pManager->RemoveSession(this);
}

std::string VeskSession::GetSessionInfo() {
    return m_sId + " trans '" + GetTransactionId() + "' in " + std::to_string(m_bInTransaction ? 1 : 0) + " end " +
           std::to_string(m_bEndRequested ? 1 : 0) + " start " + std::to_string(m_nTransactionStart.load()) +
           " idle " + std::to_string(m_nIdleSince.load());
}

std::string VeskSession::GetTransactionId() const {
    std::lock_guard<std::mutex> hold(m_Mutex);
    return m_sTransactionId;
}

void VeskSession::SetTransactionId(const std::string& id) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    m_sTransactionId = id;
}

void VeskSession::SetLastActivityTime() { m_nLastActivity = tarn::plat::Clock::WallSeconds(); }

void VeskSession::TransactionNew() {
    const long now = tarn::plat::Clock::WallSeconds();
    m_bInTransaction = true;
    m_bEndRequested = false;
    m_nEndRequestTime = 0;
    m_nTransactionStart = now;
    m_nLastActivity = now;
    m_nIdleSince = 0;
    if (m_pManager != nullptr) ++m_pManager->m_nTransactions;
}

// The session is freed last, so it is already cleared and unpaired when the manager can give it a
// new transaction.
void VeskSession::TransactionEnd() {
    SetTransactionId("");
    m_bInTransaction = false;
    m_bEndRequested = false;
    m_nEndRequestTime = 0;
    m_nTransactionStart = 0;
    m_nIdleSince = tarn::plat::Clock::WallSeconds();
    DissolvePairings();
    if (m_pManager != nullptr) m_pManager->FreeSession(this);
}

VeskSession::Peer VeskSession::GetPeer(const std::string& kind) const {
    std::lock_guard<std::mutex> hold(m_Mutex);
    auto found = m_Peers.find(kind);
    return found != m_Peers.end() ? found->second : Peer();
}

void VeskSession::SetPeer(const std::string& kind, const Peer& peer) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    // A peer without a manager removes the kind, so a stored peer has a manager that
    // DissolvePairings can call.
    if (peer) {
        m_Peers[kind] = peer;
    } else {
        m_Peers.erase(kind);
    }
}

void VeskSession::DissolvePairings() {
    std::map<std::string, Peer> peers;
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        // The swap empties the table at once, so a second call finds no peers left to tell.
        peers.swap(m_Peers);
    }
    for (const auto& [kind, peer] : peers) peer.manager->ForgetPeer(peer.id, m_pManager, m_sId);
}

void VeskSession::ForgetPeer(const Manager* manager, const std::string& id) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    // One peer may stand under several kinds, so the loop runs to the end; erase gives the next
    // valid iterator.
    for (auto it = m_Peers.begin(); it != m_Peers.end();) {
        if (it->second.manager == manager && it->second.id == id) {
            it = m_Peers.erase(it);
        } else {
            ++it;
        }
    }
}
