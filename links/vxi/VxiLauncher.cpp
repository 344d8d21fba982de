#include "VxiLauncher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "TarnLog.h"
#include "TarnParameters.h"
#include "TarnUtils.h"
#include "VxiClient.h"
#include "VxiLauncherConnection.h"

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
    m_nWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

VxiLauncher::~VxiLauncher() {
    Stop();
    m_Connections.clear();
    if (m_nListener >= 0) TarnUtils::CloseSocket(m_nListener, "launcher listener", false);
    if (m_nWake >= 0) close(m_nWake);
}

void VxiLauncher::Stop() {
    RequestStop();
    const uint64_t one = 1;
    if (m_nWake >= 0 && write(m_nWake, &one, sizeof(one)) < 0) {
        m_pLog->log(LOG_WARNING, "Unable to wake the launcher, errno %d\n", errno);
    }
    m_RetryPause.Pulse();
    StopAndWait();
}

bool VxiLauncher::OpenListener() {
    m_nListener = TarnUtils::OpenTcpListener(static_cast<uint16_t>(m_nPort), true);
    if (m_nListener < 0) {
        const unsigned failures = m_nOpenFailures++;
        if (failures % kWarnEvery == 0) m_pLog->log(LOG_WARNING, "Unable to open launcher listener on port %d\n", m_nPort);
        return false;
    }
    // Many peers may connect at once: a deep queue, taken whole at each wake.
    listen(m_nListener, SOMAXCONN);
    fcntl(m_nListener, F_SETFL, fcntl(m_nListener, F_GETFL) | O_NONBLOCK);
    sockaddr_in bound{};
    socklen_t size = sizeof(bound);
    int port = m_nPort;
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
        polled.clear();
        polled.push_back({m_nWake, POLLIN, 0});
        polled.push_back({m_nListener, POLLIN, 0});
        for (const auto& connection : m_Connections) polled.push_back({connection->GetSocket(), POLLIN, 0});
        if (poll(polled.data(), polled.size(), -1) < 0) {
            if (errno != EINTR) {
                m_pLog->log(LOG_ERROR, "Error %d selecting in VxiLauncher::MainLoop\n",
                            TarnUtils::GetLastSocketError("VxiLauncher::MainLoop - selecting"));
            }
            continue;
        }
        if (IsStopRequested()) break;
        // The connections polled are the first ones of the list, in order.
        auto connection = m_Connections.begin();
        for (size_t i = 2; i < polled.size() && connection != m_Connections.end(); ++i) {
            if (polled[i].revents == 0 || Serve(**connection)) {
                ++connection;
                continue;
            }
            connection = m_Connections.erase(connection);
        }
        m_nConnections = m_Connections.size();
        if ((polled[1].revents & POLLIN) != 0) Accept();
    }
    return CRV_OK;
}

void VxiLauncher::Accept() {
    for (;;) {
        sockaddr_in from{};
        socklen_t size = sizeof(from);
        const int socket = accept4(m_nListener, reinterpret_cast<sockaddr*>(&from), &size, SOCK_CLOEXEC);
        if (socket < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                m_pLog->log(LOG_WARNING, "Launcher unable to accept a connection, errno %d\n", errno);
            }
            break;
        }
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
        m_pLog->log(LOG_INFO, "Accepted launcher connection from '%s'\n", text);
        m_Connections.push_back(std::make_unique<VxiLauncherConnection>(socket, text));
    }
    m_nConnections = m_Connections.size();
}

bool VxiLauncher::Serve(VxiLauncherConnection& connection) {
    char buffer[kReadBytes];
    const ssize_t got = recv(connection.GetSocket(), buffer, sizeof(buffer), 0);
    if (got <= 0) {
        m_pLog->log(LOG_INFO, "Launcher connection from '%s' closed\n", connection.GetPeer().c_str());
        return false;
    }
    const std::string data(buffer, static_cast<size_t>(got));
    m_pLog->log(LOG_INFO, "Read '%s'\n", data.c_str());
    std::vector<std::string> lines;
    const bool kept = connection.Append(data, lines);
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
    if (sent == static_cast<ssize_t>(text.size())) return true;
    m_pLog->log(LOG_WARNING, "Launcher connection from '%s' does not take its replies (errno %d), closed\n",
                connection.GetPeer().c_str(), sent < 0 ? errno : 0);
    return false;
}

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
