/*
 * Runs the thread that holds the connection to the speech server, reads its packets and hands each
 * to the session it belongs to. MainLoop waits for the client, reads the settings, connects the
 * shared socket if there is one and stays in Serve until a stop or a lost connection. Serve polls
 * the sockets, ReadPackets cuts the stream into packets, and DispatchPacket finds the session
 * through the client's tables. An eventfd interrupts every wait, so a stop, a new session socket
 * or a moved clock takes effect at once.
 */
#include "MrcpCommunicator.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "ClassChannel.h"
#include "ClassInstance.h"
#include "Manager.h"
#include "ManagerMsg.h"
#include "MrcpClient.h"
#include "MrcpSession.h"
#include "TarnLockHold.h"
#include "TarnLog.h"
#include "TarnUtils.h"
#include "VeskLog.h"
#include "platform/Clock.h"

namespace {

constexpr int kSessionLockTag = 4562;
// Shared by all communicators of the process. Ping numbers start at kFirstPingSeq and ReadPackets
// knows ping replies by that bound, so the CSeq of a real request must stay below it.
std::atomic<long> g_nPingSeq{MrcpCommunicator::kFirstPingSeq};

// The value after name, up to max characters, cut at ';' or the line end.
std::string ValueOf(const std::string& text, const std::string& name, size_t max) {
    // Finds the first occurrence anywhere in the text, body included, and gives an empty string if
    // there is none. "Session: 8a1;timeout=60" yields "8a1" for the name "Session: ".
    const size_t at = text.find(name);
    if (at == std::string::npos) return "";
    const size_t start = at + name.size();
    size_t end = text.find_first_of(";\r\n", start);
    if (end == std::string::npos) end = text.size();
    return text.substr(start, std::min(end - start, max));
}

bool StartsWith(const std::string& text, const char* prefix) { return text.compare(0, strlen(prefix), prefix) == 0; }

}  // namespace

MrcpCommunicator::MrcpCommunicator(MrcpClient* client)
    : TarnThread(client->GetConfigName() + "-mrcp-comm", nullptr, client->GetLog()->GetLog()), m_pClient(client) {
    // Non-blocking, so that clearing it after a wait that merely timed out returns at once instead
    // of hanging the loop.
    m_WakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Serve computes its timeout from this clock, so when the clock is moved it must wake and
    // compute it again.
    m_nMoveHook = tarn::plat::Clock::AddMoveHook([this] { Wake(); });
}

// The hook captures this object and goes first. The eventfd is closed last, because Stop still
// writes to it to get the thread out of its wait.
MrcpCommunicator::~MrcpCommunicator() {
    tarn::plat::Clock::RemoveMoveHook(m_nMoveHook);
    Stop();
    m_Shared.Close();
    if (m_WakeFd >= 0) close(m_WakeFd);
}

void MrcpCommunicator::Stop() {
    // The request is set before the wake-up; the other way round the loop could wake, see no stop
    // and go back to sleep.
    RequestStop();
    // A wait that ran out is followed by another; one that finds no loop
    // left returns 0.
    do {
        Wake();
    } while (StopAndWait() != CRV_OK);
}

std::string MrcpCommunicator::GetAsString() { return "MRCP Communicator"; }

// Wake-ups add up in the eventfd until the loop reads it, so one sent before the wait begins is
// not lost. The result can be ignored: a write fails on a full counter only when the descriptor is
// already readable.
void MrcpCommunicator::Wake() {
    const uint64_t one = 1;
    if (m_WakeFd >= 0) (void)!write(m_WakeFd, &one, sizeof(one));
}

// Waits up to ms or until woken; false when a stop was asked for.
bool MrcpCommunicator::WaitMillis(int ms) {
    // A Wake ends the wait early and still returns true, so callers test their condition again in
    // a loop and do not count on the full time having passed.
    pollfd wake{m_WakeFd, POLLIN, 0};
    poll(&wake, 1, ms);
    uint64_t value = 0;
    (void)!read(m_WakeFd, &value, sizeof(value));
    return !IsStopRequested();
}

// Each run reads the settings afresh, so a reconnect also picks up changed ones. Any return caused
// by a stop gives CRV_OK; a lost connection gives CRV_FAILED.
CRV MrcpCommunicator::MainLoop() {
    VeskLog* log = m_pClient->GetLog();
    // Released by ClientInitSessions once the MRCP sessions exist.
    while (!m_bReady) {
        if (!WaitMillis(100)) return CRV_OK;
    }
    m_sHost = m_pClient->GetConfig("Host");
    m_nPort = static_cast<int>(m_pClient->GetConfigNumber("Port", 0));
    // Anything not starting with a digit is looked up as a host name. The emptiness test must come
    // first, and the cast is needed because isdigit is undefined for negative values.
    if (!m_sHost.empty() && !isdigit(static_cast<unsigned char>(m_sHost[0]))) {
        m_sHost = TarnUtils::GetHostIpAddress(m_sHost);
    }
    if (m_sHost.empty() || m_nPort <= 0 || m_nPort > 65535) {
        log->log(8101, nullptr, "!Invalid MRCP server, host '%s', port %d\n", m_sHost.c_str(), m_nPort);
        ClassClient::ExitProcess(155);
    }
    unsigned parts[4] = {0, 0, 0, 0};
    // Pads every part to a fixed width: 7 becomes 007 and port 554 becomes 00554. The remainder by
    // 1000 holds each part to three digits, so the token is always 21 characters, the width of the
    // placeholder it replaces.
    sscanf(m_sHost.c_str(), "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]);
    char token[32];
    snprintf(token, sizeof(token), "%03u.%03u.%03u.%03u:%05d", parts[0] % 1000, parts[1] % 1000, parts[2] % 1000,
             parts[3] % 1000, m_nPort);
    m_sHostToken = token;
    // The shared socket is the default: only "false", in any letter case, selects one socket per
    // session.
    m_bSingleSocket = TarnUtils::ToLower(m_pClient->GetConfig("SingleSocket")) != "false";
    m_nPingInterval = m_pClient->GetConfigNumber("PingInterval", 30);
    m_sGetHeader = m_pClient->GetConfig("GetHeader");
    if (!m_bSingleSocket) log->log(8101, nullptr, "!Using session based RTSP sockets for '%s'\n", m_sHost.c_str());

    // Per-session mode connects nothing here, as SendRequestText opens a socket at each SETUP.
    // Connect gives up only on a stop, hence CRV_OK.
    if (m_bSingleSocket && !Connect()) {
        log->log(8110, nullptr, "MRCP communicator exiting\n");
        return CRV_OK;
    }
    if (!m_bSingleSocket) {
        log->log(8115, nullptr, "Connected to MRCP server, host '%s', port %d\n", m_sHost.c_str(), m_nPort);
    }
    Manager* manager = m_pClient->GetManager();
    manager->SetStatus(SERVICE_UP);
    manager->SendOurCapabilities("");
    const int capacity = manager->Capacity;
    if (manager->GetSessionCount() < capacity) {
        log->log(0, nullptr, "Not ready to run yet, still waiting: s %d, ns %d\n", manager->GetSessionCount(), capacity);
    }
    // Looks every 50 milliseconds until the manager has as many sessions as its capacity; only
    // then are packets read.
    while (manager->GetSessionCount() < capacity) {
        if (!WaitMillis(50)) return CRV_OK;
    }
    log->log(0, nullptr, "Ready to run: s %d, ns %d\n", manager->GetSessionCount(), capacity);
    // Starts the idle time now; otherwise the wait for sessions would count as silence from the
    // server and bring on an early ping.
    m_nLastData = tarn::plat::Clock::MonoMillis();
    m_nMissed = 0;
    Serve();
    // Serve also returns after a poll error, having asked for a stop itself, so that case ends the
    // thread and does not reconnect.
    if (IsStopRequested()) {
        m_Shared.Close();
        log->log(8137, nullptr, "Ending main loop");
        return CRV_OK;
    }
    return CRV_FAILED;  // run again: reconnect
}

// Tries until it succeeds or a stop is asked for, about a second apart, so false means a stop.
bool MrcpCommunicator::Connect() {
    VeskLog* log = m_pClient->GetLog();
    const long failuresBefore = m_nFailures;
    for (;;) {
        if (IsStopRequested()) return false;
        log->log(8103, nullptr, "Attempting to connect to '%s:%d'\n", m_sHost.c_str(), m_nPort);
        const int fd = TarnUtils::GetConnectedSocket(m_sHost, m_nPort, true);
        const bool ok = fd >= 0;
        log->log(8105, nullptr, "Attempt to connect completed, %s, %s stopping\n", ok ? "succeeded" : "failed",
                 IsStopRequested() ? "" : "not");
        if (ok) {
            m_Shared.Adopt(fd);
            // Part of a packet left from the old connection would otherwise be joined to the first
            // bytes of the new one.
            m_SharedFraming.Clear();
            break;
        }
        // m_nFailures is 0 only on the first failure in a row, so the alarm is raised once per
        // outage.
        if (m_nFailures == 0) {
            m_pClient->Alarm(ClassClient::CC_ALARM_SET, "error", 2, nullptr, "MRCP server connection failure");
        }
        // True at 0, 60, 120 and so on, which is about one line a minute with the one-second
        // pause.
        if (m_nFailures % 60 == 0) {
            log->log(8108, nullptr, "!Unable to connect to MRCP server, host '%s', port %d\n", m_sHost.c_str(), m_nPort);
        }
        ++m_nFailures;
        if (!WaitMillis(1000)) return false;
    }
    // Any failure in this outage has raised the alarm, so it is cleared here and the count starts
    // over for the next one.
    if (m_nFailures > 0) {
        m_pClient->Alarm(ClassClient::CC_ALARM_CLEAR, "error", 8108, nullptr, "MRCP server connection established");
        log->log(8112, nullptr, "!Connected to MRCP server, host '%s', port %d\n", m_sHost.c_str(), m_nPort);
        m_nFailures = 0;
    } else if (failuresBefore == 0) {
        log->log(8115, nullptr, "Connected to MRCP server, host '%s', port %d\n", m_sHost.c_str(), m_nPort);
    }
    return true;
}

void MrcpCommunicator::Serve() {
    VeskLog* log = m_pClient->GetLog();
    Manager* manager = m_pClient->GetManager();
    std::vector<pollfd> fds;
    std::vector<MrcpSession*> owners;
    // Each pass builds the poll set anew. fds and owners run in step: slot 0 is the wake
    // descriptor, and the sockets follow with their session, or null for the shared one.
    while (!IsStopRequested()) {
        MainLoopHook();
        fds.clear();
        owners.clear();
        fds.push_back({m_WakeFd, POLLIN, 0});
        owners.push_back(nullptr);
        if (m_bSingleSocket) {
            // Going back to MainLoop without a stop makes it return CRV_FAILED, which leads to a
            // reconnect.
            if (!m_Shared.IsOpen()) return;
            fds.push_back({m_Shared.Fd(), POLLIN, 0});
            owners.push_back(nullptr);
        } else {
            for (MrcpSession* session : m_pClient->GetMrcpSessions()) {
                // exchange takes the request and clears it in one step, so one request closes one
                // connection. The close happens between polls, never while this thread waits on
                // the descriptor.
                if (session->m_bSocketCloseRequest.exchange(false)) {
                    if (session->GetSocket().IsOpen()) {
                        log->log(8108, session, "Closed session sock %d\n", session->GetSocket().Fd());
                        session->GetSocket().Close();
                        session->m_Framing.Clear();
                    }
                    continue;
                }
                if (!session->GetSocket().IsOpen()) continue;
                // A new connection of the session starts with an empty buffer.
                if (session->m_nBufferFd != session->GetSocket().Fd()) {
                    session->m_Framing.Clear();
                    session->m_nBufferFd = session->GetSocket().Fd();
                }
                fds.push_back({session->GetSocket().Fd(), POLLIN, 0});
                owners.push_back(session);
            }
        }
        // Per-session connections are not pinged; the shared one is, when
        // it has been idle for the ping interval (on the process clock).
        int timeout = -1;
        // In milliseconds; a setting of zero or less counts as 30 seconds.
        const int64_t interval = (m_nPingInterval > 0 ? m_nPingInterval : 30) * 1000;
        if (m_bSingleSocket) {
            // With the last data at 100000, an interval of 30000 and the clock at 112000, the wait
            // is 18000. The lower bound matters because poll takes a negative timeout as endless;
            // the upper one only causes an extra pass, since the idle check below decides about
            // the ping.
            const int64_t left = m_nLastData + interval - tarn::plat::Clock::MonoMillis();
            timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
        }
        const int ready = poll(fds.data(), fds.size(), timeout);
        // An interrupted poll is no error: the events were set to 0 when the set was built, so the
        // pass finds nothing to read and the loop goes round again.
        if (ready < 0 && errno != EINTR) {
            printf("Error %d selecting\n", errno);
            log->log(8117, nullptr, "!Error %d selecting\n", errno);
            RequestStop();
            return;
        }
        if (fds[0].revents != 0) {
            uint64_t value = 0;
            (void)!read(m_WakeFd, &value, sizeof(value));
        }
        if (m_bSingleSocket) {
            // Each ping counts as missed until data arrives, and restarts the interval. With 30
            // seconds and a silent server, pings go out at 30, 60 and 90 seconds, and the third
            // brings the count to 3 and closes the connection.
            if (tarn::plat::Clock::MonoMillis() - m_nLastData >= interval) {
                SendPing();
                ++m_nMissed;
                m_nLastData = tarn::plat::Clock::MonoMillis();
                if (m_nMissed > 2) {
                    CloseServer("missing pings");
                    return;
                }
            }
            if (fds[1].revents == 0) continue;
            // Data shows that the server is there, so a DOWN status is raised and announced before
            // the packets are handled.
            if (manager->GetStatus() == SERVICE_DOWN) {
                manager->SetStatus(SERVICE_UP);
                manager->SendStatus();
            }
            // Any bytes count as a sign of life, not just ping replies.
            m_nLastData = tarn::plat::Clock::MonoMillis();
            m_nMissed = 0;
            const ReadResult result = ReadPackets(m_Shared, m_SharedFraming, false);
            if (result == kReadClosed) {
                CloseServer("Single socket disconnect");
                return;
            }
            // After a refused message there is no telling where the next one starts in the stream,
            // so the connection cannot be kept.
            if (result == kReadTooLarge) {
                CloseServer("oversized packet");
                return;
            }
            continue;
        }
        // Starts at 1 to pass over the wake descriptor. A failing connection affects its own
        // session only; the others are still served in this pass.
        for (size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            MrcpSession* session = owners[i];
            log->log(0, session, "~Checking session sock %d\n", fds[i].fd);
            const ReadResult result = ReadPackets(session->GetSocket(), session->m_Framing, true);
            if (result == kReadOpen) continue;
            log->log(0, session, "!Closed socket %d%s\n", fds[i].fd, result == kReadTooLarge ? ", oversized packet" : "");
            session->GetSocket().CloseIf(fds[i].fd);
            session->m_Framing.Clear();
            if (session->GetChannel() != nullptr) session->GetChannel()->SubmitClientRequest(7, 0);
        }
    }
}

const FramingRule MrcpCommunicator::kFraming = {"MRCP", {"content-length"}, {}, kMaxBuffer, kMaxBuffer, false};

// Works on a buffer the caller holds, where ReadPackets uses a framing object that keeps the bytes
// itself. The reason may be null and is written only on a refusal.
MrcpCommunicator::Frame MrcpCommunicator::CutPacket(std::string& buffer, std::string& packet, std::string* reason) {
    std::string why;
    switch (LengthFraming::Take(kFraming, buffer, packet, why)) {
        case LengthFraming::Result::NeedMore:
            return kNeedMore;
        case LengthFraming::Result::Refused:
            if (reason != nullptr) *reason = why;
            return kTooLarge;
        case LengthFraming::Result::Message:
            break;
    }
    return kPacket;
}

// Makes one read, then handles every complete packet in the collected bytes; what is left stays in
// the framing for the next call. On closed or too large the caller has to clean up the connection
// and its session.
MrcpCommunicator::ReadResult MrcpCommunicator::ReadPackets(MrcpSocket& socket, LengthFraming& framing, bool perSession) {
    VeskLog* log = m_pClient->GetLog();
    char chunk[kReadSize];
    const int fd = socket.Fd();
    // Must not block even if the data poll announced is gone, since this thread serves all the
    // sockets.
    const ssize_t got = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return kReadOpen;
    // Zero means the server ended the connection in an orderly way, a negative value that the read
    // failed; both are final for this socket.
    if (got <= 0) {
        const char* word = got == 0 ? "disconnect" : "comm error";
        log->log(8119, nullptr, "Mrcp server %s, socket %d", word, fd);
        // On the shared socket the alarm is left to Connect, which raises it if reconnecting
        // fails.
        if (perSession) {
            m_pClient->Alarm(ClassClient::CC_ALARM_EVENT, "error", 3, nullptr,
                             std::string("MRCP server disconnect - ") + word);
        }
        socket.CloseIf(fd);
        return kReadClosed;
    }
    if (log->ShouldLog(0, LOG_VERBOSE)) TarnUtils::Dump(chunk, static_cast<int>(got), "->From MRCP Server", log->GetLog());
    framing.Append(chunk, static_cast<size_t>(got));
    std::string packet;
    for (;;) {
        std::string reason;
        const LengthFraming::Result frame = framing.Take(packet, reason);
        if (frame == LengthFraming::Result::NeedMore) {
            if (!framing.Bytes().empty()) log->log(0, nullptr, "~Don't yet have entire packet, will wait\n");
            return kReadOpen;
        }
        if (frame == LengthFraming::Result::Refused) {
            log->log(8145, nullptr, "!Message refused (%s), connection closed\n", reason.c_str());
            framing.Clear();
            return kReadTooLarge;
        }
        if (log->ShouldLog(0, LOG_VERBOSE)) {
            log->log(8131, nullptr, "~Processing packet len %d, left %d\n", static_cast<int>(packet.size()),
                     static_cast<int>(framing.Bytes().size()));
        }
        // A packet without a CSeq gives 0 and is dispatched. Ping replies go no further, as their
        // numbers were never filed with the client.
        const long seq = atol(ValueOf(packet, "CSeq: ", 20).c_str());
        if (seq < kFirstPingSeq) {
            DispatchPacket(packet);
        } else {
            log->log(8133, nullptr, "Ping reply\n");
        }
    }
}

// Finds the session by Session id or, for a response, by CSeq, learns a new id on the way and
// passes the packet on. Packets for unknown or ended sessions are dropped with a log line.
void MrcpCommunicator::DispatchPacket(const std::string& original) {
    VeskLog* log = m_pClient->GetLog();
    std::string packet = original;
    const size_t first = packet.find("\r\n\r\n");
    // The first blank line ends the RTSP headers and the second those of the MRCP message, so only
    // what follows the second is body text.
    const size_t second = first == std::string::npos ? std::string::npos : packet.find("\r\n\r\n", first + 4);
    if (second != std::string::npos) {
        const std::string body = packet.substr(second + 4);
        bool high = false;
        // The body is converted only if it holds a byte above 0x7F; plain ASCII is left as it is.
        for (char c : body) high = high || (static_cast<unsigned char>(c) > 0x7F);
        if (high) packet = packet.substr(0, second) + "\r\n\r\n" + TarnUtils::w2t(TarnUtils::s2w(body));
    }
    const bool response = StartsWith(packet, "RTSP/1.0 ");
    const std::string id = ValueOf(packet, "Session: ", 100);
    MrcpSession* byId = id.empty() ? nullptr : m_pClient->FindSessionById(id);
    const long seq = atol(ValueOf(packet, "CSeq: ", 20).c_str());
    // Only a response answers one of our requests; a server's own request
    // (an event) carries the server's CSeq and goes by its Session id.
    MrcpSession* bySeq = response && seq != 0 ? m_pClient->DetachSequence(seq) : nullptr;
    // The id takes precedence over the CSeq. The sequence was looked up even if the id was known,
    // because that removes its entry from the table.
    MrcpSession* session = byId != nullptr ? byId : bySeq;
    if (session == nullptr) {
        log->log(0, nullptr, "!Session cleared or not found - transm ignored\n");
        return;
    }
    // The id is unknown but the CSeq matched, as with the first answer that carries one. Filing it
    // lets later server events, which have no CSeq of ours, find the session.
    if (byId == nullptr && !id.empty()) {
        if (m_pClient->IsOldSession(id)) {
            log->log(0, session, "Old session, packet ignored\n");
            return;
        }
        m_pClient->AttachSessionId(session, id);
    }
    // The session object outlives its transactions, so finding it is not enough: without a
    // transaction id there is no one to receive the packet.
    if (session->GetTransactionId().empty()) {
        log->log(0, session, "!Session cleared or not found - transm ignored\n");
        return;
    }
    session->ProcessPacket(RewriteReply(packet), response);
}

std::string MrcpCommunicator::RewriteReply(const std::string& original) const {
    std::string text = original;
    size_t at = 0;
    // Puts the configured server's address in place of whatever follows the marker up to the line
    // end. The marker is 8 characters long, and the search resumes behind the inserted address.
    while ((at = text.find(" IN IP4 ", at)) != std::string::npos) {
        const size_t start = at + 8;
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) end = text.size();
        text.replace(start, end - start, m_sHost);
        at = start + m_sHost.size();
    }
    // Applies only with a GetHeader setting and a recognition that produced a result: "noinput" or
    // "nomatch" anywhere in the text rules it out.
    if (!m_sGetHeader.empty() && text.find("RECOGNITION-COMPLETE") != std::string::npos &&
        text.find("noinput") == std::string::npos && text.find("nomatch") == std::string::npos) {
        const size_t header = text.find(m_sGetHeader);
        const size_t instance = text.find("<instance>");
        if (header != std::string::npos && instance != std::string::npos) {
            // The value runs from the end of the configured text to the line end: with the setting
            // "X-Score: " the line "X-Score: 7" gives "7".
            const size_t start = header + m_sGetHeader.size();
            size_t end = text.find("\r\n", start);
            if (end == std::string::npos) end = text.size();
            const std::string value = text.substr(start, end - start);
            text.replace(text.find("<instance>"), 10, "<instance><header_value>" + value + "</header_value></instance>");
        }
    }
    return text;
}

// A ping that could not be sent still uses up its number, and Serve counts it as missed like one
// without a reply.
void MrcpCommunicator::SendPing() {
    VeskLog* log = m_pClient->GetLog();
    char ping[128];
    snprintf(ping, sizeof(ping), "DESCRIBE rtsp://%s RTSP/1.0 \r\nCSeq: %ld\r\n\r\n", m_sHostToken.c_str(),
             g_nPingSeq++);
    if (!m_Shared.Send(ping, strlen(ping))) {
        log->log(0, nullptr, "!Ping not sent, connection closed\n");
        return;
    }
    ++m_nPingsSent;
    log->log(8141, nullptr, "Sent ping '%s'\n", ping);
}

// Ends every running transaction, reports the service down and drops the connection. Serve returns
// right after calling it, which leads to the reconnect.
void MrcpCommunicator::CloseServer(const std::string& reason) {
    VeskLog* log = m_pClient->GetLog();
    Manager* manager = m_pClient->GetManager();
    log->log(8143, nullptr, "!Closing server - %s\n", reason.c_str());
    {
        // Held across the whole walk, so the manager's sessions cannot change between the check
        // for a transaction and its end.
        TarnLockHold hold(manager->GetSessionLock(), kSessionLockTag);
        for (MrcpSession* session : m_pClient->GetMrcpSessions()) {
            if (session->GetTransactionId().empty()) continue;
            if (session->GetChannel() != nullptr) session->GetChannel()->SubmitClientRequest(8, 0);
            // Sent while the session still has its transaction, which TransactionEnd is about to
            // finish.
            manager->FindAndSend(session, new ManagerMsg(MM_END_TRANSACTION, session));
            session->m_bEndRequested = true;
            session->TransactionEnd();
        }
    }
    m_bRestartRequested = true;
    manager->SetStatus(SERVICE_DOWN);
    manager->SendStatus();
    m_Shared.Close();
    m_SharedFraming.Clear();
}
