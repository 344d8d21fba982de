/*
 * Serves an instance's SIP connections over TCP from one thread. MainLoop opens the listener and
 * then repeats ServeOnce, which polls the listener, a wake descriptor and each open client, lets
 * ready clients write and read, accepts new ones and removes idle ones. m_Clients owns the clients
 * and is guarded by m_ClientsMutex, which is recursive because the methods here call each other
 * while holding it. Other threads may add clients or call Wake, but erasing is left to the serving
 * thread, since ServeOnce keeps plain pointers across its poll.
 */
#include "TcpHandler.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "ClassInstance.h"
#include "TarnLog.h"
#include "TcpClient.h"
#include "platform/Clock.h"
#include "platform/Memory.h"

namespace {

constexpr int kWaitMs = 100;
constexpr int kReapTickMs = 1000;
constexpr int kRetryMs = 5000;

}  // namespace

// The instance is used at once for name and configuration, so it must not be null. The wake
// descriptor exists before the loop can run, so Wake works from the start.
TcpHandler::TcpHandler(ClassInstance* instance, int port, const std::string& bindIp)
    : TarnThread(instance->GetName() + "-sip-tcp-comm", instance->GetConfig()),
      m_pInstance(instance),
      m_nPort(port),
      m_sBindIp(bindIp),
      m_nWakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The order matters: the stop request comes before the wake, so a loop sleeping in poll without a
// time limit finds it on waking. Wake descriptor, clients and listener go only after the wait for
// the thread, which uses them.
TcpHandler::~TcpHandler() {
    RequestStop();
    Wake();
    StopAndWait();
    if (m_nWakeFd >= 0) close(m_nWakeFd);
    std::lock_guard<std::recursive_mutex> hold(m_ClientsMutex);
    // Destroying a client closes its socket.
    m_Clients.clear();
    const int fd = m_nListener.exchange(-1);
    if (fd >= 0) close(fd);
}

// Does nothing when a listener is open already, so it can be called before the thread starts and
// again by MainLoop.
bool TcpHandler::Open() {
    if (m_nListener.load() >= 0) return true;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int on = 1;
    // Lets a restarted program bind the port while connections of the previous run still linger in
    // the system.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(m_nPort.load()));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!m_sBindIp.empty()) inet_pton(AF_INET, m_sBindIp.c_str(), &address.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 128) != 0) {
        close(fd);
        return false;
    }
    // Port 0 lets the system choose, and reading the address back stores the real number in
    // m_nPort.
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    m_nPort = ntohs(address.sin_port);
    m_nListener = fd;
    return true;
}

CRV TcpHandler::MainLoop() {
    pthread_setname_np(pthread_self(), "sip-tcp");
    // Port 0 is accepted only if Open already succeeded before the loop; without a listener there
    // is nothing to serve.
    if (m_nPort.load() <= 0 && m_nListener.load() < 0) {
        m_pLog->log(LOG_WARNING, "SIP tcp port not specified, will not run listener\n");
        RequestStop();
        return 0;
    }
    while (!Open() && !IsStopRequested()) {
        m_pLog->log(LOG_WARNING, "SIP/TCP(%s):Opened sip tcp listener on %d, socket %d\n",
                    m_pInstance->GetName().c_str(), m_nPort.load(), -1);
        // Waits 5000 ms in 50 naps of 100 ms, so a stop request is noticed within about one nap.
        for (int waited = 0; waited < kRetryMs && !IsStopRequested(); waited += kWaitMs) {
            tarn::plat::SleepMillis(kWaitMs);
        }
    }
    m_pLog->log(LOG_WARNING, "SIP/TCP(%s):Opened sip tcp listener on %d, socket %d\n", m_pInstance->GetName().c_str(),
                m_nPort.load(), m_nListener.load());
    while (!IsStopRequested()) {
        // Runs once before each poll. Without clients that poll has no time limit, so the hook may
        // not run again until something wakes the loop.
        MainLoopHook();
        // Idle without connections; with some, once a second for the reaping.
        ServeOnce(CountClients() == 0 ? -1 : kReapTickMs);
    }
    return 0;
}

// Makes the poll in ServeOnce return. The write can be refused when the counter is full, but then
// the descriptor is readable anyway and the wake is not lost.
void TcpHandler::Wake() {
    const uint64_t one = 1;
    if (m_nWakeFd >= 0 && write(m_nWakeFd, &one, sizeof(one)) < 0) return;
}

void TcpHandler::ServeOnce(int waitMs) {
    ++m_nLoops;
    // The two lists run in parallel: entry 0 is the listener, entry 1 the wake descriptor, and
    // clients start at 2. Both must grow together, or an event would reach the wrong client.
    std::vector<pollfd> entries;
    std::vector<TcpClient*> owners;
    entries.push_back({m_nListener.load(), POLLIN, 0});
    owners.push_back(nullptr);
    entries.push_back({m_nWakeFd, POLLIN, 0});
    owners.push_back(nullptr);
    {
        std::lock_guard<std::recursive_mutex> hold(m_ClientsMutex);
        for (const auto& client : m_Clients) {
            if (client->GetSocket() < 0) continue;
            // Room to write is asked for only while output waits; an idle socket nearly always has
            // room, and poll would return at once each time.
            const short events = static_cast<short>(POLLIN | (client->HasOutput() ? POLLOUT : 0));
            entries.push_back({client->GetSocket(), events, 0});
            owners.push_back(client.get());
        }
    }
    // The poll runs without m_ClientsMutex, so other threads can add or look up clients while this
    // one sleeps.
    if (poll(entries.data(), entries.size(), waitMs) > 0) {
        std::lock_guard<std::recursive_mutex> hold(m_ClientsMutex);
        if ((entries[1].revents & POLLIN) != 0) {
            uint64_t count = 0;
            // One read sets the counter back to zero, however many wakes came; left unread, it
            // would make every later poll return at once.
            if (read(m_nWakeFd, &count, sizeof(count)) < 0) count = 0;
        }
        for (size_t i = 2; i < entries.size(); ++i) {
            if (entries[i].revents == 0) continue;
            // Still ours: only this thread erases clients.
            ++m_nServed;
            bool open = true;
            // Waiting output goes first. If that fails the connection is closed and there is
            // nothing left to read.
            if ((entries[i].revents & POLLOUT) != 0) open = owners[i]->Flush();
            // Hang-ups and errors go this way as well as data, since recv then reports what
            // happened.
            if (open && (entries[i].revents & ~POLLOUT) != 0) open = owners[i]->ReadAndDispatch();
            // A closed client is only marked. It stays while platforms use it, and their next Send
            // can reopen it.
            if (!open) owners[i]->m_nMarkedTime = tarn::plat::Clock::WallSeconds();
        }
        // Accepting comes after the clients were served. It can add to m_Clients, which leaves the
        // pointers in owners valid because the clients live on the heap.
        if (entries[0].fd >= 0 && (entries[0].revents & POLLIN) != 0) Accept();
    }
    const long now = tarn::plat::Clock::WallSeconds();
    // At most one reaping per second, however often poll returns. The test for a different second,
    // not a later one, keeps it going after the clock is set back.
    if (now != m_nLastReap) {
        m_nLastReap = now;
        ReapClients(now);
    }
}

void TcpHandler::Accept() {
    ++m_nServed;
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    const int fd = accept4(m_nListener.load(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) return;
    char host[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &peer.sin_addr, host, sizeof(host));
    const size_t most = MaxConnections();
    // Above the limit a connection is taken and closed at once; left in the queue, it would keep
    // the listener readable and the loop spinning.
    if (CountAccepted() >= most) {
        close(fd);
        if (!m_bRefusing) {
            m_pLog->log(LOG_WARNING, "SIP/TCP(%s): %zu connections held, the most at once; new ones are closed\n",
                        m_pInstance->GetName().c_str(), most);
        }
        // Keeps the log to one line per spell of refusals; the next accepted connection ends the
        // spell.
        m_bRefusing = true;
        return;
    }
    m_bRefusing = false;
    // Keyed by the peer's own port: a second connection from one host is a
    // connection of its own.
    TcpClient* client = AddClient(host, ntohs(peer.sin_port), false);
    // If the peer comes back from the same port, AddClient returns the client already held, and
    // SetSocket closes its old connection.
    client->SetSocket(fd);
}

// Finds or creates the client for a host and port. One that is found keeps its own direction,
// whatever outbound says. The pointer returned remains owned by m_Clients.
TcpClient* TcpHandler::AddClient(const std::string& host, int port, bool outbound) {
    std::lock_guard<std::recursive_mutex> hold(m_ClientsMutex);
    auto found = std::find_if(m_Clients.begin(), m_Clients.end(), [&](const std::unique_ptr<TcpClient>& client) {
        return client->GetHost() == host && client->GetPort() == port;
    });
    TcpClient* client = nullptr;
    if (found != m_Clients.end()) {
        client = found->get();
        if (client->m_nMarkedTime.load() != 0) {
            m_pLog->log(LOG_INFO, "Reusing old tbd client #%lld\n", static_cast<long long>(client->GetSerial()));
        }
    } else {
        m_Clients.push_back(std::make_unique<TcpClient>(host, port, outbound, this, m_pInstance));
        client = m_Clients.back().get();
    }
    // Clears a pending removal, so the caller has the full delay to attach a platform.
    client->m_nMarkedTime = 0;
    m_pLog->log(LOG_INFO, "%s client for host '%s', port %d, init %d, platforms %d\n",
                found != m_Clients.end() ? "Found a" : "Added", host.c_str(), port, outbound ? 1 : 0,
                client->CountPlatforms());
    return client;
}

void TcpHandler::EraseClient(TcpClient* client) {
    std::lock_guard<std::recursive_mutex> hold(m_ClientsMutex);
    // Looks the pointer up before using it, so one that is no longer held is logged but not
    // followed.
    auto found = std::find_if(m_Clients.begin(), m_Clients.end(),
                              [&](const std::unique_ptr<TcpClient>& held) { return held.get() == client; });
    if (found == m_Clients.end()) {
        m_pLog->log(LOG_WARNING, "Unable to find a client at %p\n", static_cast<void*>(client));
        return;
    }
    // Asked again here because ReapClients has released the lock in between and a platform may
    // have joined.
    if (client->CountPlatforms() != 0) return;
    m_pLog->log(LOG_INFO, "Erasing client with host '%s', port %d\n", client->GetHost().c_str(), client->GetPort());
    m_Clients.erase(found);
}

void TcpHandler::ReapClients(long now) {
    // Collected first and erased afterwards, since erasing inside the loop would invalidate its
    // iterators.
    std::vector<TcpClient*> old;
    {
        std::lock_guard<std::recursive_mutex> hold(m_ClientsMutex);
        for (const auto& client : m_Clients) {
            // Catches clients that never got a platform, or whose mark was cleared by traffic;
            // their delay starts now.
            if (client->CountPlatforms() == 0 && client->m_nMarkedTime.load() == 0) {
                client->m_nMarkedTime = now;
                m_pLog->log(LOG_VERBOSE, "Client #%lld (%15s:%d), no platforms, will remove\n",
                            static_cast<long long>(client->GetSerial()), client->GetHost().c_str(), client->GetPort());
            }
            const long marked = client->m_nMarkedTime.load();
            // Strictly more than kReapSeconds must have passed, so a client marked in this same
            // pass is not due yet.
            if (marked != 0 && now - marked > kReapSeconds) old.push_back(client.get());
        }
    }
    for (TcpClient* client : old) EraseClient(client);
    // The last connection went: what its peers took goes back to the system.
    if (!old.empty() && CountClients() == 0) tarn::plat::ReturnFreeMemory();
}

// A configured number wins, and 0 means none is set. Otherwise the limit is the larger of
// kMaxConnections and the channel count, so an instance with many channels is not held below one
// connection for each.
size_t TcpHandler::MaxConnections() const {
    const size_t set = m_nMaxConnections.load();
    if (set != 0) return set;
    const int channels = m_pInstance->GetNumberOfChannels();
    // A negative count must become 0 before the cast, which would turn it into a huge limit.
    return std::max(kMaxConnections, channels > 0 ? static_cast<size_t>(channels) : 0);
}

// Outbound and closed clients do not use up the limit, so our own connections cannot shut peers
// out.
size_t TcpHandler::CountAccepted() const {
    std::lock_guard<std::recursive_mutex> hold(m_ClientsMutex);
    return static_cast<size_t>(std::count_if(m_Clients.begin(), m_Clients.end(), [](const auto& client) {
        return !client->IsOutbound() && client->GetSocket() >= 0;
    }));
}

size_t TcpHandler::CountClients() const {
    std::lock_guard<std::recursive_mutex> hold(m_ClientsMutex);
    return m_Clients.size();
}

// Holds the lock for the whole list, so no client can be erased while its line is written.
void TcpHandler::LogClients(TarnLog* log) const {
    std::lock_guard<std::recursive_mutex> hold(m_ClientsMutex);
    for (const auto& client : m_Clients) {
        log->log(LOG_WARNING, "Client #%lld %s (%15s:%d), %d platforms\n", static_cast<long long>(client->GetSerial()),
                 client->IsOutbound() ? "out" : "in", client->GetHost().c_str(), client->GetPort(),
                 client->CountPlatforms());
    }
}
