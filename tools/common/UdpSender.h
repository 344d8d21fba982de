// Sends datagrams through one socket per destination (host text and port),
// created on first use and kept; send errors and short sends are ignored.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <netinet/in.h>

namespace tools {

// Where the tools send their start-up and progress lines.
struct MonitorEndpoint {
    std::string host = "127.0.0.1";
    int port = 26557;
};

class UdpSender {
public:
    UdpSender() = default;
    ~UdpSender();
    UdpSender(const UdpSender&) = delete;
    UdpSender& operator=(const UdpSender&) = delete;

    // False when the host is no IPv4 address or no socket could be made.
    bool Send(const std::string& host, int port, std::string_view data);

private:
    struct Destination {
        int fd = -1;
        sockaddr_in address{};
    };
    std::mutex m_mutex;
    std::map<std::pair<std::string, int>, Destination> m_destinations;
};

// A UDP socket bound to every local address on the port, or the text of the
// failure ("Another copy is already running on port %d" for a port in use,
// else "Error Initializing Listener - %d" with errno).
struct UdpListenResult {
    int fd = -1;
    std::string error;
};
UdpListenResult OpenUdpListener(int port, int receiveBuffer);
std::string ListenErrorText(int port, int error);

}  // namespace tools
