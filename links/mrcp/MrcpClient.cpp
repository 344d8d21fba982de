/*
 * Sends each session's MRCP request text to the speech server and keeps the tables by which the
 * communicator thread matches answers to sessions. A request passes from HandleClientRequest
 * through SendRequest to SendRequestText, which files its CSeq, fills in the server address and
 * writes to the shared or the session's own socket. The communicator calls back into the sequence,
 * session id and old-session tables, each under its own mutex. ClientInitSessions must have run
 * before the communicator gets past its first wait, and the communicator thread must end before
 * this object goes.
 */
#include "MrcpClient.h"

#include <cstring>

#include "ClassChannel.h"
#include "ClassInstance.h"
#include "ClassVormManager.h"
#include "Manager.h"
#include "ManagerMsg.h"
#include "MrcpCommunicator.h"
#include "MrcpSession.h"
#include "PlatformBase.h"
#include "TarnLog.h"
#include "TarnUtils.h"
#include "VeskLog.h"
#include "platform/Clock.h"
#include "platform/Thread.h"

namespace {

// Twenty-one characters, the same width as the token MainLoop formats, so putting the real address
// in leaves the length of the request unchanged.
constexpr char kHostToken[] = "000.000.000.000:00000";
// An entry goes once it is more than this old; one of exactly 300 seconds stays.
constexpr long kOldSessionSeconds = 300;
constexpr long kPurgeSeconds = 10;

// Returns -1 when there is no such header, which SendRequestText takes as nothing to file. The
// number ends at the first character that is not a digit, so "CSeq: 42" followed by a line end
// gives 42.
long SeqOf(const std::string& text) {
    const size_t at = text.find("CSeq: ");
    if (at == std::string::npos) return -1;
    return atol(text.substr(at + 6, 20).c_str());
}

}  // namespace

// The settings and the DOWN status are in place before Run starts the communicator thread, which
// reads its own settings through this client. That thread then idles until ClientInitSessions
// marks it ready.
MrcpClient::MrcpClient(Manager* manager) : ClassClient(manager, true) {
    m_Capabilities = TarnUtils::Split(GetConfig("Capability"), ",");
    m_sType = GetConfig("Type");
    // Pause in milliseconds after each successful send; 0 means none.
    m_nDelayMs = GetConfigNumber("MrcpDelay", 0);
    m_pManager->SetStatus(SERVICE_DOWN);
    m_pCommunicator = std::make_unique<MrcpCommunicator>(this);
    m_pCommunicator->Run();
    ReleasePool();  // the pool's set-up may run from here on
}

// After RequestStop the communicator is already gone and the second DeleteCommunicator finds an
// empty pointer. Without a RequestStop the thread ends here, while the tables it uses still exist.
MrcpClient::~MrcpClient() {
    StopCallbacks();
    DeleteCommunicator();
}

// The communicator thread ends before the base class begins its own stop, so no server packet is
// dispatched into a client that is already stopping.
void MrcpClient::RequestStop() {
    GetLog()->log(8001, nullptr, "Deleting communicator");
    DeleteCommunicator();
    GetLog()->log(8003, nullptr, "Deleted communicator");
    ClassClient::RequestStop();
}

// The communicator's own thread reaches it through this client (a
// teardown answer wakes it): the thread ends before the pointer is
// cleared, never while the object is being destroyed.
void MrcpClient::DeleteCommunicator() {
    if (m_pCommunicator) m_pCommunicator->Stop();
    m_pCommunicator.reset();
}

// Puts an MrcpSession in place of the session of every pool slot that has a channel, publishes the
// list and only then lets the communicator go on.
void MrcpClient::ClientInitSessions() {
    m_pManager->GetFreeCount();
    std::vector<MrcpSession*> made;
    for (int index = 0; index < GetPoolSize(); ++index) {
        ClassSession* old = GetSession(index);
        if (old == nullptr || old->GetChannel() == nullptr) continue;
        // On the channel's own thread, so no event handler of the channel
        // holds the old session while it goes.
        ClassChannel* channel = old->GetChannel();
        MrcpSession* session = nullptr;
        // The task captures locals of this loop turn by reference, so it has to finish before the
        // turn ends.
        channel->Post([&] {
            session = new MrcpSession(this, channel);
            ReplaceSession(index, session);
        });
        channel->Drain(60000);
        // Still null when the task has not run; such a slot is left out of the list.
        if (session != nullptr) made.push_back(session);
    }
    {
        // The list is built outside the lock and swapped in whole, so the communicator thread sees
        // either none of the new sessions or all of them.
        std::lock_guard<std::mutex> hold(m_PoolMutex);
        m_MrcpSessions = made;
    }
    if (!made.empty()) PlatformBase::ProcessPlatformEvent(1, GetInstance(), "Set:Mrcp started");
    // Comes last because it releases MainLoop from its first wait, and Serve walks the session
    // list published above.
    m_pCommunicator->SetReady();
}

// Returns a copy, so callers walk it without holding the lock. The pointers in it are not owned by
// the caller.
std::vector<MrcpSession*> MrcpClient::GetMrcpSessions() const {
    std::lock_guard<std::mutex> hold(m_PoolMutex);
    return m_MrcpSessions;
}

// Adjusts the channel state and teardown number for the message type, then sends the message's
// text whatever the type was. An unknown session id, or a session that is not an MrcpSession, ends
// here with a log line.
void MrcpClient::HandleClientRequest(ManagerMsg* message, const std::string& sessionId) {
    auto* session = dynamic_cast<MrcpSession*>(m_pManager->FindSession(sessionId));
    VeskLog* log = GetLog();
    if (session == nullptr) {
        if (message->m_nType == MM_END_TRANSACTION) {
            log->log(8007, nullptr, "Unable to determine session context for setup of'%s', msg ignored", sessionId.c_str());
        } else {
            log->log(8010, nullptr, "Unable to determine session 5 context for '%s', msg ignored", sessionId.c_str());
        }
        return;
    }
    log->log(8014, session, "Client request %d", message->m_nType);
    switch (message->m_nType) {
        case MM_NEW_TRANSACTION:
            log->log(8017, session, "New transaction");
            if (session->GetChannel() != nullptr) session->GetChannel()->SetState(CS_IN_CALL);
            // Drops the teardown number left by the session's previous transaction.
            session->SetTeardownSeq(0);
            break;
        case MM_END_TRANSACTION:
            log->log(8019, session, "End trans req, tearing down");
            if (session->GetChannel() != nullptr) session->GetChannel()->SetState(CS_RELEASED);
            break;
        case MM_REQUEST:
            break;
        default:
            // Only logged: control leaves the switch and the text is still sent below.
            log->log(8022, session, "!Unable to react to msg %d in MrcpClient", message->m_nType);
    }
    SendRequest(message, session);
}

// Only the first item is the request text. A message without items becomes an empty text, which
// SendRequestText handles by type.
void MrcpClient::SendRequest(ManagerMsg* message, MrcpSession* session) {
    const std::vector<std::string> items = message->GetItems();
    SendRequestText(items.empty() ? std::string() : items[0], message->m_nType, session);
}

// Files the sequence number, resolves the text, connects first if it is a SETUP in per-session
// mode, then writes. The searches and log lines use the original text; only the wire form goes to
// the socket.
void MrcpClient::SendRequestText(const std::string& text, int type, MrcpSession* session) {
    VeskLog* log = GetLog();
    if (text.empty()) {
        if (type != MM_END_TRANSACTION) {
            log->log(8030, session, "!Empty msg body\n");
            return;
        }
        // Nothing to tear down (no set-up answer came): the transaction
        // ends now rather than when the watchdog finds it.
        log->log(8027, session, "Empty msg body - no setup responce?\n");
        // Set before TransactionEnd, in the same order as in CloseServer. FindSessionById reads
        // this flag to keep quiet about an id that no longer matches.
        session->m_bEndRequested = true;
        session->TransactionEnd();
        return;
    }
    const long seq = SeqOf(text);
    // Filed before the send, because the communicator thread may read the answer before Send has
    // even returned here.
    if (seq >= 0) AttachSequence(seq, session);
    const std::string wire = ResolveHostToken(text);
    if (TarnUtils::stristr(text.c_str(), "TEARDOWN") != nullptr) {
        session->SetTeardownSeq(seq);
        log->log(8033, session, "Teardown. Sequence num is %ld\n", seq);
    }
    MrcpCommunicator* communicator = m_pCommunicator.get();
    if (TarnUtils::stristr(text.c_str(), "SETUP rtsp://") != nullptr) {
        session->SetSetupTime(tarn::plat::Clock::WallSeconds());
        if (!communicator->IsSingleSocket()) {
            const int fd = TarnUtils::GetConnectedSocket(communicator->GetHost(), communicator->GetPort(), true);
            // A close request left from the previous connection would make Serve close the new
            // socket on its next pass, so it is cleared before the socket is handed over.
            session->m_bSocketCloseRequest = false;
            session->GetSocket().Adopt(fd);
            log->log(8067, session, "Connected to server '%s:%d', socket %d\n", communicator->GetHost().c_str(),
                     communicator->GetPort(), fd);
            // In per-session mode Serve sleeps in poll without a timeout on the sockets it knew
            // of. Waking it makes it rebuild the set with this one included.
            communicator->Wake();
        }
    }
    MrcpSocket& socket = communicator->IsSingleSocket() ? communicator->GetSharedSocket() : session->GetSocket();
    if (!socket.Send(wire.data(), wire.size())) {
        log->log(8033, session, "!Request to send but sess socket closed, loosing '%s'\n", text.c_str());
        return;
    }
    // Sleeps on the caller's thread, so it also holds back the caller's next request.
    if (m_nDelayMs > 0) tarn::plat::SleepMillis(m_nDelayMs);
    if (log->ShouldLog(0, LOG_VERBOSE)) TarnUtils::Dump(wire.data(), static_cast<int>(wire.size()), "<- To MRCP Server", log->GetLog());
    ClassChannel* channel = session->GetChannel();
    if (channel != nullptr) {
        channel->m_nLastSendTime = tarn::plat::Clock::WallSeconds();
        if (channel->Logs(LOG_INFO)) channel->log(LOG_INFO, "Packet sent, setup time %u - '%s'\n", 0u, text.c_str());
    }
}

// Works on a copy in two steps: the address replaces the token, then a text carrying the encoded
// marker is turned into bytes. Without the marker the first step's result is returned as it is.
std::string MrcpClient::ResolveHostToken(const std::string& text) const {
    std::string resolved = text;
    const size_t at = resolved.find(kHostToken);
    if (at != std::string::npos) resolved.replace(at, sizeof(kHostToken) - 1, m_pCommunicator->GetHostToken());
    if (resolved.find("<vesk_encoded>") == std::string::npos) return resolved;
    int length = 0;
    char* wire = TarnUtils::NarrowToWide(resolved.c_str(), length);
    // Built with the explicit length, so zero bytes inside the data survive. A null result gives
    // an empty string. The buffer is released only after this copy.
    std::string bytes(wire != nullptr ? wire : "", wire != nullptr ? static_cast<size_t>(length) : 0);
    if (wire != nullptr) TarnUtils::tarn_delete(wire, true, __FILE__, __LINE__);
    return bytes;
}

// ---------------------------------------------------------------------------
// Tables

void MrcpClient::AttachSequence(long seq, MrcpSession* session) {
    // emplace leaves an existing entry alone, so a repeated number stays with the session that
    // filed it first.
    std::lock_guard<std::mutex> hold(m_SeqMutex);
    auto [it, added] = m_Sequences.emplace(seq, session);
    if (!added) {
        GetLog()->log(8038, session, "!Sequence %ld repeated\n", seq);
        return;
    }
    GetLog()->log(8041, session, "~Seq %ld attached, tsn %zu\n", seq, m_Sequences.size());
}

// Looks up and removes in one locked step, so a request is matched once: a second answer with the
// same number gets null and must be found by its Session id.
MrcpSession* MrcpClient::DetachSequence(long seq) {
    std::lock_guard<std::mutex> hold(m_SeqMutex);
    auto found = m_Sequences.find(seq);
    if (found == m_Sequences.end()) {
        GetLog()->log(8044, nullptr, "Sequence %ld is not known\n", seq);
        return nullptr;
    }
    MrcpSession* session = found->second;
    m_Sequences.erase(found);
    GetLog()->log(0, session, "~Seq %ld removed, tsn %zu\n", seq, m_Sequences.size());
    return session;
}

MrcpSession* MrcpClient::FindSessionById(const std::string& id) {
    MrcpSession* session = nullptr;
    {
        // The lock covers only the lookup; the session's own methods and the log are called after
        // it is released.
        std::lock_guard<std::mutex> hold(m_IdMutex);
        auto found = m_SessionIds.find(id);
        if (found != m_SessionIds.end()) session = found->second;
    }
    if (session == nullptr) {
        GetLog()->log(8050, nullptr, "Session '%s' is not known\n", id.c_str());
        return nullptr;
    }
    GetLog()->log(8052, session, "~Resolved using sess '%s'\n", id.c_str());
    const std::string own = session->GetRtspId();
    // A mismatch is logged but the session is still returned, so the table entry wins over the id
    // the session itself holds.
    if (!session->m_bEndRequested && own != id) {
        GetLog()->log(8064, session, "!Sess id mismatch '%s/%s'\n", id.c_str(), own.c_str());
    }
    return session;
}

// The first owner of an id keeps it; a later session asking for the same id is only logged.
void MrcpClient::AttachSessionId(MrcpSession* session, const std::string& id) {
    std::lock_guard<std::mutex> hold(m_IdMutex);
    auto [it, added] = m_SessionIds.emplace(id, session);
    if (!added) {
        GetLog()->log(8054, session, "!Sess '%s' exists, cannot add\n", id.c_str());
        return;
    }
    GetLog()->log(8057, session, "Attached to sess '%s'\n", id.c_str());
}

// Removes the entry whoever owns it, unlike EraseSessionId, which checks the owner.
void MrcpClient::ClearSessionId(const std::string& id) {
    if (id.empty()) return;
    std::lock_guard<std::mutex> hold(m_IdMutex);
    const bool found = m_SessionIds.erase(id) != 0;
    GetLog()->log(8065, nullptr, "Cleared sess '%s' (%s found)\n", id.c_str(), found ? "" : "not");
}

// Removes the session's own id and no one else's. If the id the session holds is filed under
// another session, the entry stays, since that session still gets its events through it.
void MrcpClient::EraseSessionId(MrcpSession* session) {
    if (session == nullptr) {
        GetLog()->log(8059, nullptr, "!Sess is null, cannot delete\n");
        return;
    }
    const std::string id = session->GetRtspId();
    std::lock_guard<std::mutex> hold(m_IdMutex);
    auto found = m_SessionIds.find(id);
    const bool ours = found != m_SessionIds.end() && found->second == session;
    if (found != m_SessionIds.end() && !ours) {
        GetLog()->log(8061, session, "!Sess '%s' does not belong to us(%s), cannot delete\n", id.c_str(),
                      session->GetId().c_str());
        return;
    }
    if (ours) m_SessionIds.erase(found);
    GetLog()->log(8063, session, "Erased at %p sess '%s', %s found, size %zu\n", static_cast<void*>(session), id.c_str(),
                  ours ? "" : "not", m_SessionIds.size());
}

// DispatchPacket asks this before filing an id it does not know, so a late answer cannot bring an
// ended session back. Age is not checked: an entry counts until a purge removes it.
bool MrcpClient::IsOldSession(const std::string& id) {
    std::lock_guard<std::mutex> hold(m_OldMutex);
    const bool old = m_OldSessions.count(id) != 0;
    GetLog()->log(8066, nullptr, "Session '%s' is %s\n", id.c_str(), old ? "old" : "new");
    return old;
}

// Adding an id again renews its time. Purging happens only here and at most every 10 seconds:
// after a purge at 1000, an addition at 1005 returns early, and one at 1010 removes entries filed
// before 710.
void MrcpClient::AddOldSession(const std::string& id) {
    const long now = tarn::plat::Clock::WallSeconds();
    std::lock_guard<std::mutex> hold(m_OldMutex);
    m_OldSessions[id] = now;
    if (now - m_nLastPurge < kPurgeSeconds) return;
    m_nLastPurge = now;
    for (auto it = m_OldSessions.begin(); it != m_OldSessions.end();) {
        // erase returns the following element, which keeps the walk valid after a removal.
        it = now - it->second > kOldSessionSeconds ? m_OldSessions.erase(it) : std::next(it);
    }
}

// Counts set-ups by their length in whole seconds: two of 3 seconds leave the value 2 under key 3.
void MrcpClient::CountSetupDuration(long seconds) {
    std::lock_guard<std::mutex> hold(m_DurationMutex);
    ++m_SetupDurations[seconds];
}

std::map<long, long> MrcpClient::GetSetupDurations() {
    std::lock_guard<std::mutex> hold(m_DurationMutex);
    return m_SetupDurations;
}

// ---------------------------------------------------------------------------
// Commands and management

void MrcpClient::HandleUserCommand(const std::string& text) { GetLog()->log(8024, nullptr, "User command '%s'\n", text.c_str()); }

// Takes the table locks one after another and never two together, so no lock order arises; the
// counts may come from slightly different moments.
std::string MrcpClient::GetSizes() {
    GetLog()->log(0, nullptr, "!Got MrcpClient sizes\n");
    size_t seqs = 0;
    size_t ids = 0;
    size_t olds = 0;
    {
        std::lock_guard<std::mutex> hold(m_SeqMutex);
        seqs = m_Sequences.size();
    }
    {
        std::lock_guard<std::mutex> hold(m_IdMutex);
        ids = m_SessionIds.size();
    }
    {
        std::lock_guard<std::mutex> hold(m_OldMutex);
        olds = m_OldSessions.size();
    }
    return "Seq " + std::to_string(seqs) + ", Sess " + std::to_string(ids) + ", Old " + std::to_string(olds) +
           ", Caps " + std::to_string(m_Capabilities.size());
}

std::string MrcpClient::GetVersion() { return TarnUtils::GetVersion("VESK MRCP 1.0 "); }

void MrcpClient::HandleCommand(const std::vector<std::string>& words) {
    // The third word is the subcommand, so fewer than three cannot be served, nor are they passed
    // to the base class.
    if (words.size() < 3) {
        printf("mrcp: What?\n");
        return;
    }
    ClassClient::HandleCommand(words);
    VeskLog* log = GetLog();
    if (words[2] == "timing") {
        log->log(8064, nullptr, "!MRCP Setup timing\n");
        for (const auto& [seconds, count] : GetSetupDurations()) {
            log->log(8064, nullptr, "!\tDuration %2ld - %8ld times\n", seconds, count);
        }
    } else if (words[2] == "sessions") {
        // Held for the whole listing, which keeps entries from being removed meanwhile. The mutex
        // is not recursive, so nothing called in the loop may use the session id table.
        std::lock_guard<std::mutex> hold(m_IdMutex);
        log->log(8065, nullptr, "Total %zu sessions at %p\n", m_SessionIds.size(), static_cast<void*>(this));
        for (const auto& [id, session] : m_SessionIds) {
            if (session->GetChannel() != nullptr)
                session->GetChannel()->log(LOG_INFO, "Session '%s' with sid '%s'\n", session->GetId().c_str(), id.c_str());
            log->log(8065, session, "Session '%s' with sid '%s'\n", session->GetId().c_str(), id.c_str());
        }
    }
}

// Limits the resource update to once in 5 seconds, however often the hook is called.
void MrcpClient::ClassClientHook() {
    const long now = tarn::plat::Clock::WallSeconds();
    if (now - m_nLastVormUpdate < 5) return;
    m_nLastVormUpdate = now;
    UpdateMrcpVormResources();
}

// Registers the paths that UpdateMrcpVormResources later fills; the base path is spelled out in
// both and has to stay the same.
void MrcpClient::ClassCientAddVormResources() {
    ClassVormManager* vorm = GetInstance() != nullptr ? GetInstance()->GetVormManager() : nullptr;
    if (vorm == nullptr) return;
    const std::string base = "/Vesk/<#Host>/Config/<#ConfigName>/Service/<#Service>/";
    vorm->AddResource(base + "Version", "Version", "Mrcp client version");
    vorm->AddResource(base + "Host", "Host", "Host Address");
    vorm->AddResource(base + "Port", "Port", "Port Number");
    vorm->AddResource(base + "Type", "Type", "Service Type");
    // Only the first capability counts: "Speak,Recog" gives "Speak", and a value without a comma
    // is taken whole. Anything but exactly "Speak", an empty setting included, is filed under
    // Recog.
    const std::string first = GetConfig("Capability").substr(0, GetConfig("Capability").find(','));
    const std::string prefix = first == "Speak" ? "Mrcp/Speak/" : "Mrcp/Recog/";
    vorm->AddResource(base + "Alarm/" + prefix + "Warning", "Warning", "Warning Alarm");
    vorm->AddResource(base + "Alarm/" + prefix + "Error", "Error", "Error Alarm");
}

// Host and port are read from the configuration each time, while the type is the value kept by the
// constructor.
void MrcpClient::UpdateMrcpVormResources() {
    ClassVormManager* vorm = GetInstance() != nullptr ? GetInstance()->GetVormManager() : nullptr;
    if (vorm == nullptr) return;
    const std::string base = "/Vesk/<#Host>/Config/<#ConfigName>/Service/<#Service>/";
    vorm->UpdateResource(base + "Version", GetVersion());
    vorm->UpdateResource(base + "Host", GetConfig("Host"));
    vorm->UpdateResource(base + "Port", GetConfig("Port"));
    vorm->UpdateResource(base + "Type", m_sType);
}
