/*
 * Runs one SIP connection over TCP in both directions. Send writes through m_Output and reopens a
 * closed connection; what the socket cannot take stays queued until the handler's thread calls
 * Flush. ReadAndDispatch, called on that same thread, collects bytes in m_Framing, cuts them into
 * messages and passes each to PlatformSip::HandlePacket. m_SocketMutex covers the socket and the
 * output queue, and it is released before messages are dispatched or the handler is woken. The
 * list of platforms and m_nMarkedTime tell TcpHandler when the client may be removed.
 */
#include "TcpClient.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string_view>

#include "ClassChannel.h"
#include "ClassInstance.h"
#include "PlatformSip.h"
#include "SipLog.h"
#include "TarnThread.h"
#include "TarnUtils.h"
#include "TcpHandler.h"

// Only an outbound client connects here; an accepted one has socket -1 until SetSocket. A failed
// connect is not reported: the socket stays negative and the next Send tries again.
TcpClient::TcpClient(const std::string& host, int port, bool outbound, TcpHandler* handler, ClassInstance* instance)
    : TarnCounter("SipTcpClient"),
      m_sHost(host),
      m_nPort(port),
      m_pHandler(handler),
      m_pInstance(instance),
      m_bOutbound(outbound),
      m_Framing(kFraming) {
    if (outbound) {
        m_nSocket = TarnUtils::GetConnectedSocket(host, port, true);
        if (m_nSocket.load() >= 0) TarnSendQueue::MakeNonBlocking(m_nSocket.load());
    }
    SipLog(LOG_INFO, "Created client #%lld for host '%s' and port %d\n", static_cast<long long>(GetSerial()),
           host.c_str(), port);
}

TcpClient::~TcpClient() {
    CloseSocket();
    SipLog(LOG_INFO, "Deleted client #%lld for host '%s' and port %d\n", static_cast<long long>(GetSerial()),
           m_sHost.c_str(), m_nPort);
}

std::string TcpClient::GetAsString() {
    return "TcpClient #" + std::to_string(GetSerial()) + " " + m_sHost + ":" + std::to_string(m_nPort);
}

// Takes over the descriptor and closes the one held before; handing in the same number again
// closes nothing.
void TcpClient::SetSocket(TSOCKET socket) {
    std::lock_guard<std::mutex> hold(m_SocketMutex);
    if (socket >= 0) TarnSendQueue::MakeNonBlocking(socket);
    const TSOCKET old = m_nSocket.exchange(socket);
    // A replaced connection is closed, never leaked.
    if (old >= 0 && old != socket) {
        close(old);
        // Bytes still queued for the old connection must not go out on the new one, where they
        // could begin in the middle of a message.
        m_Output.Clear();
    }
}

void TcpClient::CloseSocket() {
    std::lock_guard<std::mutex> hold(m_SocketMutex);
    CloseLocked();
}

// The caller must hold m_SocketMutex. It is not recursive, so code that already holds it has to
// use this and not CloseSocket. The exchange to -1 keeps a second call from closing a number the
// system may have given out again.
void TcpClient::CloseLocked() {
    const TSOCKET old = m_nSocket.exchange(-1);
    if (old >= 0) close(old);
    m_Output.Clear();
}

// A return of 0 does not mean the peer got the text: it may be queued, or lost with a connection
// closed just now. Only a failed reconnect gives 3.
CRV TcpClient::Send(const std::string& text) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> hold(m_SocketMutex);
        if (m_nSocket.load() < 0) {
            SipLog(LOG_INFO, "Request to send TCP client data with closed socket, trying to reconnect.\n");
            // Done with the mutex held, so two senders cannot open two connections; other users of
            // the socket wait until it ends.
            m_nSocket = TarnUtils::GetConnectedSocket(m_sHost, m_nPort, true);
            if (m_nSocket.load() < 0) {
                SipLog(LOG_WARNING, "Sip tcp transm to '%s:%d' - reconnect failed\n", m_sHost.c_str(), m_nPort);
                return 3;
            }
            TarnSendQueue::MakeNonBlocking(m_nSocket.load());
        }
        // Taken before the new text joins the queue. If output already waited, the handler has
        // been told; only the change from empty to waiting needs a wake, because a poll already
        // running does not watch this socket for room to write.
        const bool waited = !m_Output.Empty();
        switch (m_Output.Send(m_nSocket.load(), text)) {
            case TarnSendQueue::Result::Sent:
                break;
            case TarnSendQueue::Result::Queued:
                wake = !waited;
                break;
            case TarnSendQueue::Result::Overflow:
                SipLog(LOG_WARNING, "SIP/TCP connection #%lld (%s:%d) leaves over %zu bytes unread, dropped\n",
                       static_cast<long long>(GetSerial()), m_sHost.c_str(), m_nPort, m_Output.Limit());
                CloseLocked();  // the next send reconnects
                return 0;
            case TarnSendQueue::Result::Failed:
                // Logged before CloseLocked, whose close could overwrite errno.
                SipLog(LOG_WARNING, "Unable to send on SIP/TCP connection #%lld (%s:%d), error %d, closed\n",
                       static_cast<long long>(GetSerial()), m_sHost.c_str(), m_nPort, errno);
                CloseLocked();  // the next send reconnects
                return 0;
        }
    }
    // Called after the mutex is released, so the woken handler does not run straight into it.
    if (wake && m_pHandler != nullptr) m_pHandler->Wake();
    SipLog(LOG_INFO, "Sent '%s'\n", text.c_str());
    return 0;
}

// Unlike Send it opens no new connection: a pong is of use only on the connection the ping came in
// on. It locks m_SocketMutex itself, so the caller must not hold it.
void TcpClient::Pong() {
    bool wake = false;
    {
        std::lock_guard<std::mutex> hold(m_SocketMutex);
        const TSOCKET socket = m_nSocket.load();
        if (socket < 0) return;
        const bool waited = !m_Output.Empty();
        const TarnSendQueue::Result result = m_Output.Send(socket, "\r\n");
        if (result == TarnSendQueue::Result::Failed || result == TarnSendQueue::Result::Overflow) CloseLocked();
        wake = result == TarnSendQueue::Result::Queued && !waited;
    }
    if (wake && m_pHandler != nullptr) m_pHandler->Wake();
}

// True means the connection still stands, not that the queue is empty; the rest goes out when the
// socket has room again.
bool TcpClient::Flush() {
    std::lock_guard<std::mutex> hold(m_SocketMutex);
    if (m_nSocket.load() < 0) return false;
    if (m_Output.Flush(m_nSocket.load()) != TarnSendQueue::Result::Failed) return true;
    SipLog(LOG_WARNING, "Unable to send on SIP/TCP connection #%lld (%s:%d), error %d, closed\n",
           static_cast<long long>(GetSerial()), m_sHost.c_str(), m_nPort, errno);
    CloseLocked();
    return false;
}

// TcpHandler::ServeOnce asks this to decide whether to poll the socket for writing.
bool TcpClient::HasOutput() {
    std::lock_guard<std::mutex> hold(m_SocketMutex);
    return !m_Output.Empty();
}

// Makes one recv of at most 16384 bytes per call. More data stays in the socket, and the handler's
// next poll reports it again.
bool TcpClient::ReadAndDispatch() {
    char buffer[16384];
    {
        // Under the socket lock: a sender cannot close the number meanwhile.
        std::lock_guard<std::mutex> hold(m_SocketMutex);
        const TSOCKET socket = m_nSocket.load();
        if (socket < 0) return false;
        // MSG_DONTWAIT keeps a read without data from blocking while the mutex is held, which
        // would stop the senders too.
        const ssize_t got = recv(socket, buffer, sizeof(buffer), MSG_DONTWAIT);
        // Nothing to read just now is no failure, so the connection stays.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
        // Zero bytes mean that the peer closed its side; a negative count at this point is a real
        // error.
        if (got <= 0) {
            SipLog(got == 0 ? LOG_INFO : LOG_WARNING,
                   got == 0 ? "Handler disconnect\n" : "Unable to read SIP TCP connection\n");
            CloseLocked();
            return false;
        }
        m_Framing.Append(buffer, static_cast<size_t>(got));
    }
    // Traffic cancels a pending removal. If the client still has no platform, the next ReapClients
    // marks it anew, so the delay starts over.
    if (m_nMarkedTime.load() != 0) {
        SipLog(LOG_INFO, "Reusing client #%lld (%s:%d)\n", static_cast<long long>(GetSerial()), m_sHost.c_str(), m_nPort);
        m_nMarkedTime = 0;
    }
    // One read can bring several messages or only a part of one: whole ones are handled in turn,
    // and a partial one stays in m_Framing for the next call.
    for (;;) {
        // Between messages: a keep-alive ping (CRLF CRLF) is answered with
        // a pong (CRLF), RFC 5626 4.4.1; a ping not whole yet waits.
        const std::string& bytes = m_Framing.Bytes();
        if (bytes.compare(0, 4, "\r\n\r\n") == 0) {
            m_Framing.Drop(4);
            Pong();
            continue;
        }
        // An empty buffer is a prefix too, so this is also the way out once all bytes are used up.
        if (bytes.size() < 4 && std::string_view("\r\n\r\n").substr(0, bytes.size()) == bytes) break;
        std::string message;
        std::string reason;
        const LengthFraming::Result frame = m_Framing.Take(message, reason);
        if (frame == LengthFraming::Result::NeedMore) break;
        if (frame == LengthFraming::Result::Refused) {
            SipLog(LOG_WARNING, "SIP/TCP connection #%lld (%s:%d) refused: %s, dropped\n",
                   static_cast<long long>(GetSerial()), m_sHost.c_str(), m_nPort, reason.c_str());
            m_Framing.Clear();
            // CloseSocket may take the lock here, as the one for reading was released above.
            CloseSocket();
            return false;
        }
        // The channel may be gone by now: the router said which one it was.
        int channel = -1;
        // Runs without m_SocketMutex, so an answer sent on this same client from inside the call
        // does not deadlock.
        if (PlatformSip::HandlePacket(message, m_sHost + ":" + std::to_string(m_nPort), m_pInstance, this, nullptr,
                                      &channel) != nullptr) {
            SipLog(LOG_INFO, "Gave '%s' to channel %d, len %zu, client #%lld\n", message.c_str(), channel,
                   message.size(), static_cast<long long>(GetSerial()));
        } else {
            SipLog(LOG_INFO, "Message '%s' NOT handed to the channel\n", message.c_str());
        }
    }
    return true;
}

void TcpClient::AddPlatform(PlatformSip* platform) {
    std::lock_guard<std::recursive_mutex> hold(m_PlatformsMutex);
    // A platform is listed once, so a single RemovePlatform is enough to let it go.
    if (std::find(m_Platforms.begin(), m_Platforms.end(), platform) != m_Platforms.end()) {
        SipLog(LOG_WARNING, "Did not add the platform to TcpClient #%lld (%s:%d) - already there\n",
               static_cast<long long>(GetSerial()), m_sHost.c_str(), m_nPort);
        return;
    }
    m_Platforms.push_back(platform);
    m_nMarkedTime = 0;
    SipLog(LOG_INFO, "Added to TcpClient #%lld (%s:%d)\n", static_cast<long long>(GetSerial()), m_sHost.c_str(), m_nPort);
}

// Compares pointers and never looks into the platform; the list does not own its entries.
void TcpClient::RemovePlatform(PlatformSip* platform) {
    std::lock_guard<std::recursive_mutex> hold(m_PlatformsMutex);
    auto found = std::find(m_Platforms.begin(), m_Platforms.end(), platform);
    if (found == m_Platforms.end()) {
        SipLog(LOG_INFO, "Did not find the platform to remove in TcpClient #%lld (%s:%d)\n",
               static_cast<long long>(GetSerial()), m_sHost.c_str(), m_nPort);
        return;
    }
    m_Platforms.erase(found);
    if (m_Platforms.empty()) {
        // The last platform to leave starts the delay that TcpHandler::ReapClients measures; a
        // platform added before it ends clears the mark.
        m_nMarkedTime = TarnThread::m_nTimeNow.load();
        SipLog(LOG_INFO, "Client #%lld (%s:%d) removed last platform, client marked for removal\n",
               static_cast<long long>(GetSerial()), m_sHost.c_str(), m_nPort);
    }
    SipLog(LOG_INFO, "Removed from TcpClient #%lld (%s:%d)\n", static_cast<long long>(GetSerial()), m_sHost.c_str(),
           m_nPort);
}

// TcpHandler calls this while holding its m_ClientsMutex, so that lock comes first; do not take it
// while holding m_PlatformsMutex.
int TcpClient::CountPlatforms() const {
    std::lock_guard<std::recursive_mutex> hold(m_PlatformsMutex);
    return static_cast<int>(m_Platforms.size());
}
