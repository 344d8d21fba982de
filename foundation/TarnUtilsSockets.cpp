// Socket helpers of TarnUtils: thin IPv4 wrappers over BSD sockets for UDP
// and TCP, the local socket pair, the readiness test and the host look-ups.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "TarnLog.h"
#include "TarnUtils.h"
#include "platform/NetInterfaces.h"

// Wraps IPv4 BSD sockets for UDP and TCP behind static calls that log failures and hand back an
// error number, a result code or an invalid socket. A UDP send looks up its destination in a
// mutex-guarded table that lives as long as the process: the first send resolves the host and
// settles the socket, later ones reuse both. TCP sockets belong to the caller, but TcpSend and
// TcpGet close a broken one and invalidate the caller's variable. Error details travel in errno,
// so GetLastSocketError has to run before another call can overwrite it.
std::atomic<int> TarnUtils::m_nOpenSockets{0};
// Filled by GetMyIpAddress when still empty; a name set earlier is kept and is the one used for
// the look-up there.
std::string TarnUtils::m_sMyHostName;
// An address set here wins over detection: GetMyIpAddress returns it unchanged and does not write
// to it.
std::string TarnUtils::m_sMyIpAddress;

namespace {

constexpr int kTcpBacklog = 5;
constexpr int kHostNameSize = 100;
// Size of the stack buffers of the std::string receive calls. They offer one byte less, so a
// single call delivers at most 9999 bytes.
constexpr int kTextBufferSize = 10000;
constexpr int kSenderSize = 100;

// The attribute makes the compiler check the arguments from the third parameter on against the
// format in the second.
void Log(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(LogLevel level, const char* format, ...) {
    // The global pointer is read once, so the null test and the call see the same log. Without a
    // log the message is dropped.
    TarnLog* log = g_pLog;
    if (log == nullptr) return;
    va_list args;
    va_start(args, format);
    log->vlog(level, format, args);
    va_end(args);
}

// A socket, or -1 with errno set.
TSOCKET MakeSocket(int type) { return ::socket(AF_INET, type | SOCK_CLOEXEC, 0); }

// Works for options at the SOL_SOCKET level; on false, errno holds the reason.
bool SetIntOption(TSOCKET sock, int option, int value) {
    return ::setsockopt(sock, SOL_SOCKET, option, &value, sizeof value) == 0;
}

// A failure is logged and otherwise ignored, because the bind that follows may still succeed. It
// has to run before that bind, which is where the kernel looks at the option.
void MakeReusable(TSOCKET sock) {
    if (!SetIntOption(sock, SO_REUSEADDR, 1)) Log(LOG_WARNING, "Cannot make address reusable - %d\n", errno);
}

// Port and address go in network byte order. Port 0 lets the kernel pick a free port. On false,
// errno tells why.
bool BindAny(TSOCKET sock, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    return ::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

std::string Dotted(const in_addr& addr) {
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &addr, text, sizeof text) == nullptr) return std::string();
    return text;
}

// getaddrinfo for IPv4 only. 0 and the first address, or the getaddrinfo
// error (EAI_*); `hasAddress` is false when the host is known but carries
// no IPv4 address.
int ResolveIpv4(const std::string& host, in_addr& first, bool& hasAddress) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Fixing the socket type keeps getaddrinfo from listing the same address once per protocol.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    // Set before the early return, so the caller reads a defined value even when the look-up
    // fails.
    hasAddress = false;
    if (rc != 0) return rc;
    for (addrinfo* it = list; it != nullptr; it = it->ai_next) {
        if (it->ai_family != AF_INET || it->ai_addr == nullptr) continue;
        first = reinterpret_cast<const sockaddr_in*>(it->ai_addr)->sin_addr;
        hasAddress = true;
        break;
    }
    ::freeaddrinfo(list);
    return 0;
}

// The error number that a getaddrinfo failure stands for.
int ResolveErrno(int rc) { return rc == EAI_SYSTEM ? errno : rc; }

// connect that survives a signal: an interrupted connect goes on in the
// background, so wait for it and read its outcome.
bool ConnectIpv4(TSOCKET sock, const sockaddr_in& addr) {
    // Returns false with errno set, which the caller then logs through GetLastSocketError.
    if (::connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
    if (errno != EINTR) return false;
    pollfd pfd{sock, POLLOUT, 0};
    int rc;
    do {
        // Waits without a time limit; a further signal just restarts the wait.
        rc = ::poll(&pfd, 1, -1);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return false;
    int error = 0;
    socklen_t size = sizeof error;
    // Writability alone does not mean success. SO_ERROR holds the outcome of the background
    // connect, and it is copied to errno so that both ways of failing look alike to the caller.
    if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return false;
    if (error == 0) return true;
    errno = error;
    return false;
}

// ---- The UDP destination cache --------------------------------------------

// Made sockets are keyed on (host, port, source port); a socket given by the
// caller is keyed on (socket, host, port), so that it always reaches the
// destination named with it.
struct UdpKey {
    // TARN_INVALID_SOCKET here marks an entry whose socket the table makes itself.
    TSOCKET socket;
    std::string host;
    uint16_t port;
    uint16_t sourcePort;
    // Compares all four fields, so two sends share an entry only if they agree on every one of
    // them.
    bool operator<(const UdpKey& other) const {
        return std::tie(socket, host, port, sourcePort) <
               std::tie(other.socket, other.host, other.port, other.sourcePort);
    }
};

struct UdpDestination {
    sockaddr_in address{};
    // Either made by MakeUdpSocket or the caller's own descriptor, copied from the key.
    TSOCKET socket = TARN_INVALID_SOCKET;
};

struct UdpTable {
    std::mutex mutex;
    std::map<UdpKey, UdpDestination> entries;  // never erased: entries are stable
};

// Lives as long as the process: threads may still send while statics are
// being destroyed at exit.
UdpTable& GetUdpTable() {
    // Initialisation of a function static is thread-safe, so two first senders still get one
    // table.
    static UdpTable* table = new UdpTable;
    return *table;
}

std::string UdpSendWhere(const std::string& host, uint16_t port) {
    return "TarnUtils::UdpSend - sending data to " + host + " port " + std::to_string(port);
}

// Fills the address of a new entry. 0, or the error that stops the send.
int ResolveDestination(const std::string& host, uint16_t port, sockaddr_in& address) {
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // A leading digit marks the host as a dotted address, so a name such as "7host" is not looked
    // up and fails in inet_aton. An empty host goes to GetHostIpAddress, which takes this
    // machine's name instead.
    std::string dotted = (!host.empty() && host[0] >= '0' && host[0] <= '9')
                             ? host
                             : TarnUtils::GetHostIpAddress(host);
    if (!dotted.empty() && inet_aton(dotted.c_str(), &address.sin_addr) != 0) return 0;
    // The look-up may leave errno at anything, so a fixed value is set. That guarantees a non-zero
    // return, which GetDestination needs to recognise the failure.
    errno = EHOSTUNREACH;
    return TarnUtils::GetLastSocketError(("TarnUtils::UdpSend - resolving " + host).c_str());
}

// A new socket for the key: bound to the source port when one is asked for,
// broadcast-enabled for the broadcast address. 0, or the error.
int MakeUdpSocket(const std::string& host, uint16_t sourcePort, TSOCKET& made) {
    made = MakeSocket(SOCK_DGRAM);
    if (made < 0) return TarnUtils::GetLastSocketError("TarnUtils::UdpSend - getting socket");
    if (sourcePort != 0 && !TarnUtils::BindSourcePort(sourcePort, made)) {
        // The code is saved before close can change errno. The fallback keeps a failed bind from
        // being returned as 0, which would mean success.
        int code = errno != 0 ? errno : EADDRINUSE;
        ::close(made);
        made = TARN_INVALID_SOCKET;
        return code;
    }
    if (host == "255.255.255.255" && !SetIntOption(made, SO_BROADCAST, 1)) {
        // Logged but not fatal: the socket is still cached, and a refused broadcast shows up later
        // as an error of sendto.
        TarnUtils::GetLastSocketError("TarnUtils::UdpSend - setting broadcast");
    }
    return 0;
}

// Finds or makes the entry of the key under one hold of the table lock.
// 0 and the entry, or the error (nothing is cached then).
int GetDestination(const UdpKey& key, const UdpDestination*& found) {
    UdpTable& table = GetUdpTable();
    bool created = false;
    {
        std::lock_guard<std::mutex> guard(table.mutex);
        auto it = table.entries.find(key);
        if (it == table.entries.end()) {
            UdpDestination entry;
            // Resolving comes first, so an unknown host costs no socket. It runs under the lock,
            // which makes other senders wait but stops two threads from building the same entry.
            // The address is not looked up again once it is cached.
            if (int rc = ResolveDestination(key.host, key.port, entry.address); rc != 0) return rc;
            if (key.socket == TARN_INVALID_SOCKET) {
                if (int rc = MakeUdpSocket(key.host, key.sourcePort, entry.socket); rc != 0) return rc;
            } else {
                entry.socket = key.socket;
            }
            it = table.entries.emplace(key, entry).first;
            created = true;
        }
        // The pointer outlives the lock because std::map nodes do not move when others are
        // inserted. Erasing entries would break the callers, which use it unlocked.
        found = &it->second;
    }
    if (created) {
        // Called after the lock is released, and just by the thread that inserted the entry.
        TarnUtils::tarn_new(0, ".\\TarnUtils.cpp-udp", 838, const_cast<UdpDestination*>(found));
    }
    return 0;
}

}  // namespace

// ---- UDP -----------------------------------------------------------------

int TarnUtils::UdpSend(const char* host, uint16_t port, const void* data, int length, uint16_t sourcePort,
                       TSOCKET socket) {
    std::string hostText = host ? host : "";
    if (data == nullptr || length < 0) {
        Log(LOG_WARNING, "TarnUtils::UdpSend - no data to send to %s port %u\n", hostText.c_str(), port);
        return EINVAL;
    }
    // Length 0 means that the data is NUL-terminated text: "ping" goes out as 4 bytes, without its
    // NUL. Empty text becomes an empty datagram, and the 0 returned by sendto then equals the size
    // and counts as success.
    size_t size = length != 0 ? static_cast<size_t>(length) : std::strlen(static_cast<const char*>(data));
    if (size > static_cast<size_t>(kMaxDatagram)) {
        Log(LOG_WARNING, "TarnUtils::UdpSend - datagram of %zu bytes to %s port %u is too large, refused\n", size,
            hostText.c_str(), port);
        return EMSGSIZE;
    }

    // The source port is dropped for a socket given by the caller, since that socket is not bound
    // here. Otherwise the same destination would get one entry per port value.
    UdpKey key{socket, hostText, port, socket == TARN_INVALID_SOCKET ? sourcePort : uint16_t(0)};
    const UdpDestination* entry = nullptr;
    if (int rc = GetDestination(key, entry); rc != 0) return rc;

    ssize_t sent;
    do {
        // MSG_NOSIGNAL reports a broken socket through errno instead of raising SIGPIPE, which
        // would end the process by default.
        sent = ::sendto(entry->socket, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&entry->address),
                        sizeof entry->address);
    } while (sent < 0 && errno == EINTR);
    if (sent == static_cast<ssize_t>(size)) return 0;
    if (sent >= 0) errno = EIO;  // a short datagram
    int code = GetLastSocketError(UdpSendWhere(hostText, port).c_str());
    // A failed send must not return 0, the value for success.
    return code != 0 ? code : EIO;
}

// Returns the same cached socket that UdpSend uses for these arguments, creating it if needed. It
// stays with the table: closing it would leave a dead descriptor in the entry for later sends.
TSOCKET TarnUtils::UdpSendSocket(const char* host, uint16_t port, uint16_t sourcePort) {
    UdpKey key{TARN_INVALID_SOCKET, host ? host : "", port, sourcePort};
    const UdpDestination* entry = nullptr;
    if (GetDestination(key, entry) != 0) return TARN_INVALID_SOCKET;
    return entry->socket;
}

bool TarnUtils::BindSourcePort(uint16_t port, TSOCKET socket) {
    if (BindAny(socket, port)) return true;
    // GetLastSocketError puts errno back after logging, and MakeUdpSocket reads it from there.
    GetLastSocketError(("TarnUtils::BindSourcePort - binding port " + std::to_string(port)).c_str());
    return false;
}

TSOCKET TarnUtils::OpenUdpListener(uint16_t port, bool broadcast, bool reuse) {
    TSOCKET sock = MakeSocket(SOCK_DGRAM);
    if (sock < 0) {
        GetLastSocketError("Opening socket\n");
        return TARN_INVALID_SOCKET;
    }
    // Comes before BindAny, since setting it on a bound socket is too late to help the bind.
    if (reuse) MakeReusable(sock);
    if (broadcast && !SetIntOption(sock, SO_BROADCAST, 1)) {
        GetLastSocketError("TarnUtils::OpenUdpListener - setting broadcast");
    }
    if (!BindAny(sock, port)) {
        GetLastSocketError(("TarnUtils::OpenUdpListener - binding port " + std::to_string(port)).c_str());
        CloseSocket(sock);
        return TARN_INVALID_SOCKET;
    }
    ++m_nOpenSockets;
    return sock;
}

int TarnUtils::UdpGet(TSOCKET socket, void* buffer, int size, char* sender, int senderSize, bool report) {
    // Emptied up front, so the caller finds a terminated string on the failure paths too.
    if (sender != nullptr && senderSize > 0) sender[0] = '\0';
    if (buffer == nullptr || size <= 0) return -1;
    sockaddr_in from{};
    socklen_t fromSize = sizeof from;
    ssize_t got;
    do {
        // recvfrom overwrites the size with the length of the address, so it is set again for each
        // try.
        fromSize = sizeof from;
        got = ::recvfrom(socket, buffer, static_cast<size_t>(size), 0, reinterpret_cast<sockaddr*>(&from),
                         &fromSize);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        if (report) GetLastSocketError("TarnUtils::UdpGet - receiving");
        // Makes the buffer an empty string after an error. After a success no NUL is added, so the
        // caller has to go by the returned length; 0 is a valid empty datagram.
        static_cast<char*>(buffer)[0] = '\0';
        return -1;
    }
    if (sender != nullptr && senderSize > 0) {
        std::string dotted = from.sin_family == AF_INET ? Dotted(from.sin_addr) : std::string();
        std::snprintf(sender, static_cast<size_t>(senderSize), "%s", dotted.c_str());
    }
    return static_cast<int>(got);
}

std::string TarnUtils::UdpGet(TSOCKET socket, std::string& sender) {
    char buffer[kTextBufferSize];
    char from[kSenderSize];
    // A datagram longer than 9999 bytes is cut, and the kernel discards the rest of it. An empty
    // result can mean an error or an empty datagram; on an error the sender is empty as well.
    int got = UdpGet(socket, buffer, kTextBufferSize - 1, from, kSenderSize, true);
    if (got < 0) {
        sender.clear();
        return std::string();
    }
    sender = from;
    return std::string(buffer, static_cast<size_t>(got));
}

// ---- TCP -----------------------------------------------------------------

TSOCKET TarnUtils::GetConnectedSocket(std::string host, int port, bool quiet) {
    // Checked before the cast to 16 bits, where 65536 would turn into port 0.
    if (port < 0 || port > 65535) {
        Log(LOG_WARNING, "TarnUtils::GetConnectedSocket - invalid port %d for '%s'\n", port, host.c_str());
        return TARN_INVALID_SOCKET;
    }
    TSOCKET sock = MakeSocket(SOCK_STREAM);
    if (sock < 0) {
        GetLastSocketError("TarnUtils::GetConnectedSocket - getting socket");
        return TARN_INVALID_SOCKET;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool hasAddress = false;
    bool resolved = false;
    // The resolver is asked first, and inet_aton is tried on the text if it reports an error.
    if (ResolveIpv4(host, addr.sin_addr, hasAddress) == 0) {
        if (!hasAddress) {
            Log(LOG_WARNING, "Invalid host address provided, ignoring\n");
        } else {
            resolved = true;
        }
    } else if (inet_aton(host.c_str(), &addr.sin_addr) != 0) {
        resolved = true;
    } else {
        Log(LOG_ERROR, "Unknown remote host '%s'\n", host.c_str());
    }
    if (resolved) {
        if (ConnectIpv4(sock, addr)) return sock;
        // Quiet silences just the connect error; a bad port, a missing socket or an unknown host
        // is still logged.
        if (!quiet) {
            GetLastSocketError(
                ("TarnUtils::GetConnectedSocket - connecting to " + host + ":" + std::to_string(port)).c_str());
        }
    }
    // Each failure after the socket was made ends here, so it is not leaked. On success the caller
    // owns the socket.
    CloseSocket(sock, nullptr, true);
    return TARN_INVALID_SOCKET;
}

CRV TarnUtils::TcpSend(TSOCKET& socket, const void* data, int length) {
    if (socket < 0) return CRV_FAILED;
    // Bad arguments leave the socket open, unlike a failed send. Length 0 is allowed and returns
    // CRV_OK without sending.
    if (length < 0 || (data == nullptr && length > 0)) {
        Log(LOG_WARNING, "TarnUtils::TcpSend - invalid data of %d bytes, sock %d\n", length, socket);
        return CRV_FAILED;
    }
    const char* next = static_cast<const char*>(data);
    size_t left = static_cast<size_t>(length);
    while (left > 0) {
        // send may take a part of the data: of 1000 bytes it might accept 600, and the next pass
        // offers the other 400.
        ssize_t sent = ::send(socket, next, left, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        // Any other error ends the loop, including EAGAIN on a non-blocking socket. A return of 0
        // does too, so the loop cannot spin without progress.
        if (sent <= 0) break;
        next += sent;
        left -= static_cast<size_t>(sent);
    }
    if (left == 0) return CRV_OK;

    TSOCKET old = socket;
    // The caller's variable is invalidated together with the close, so a later call cannot reach
    // an unrelated socket that was given the same number.
    socket = TARN_INVALID_SOCKET;
    char where[100];
    std::snprintf(where, sizeof where, "TarnUtils::TcpSend - sending data, sock %d\n", old);
    GetLastSocketError(where);
    CloseSocket(old, "", false);
    return CRV_FAILED;
}

CRV TarnUtils::TcpGet(TSOCKET& socket, void* buffer, int& length) {
    if (socket < 0) {
        length = 0;
        return CRV_PENDING;
    }
    // A length of 0 has to be refused here: recv would return 0, which below means that the peer
    // has closed the connection.
    if (buffer == nullptr || length <= 0) {
        Log(LOG_WARNING, "TarnUtils::TcpGet - no room for data, socket %d\n", socket);
        length = 0;
        return CRV_FAILED;
    }
    ssize_t got;
    do {
        got = ::recv(socket, buffer, static_cast<size_t>(length), 0);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        length = static_cast<int>(got);
        return CRV_OK;
    }
    length = 0;
    TSOCKET old = socket;
    socket = TARN_INVALID_SOCKET;
    // An orderly close by the peer gives CRV_PENDING with the socket invalidated, and an error
    // gives CRV_FAILED. Both close the socket.
    CRV result = CRV_PENDING;
    if (got < 0) {
        char where[100];
        std::snprintf(where, sizeof where, "TarnUtils::TcpGet - getting data, socket %d", old);
        GetLastSocketError(where);
        result = CRV_FAILED;
    }
    CloseSocket(old, "", false);
    return result;
}

CRV TarnUtils::TcpGet(TSOCKET& socket, std::string& data) {
    char buffer[kTextBufferSize];
    int length = kTextBufferSize - 1;
    CRV result = TcpGet(socket, buffer, length);
    // Length is 0 on every path but success, so no unfilled bytes are copied. The text is whatever
    // one recv delivered, which may be part of a message or several.
    data.assign(buffer, static_cast<size_t>(length));
    return result;
}

TSOCKET TarnUtils::OpenTcpListener(uint16_t port, bool reuse) {
    TSOCKET sock = MakeSocket(SOCK_STREAM);
    if (sock < 0) {
        GetLastSocketError("Creating to open tcp listener\n");
        Log(LOG_WARNING, "Failed to create tcp listener on port %d\n", port);
        return TARN_INVALID_SOCKET;
    }
    if (reuse) MakeReusable(sock);
    if (!BindAny(sock, port)) {
        GetLastSocketError("Binding to open tcp listener\n");
        CloseSocket(sock);
        Log(LOG_WARNING, "Failed to open tcp listener on port %d\n", port);
        return TARN_INVALID_SOCKET;
    }
    // listen needs the bound socket. Failure at either step closes it before returning.
    if (::listen(sock, kTcpBacklog) != 0) {
        GetLastSocketError("Listening to open tcp listener\n");
        CloseSocket(sock);
        Log(LOG_WARNING, "Failed to listen creating listener on port %d\n", port);
        return TARN_INVALID_SOCKET;
    }
    ++m_nOpenSockets;
    return sock;
}

TSOCKET TarnUtils::AcceptTcpConnection(TSOCKET listener, std::string& peer) {
    peer.clear();
    sockaddr_in from{};
    socklen_t fromSize;
    TSOCKET accepted;
    do {
        fromSize = sizeof from;
        // accept4 sets close-on-exec in the same step, leaving no gap in which a forked child
        // could inherit the descriptor.
        accepted = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &fromSize, SOCK_CLOEXEC);
    } while (accepted < 0 && errno == EINTR);
    if (accepted < 0) {
        // A non-blocking listener with no waiting connection is normal and stays out of the log.
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            GetLastSocketError("TarnUtils::AcceptTcpConnection - accepting");
        }
        return TARN_INVALID_SOCKET;
    }
    if (from.sin_family == AF_INET) peer = Dotted(from.sin_addr);
    return accepted;
}

// The first three arguments are ignored: the pair is a connected Unix stream pair whatever is
// asked for. The caller owns both ends.
int TarnUtils::SocketPair(int, int, int, TSOCKET pair[2]) {
    if (pair == nullptr) return -1;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        pair[0] = pair[1] = TARN_INVALID_SOCKET;
        GetLastSocketError("Creating socket pair");
        return -1;
    }
    pair[0] = fds[0];
    pair[1] = fds[1];
    return 0;
}

void TarnUtils::CloseSocket(TSOCKET socket, const char* owner, bool report) {
    if (socket < 0) return;
    // close is not repeated after a failure, because Linux has released the descriptor by then and
    // its number may already belong to another socket.
    if (::close(socket) != 0 && report) GetLastSocketError("Closing socket");
    --m_nOpenSockets;
    Log(LOG_VERBOSE, "Closed socket %d - %s\n", socket, owner ? owner : "");
}

bool TarnUtils::IsReady(TSOCKET socket, bool read, unsigned waitMicros) {
    // The wait of the first call holds for every later call.
    static std::atomic<long long> firstWait{-1};
    long long unset = -1;
    // Succeeds while the value is still -1, which no unsigned wait can produce. This runs before
    // the socket test, so even a call with a negative socket fixes the wait.
    firstWait.compare_exchange_strong(unset, static_cast<long long>(waitMicros));
    if (socket < 0) return false;
    long long wait = firstWait.load();
    // Splits microseconds into seconds and nanoseconds: 1500000 becomes 1 s and 500000000 ns.
    timespec timeout{static_cast<time_t>(wait / 1000000), static_cast<long>((wait % 1000000) * 1000)};
    pollfd pfd{socket, static_cast<short>(read ? POLLIN : POLLOUT), 0};
    int rc = ::ppoll(&pfd, 1, &timeout, nullptr);
    // A descriptor that is not open is reported through POLLNVAL and counts as not ready. An error
    // or hang-up counts as ready, so the next read or write gets to see it. A timeout or a signal
    // gives false.
    return rc == 1 && (pfd.revents & POLLNVAL) == 0;
}

// ---- Errors and names ----------------------------------------------------

int TarnUtils::GetLastSocketError(const char* where) {
    int code = errno;
    // A null place asks for the code alone, without logging.
    if (code == 0 || where == nullptr) return code;
    LogLevel level = (code == ECONNREFUSED || code == 10061) ? LOG_INFO : LOG_WARNING;
    if (g_pLog != nullptr) {
        g_pLog->log(level, "Net Error %d while at '%s'\n", code, where);
    } else {
        std::printf("Net Error %d while at '%s'\n", code, where);
    }
    // Logging may change errno, and callers such as BindSourcePort rely on it afterwards.
    errno = code;
    return code;
}

std::string TarnUtils::GetHostName() {
    // The extra zeroed byte ends the name even if gethostname fills all 100 bytes without a NUL.
    char name[kHostNameSize + 1] = {};
    if (::gethostname(name, kHostNameSize) != 0) return std::string();
    return name;
}

std::string TarnUtils::GetHostIpAddress(const std::string& host) {
    std::string name = host.empty() ? GetHostName() : host;
    if (name.empty()) return std::string();
    in_addr first{};
    bool hasAddress = false;
    if (ResolveIpv4(name, first, hasAddress) != 0 || !hasAddress) return std::string();
    if (first.s_addr == htonl(INADDR_ANY)) return std::string();
    return Dotted(first);
}

std::string TarnUtils::GetMyIpAddress() {
    static std::mutex mutex;
    static std::string cache;
    // Guards the cache and the filling of the host name. Detection runs under it, so the result is
    // logged once and later calls get the cached text.
    std::lock_guard<std::mutex> guard(mutex);

    if (m_sMyHostName.empty()) {
        char name[kHostNameSize + 1] = {};
        if (::gethostname(name, kHostNameSize) != 0) {
            Log(LOG_WARNING, "Unable to get host name - %d\n", errno);
            // Ends the whole process: status 8 when the machine has no readable name, 5 further
            // down when that name has no IPv4 address.
            std::exit(8);
        }
        m_sMyHostName = name;
    }
    // Tested before the cache, so an address set after detection still takes effect.
    if (!m_sMyIpAddress.empty()) return m_sMyIpAddress;
    if (!cache.empty()) return cache;

    tarn::plat::Ipv4Interface found;
    // A network interface is preferred; the host name is resolved if none is found.
    if (tarn::plat::FirstIpv4Interface(found)) {
        cache = found.address;
    } else {
        in_addr first{};
        bool hasAddress = false;
        int rc = ResolveIpv4(m_sMyHostName, first, hasAddress);
        if (rc != 0 || !hasAddress) {
            Log(LOG_WARNING, "Unable to get host data for '%s' %d\n", m_sMyHostName.c_str(),
                rc != 0 ? ResolveErrno(rc) : 0);
            std::exit(5);
        }
        cache = Dotted(first);
        if (tarn::plat::IsLoopbackAddress(cache)) {
            // Just a warning: the loopback address is cached and returned all the same.
            Log(LOG_WARNING, "VESK is unable to get real host address, please put it in your hosts file\n");
        }
    }
    if (g_pLog != nullptr) {
        g_pLog->log(LOG_WARNING, "Running on '%s:%s'\n", m_sMyHostName.c_str(), cache.c_str());
    } else {
        std::printf("Running on '%s:%s'\n", m_sMyHostName.c_str(), cache.c_str());
    }
    return cache;
}
