/*
 * Polls the sockets and listeners of the registered sessions in rounds, accepts clients, cuts what
 * they send into messages and passes each to the session it names. The session list is shared with
 * other threads under a mutex; a round polls a copy without the lock, then takes it again and
 * skips sessions removed meanwhile. A lost client leaves a closing time on its session, a new
 * connection clears it, and the end of each round uses it to decide when the call is dropped.
 */
#include "AppHandler.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "ClassChannel.h"
#include "MrcpLog.h"
#include "MrcpMessage.h"
#include "MrcpSession.h"
#include "ServerContext.h"
#include "TarnUtils.h"
#include "platform/Clock.h"

namespace {

// Also bounds how long a quiet loop takes to notice a stop request or a newly added session.
constexpr int kWaitMs = 100;
// Both limits count from the moment the socket closed, not from each other. A client lost at 10000
// ms is marked gone after 12000 and its call dropped after 15000.
constexpr long kClosedStateMs = 2000;
constexpr long kClosedDropMs = 5000;
constexpr int kClientGone = 8;

}  // namespace

AppHandler::AppHandler(ServerContext* context, TarnXercesHelper* config, const std::string& name)
    : TarnThread(name, config), m_pContext(context) {}

// The thread must end here, before the mutex and the session list it uses are destroyed.
AppHandler::~AppHandler() { StopAndWait(); }

// Refuses a session already listed: a second entry would poll and read the same socket twice in a
// round.
bool AppHandler::AddSession(MrcpSession* session) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    if (std::find(m_Sessions.begin(), m_Sessions.end(), session) != m_Sessions.end()) {
        MrcpLog(LOG_WARNING, "Attempt to add app to MRCP V2 mrcp app handler failed - already there\n");
        return false;
    }
    m_Sessions.push_back(session);
    MrcpLog(LOG_INFO, "Added app at %p\n", static_cast<void*>(session));
    return true;
}

// Round() holds this mutex while it serves traffic, so once this returns the loop no longer
// touches the session. The mutex is not recursive: do not call this from packet handling on the
// handler's own thread.
void AppHandler::RemoveSession(MrcpSession* session) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    auto found = std::find(m_Sessions.begin(), m_Sessions.end(), session);
    if (found != m_Sessions.end()) {
        m_Sessions.erase(found);
        MrcpLog(LOG_INFO, "Removed MRCP2 App session at %p\n", static_cast<void*>(session));
    } else if (session->m_nAppSocket.load() < 0) {
        MrcpLog(LOG_INFO, "Session not yet managed by app handler\n");
    } else {
        MrcpLog(LOG_INFO, "Unable to find MRCP server session to erase on app close\n");
    }
}

size_t AppHandler::CountSessions() {
    std::lock_guard<std::mutex> hold(m_Mutex);
    return m_Sessions.size();
}

CRV AppHandler::MainLoop() {
    while (!IsStopRequested()) {
        MainLoopHook();
        Round(kWaitMs);
    }
    return CRV_OK;
}

void AppHandler::Round(int waitMs) {
    std::vector<pollfd> fds;
    std::vector<std::pair<MrcpSession*, bool>> owners;  // session, listener
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        for (MrcpSession* session : m_Sessions) {
            if (session->m_nAppSocket.load() >= 0) {
                fds.push_back({session->m_nAppSocket.load(), POLLIN, 0});
                owners.emplace_back(session, false);
            }
            if (session->m_nAppListener.load() >= 0) {
                fds.push_back({session->m_nAppListener.load(), POLLIN, 0});
                owners.emplace_back(session, true);
            }
        }
    }
    // Waits without the lock, so adding or removing a session is not held up. With nothing to
    // watch it sleeps and counts as 0 ready, which keeps the loop from spinning.
    const int ready = fds.empty() ? (tarn::plat::SleepMillis(waitMs), 0) : ::poll(fds.data(), fds.size(), waitMs);
    std::lock_guard<std::mutex> hold(m_Mutex);
    for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
        // Hang-up and error count as readable, so that the recv() in Receive() finds out about the
        // lost client.
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        MrcpSession* session = owners[i].first;
        // Only sessions still managed (a call may have ended meanwhile).
        if (std::find(m_Sessions.begin(), m_Sessions.end(), session) == m_Sessions.end()) continue;
        if (!owners[i].second) {
            Receive(session);
            continue;
        }
        std::string peer;
        // The exchange makes this thread the owner of the listener. A negative value means it was
        // already taken, and it must not be closed twice.
        const int listener = session->m_nAppListener.exchange(-1);
        if (listener < 0) continue;
        const TSOCKET socket = TarnUtils::AcceptTcpConnection(listener, peer);
        // A listener serves one accept and is closed even when that accept fails.
        TarnUtils::CloseSocket(listener);
        if (socket < 0) continue;
        // Events go at once, not after the client's delayed ACK.
        const int one = 1;
        setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        session->SetAppSocket(socket);
        // A client that came back in time cancels the pending drop.
        session->m_nClientClosed = 0;
        MrcpLog(LOG_INFO, "Accepted app connection, socket %d\n", socket);
    }
    const long now = tarn::plat::Clock::MonoMillis();
    for (MrcpSession* session : m_Sessions) CheckClosed(session, now);
}

// Zero means no client was lost. Each step also requires the state the step before it left, so a
// channel whose state changed otherwise is left alone.
void AppHandler::CheckClosed(MrcpSession* session, long nowMs) {
    const long closed = session->m_nClientClosed.load();
    if (session->m_nAppSocket.load() >= 0 || closed == 0) return;
    ClassChannel* channel = session->GetChannel();
    if (nowMs - closed > kClosedStateMs && channel->GetState() == CS_IN_CALL) {
        channel->SetState(kClientGone);
        MrcpLog(LOG_INFO, "MRCP client socket closed\n");
    }
    if (nowMs - closed > kClosedDropMs && channel->GetState() == kClientGone) {
        // Cleared first, so that later rounds do not request the drop again.
        session->m_nClientClosed = 0;
        MrcpLog(LOG_INFO, "Resetting channel\n");
        // The drop needs a call in progress: back to "in call" for it.
        channel->SetState(CS_IN_CALL);
        channel->SubmitClientRequest(CCR_DROP, 0);
    }
}

void AppHandler::Receive(MrcpSession* session) {
    char buffer[65536];
    ssize_t length;
    do {
        length = ::recv(session->m_nAppSocket.load(), buffer, sizeof buffer, 0);
    } while (length < 0 && errno == EINTR);
    // Zero is an orderly close and a negative length an error; both start the timer that
    // CheckClosed() reads.
    if (length <= 0) {
        // The client went: closed here, under the session's send lock.
        session->CloseAppSocket();
        session->m_nClientClosed = tarn::plat::Clock::MonoMillis();
        return;
    }
    session->m_ReceiveFraming.Append(buffer, static_cast<size_t>(length));
    if (!Frame(session->m_ReceiveFraming, [this](const std::string& message) { Route(message); })) {
        MrcpLog(LOG_WARNING, "Too much without a whole message, closing the client's socket\n");
        session->CloseAppSocket();
        session->m_ReceiveFraming.Clear();
        session->m_nClientClosed = tarn::plat::Clock::MonoMillis();
    }
}

const FramingRule AppHandler::kFraming = {"MRCP", {"content-length"}, {}, kMaxBuffered, kMaxBuffered, true};

// One read may hold several messages or part of one. With one and a half, the first is routed and
// the half stays in the framing until more bytes arrive.
bool AppHandler::Frame(LengthFraming& framing, const std::function<void(const std::string&)>& route) {
    for (;;) {
        std::string message;
        std::string reason;
        switch (framing.Take(message, reason)) {
            case LengthFraming::Result::NeedMore:
                return true;
            case LengthFraming::Result::Refused:
                MrcpLog(LOG_WARNING, "MRCP client refused: %s\n", reason.c_str());
                return false;
            case LengthFraming::Result::Message:
                route(message);
                break;
        }
    }
}

// The identifier in the message picks the session, not the socket it came on, so one connection
// can carry messages for several sessions. An unknown identifier costs only that message; the
// socket stays open.
void AppHandler::Route(const std::string& message) {
    const std::string id = MrcpMessage::HeaderValue(message, "Channel-Identifier:");
    MrcpSession* session = m_pContext->FindById(id);
    if (session == nullptr) {
        MrcpLog(LOG_WARNING, "Unable to find session with ci '%s', transm '%s' ignored\n", id.c_str(), message.c_str());
        return;
    }
    session->HandPacket(message);
}
