/*
 * A single thread polls the listening socket, an eventfd and the open client sockets, and does the
 * flushing, reading and accepting itself. MainLoop gets the port open, then repeats Round, which
 * copies the open connections under m_Mutex, polls without that lock, serves what is ready,
 * removes connections that have been closed long enough and accepts last. Other threads reach the
 * listener through Wake, which ends a poll in progress, and through ForEach and CountConnections,
 * which take the same mutex. Stop has to finish before the descriptors are closed.
 */
#include "ClientListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "ClientConnection.h"
#include "ServerContext.h"
#include "MrcpLog.h"
#include "TarnUtils.h"
#include "platform/Clock.h"
#include "platform/Memory.h"

namespace {

constexpr int kDefaultPort = 5566;
// This bounds how late RemoveClosed notices that a closed connection's time is up, since no socket
// event announces it.
constexpr int kWaitMs = 500;
constexpr long kClosedKeepSeconds = 10;

}  // namespace

// The eventfd is non-blocking, so neither Wake nor the read in Round can hang on it.
ClientListener::ClientListener(ServerContext* context, TarnXercesHelper* config)
    : TarnThread("mrcp-client-listener", config),
      m_pContext(context),
      m_nWakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    long long port = kDefaultPort;
    const std::string refused = TarnUtils::ConfigNumber("Environment/Port", context->GetOption("Port"), 0, 65535, port);
    if (!refused.empty()) MrcpLog(LOG_ERROR, "%s", refused.c_str());
    m_nPort = static_cast<int>(port);
    MrcpLog(LOG_INFO, "Client listener starting\n");
}

ClientListener::~ClientListener() {
    // The thread polls both descriptors, so it must have ended before they are closed.
    Stop();
    if (m_nSocket >= 0) ::close(m_nSocket);
    if (m_nWakeFd >= 0) ::close(m_nWakeFd);
}

void ClientListener::Stop() {
    // The stop flag goes up before the wake. The other way round, the thread could use up the
    // wake, see no stop and enter a wait without end.
    RequestStop();
    Wake();
    StopAndWait();
}

void ClientListener::Wake() {
    const uint64_t one = 1;
    // A failed write needs no handling when the counter is full: the eventfd is readable then and
    // ends the poll anyway.
    if (m_nWakeFd >= 0 && ::write(m_nWakeFd, &one, sizeof one) < 0) return;
}

bool ClientListener::Open() {
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return false;
    const int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(m_nPort));
    const std::string local = m_pContext->GetOption("LocalIpAddress");
    // An empty address, or one that is not valid IPv4 text, means listening on all interfaces.
    if (local.empty() || inet_pton(AF_INET, local.c_str(), &address.sin_addr) != 1) address.sin_addr.s_addr = INADDR_ANY;
    if (::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(sock, 128) != 0) {
        ::close(sock);
        MrcpLog(LOG_ERROR, "Unable to listen on port %d\n", m_nPort);
        return false;
    }
    socklen_t size = sizeof address;
    getsockname(sock, reinterpret_cast<sockaddr*>(&address), &size);
    // Binding to port 0 lets the system choose, so the port really bound is read back for GetPort.
    m_nPort = ntohs(address.sin_port);
    // Set only once bind and listen have both worked: MainLoop takes a negative value as not open
    // yet and tries again.
    m_nSocket = sock;
    MrcpLog(LOG_INFO, "Client listener on port %d\n", m_nPort);
    return true;
}

CRV ClientListener::MainLoop() {
    while (m_nSocket < 0 && !IsStopRequested()) {
        if (Open()) break;
        // The pause between attempts is 50 times 100 ms, 5 seconds, cut up so that a stop is
        // noticed within about a tenth of a second.
        for (int i = 0; i < 50 && !IsStopRequested(); ++i) tarn::plat::SleepMillis(100);
    }
    while (!IsStopRequested()) {
        MainLoopHook();
        Round(NextWaitMs());
    }
    return CRV_OK;
}

int ClientListener::NextWaitMs() {
    std::lock_guard<std::recursive_mutex> hold(m_Mutex);
    // While memory is still to be returned the wait must end by itself, or the round that returns
    // it would not come until the next client.
    return m_Connections.empty() && !m_bReturnMemory ? -1 : kWaitMs;
}

void ClientListener::Round(int waitMs) {
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<ClientConnection>> polled;
    // These two entries stay in front, so the client polled[i] is found at fds[i + 2]. The shared
    // pointers in polled keep the connections alive while the lock is not held.
    fds.push_back({m_nSocket, POLLIN, 0});
    fds.push_back({m_nWakeFd, POLLIN, 0});
    {
        std::lock_guard<std::recursive_mutex> hold(m_Mutex);
        for (auto& connection : m_Connections) {
            if (!connection->IsOpen()) continue;
            // Room to write is asked for only when output waits. An idle socket nearly always has
            // room, and poll would return at once every time.
            const short events = static_cast<short>(POLLIN | (connection->HasOutput() ? POLLOUT : 0));
            fds.push_back({connection->GetSocket(), events, 0});
            polled.push_back(connection);
        }
    }
    const int ready = ::poll(fds.data(), fds.size(), waitMs);
    if (ready < 0 && errno != EINTR) MrcpLog(LOG_ERROR, "Error %d polling client sockets\n", errno);
    // Reading sets the counter back to zero, however many wakes it collected; left unread, it
    // would end every later poll immediately.
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
        uint64_t count = 0;
        if (::read(m_nWakeFd, &count, sizeof count) < 0) count = 0;
    }
    for (size_t i = 0; ready > 0 && i < polled.size(); ++i) {
        const short revents = fds[i + 2].revents;
        ClientConnection& connection = *polled[i];
        bool open = true;
        if ((revents & POLLOUT) != 0) open = connection.Flush();
        // Hang-ups and errors go through Receive as well, whose false result closes the
        // connection.
        if (open && (revents & (POLLIN | POLLHUP | POLLERR)) != 0) open = connection.Receive();
        if (open) continue;
        connection.Close();
        MrcpLog(LOG_INFO, "Client at %p disconnected\n", static_cast<void*>(&connection));
    }
    // Taken before RemoveClosed can set the flag, so the memory is returned one round later and
    // not in the round that dropped the last sessions.
    const bool returnMemory = m_bReturnMemory;
    RemoveClosed();
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) Accept();
    if (!returnMemory) return;
    // A round after the last connection went: its sessions are back in
    // their pools by now, and what the burst took goes back to the system.
    m_bReturnMemory = false;
    if (CountConnections() == 0) tarn::plat::ReturnFreeMemory();
}

void ClientListener::RemoveClosed() {
    const long now = tarn::plat::Clock::MonoMillis() / 1000;
    std::vector<std::shared_ptr<ClientConnection>> removed;
    {
        std::lock_guard<std::recursive_mutex> hold(m_Mutex);
        for (auto it = m_Connections.begin(); it != m_Connections.end();) {
            ClientConnection& connection = **it;
            // Whole seconds are compared: a connection closed at second 100 is still kept at 110
            // and goes at 111.
            if (connection.IsOpen() || now - connection.m_nClosedTime.load() <= kClosedKeepSeconds) {
                ++it;
                continue;
            }
            // Moved to a separate list so that DropSessions runs after m_Mutex is released.
            removed.push_back(*it);
            it = m_Connections.erase(it);
            MrcpLog(LOG_INFO, "Closed a client, left %d\n", static_cast<int>(m_Connections.size()));
        }
    }
    // Each session ends on its channel and comes back to its pool from there.
    for (auto& connection : removed) connection->DropSessions();
    if (!removed.empty() && CountConnections() == 0) m_bReturnMemory = true;
}

void ClientListener::Accept() {
    std::string peer;
    const TSOCKET socket = TarnUtils::AcceptTcpConnection(m_nSocket, peer);
    if (socket < 0) return;
    // An event often follows a reply with nothing from the client between:
    // it goes at once instead of waiting for the client's delayed ACK.
    const int one = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    auto connection = std::make_shared<ClientConnection>(m_pContext, socket, peer);
    // Set before the connection joins the list, because the waker is stored without a lock. It
    // holds a plain pointer to this listener.
    connection->SetOutputWaker([this] { Wake(); });
    MrcpLog(LOG_INFO, "Accepted new client, sock %d, addr '%s'\n", socket, peer.c_str());
    std::lock_guard<std::recursive_mutex> hold(m_Mutex);
    m_Connections.push_back(std::move(connection));
}

void ClientListener::ForEach(const std::function<void(ClientConnection&)>& action) {
    // The lock is held for the whole walk, so a slow action holds up the listener's rounds. Being
    // recursive, it lets the action call CountConnections.
    std::lock_guard<std::recursive_mutex> hold(m_Mutex);
    for (auto& connection : m_Connections) action(*connection);
}

size_t ClientListener::CountConnections() {
    std::lock_guard<std::recursive_mutex> hold(m_Mutex);
    return m_Connections.size();
}
