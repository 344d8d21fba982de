/*
 * Binds a UDP socket and reads datagrams from it one at a time. The constructor looks for a free
 * port, each ServiceWork call makes one non-blocking read through UdpGet, and the destructor stops
 * the service before closing the socket. Buffer, length and sender port describe the last read
 * only, so the next one overwrites them.
 */
#include "UdpExchanger.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {
constexpr int kReceiveBuffer = 131072;
constexpr int kLastPort = 65535;
}  // namespace

UdpExchanger::UdpExchanger(int port, bool& ok, const std::string& name) : OneDescrExchanger("", port, ok, name) {
    // Refused here because the 16-bit cast in OpenListener would turn 65536 into 0.
    if (m_nPort < 1 || m_nPort > kLastPort) ok = false;
    // If 5000 is taken, 5001 is tried next, and so on.
    while (ok && !OpenListener()) {
        if (m_nPort >= kLastPort) {
            ok = false;
            break;
        }
        ++m_nPort;
    }
    if (ok) Log(VruLog::V_WARNING, "%s: %s, port %d, socket %d\n", GetName().c_str(), "listening", m_nPort, m_nSocket);
}

UdpExchanger::~UdpExchanger() {
    // Must come before the close, as ServiceWork reads from this socket.
    Stop();
    if (m_nSocket >= 0) close(m_nSocket);
    m_nSocket = -1;
    Log(VruLog::V_INFO, "MEX: Exit\n");
}

bool UdpExchanger::OpenListener() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(m_nPort));
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Saved first because close may change errno.
        const int error = errno;
        close(fd);
        // The next port is tried at once: engines started side by side find
        // their ports without waiting for each other.
        Log(VruLog::V_INFO, "Unable to open listener on port %d - %d\n", m_nPort, error);
        return false;
    }
    int size = kReceiveBuffer;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    m_nSocket = fd;
    return true;
}

bool UdpExchanger::UdpGet(std::string& sender) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    // Returns at once when nothing is waiting, which counts as false. Longer datagrams are cut to
    // kBufferSize, leaving the buffer's last byte for the NUL.
    const ssize_t got = recvfrom(m_nSocket, m_Buffer, kBufferSize, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                 &fromLength);
    if (got < 0) {
        m_nLength = 0;
        m_Buffer[0] = '\0';
        return false;
    }
    m_nLength = static_cast<int>(got);
    m_Buffer[m_nLength] = '\0';
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    sender = text;
    m_nSenderPort = ntohs(from.sin_port);
    Log(VruLog::V_INFO, "Msg from %s - %d bytes - '%s'\n", sender.c_str(), m_nLength, m_Buffer);
    return true;
}

void UdpExchanger::ServiceWork() {
    std::string sender;
    UdpGet(sender);
}
