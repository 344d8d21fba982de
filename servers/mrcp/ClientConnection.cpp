/*
 * Serves one RTSP client: received bytes are framed into messages, and each is routed to the
 * synthesizer or recognizer session filed under its session id, or answered directly. SETUP takes
 * sessions from the server context and files them, at most one of each kind per id. One mutex
 * guards the socket and its queued output, another the session table. Replies go out without
 * blocking: what the socket does not accept is queued, and the waker is told so that a later flush
 * can send it. Dropping only asks the sessions to end; they leave the table when they are
 * returned.
 */
#include "ClientConnection.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>

#include "AsrBase.h"
#include "ClassChannel.h"
#include "ClassGlobals.h"
#include "MrcpMessage.h"
#include "MrcpTemplates.h"
#include "ServerContext.h"
#include "MrcpLog.h"
#include "TarnParameters.h"
#include "TarnUtils.h"
#include "TtsBase.h"
#include "platform/Clock.h"

namespace {

constexpr int kReadBytes = 65536;

// The resource a start line names (-1: none).
int KindOf(const std::string& startLine) {
    // The result is also the index of the session's slot under its id. A line with both words
    // counts as synthesizer.
    if (startLine.find("synthesizer") != std::string::npos) return MrcpSession::SYNTHESIZER;
    if (startLine.find("recognizer") != std::string::npos) return MrcpSession::RECOGNIZER;
    return -1;
}

// Shared by all connections and atomic, so ids made on different threads differ even if their
// random parts agree.
std::atomic<unsigned> g_nIdCounter{0};

}  // namespace

// The socket must not block, because Receive() reads while holding the send lock and would
// otherwise keep senders waiting. A negative socket makes a connection that is closed from the
// start.
ClientConnection::ClientConnection(ServerContext* context, int socket, const std::string& address)
    : TarnCounter("ClientConnection"), m_pContext(context), m_nSocket(socket), m_sAddress(address) {
    if (socket >= 0) TarnSendQueue::MakeNonBlocking(socket);
    if (g_class != nullptr) ++g_class->m_nConnections;
}

ClientConnection::~ClientConnection() {
    Close();
    if (g_class != nullptr) --g_class->m_nConnections;
}

void ClientConnection::Close() {
    // Under the send lock: no send uses a descriptor being closed.
    std::lock_guard<std::mutex> hold(m_SendMutex);
    CloseLocked();
}

// The caller holds m_SendMutex, which is not recursive, so code under that lock must use this and
// not Close(). A second call finds -1 and does nothing.
void ClientConnection::CloseLocked() {
    const TSOCKET socket = m_nSocket.load();
    if (socket < 0) return;
    // The time first: whoever sees the connection closed sees when it closed.
    m_nClosedTime = tarn::plat::Clock::MonoMillis() / 1000;
    // Set before the close: the system may give the number to a new connection as soon as it is
    // free. Output still queued is thrown away.
    m_nSocket = -1;
    TarnUtils::CloseSocket(socket);
    m_Output.Clear();
}

// True means the connection goes on, even if nothing was read. False means it is closed or its
// stream was refused; a refusal does not close the socket here.
bool ClientConnection::Receive() {
    char buffer[kReadBytes];
    ssize_t length;
    int socket;
    {
        // Under the send lock: a sender cannot close the number meanwhile.
        std::lock_guard<std::mutex> hold(m_SendMutex);
        socket = m_nSocket.load();
        if (socket < 0) return false;
        do {
            length = ::recv(socket, buffer, sizeof buffer, 0);
        } while (length < 0 && errno == EINTR);
        // Nothing to read just now is no disconnect.
        if (length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (length <= 0) {
            MrcpLog(LOG_INFO, "Client socket %d disconnected\n", socket);
            CloseLocked();
            return false;
        }
    }
    // The level is checked first to spare formatting up to 64 KB for nothing. The length is given
    // because the buffer has no terminating zero.
    if (g_pLog != nullptr && g_pLog->GetLevel() >= LOG_VERBOSE)
        MrcpLog(LOG_VERBOSE, "Got '%.*s', len %d\n", static_cast<int>(length), buffer, static_cast<int>(length));
    // Runs after the send lock is released, since Route() may answer through Send(), which takes
    // the same lock.
    return Frame(std::string(buffer, static_cast<size_t>(length)), [this](const std::string& message) { Route(message); });
}

const FramingRule ClientConnection::kFraming = {"RTSP", {"content-length"}, {}, kMaxBuffered, kMaxBuffered, true};

// Incomplete bytes stay in m_Framing for the next call. After a refusal they are cleared, because
// the start of the next message can no longer be found.
bool ClientConnection::Frame(const std::string& bytes, const std::function<void(const std::string&)>& route) {
    m_Framing.Append(bytes);
    for (;;) {
        std::string message;
        std::string reason;
        switch (m_Framing.Take(message, reason)) {
            case LengthFraming::Result::NeedMore:
                return true;
            case LengthFraming::Result::Refused:
                MrcpLog(LOG_WARNING, "Client at '%s' refused: %s\n", m_sAddress.c_str(), reason.c_str());
                m_Framing.Clear();
                return false;
            case LengthFraming::Result::Message:
                route(message);
                break;
        }
    }
}

// True means sent or queued, not that the client has received it. On overflow or failure the
// connection is closed and the queue lost.
bool ClientConnection::Send(const std::string& text) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> hold(m_SendMutex);
        const TSOCKET socket = m_nSocket.load();
        if (socket < 0) return false;
        // Only the step from an empty to a filled queue needs a wake-up. If two texts in a row are
        // queued, the first wakes and the second does not, as the flush is already due.
        const bool waited = !m_Output.Empty();
        switch (m_Output.Send(socket, text)) {
            case TarnSendQueue::Result::Sent:
                return true;
            case TarnSendQueue::Result::Queued:
                wake = !waited;
                break;
            case TarnSendQueue::Result::Overflow:
                MrcpLog(LOG_WARNING, "Client socket %d leaves over %zu bytes unread, closed\n", socket, m_Output.Limit());
                CloseLocked();
                return false;
            case TarnSendQueue::Result::Failed:
                MrcpLog(LOG_INFO, "Client socket %d failed sending (error %d), closed\n", socket, errno);
                CloseLocked();
                return false;
        }
    }
    // Called without the lock, so the waker may itself use HasOutput() or Flush().
    if (wake && m_Waker) m_Waker();
    return true;
}

// True also when part of the output is still waiting; HasOutput() tells whether to flush again.
bool ClientConnection::Flush() {
    std::lock_guard<std::mutex> hold(m_SendMutex);
    const TSOCKET socket = m_nSocket.load();
    if (socket < 0) return false;
    if (m_Output.Flush(socket) != TarnSendQueue::Result::Failed) return true;
    MrcpLog(LOG_INFO, "Client socket %d failed sending (error %d), closed\n", socket, errno);
    CloseLocked();
    return false;
}

bool ClientConnection::HasOutput() {
    std::lock_guard<std::mutex> hold(m_SendMutex);
    return !m_Output.Empty();
}

void ClientConnection::SendRtspError(int code, const std::string& sequence, const std::string& session) {
    std::string text = mrcp_text::kRtspError;
    MrcpMessage::Fill(text, "CODE", std::to_string(code));
    MrcpMessage::Fill(text, "DESCR", mrcp_text::ErrorText(code));
    MrcpMessage::Fill(text, "SERV_SEQ", sequence);
    MrcpMessage::Fill(text, "SESS", session);
    MrcpLog(LOG_WARNING, "MRCP Error '%s', code %d\n", text.c_str(), code);
    Send(text);
}

// Reads the session table without locking, so the caller must hold m_Mutex, as Route() does. An id
// already in the table is discarded and another one drawn.
std::string ClientConnection::NewId() {
    for (;;) {
        const std::string id = std::to_string(TarnUtils::RandomId()) + "-" + std::to_string(TarnUtils::RandomId()) + "-" +
                               std::to_string(TarnUtils::RandomId()) + "_" + std::to_string(g_nIdCounter++);
        if (m_Sessions.count(id) == 0) return id;
    }
}

// The caller holds m_Mutex, and the connection must be owned by a shared_ptr for
// shared_from_this(). A new id starts with two null slots; a slot in use is kept and the call
// returns false.
bool ClientConnection::AddSession(const std::string& id, MrcpSession* session) {
    std::array<MrcpSession*, 2>& slot = m_Sessions[id];
    if (slot[session->GetKind()] != nullptr) return false;
    slot[session->GetKind()] = session;
    session->SetConnection(shared_from_this(), id);
    MrcpLog(LOG_INFO, "Added session at %p with id '%s' to connection at %p, sess at %p\n", static_cast<void*>(session),
        id.c_str(), static_cast<void*>(this), static_cast<void*>(session));
    return true;
}

MrcpSession* ClientConnection::FindSession(const std::string& id, MrcpSession::Kind kind) {
    std::lock_guard<std::recursive_mutex> hold(m_Mutex);
    auto found = m_Sessions.find(id);
    return found == m_Sessions.end() ? nullptr : found->second[kind];
}

bool ClientConnection::HasId(const std::string& id) {
    std::lock_guard<std::recursive_mutex> hold(m_Mutex);
    return m_Sessions.count(id) != 0;
}

// Returns a copy, so a caller can walk it while ReturnSession() takes entries out of the table.
std::vector<MrcpSession*> ClientConnection::GetSessions() {
    std::lock_guard<std::recursive_mutex> hold(m_Mutex);
    std::vector<MrcpSession*> sessions;
    for (auto& [id, slot] : m_Sessions)
        for (MrcpSession* session : slot)
            if (session != nullptr) sessions.push_back(session);
    return sessions;
}

// Adds to the counts passed in without resetting them, so the caller sets the start values and can
// total several connections.
void ClientConnection::CountSessions(int& synthesizers, int& recognizers) {
    std::lock_guard<std::recursive_mutex> hold(m_Mutex);
    for (auto& [id, slot] : m_Sessions) {
        if (slot[MrcpSession::SYNTHESIZER] != nullptr) ++synthesizers;
        if (slot[MrcpSession::RECOGNIZER] != nullptr) ++recognizers;
    }
}

// The order of the checks matters: SETUP first, as it may create the session, then messages for a
// known session. Only what is left is answered here: DESCRIBE with a fixed reply, RTSP replies
// with silence, the rest with error 454.
void ClientConnection::Route(const std::string& message) {
    if (g_pLog != nullptr && g_pLog->GetLevel() >= LOG_INFO) MrcpLog(LOG_INFO, "Received '%s'\n", message.c_str());
    const std::string sequence = MrcpMessage::HeaderValue(message, "CSeq:");
    const std::string sessionId = MrcpMessage::HeaderValue(message, "Session:");
    const std::string startLine = message.substr(0, message.find("\r\n"));
    const int kind = KindOf(startLine);
    if (startLine.compare(0, 13, "SETUP rtsp://") == 0) {
        if (kind < 0) {
            MrcpLog(LOG_WARNING, "Unknown resource required\n");
            SendRtspError(450, sequence, sessionId);
            return;
        }
        MrcpSession* session = nullptr;
        {
            std::lock_guard<std::recursive_mutex> hold(m_Mutex);
            // A client may not choose its own id. This check must come before the lookup with [],
            // which would create an entry for the unknown id.
            if (!sessionId.empty() && m_Sessions.count(sessionId) == 0) {
                SendRtspError(405, sequence, sessionId);
                return;
            }
            // Null when the id has only the other kind. After a synthesizer SETUP, for example, a
            // recognizer SETUP with the same id adds a second session beside it.
            session = sessionId.empty() ? nullptr : m_Sessions[sessionId][kind];
            if (session == nullptr) {
                session = m_pContext->TakeSession(static_cast<MrcpSession::Kind>(kind));
                if (session == nullptr) {
                    SendRtspError(457, sequence, sessionId);
                    return;
                }
                AddSession(sessionId.empty() ? NewId() : sessionId, session);
                MrcpLog(LOG_INFO, "Allocated new '%s' MRCP session at %p\n", session->IsSynthesizer() ? "tts" : "asr",
                    static_cast<void*>(session));
                // Only a newly taken session is prepared; a repeated SETUP keeps the one it has.
                if (session->IsSynthesizer()) {
                    if (m_pContext->GetTts() != nullptr) m_pContext->GetTts()->ResetSession(session);
                } else if (m_pContext->GetAsr() != nullptr) {
                    m_pContext->GetAsr()->InitSession(session);
                }
            }
            // Set before the packet is handed over, so the session handles its SETUP as a call in
            // progress.
            session->GetChannel()->SetState(CS_IN_CALL);
        }
        MrcpLog(LOG_INFO, "Using session #%lld\n", static_cast<long long>(session->GetSerial()));
        session->HandPacket(message);
        return;
    }
    std::vector<MrcpSession*> targets;
    {
        // Targets are collected under the lock and served after it is released. A start line
        // naming no resource goes to both sessions of the id, one naming a resource only to that
        // kind.
        std::lock_guard<std::recursive_mutex> hold(m_Mutex);
        auto found = sessionId.empty() ? m_Sessions.end() : m_Sessions.find(sessionId);
        if (found != m_Sessions.end()) {
            for (int k = 0; k < 2; ++k)
                if (found->second[k] != nullptr && (kind < 0 || kind == k)) targets.push_back(found->second[k]);
        }
    }
    if (!targets.empty()) {
        for (MrcpSession* session : targets) session->HandPacket(message);
        return;
    }
    if (startLine.compare(0, 9, "DESCRIBE ") == 0) {
        std::string reply = mrcp_text::kDescribe;
        MrcpMessage::Fill(reply, "SEQ", sequence);
        MrcpMessage::FillContentLength(reply);
        Send(reply);
        return;
    }
    // A reply from the client is not a request, so it must not fall through to the error below.
    if (startLine.compare(0, 8, "RTSP/1.0") == 0) {
        MrcpLog(LOG_INFO, "Throwing away 200 OK packet\n");
        return;
    }
    MrcpLog(LOG_WARNING, "Unable to determine session for packet '%s', ignored\n", message.c_str());
    SendRtspError(454, sequence, sessionId);
}

// Submits requests only. The sessions stay in the table until ReturnSession() is called for them.
void ClientConnection::DropSessions() {
    for (MrcpSession* session : GetSessions()) {
        MrcpLog(LOG_INFO, "Session at %p, id '%s' being returned to server\n", static_cast<void*>(session),
            session->GetId().c_str());
        session->GetChannel()->SubmitClientRequest(CCR_DROP, 0);
    }
}

// Searches by pointer, not by id. When both slots are empty the id goes too, so a later SETUP that
// still names it gets error 405. The loop must stop there, as the erase invalidates the iterator.
void ClientConnection::ReturnSession(MrcpSession* session) {
    bool found = false;
    {
        std::lock_guard<std::recursive_mutex> hold(m_Mutex);
        for (auto it = m_Sessions.begin(); it != m_Sessions.end(); ++it) {
            MrcpSession*& slot = it->second[session->GetKind()];
            if (slot != session) continue;
            slot = nullptr;
            if (it->second[0] == nullptr && it->second[1] == nullptr) m_Sessions.erase(it);
            found = true;
            break;
        }
    }
    if (found) {
        MrcpLog(LOG_INFO, "Session at %p returned to server\n", static_cast<void*>(session));
    } else {
        MrcpLog(LOG_INFO, "Unable to find session at %p in conn at %p to return\n", static_cast<void*>(session),
            static_cast<void*>(this));
    }
    // Done even if the table did not hold the session. Unbinding comes before the return, so the
    // next user of the session does not find it tied to this connection.
    session->Unbind();
    m_pContext->ReturnSession(session);
}
