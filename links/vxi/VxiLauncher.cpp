/*
 * Runs a thread that takes TCP connections, reads command lines from them and answers each on the
 * same connection; a launch command is handed to the VxiClient. One poll loop does it all: it
 * closes silent connections, serves those with input, then accepts new ones. Once the thread runs,
 * the connection list belongs to it alone and needs no lock. Other threads reach the loop through
 * an event descriptor, which ends its sleep when it must stop or when the process clock is moved.
 */
#include "VxiLauncher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "TarnLog.h"
#include "TarnParameters.h"
#include "TarnUtils.h"
#include "VxiClient.h"
#include "VxiLauncherConnection.h"
#include "platform/Clock.h"

// Shared by all launchers of the process, so their failures count together towards the next
// warning.
std::atomic<unsigned> VxiLauncher::m_nOpenFailures{0};

namespace {

constexpr uint32_t kRetryMs = 3000;
constexpr int kWarnEvery = 10;
constexpr size_t kReadBytes = 9999;

}  // namespace

VxiLauncher::VxiLauncher(VxiClient* client, int port)
    : TarnThread(client->GetServiceName() + "-vxi-launcher", client->GetConfigReader()),
      m_pClient(client),
      m_nPort(port) {
    // Non-blocking, so that reading it can never stall the loop.
    m_nWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // A moved clock may bring an idle time-out or the end of a rest.
    m_nMoveHook = tarn::plat::Clock::AddMoveHook([this] { Wake(); });
}

// The hook goes first because it calls Wake on this object. Stop comes before the connections and
// sockets are released, since the loop uses them, and the wake descriptor is closed last because
// Stop still writes to it.
VxiLauncher::~VxiLauncher() {
    tarn::plat::Clock::RemoveMoveHook(m_nMoveHook);
    Stop();
    m_Connections.clear();
    if (m_nListener >= 0) TarnUtils::CloseSocket(m_nListener, "launcher listener", false);
    if (m_nWake >= 0) close(m_nWake);
}

// The descriptor adds up what is written, so several wakes before the loop looks become one pass.
void VxiLauncher::Wake() {
    const uint64_t one = 1;
    if (m_nWake >= 0 && write(m_nWake, &one, sizeof(one)) < 0) {
        m_pLog->log(LOG_WARNING, "Unable to wake the launcher, errno %d\n", errno);
    }
}

// The request is set before either wake-up, so a woken loop sees it. Both are needed: the thread
// may sleep in poll, which Wake ends, or between two tries to open the listener, which the pulse
// ends.
void VxiLauncher::Stop() {
    RequestStop();
    Wake();
    m_RetryPause.Pulse();
    StopAndWait();
}

// Zero means no limit was set; then it is the larger of kMaxConnections and the number of
// sessions. A set limit of 5 stays 5 however many sessions there are.
size_t VxiLauncher::MaxConnections() const {
    const size_t set = m_nMaxConnections.load();
    if (set != 0) return set;
    return std::max(kMaxConnections, m_pClient->GetVxiSessions().size());
}

bool VxiLauncher::OpenListener() {
    m_nListener = TarnUtils::OpenTcpListener(static_cast<uint16_t>(m_nPort), true);
    if (m_nListener < 0) {
        const unsigned failures = m_nOpenFailures++;
        // Warns at failures 0, 10, 20 and so on; with 3000 ms between tries, a single launcher
        // logs about every 30 s.
        if (failures % kWarnEvery == 0) m_pLog->log(LOG_WARNING, "Unable to open launcher listener on port %d\n", m_nPort);
        return false;
    }
    // Many peers may connect at once: a deep queue, taken whole at each wake.
    listen(m_nListener, SOMAXCONN);
    // Accept takes connections until the queue is empty and would block on the last call
    // otherwise.
    fcntl(m_nListener, F_SETFL, fcntl(m_nListener, F_GETFL) | O_NONBLOCK);
    sockaddr_in bound{};
    socklen_t size = sizeof(bound);
    int port = m_nPort;
    // With port 0 the system picks the port, so the real one is read back; if that fails the
    // configured one is reported.
    if (getsockname(m_nListener, reinterpret_cast<sockaddr*>(&bound), &size) == 0) port = ntohs(bound.sin_port);
    m_nBoundPort = port;
    m_pLog->log(LOG_WARNING, "Opened socket %d as listener on port %d for launcher\n", m_nListener, port);
    return true;
}

CRV VxiLauncher::MainLoop() {
    while (m_nListener < 0) {
        if (IsStopRequested()) return CRV_OK;
        if (OpenListener()) break;
        m_RetryPause.Wait(kRetryMs);
    }
    DropPriority();
    std::vector<pollfd> polled;
    while (!IsStopRequested()) {
        MainLoopHook();
        ++m_nPasses;
        const int64_t now = tarn::plat::Clock::MonoMillis();
        int64_t wait = CloseIdle(now);
        const bool resting = now < m_nRestUntil;
        // A wait of -1 means no time limit. The nearest event wins: an idle time-out due in 5000
        // ms and a rest ending in 200 ms give 200.
        if (resting) wait = wait < 0 ? m_nRestUntil - now : std::min(wait, m_nRestUntil - now);
        // Built anew in each pass with a fixed order: entry 0 is the wake descriptor, entry 1 the
        // listener, and connections start at entry 2.
        polled.clear();
        polled.push_back({m_nWake, POLLIN, 0});
        // A resting listener is not watched (poll skips a negative number).
        polled.push_back({resting ? -1 : m_nListener, POLLIN, 0});
        for (const auto& connection : m_Connections) polled.push_back({connection->GetSocket(), POLLIN, 0});
        const int timeout = wait < 0 ? -1 : static_cast<int>(std::min<int64_t>(wait, INT_MAX));
        if (poll(polled.data(), polled.size(), timeout) < 0) {
            if (errno != EINTR) {
                m_pLog->log(LOG_ERROR, "Error %d selecting in VxiLauncher::MainLoop\n",
                            TarnUtils::GetLastSocketError("VxiLauncher::MainLoop - selecting"));
            }
            continue;
        }
        if (IsStopRequested()) break;
        // The count must be read out, or poll would report it again at once and the loop would
        // spin.
        if ((polled[0].revents & POLLIN) != 0) {
            uint64_t count = 0;
            if (read(m_nWake, &count, sizeof(count)) < 0) count = 0;
        }
        // The connections polled are the first ones of the list, in order.
        auto connection = m_Connections.begin();
        for (size_t i = 2; i < polled.size() && connection != m_Connections.end(); ++i) {
            // Any reported event leads to Serve, errors and hang-ups too, as its recv then finds
            // the end. After an erase the iterator already stands on the next connection, in step
            // with i.
            if (polled[i].revents == 0 || Serve(**connection)) {
                ++connection;
                continue;
            }
            connection = m_Connections.erase(connection);
        }
        m_nConnections = m_Connections.size();
        // Comes after the serving: new connections have no entry in polled, and those just closed
        // have made room under the limit.
        if ((polled[1].revents & POLLIN) != 0) Accept(tarn::plat::Clock::MonoMillis());
    }
    return CRV_OK;
}

// Returns the milliseconds until the next connection falls due, or -1 when none is left: due in
// 4000 and 1500 gives 1500. One due exactly now is closed.
int64_t VxiLauncher::CloseIdle(int64_t nowMs) {
    int64_t next = -1;
    for (auto connection = m_Connections.begin(); connection != m_Connections.end();) {
        const int64_t due = (*connection)->GetLastHeard() + kIdleMs;
        if (due > nowMs) {
            next = next < 0 ? due - nowMs : std::min(next, due - nowMs);
            ++connection;
            continue;
        }
        m_pLog->log(LOG_INFO, "Launcher connection from '%s' silent for %lld s, closed\n",
                    (*connection)->GetPeer().c_str(), static_cast<long long>(kIdleMs / 1000));
        connection = m_Connections.erase(connection);
    }
    m_nConnections = m_Connections.size();
    return next;
}

void VxiLauncher::SetAcceptCall(AcceptCall call) {
    std::lock_guard<std::mutex> hold(m_AcceptMutex);
    m_Accept = std::move(call);
}

void VxiLauncher::Accept(int64_t nowMs) {
    AcceptCall call;
    {
        // Copied so that the call runs without the lock and SetAcceptCall is not held up by it.
        std::lock_guard<std::mutex> hold(m_AcceptMutex);
        call = m_Accept;
    }
    for (;;) {
        sockaddr_in from{};
        int socket = -1;
        if (call) {
            socket = call(m_nListener, from);
        } else {
            socklen_t size = sizeof(from);
            socket = accept4(m_nListener, reinterpret_cast<sockaddr*>(&from), &size, SOCK_CLOEXEC);
        }
        if (socket < 0) {
            // Saved at once, because later calls such as the logging may change errno.
            const int error = errno;
            if (error == EINTR || error == ECONNABORTED) continue;
            if (error == EAGAIN || error == EWOULDBLOCK) break;
            // No descriptor or memory left: the listener rests instead of
            // waking at once for the same failure.
            m_nRestMs = m_nRestMs == 0 ? kFirstRestMs : std::min(m_nRestMs * 2, kLongestRestMs);
            m_nRestUntil = nowMs + m_nRestMs;
            m_pLog->log(LOG_WARNING, "Launcher unable to accept a connection, errno %d (%s), not accepting for %lld ms\n",
                        error, strerror(error), static_cast<long long>(m_nRestMs));
            break;
        }
        // One success ends the back-off; the next failure rests for kFirstRestMs again.
        m_nRestMs = 0;
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
        const size_t most = MaxConnections();
        // The connection is taken and closed rather than left in the queue, which would wake poll
        // again at once. The flag limits the warning to one for each run of refusals.
        if (m_Connections.size() >= most) {
            if (!m_bRefusing) {
                m_pLog->log(LOG_WARNING, "Launcher holds %zu connections, the most at once; new ones are closed\n", most);
            }
            m_bRefusing = true;
            close(socket);
            continue;
        }
        m_bRefusing = false;
        m_pLog->log(LOG_INFO, "Accepted launcher connection from '%s'\n", text);
        m_Connections.push_back(std::make_unique<VxiLauncherConnection>(socket, text));
    }
    m_nConnections = m_Connections.size();
}

// False tells the loop to drop the connection. It reads once for each wake, so a peer that sends
// much cannot keep the others from their turn.
bool VxiLauncher::Serve(VxiLauncherConnection& connection) {
    char buffer[kReadBytes];
    const ssize_t got = recv(connection.GetSocket(), buffer, sizeof(buffer), 0);
    if (got <= 0) {
        m_pLog->log(LOG_INFO, "Launcher connection from '%s' closed\n", connection.GetPeer().c_str());
        return false;
    }
    connection.Heard(tarn::plat::Clock::MonoMillis());
    const std::string data(buffer, static_cast<size_t>(got));
    m_pLog->log(LOG_INFO, "Read '%s'\n", data.c_str());
    std::vector<std::string> lines;
    const bool kept = connection.Append(data, lines);
    // Whole lines are answered even when Append reports that the connection must go.
    for (const std::string& line : lines) {
        const std::string reply = HandleCommand(line) + "\r\n";
        m_pLog->log(LOG_INFO, "Cmd '%s', left '%s', res '%s'\n", line.c_str(), connection.GetPending().c_str(),
                    reply.c_str());
        if (!Reply(connection, reply)) return false;
    }
    if (!kept) {
        m_pLog->log(LOG_WARNING, "Launcher connection from '%s' sent %d bytes without a line end, closed\n",
                    connection.GetPeer().c_str(), static_cast<int>(connection.GetPending().size()));
    }
    return kept;
}

bool VxiLauncher::Reply(VxiLauncherConnection& connection, const std::string& text) {
    // A peer that does not read its replies never holds the launcher up.
    const ssize_t sent = send(connection.GetSocket(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // A short send counts as failure too, as the rest is not kept for later: 10 of 30 bytes taken
    // closes the connection. MSG_NOSIGNAL turns a vanished peer into an error instead of a
    // SIGPIPE.
    if (sent == static_cast<ssize_t>(text.size())) return true;
    m_pLog->log(LOG_WARNING, "Launcher connection from '%s' does not take its replies (errno %d), closed\n",
                connection.GetPeer().c_str(), sent < 0 ? errno : 0);
    return false;
}

// The line "launch 7 a=1;b=2" launches with the two pairs and is answered with "7" and the
// client's result. "launch 7" or another verb gives "7 unhandled", and a line without a second
// word gives "no id". The pairs must hold no space, which would make a fourth word.
std::string VxiLauncher::HandleCommand(const std::string& line) {
    m_pLog->log(LOG_INFO, "Handling '%s' in launcher\n", line.c_str());
    const std::vector<std::string> words = TarnUtils::Split(line, ' ');
    const std::string id = words.size() >= 2 ? words[1] : std::string();
    if (id.empty()) return "no id";
    std::string result = "unhandled";
    if (words.size() == 3 && words[0] == "launch") {
        TarnParameters launch(__FILE__, __LINE__);
        TarnParameters reply(__FILE__, __LINE__);
        launch.m_Items = TarnUtils::Split(words[2], ';');
        m_pLog->log(LOG_INFO, "Launching, input %d pairs\n", static_cast<int>(launch.m_Items.size()));
        result = m_pClient->Launch(&launch, &reply);
    }
    m_pLog->log(LOG_INFO, "Processed %d tokens, result '%s'\n", static_cast<int>(words.size()), result.c_str());
    return id + " " + result;
}
