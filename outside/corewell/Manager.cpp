/*
 * Runs one service: it lends sessions to transactions and carries messages between paired
 * sessions. A send looks up the session's peer, pairs a new transaction with a free session
 * elsewhere if needed, and hands the message to the peer's manager, which passes it to its client
 * by type. Sessions and the free list share one re-entrant lock; the queue and its counters have a
 * separate mutex, which is let go while a client handles a message. One delivery runs at a time,
 * on the manager's thread or a sender's, and this keeps the order. Sessions must be added before
 * they can be lent or freed.
 */
#include "Manager.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>

#include "ClassGlobals.h"
#include "ClassInstance.h"
#include "ClassVormManager.h"
#include "ClientInterface.h"
#include "ManagerMsg.h"
#include "ManagerProcess.h"
#include "TarnLockHold.h"
#include "TarnLog.h"
#include "TarnUtils.h"
#include "TarnXercesHelper.h"
#include "VeskLog.h"
#include "platform/Clock.h"

namespace {

// One tag for each kind of use, passed along with the hold; all four go with the same
// m_SessionLock, so they separate nothing.
constexpr int kSessionTag = 1301;
constexpr int kFreeTag = 1302;
constexpr int kStartTag = 1303;
constexpr int kPeerTag = 1304;

// Splits at commas, trims blanks and tabs and skips empty items: "a, b ,," gives "a" and "b", and
// an empty text gives no items. Blanks inside an item stay.
std::vector<std::string> SplitCapabilities(const std::string& text) {
    std::vector<std::string> capabilities;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find(',', start);
        const std::string item = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const size_t first = item.find_first_not_of(" \t");
        if (first != std::string::npos) capabilities.push_back(item.substr(first, item.find_last_not_of(" \t") - first + 1));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return capabilities;
}

}  // namespace

Manager::Manager(ManagerProcess* process, const std::string& name, const std::string& handler)
    : m_pProcess(process),
      m_sName(name),
      m_sHandler(handler),
      m_pLog(std::make_unique<VeskLog>(0, name + "-manager", g_class != nullptr ? g_class->GetConfig() : nullptr)) {
    // A missing option reads as "", which atoi turns into 0.
    Capacity = atoi(GetOption("Capacity").c_str());
    if (m_pProcess != nullptr) {
        RemoteService record;
        record.m_sName = name;
        record.m_sKind = handler;
        record.m_sAddress = "127.0.0.1";
        record.m_Capabilities = SplitCapabilities(GetOption("Capability"));
        record.m_sAdapter = GetOption("Adapter");
        record.m_nStatus = SERVICE_UP;
        m_pProcess->SetRecord(record);
    }
    // Started last, since the new thread reads m_sName and the queue fields at once.
    m_Thread = std::thread([this] { DeliveryLoop(); });
}

// The thread uses the members, so it has to be joined before they are destroyed.
Manager::~Manager() { StopDelivery(); }

TarnXercesHelper* Manager::GetConfigReader() const { return g_class != nullptr ? g_class->GetConfig() : nullptr; }

std::string Manager::GetOption(const std::string& key) const {
    if (g_class == nullptr) return "";
    const char* value = g_class->GetConfig()->GetConfig(m_sName, "Service", key);
    return value != nullptr ? value : "";
}

// ---------------------------------------------------------------------------
// Client and record

void Manager::AnnounceAvailability() {
    m_nClientState = CLIENT_UP;
    m_pLog->log(0, nullptr, "Service '%s' available, %d sessions\n", m_sName.c_str(), GetSessionCount());
    ClassInstance* instance = g_class != nullptr ? g_class->GetInstance(m_sName) : nullptr;
    if (instance != nullptr) {
        // Start comes before Register, and the process is told last, so it hears of this service
        // only after its layer instance was started.
        instance->Start();
        if (instance->GetVormManager() != nullptr) instance->GetVormManager()->Register();
    }
    if (m_pProcess != nullptr) m_pProcess->NoteAvailability();
}

void Manager::SetStatus(int status) {
    m_nStatus = status;
    SendStatus();
}

std::string Manager::GetStatusName(int status) {
    switch (status) {
        case SERVICE_UP:
            return "Up";
        case SERVICE_DOWN:
            return "Down";
        default:
            return "Unknown";
    }
}

void Manager::SendStatus() {
    if (m_pProcess == nullptr) return;
    // The status is read when the lambda runs, so the record gets the value current then, not the
    // one at the call.
    m_pProcess->UpdateRecord(m_sName, [this](RemoteService& record) { record.m_nStatus = m_nStatus.load(); });
}

void Manager::SendOurCapabilities(const std::string& text) {
    // An empty text means the configured list, so this call cannot be used to clear the
    // capabilities.
    const std::vector<std::string> capabilities = SplitCapabilities(text.empty() ? GetOption("Capability") : text);
    if (m_pProcess == nullptr) return;
    m_pProcess->UpdateRecord(m_sName, [&](RemoteService& record) { record.m_Capabilities = capabilities; });
}

void Manager::SendCommand(const std::string& reply) {
    m_pLog->log(0, nullptr, "Command reply '%s'\n", reply.c_str());
    std::lock_guard<std::mutex> hold(m_CommandMutex);
    m_sLastCommandReply = reply;
}

std::string Manager::GetLastCommandReply() const {
    std::lock_guard<std::mutex> hold(m_CommandMutex);
    return m_sLastCommandReply;
}

RemoteService* Manager::FindRemote(const std::vector<std::string>& capabilities, RemoteService& out,
                                   VeskSession* session, bool flag) {
    return m_pProcess != nullptr ? m_pProcess->FindRemote(capabilities, out, session, flag) : nullptr;
}

std::shared_ptr<const RemoteService> Manager::GetRemoteManager(const std::string& name) {
    return m_pProcess != nullptr ? m_pProcess->GetRemoteManager(name) : nullptr;
}

// ---------------------------------------------------------------------------
// Sessions

void Manager::AddSession(VeskSession* session) {
    TarnLockHold hold(&m_SessionLock, kSessionTag);
    m_Sessions[session->GetId()] = session;
    JoinFreeListLocked(session);
    // Restarts the low-water mark at the present list size, so it measures from the last session
    // added. With three free sessions it is 3; two starts bring it to 1, and freeing both leaves
    // it at 1.
    m_nFreeLowWater = static_cast<int>(m_FreeList.size());
}

void Manager::RemoveSession(VeskSession* session) {
    TarnLockHold hold(&m_SessionLock, kSessionTag);
    auto found = m_Sessions.find(session->GetId());
    // The pointer is compared too, so that another session entered under the same id keeps its
    // place in the table.
    if (found != m_Sessions.end() && found->second == session) m_Sessions.erase(found);
    LeaveFreeListLocked(session);
}

VeskSession* Manager::FindSession(const std::string& id) {
    TarnLockHold hold(&m_SessionLock, kSessionTag);
    auto found = m_Sessions.find(id);
    return found != m_Sessions.end() ? found->second : nullptr;
}

std::vector<VeskSession*> Manager::GetSessions() {
    TarnLockHold hold(&m_SessionLock, kSessionTag);
    std::vector<VeskSession*> sessions;
    for (const auto& [id, session] : m_Sessions) sessions.push_back(session);
    // The map is ordered by id as text, where "10" comes before "9"; callers get channel order
    // instead.
    std::sort(sessions.begin(), sessions.end(),
              [](VeskSession* a, VeskSession* b) { return a->GetChannelNumber() < b->GetChannelNumber(); });
    return sessions;
}

int Manager::GetSessionCount() {
    TarnLockHold hold(&m_SessionLock, kSessionTag);
    return static_cast<int>(m_Sessions.size());
}

std::string Manager::NewTransactionId(const std::string& service) {
    // One counter for all managers of the process, so two services cannot draw the same number;
    // the process id keeps processes running side by side apart. Service "s" in process 512 may
    // get "s-512-7".
    static std::atomic<uint64_t> next{0};
    return service + "-" + std::to_string(getpid()) + "-" + std::to_string(++next);
}

// Choosing the session, taking it off the free list and giving it its transaction happen under one
// hold, so two callers cannot get the same free session. A client that is shutting down gets null
// even when the caller names a session.
VeskSession* Manager::TransactionStart(const std::string& id, ManagerMsg*, VeskSession* session) {
    TarnLockHold hold(&m_SessionLock, kStartTag);
    if (m_nClientState.load() == CLIENT_SHUTTING_DOWN) return nullptr;
    if (session == nullptr) {
        // Searched from the front, where the session that has been free longest sits; sessions
        // marked not for launch are passed over but stay on the list.
        for (VeskSession* free : m_FreeList) {
            if (!free->m_bNotForLaunch) {
                session = free;
                break;
            }
        }
        if (session == nullptr) {
            m_pLog->log(0, nullptr, "!No free session for a transaction of '%s'\n", m_sName.c_str());
            return nullptr;
        }
    }
    LeaveFreeListLocked(session);
    NoteFreeLowWaterLocked();
    // The id is set before TransactionNew, so the session already carries it when its new
    // transaction begins.
    session->SetTransactionId(id.empty() ? NewTransactionId(m_sName) : id);
    session->TransactionNew();
    return session;
}

bool Manager::TakeOffFreeList(VeskSession* session) {
    TarnLockHold hold(&m_SessionLock, kFreeTag);
    // False tells the caller that the session was not free, for instance because a transaction had
    // already taken it.
    const bool left = LeaveFreeListLocked(session);
    NoteFreeLowWaterLocked();
    return left;
}

// RemoveSession takes a session out of the table first; without this check a late call would put
// its pointer back on the free list, where a later start could pick it.
void Manager::FreeSession(VeskSession* session) {
    TarnLockHold hold(&m_SessionLock, kFreeTag);
    if (m_Sessions.count(session->GetId()) == 0) return;  // leaving
    JoinFreeListLocked(session);
}

bool Manager::IsOnFreeList(VeskSession* session) {
    TarnLockHold hold(&m_SessionLock, kFreeTag);
    return m_FreeIndex.count(session) != 0;
}

bool Manager::JoinFreeListLocked(VeskSession* session) {
    if (m_FreeIndex.count(session) != 0) return false;
    // A list iterator stays valid while other entries come and go, so the index can keep it and
    // leaving needs no search. List and index must change together.
    m_FreeIndex.emplace(session, m_FreeList.insert(m_FreeList.end(), session));
    return true;
}

bool Manager::LeaveFreeListLocked(VeskSession* session) {
    auto found = m_FreeIndex.find(session);
    if (found == m_FreeIndex.end()) return false;
    m_FreeList.erase(found->second);
    m_FreeIndex.erase(found);
    return true;
}

void Manager::NoteFreeLowWaterLocked() {
    const int size = static_cast<int>(m_FreeList.size());
    if (size < m_nFreeLowWater) m_nFreeLowWater = size;
}

int Manager::GetFreeCount() {
    TarnLockHold hold(&m_SessionLock, kFreeTag);
    return static_cast<int>(m_FreeList.size());
}

// Takes an id rather than a pointer, because the session may have left meanwhile; then nothing
// happens. The lock is held through the call, so RemoveSession cannot finish in between.
void Manager::ForgetPeer(const std::string& id, const Manager* manager, const std::string& peerId) {
    TarnLockHold hold(&m_SessionLock, kPeerTag);
    auto found = m_Sessions.find(id);
    if (found != m_Sessions.end()) found->second->ForgetPeer(manager, peerId);
}

// ---------------------------------------------------------------------------
// Messages

bool Manager::FindAndSend(VeskSession* session, ManagerMsg* message, bool endOfCall) {
    // Owned from the first line, so every early return deletes the message; only the release at
    // the end passes it on.
    std::unique_ptr<ManagerMsg> owned(message);
    if (!owned) return false;
    if (session == nullptr) {
        ++m_nErrors;
        m_pLog->log(0, nullptr, "!Message without session dropped: %s\n", owned->GetAsString().c_str());
        return false;
    }
    owned->m_sSourceInstance = m_sName;
    owned->m_sReplyAddress = "127.0.0.1/" + m_sName;
    const std::string kind = owned->GetKind();
    VeskSession::Peer peer = session->GetPeer(kind);
    // Only a new transaction may create a pairing. Other types without a peer fall through to the
    // two drops below.
    if (!peer && owned->m_nType == MM_NEW_TRANSACTION) {
        RemoteService found;
        std::string target;
        // A service matching the required capabilities wins; without any, or without a match, the
        // configured Remote is the target.
        if (!owned->GetReqCapabilities().empty() && FindRemote(owned->GetReqCapabilities(), found, session, true)) {
            target = found.m_sName;
        } else {
            target = GetOption("Remote");
        }
        Manager* remote = m_pProcess != nullptr ? m_pProcess->GetManager(target) : nullptr;
        // StartPaired only borrows the message, which is still needed for the send below. A target
        // without a manager in this process leaves the peer empty and is refused like a full one.
        if (remote != nullptr) peer = remote->StartPaired(session->GetTransactionId(), owned.get(), session, kind);
        if (!peer) {
            m_pLog->log(0, session, "!No free session at '%s', transaction refused\n", target.c_str());
            // It names the transaction it refuses: by the time it arrives the
            // session may serve another one, which it is not about.
            const std::vector<std::string> items = {session->GetTransactionId()};
            auto refused = std::make_unique<ManagerMsg>(MM_REFUSED, session, &items);
            refused->m_sSourceInstance = target;
            // Goes to this manager's own queue, not the target's. Being no channel event it is
            // never delivered inside this call, so the caller sees false without its client being
            // re-entered.
            Enqueue(refused.release());
            return false;
        }
        session->SetPeer(kind, peer);
    }
    if (!peer && endOfCall) {
        m_pLog->log(0, session, "~Peer of kind '%s' gone, end of call not sent\n", kind.c_str());
        return false;
    }
    if (!peer) {
        ++m_nErrors;
        m_pLog->log(0, session, "!No peer of kind '%s', dropped: %s\n", kind.c_str(), owned->GetAsString().c_str());
        return false;
    }
    // The receiving client is given this id with the message, so it must name the peer's session,
    // not the sender's.
    owned->m_sSessionId = peer.id;
    peer.manager->Enqueue(owned.release());
    return true;
}

VeskSession::Peer Manager::StartPaired(const std::string& id, ManagerMsg* message, VeskSession* sender,
                                       const std::string& kind) {
    // Held over both steps, and taken again inside TransactionStart, which works because the lock
    // is re-entrant. The way back to the sender is therefore set before another holder of the lock
    // sees the session.
    TarnLockHold hold(&m_SessionLock, kStartTag);
    VeskSession* session = TransactionStart(id, message, nullptr);
    if (session == nullptr) return VeskSession::Peer();
    // The target's own requests go back to the session that started it.
    session->SetPeer("default", VeskSession::Peer{sender->GetManager(), sender->GetId()});
    m_pLog->log(0, session, "Paired with '%s' (%s)\n", sender->GetId().c_str(), kind.c_str());
    return VeskSession::Peer{this, session->GetId()};
}

// The message may already be deleted when this returns, so the caller must not touch it again.
void Manager::Enqueue(ManagerMsg* message) {
    std::unique_ptr<ManagerMsg> owned(message);
    owned->m_nSentMicros = tarn::plat::Clock::MonoMicros();
    bool here = false;
    bool busy = false;
    {
        std::lock_guard<std::mutex> hold(m_QueueMutex);
        if (m_bStopping) return;
        ++m_nQueued;
        // A channel event only hands the call's request or event on to a
        // channel: with nothing before it and nobody delivering, the sender
        // delivers it itself (one thread hand-off less per message). Its
        // order stays: whatever comes meanwhile queues behind it.
        busy = m_bDelivering;
        // If a handler sends to this same manager during its delivery, busy is true and the new
        // message queues instead of nesting.
        here = owned->m_nType == MM_CHANNEL_EVENT && m_Queue.empty() && !busy;
        if (here) m_bDelivering = true;
        else m_Queue.push_back(std::move(owned));
    }
    if (!here) {
        // Whoever is delivering looks again before it stops (a sender wakes
        // the delivery thread then); a delivery thread that is running
        // takes this one with its batch: only a sleeping one is woken.
        if (!busy) m_DeliverySleeper.Wake();
        return;
    }
    if (!m_bHalted.load(std::memory_order_relaxed)) Dispatch(owned.get());
    // Deleted before it is counted, so whoever waits for this delivery finds the message gone.
    owned.reset();
    // All under the lock: once it is let go, a stopping manager may go.
    std::lock_guard<std::mutex> hold(m_QueueMutex);
    DoneDeliveringLocked(1);
    // What was queued meanwhile is the delivery thread's.
    if (!m_Queue.empty()) m_DeliverySleeper.Wake();
}

// Wakes Drain and StopDelivery, but only when one of them waits, which spares the usual delivery a
// notify.
void Manager::DoneDeliveringLocked(uint64_t count) {
    m_nDelivered += count;
    m_bDelivering = false;
    if (m_nDrainWaiters > 0) m_DrainCv.notify_all();
}

void Manager::DeliveryLoop() {
    // Named for ps, top and perf (at most 15 characters).
    pthread_setname_np(pthread_self(), ("mgr-" + m_sName).substr(0, 15).c_str());
    std::deque<std::unique_ptr<ManagerMsg>> batch;
    // Held except while a batch is delivered; handlers can therefore enqueue, and what they add
    // goes into the next batch.
    std::unique_lock<std::mutex> lock(m_QueueMutex);
    for (;;) {
        while (!m_bStopping && (m_Queue.empty() || m_bDelivering)) m_DeliverySleeper.Sleep(lock, -1);
        if (m_bStopping) return;
        // What was queued so far goes in one pass, in its order.
        batch.swap(m_Queue);
        m_bDelivering = true;
        lock.unlock();
        for (std::unique_ptr<ManagerMsg>& message : batch) {
            // Stopped: what is left is dropped, as if still queued.
            if (m_bHalted.load(std::memory_order_relaxed)) break;
            Dispatch(message.get());
            message.reset();
        }
        // Counts the whole batch, including messages dropped by a halt. The count moves once per
        // batch: after five messages it jumps by five.
        const uint64_t done = batch.size();
        batch.clear();
        lock.lock();
        DoneDeliveringLocked(done);
    }
}

// Runs without the queue mutex and only borrows the message; the caller deletes it afterwards.
// Without a client the message is logged and counted as a request, but not as an error.
void Manager::Dispatch(ManagerMsg* message) {
    ++m_nRequests;
    if (m_pProcess != nullptr) m_pProcess->TraceDelivery(this, message);
    ClientInterface* client = m_pClient.load();
    if (client == nullptr) {
        m_pLog->log(0, nullptr, "!No client for %s\n", message->GetAsString().c_str());
        return;
    }
    switch (message->m_nType) {
        case MM_REPLY:
            client->MessageExaminer(message);
            return;
        case MM_REQUEST:
        case MM_NEW_TRANSACTION:
        case MM_REFUSED:
        case MM_END_TRANSACTION:
            client->HandleClientRequest(message, message->m_sSessionId);
            return;
        case MM_CHANNEL_EVENT:
            client->HandlePassthruRequest(message, message->m_sSessionId);
            return;
        default:
            ++m_nErrors;
            m_pLog->log(0, nullptr, "!Message of type %d dropped\n", message->m_nType);
    }
}

void Manager::StopDelivery() {
    {
        std::lock_guard<std::mutex> hold(m_QueueMutex);
        m_bStopping = true;
        // Set together with m_bStopping so that a running delivery can see the stop without taking
        // the mutex.
        m_bHalted = true;
        m_Queue.clear();
        m_DrainCv.notify_all();
    }
    m_DeliverySleeper.Wake();
    // Must not run on the delivery thread, which would be joining itself. A second call, such as
    // the destructor's after an explicit stop, finds nothing to join.
    if (m_Thread.joinable()) m_Thread.join();
    // A sender still delivering its message finishes it first.
    std::unique_lock<std::mutex> lock(m_QueueMutex);
    ++m_nDrainWaiters;
    m_DrainCv.wait(lock, [this] { return !m_bDelivering; });
    --m_nDrainWaiters;
}

bool Manager::Drain(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_QueueMutex);
    // Fixed at the call, so later messages do not prolong the wait: with 10 queued and 7 delivered
    // it waits for 10, even if an eleventh arrives. A stop also ends the wait and returns true;
    // only the timeout gives false.
    const uint64_t target = m_nQueued;
    ++m_nDrainWaiters;
    const bool drained = m_DrainCv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                            [&] { return m_bStopping || m_nDelivered >= target; });
    --m_nDrainWaiters;
    return drained;
}
