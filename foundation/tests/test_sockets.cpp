// Socket helpers: UDP send cache and receive, TCP connect/send/receive and
// close, listeners, the local pair, readiness, host look-ups and this host's
// address. Every peer is on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "TarnGlobals.h"
#include "TarnUtils.h"
#include "platform/NetInterfaces.h"

namespace {

// Runs the TarnUtils socket helpers against real sockets and judges them by the bytes, ports,
// return codes, counters and log lines that result. The UDP send cache, the open-socket counter
// and the readiness wait belong to the whole process, so they carry over from test to test:
// counter checks compare with a value read beforehand, and SocketEnvironment fixes the wait before
// the tests start. UdpSendTest gives its tests a bound receiver, and TcpTest a listener with one
// accepted connection. Data is awaited with WaitReadable, apart from the helpers, so a slow
// arrival is not mistaken for a failed helper.
constexpr unsigned kReadyWaitMicros = 20000;
// An upper bound in milliseconds, while the readiness wait above is in microseconds (20 ms). It is
// spent in full only when something fails to arrive.
constexpr int kArrivalWaitMs = 5000;

// Closes through the helpers when it goes out of scope.
struct Sock {
    TSOCKET fd = TARN_INVALID_SOCKET;
    Sock() = default;
    explicit Sock(TSOCKET s) : fd(s) {}
    // A copy would close the same descriptor number twice, the second time perhaps after it was
    // given to another socket.
    Sock(const Sock&) = delete;
    Sock& operator=(const Sock&) = delete;
    ~Sock() { TarnUtils::CloseSocket(fd, "test"); }
};

// Gives the port in host byte order, or 0 when the socket has no address to read. The tests use it
// to learn which port the kernel chose for port 0.
uint16_t LocalPort(TSOCKET sock) {
    sockaddr_in addr{};
    socklen_t size = sizeof addr;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &size) != 0) return 0;
    return ntohs(addr.sin_port);
}

// A port that nothing listens on right now (bound, read and released).
uint16_t FreePort(int type) {
    int s = socket(AF_INET, type, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    uint16_t port = LocalPort(s);
    close(s);
    return port;
}

// True also when the peer has closed, since end of stream counts as readable. A timeout (0) and an
// error (-1) both give false.
bool WaitReadable(TSOCKET sock) {
    pollfd pfd{sock, POLLIN, 0};
    return poll(&pfd, 1, kArrivalWaitMs) == 1;
}

// fromPort tells a missing datagram from an empty one: it stays 0 when nothing was received.
struct Datagram {
    std::string data;
    uint16_t fromPort = 0;
    std::string fromAddress;
};

// One datagram with its sender's port; empty when none came in time.
Datagram Receive(TSOCKET sock) {
    Datagram d;
    if (!WaitReadable(sock)) return d;
    // Larger than any UDP payload over IPv4 (65507 bytes), so recvfrom does not cut a datagram and
    // the size checks see its true length.
    std::vector<char> buffer(70000);
    sockaddr_in from{};
    socklen_t size = sizeof from;
    ssize_t got = recvfrom(sock, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (got < 0) return d;
    d.data.assign(buffer.data(), static_cast<size_t>(got));
    d.fromPort = ntohs(from.sin_port);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    d.fromAddress = text;
    return d;
}

class SocketEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        TarnGlobals::InitStatic();
        // The first call fixes the readiness wait of the process: keep it short.
        TarnUtils::IsReady(TARN_INVALID_SOCKET, true, kReadyWaitMicros);
    }
};
// The initialiser runs before main, so the environment is registered by the time the tests start.
// GoogleTest takes ownership of the object, so it must not be deleted here.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new SocketEnvironment);

// ---- UDP -------------------------------------------------------------------

class UdpSendTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 leaves the choice to the kernel, so test runs side by side do not clash. The
        // helper gives just the socket, so the port is read back from it.
        receiver.fd = TarnUtils::OpenUdpListener(0);
        ASSERT_GE(receiver.fd, 0);
        port = LocalPort(receiver.fd);
    }
    Sock receiver;
    uint16_t port = 0;
};

TEST_F(UdpSendTest, LengthZeroSendsUpToTheNulAndUdpGetNamesTheSender) {
    const char data[] = "hello\0world";
    ASSERT_EQ(TarnUtils::UdpSend("127.0.0.1", port, data, 0), 0);
    ASSERT_TRUE(WaitReadable(receiver.fd));
    // Starts with a wrong text, so the check below proves that UdpGet really wrote the sender.
    std::string sender = "stale";
    EXPECT_EQ(TarnUtils::UdpGet(receiver.fd, sender), "hello");
    EXPECT_EQ(sender, "127.0.0.1");

    // An explicit length carries the bytes behind a NUL too.
    ASSERT_EQ(TarnUtils::UdpSend("127.0.0.1", port, data, sizeof data - 1), 0);
    ASSERT_TRUE(WaitReadable(receiver.fd));
    char buffer[64];
    char from[4];  // too small for the address: cut, still terminated
    int got = TarnUtils::UdpGet(receiver.fd, buffer, sizeof buffer, from, sizeof from);
    ASSERT_EQ(got, 11);
    EXPECT_EQ(std::string(buffer, 11), std::string(data, 11));
    EXPECT_STREQ(from, "127");
}

TEST_F(UdpSendTest, CacheReusesOneSocketPerHostPortAndSourcePort) {
    // Held as a plain TSOCKET and not in a Sock: the cache keeps using it for later sends, so the
    // test must not close it.
    TSOCKET first = TarnUtils::UdpSendSocket("127.0.0.1", port);
    ASSERT_GE(first, 0);
    EXPECT_EQ(TarnUtils::UdpSendSocket("127.0.0.1", port), first);

    ASSERT_EQ(TarnUtils::UdpSend("127.0.0.1", port, "a"), 0);
    ASSERT_EQ(TarnUtils::UdpSend("127.0.0.1", port, "b"), 0);
    Datagram a = Receive(receiver.fd);
    Datagram b = Receive(receiver.fd);
    EXPECT_EQ(a.data, "a");
    EXPECT_EQ(b.data, "b");
    // The sender's port is the visible mark of a socket. It shows that UdpSend went through the
    // same socket that UdpSendSocket returned.
    EXPECT_EQ(a.fromPort, LocalPort(first));
    EXPECT_EQ(b.fromPort, a.fromPort);

    // The host by name is its own entry and is resolved.
    ASSERT_EQ(TarnUtils::UdpSend("localhost", port, "c"), 0);
    EXPECT_EQ(Receive(receiver.fd).data, "c");
    EXPECT_NE(TarnUtils::UdpSendSocket("localhost", port), first);

    // Another source port is another socket, bound to that port.
    uint16_t source1 = FreePort(SOCK_DGRAM);
    uint16_t source2 = FreePort(SOCK_DGRAM);
    // FreePort releases the first port before it looks for the second, so the kernel may give the
    // same one again; the checks below need two.
    ASSERT_NE(source1, source2);
    ASSERT_EQ(TarnUtils::UdpSend("127.0.0.1", port, "d", 0, source1), 0);
    ASSERT_EQ(TarnUtils::UdpSend("127.0.0.1", port, "e", 0, source2), 0);
    // Back to source1 after source2 was used: the first entry must still be there, since a new
    // socket could not bind a port that the old one holds.
    ASSERT_EQ(TarnUtils::UdpSend("127.0.0.1", port, "f", 0, source1), 0);
    EXPECT_EQ(Receive(receiver.fd).fromPort, source1);
    EXPECT_EQ(Receive(receiver.fd).fromPort, source2);
    EXPECT_EQ(Receive(receiver.fd).fromPort, source1);
    TSOCKET s1 = TarnUtils::UdpSendSocket("127.0.0.1", port, source1);
    TSOCKET s2 = TarnUtils::UdpSendSocket("127.0.0.1", port, source2);
    EXPECT_NE(s1, first);
    EXPECT_NE(s1, s2);
    EXPECT_EQ(LocalPort(s1), source1);
}

TEST_F(UdpSendTest, ThreadsRacingOnANewDestinationShareOneSocket) {
    constexpr int kThreads = 4;
    constexpr int kEach = 10;
    std::vector<std::thread> threads;
    // Counted from several threads at once, hence atomic. The result is checked after the joins.
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                if (TarnUtils::UdpSend("127.0.0.1", port, "race") != 0) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    std::set<uint16_t> fromPorts;
    for (int i = 0; i < kThreads * kEach; ++i) {
        Datagram d = Receive(receiver.fd);
        // ASSERT and not EXPECT: after one missing datagram the loop would otherwise wait up to 5
        // seconds for each of the rest of the 40.
        ASSERT_EQ(d.data, "race");
        fromPorts.insert(d.fromPort);
    }
    // One source port among all 40 datagrams means that the threads ended up sharing a single
    // socket.
    EXPECT_EQ(fromPorts.size(), 1u);
}

TEST_F(UdpSendTest, SourcePortInUseIsRefusedAndNotCached) {
    // receiver holds `port`; a send from that source port cannot bind.
    LogCapture log("udp-bind");
    int rc = TarnUtils::UdpSend("127.0.0.1", port, "x", 0, port);
    // UdpSend returns the errno value itself, so callers can tell the causes apart.
    EXPECT_EQ(rc, EADDRINUSE);
    EXPECT_TRUE(log.Contains("TarnUtils::BindSourcePort - binding port " + std::to_string(port)));
    // Free the port: the next try binds it.
    TarnUtils::CloseSocket(receiver.fd);
    // The number just closed may go to the very next socket. Without this reset the receiver's
    // destructor would close that one.
    receiver.fd = TARN_INVALID_SOCKET;
    Sock other(TarnUtils::OpenUdpListener(0));
    ASSERT_GE(other.fd, 0);
    // The same source port as in the failed send. It works now, so the failure left no entry
    // behind that would be reused.
    EXPECT_EQ(TarnUtils::UdpSend("127.0.0.1", LocalPort(other.fd), "y", 0, port), 0);
    Datagram d = Receive(other.fd);
    EXPECT_EQ(d.data, "y");
    EXPECT_EQ(d.fromPort, port);
}

TEST_F(UdpSendTest, OversizeDatagramIsRefusedLargestOneGoes) {
    // The default loopback receive buffer may be smaller than the datagram.
    int size = 1 << 20;
    setsockopt(receiver.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // One byte over the limit. The log line below names 65508 bytes, so the limit is 65507: 65535
    // less 20 bytes of IP header and 8 of UDP header.
    std::string big(TarnUtils::kMaxDatagram + 1, 'z');
    {
        LogCapture log("udp-oversize");
        EXPECT_EQ(TarnUtils::UdpSend("127.0.0.1", port, big.data(), static_cast<int>(big.size())), EMSGSIZE);
        EXPECT_TRUE(log.Contains("65508 bytes to 127.0.0.1 port " + std::to_string(port) + " is too large"));
        // Length 0 measures the text: the same refusal.
        EXPECT_EQ(TarnUtils::UdpSend("127.0.0.1", port, big.c_str()), EMSGSIZE);
        // A negative length is a wrong argument and not a size, so it has its own code and is not
        // taken as "measure the text".
        EXPECT_EQ(TarnUtils::UdpSend("127.0.0.1", port, "x", -1), EINVAL);
    }
    // Now exactly the limit, which must still go out in one datagram.
    big.pop_back();
    ASSERT_EQ(TarnUtils::UdpSend("127.0.0.1", port, big.data(), static_cast<int>(big.size())), 0);
    EXPECT_EQ(Receive(receiver.fd).data.size(), big.size());
}

TEST_F(UdpSendTest, GivenSocketSendsFromItselfToEachDestination) {
    Sock own(TarnUtils::OpenUdpListener(0));
    Sock second(TarnUtils::OpenUdpListener(0));
    ASSERT_GE(own.fd, 0);
    ASSERT_GE(second.fd, 0);
    // Length 0 measures the text and source port 0 asks for none. The last argument makes the call
    // use this socket instead of a cached one.
    ASSERT_EQ(TarnUtils::UdpSend("127.0.0.1", port, "one", 0, 0, own.fd), 0);
    ASSERT_EQ(TarnUtils::UdpSend("127.0.0.1", LocalPort(second.fd), "two", 0, 0, own.fd), 0);
    Datagram one = Receive(receiver.fd);
    Datagram two = Receive(second.fd);
    EXPECT_EQ(one.data, "one");
    // Both datagrams must carry the port of own, although they go to different destinations.
    EXPECT_EQ(one.fromPort, LocalPort(own.fd));
    EXPECT_EQ(two.data, "two");
    EXPECT_EQ(two.fromPort, LocalPort(own.fd));
}

TEST(UdpSend, BroadcastAddressGetsABroadcastSocket) {
    // Only the socket is inspected: nothing is sent to the broadcast address.
    TSOCKET broadcast = TarnUtils::UdpSendSocket("255.255.255.255", 9);
    ASSERT_GE(broadcast, 0);
    int on = 0;
    socklen_t size = sizeof on;
    ASSERT_EQ(getsockopt(broadcast, SOL_SOCKET, SO_BROADCAST, &on, &size), 0);
    EXPECT_EQ(on, 1);

    TSOCKET plain = TarnUtils::UdpSendSocket("127.0.0.1", 9);
    ASSERT_GE(plain, 0);
    ASSERT_EQ(getsockopt(plain, SOL_SOCKET, SO_BROADCAST, &on, &size), 0);
    // The variable still holds 1 from the check above, so the 0 has to come from getsockopt.
    EXPECT_EQ(on, 0);
}

TEST(UdpSend, UnknownHostIsAnErrorAndNotCached) {
    // The top-level name "invalid" is reserved and does not resolve, so the outcome does not hang
    // on the network the test runs in.
    EXPECT_NE(TarnUtils::UdpSend("no-such-host.invalid", 9, "x"), 0);
    EXPECT_EQ(TarnUtils::UdpSendSocket("no-such-host.invalid", 9), TARN_INVALID_SOCKET);
    // Looks much like a numeric address but is none, and must end in an error just like the
    // unknown name.
    EXPECT_NE(TarnUtils::UdpSend("1.2.3.x", 9, "x"), 0);
}

TEST(UdpGet, FailureGivesMinusOneAndEmptyTexts) {
    LogCapture log("udp-get");
    char buffer[8] = "full";
    char sender[16] = "stale";
    // The last argument turns the error log off; the check below confirms that the failure left no
    // line. Both buffers start filled, so the empty texts must have been written by the call.
    EXPECT_EQ(TarnUtils::UdpGet(TARN_INVALID_SOCKET, buffer, sizeof buffer, sender, sizeof sender, false), -1);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(sender[0], '\0');
    EXPECT_FALSE(log.Contains("TarnUtils::UdpGet - receiving"));

    std::string from = "stale";
    EXPECT_EQ(TarnUtils::UdpGet(TARN_INVALID_SOCKET, from), "");
    EXPECT_EQ(from, "");
    // The string form logs when not told otherwise. Error 9 is EBADF, the bad descriptor.
    EXPECT_TRUE(log.Contains("Net Error 9 while at 'TarnUtils::UdpGet - receiving'"));
}

// ---- TCP -------------------------------------------------------------------

class TcpTest : public ::testing::Test {
protected:
    void SetUp() override {
        listener.fd = TarnUtils::OpenTcpListener(0);
        ASSERT_GE(listener.fd, 0);
        port = LocalPort(listener.fd);
        // Connecting before anyone accepts works in one thread, because the kernel completes the
        // handshake and keeps the connection in the listener's backlog.
        client.fd = TarnUtils::GetConnectedSocket("127.0.0.1", port);
        ASSERT_GE(client.fd, 0);
        // Takes the waiting connection from the backlog and fills peer with the client's address.
        server.fd = TarnUtils::AcceptTcpConnection(listener.fd, peer);
        ASSERT_GE(server.fd, 0);
    }
    Sock listener, client, server;
    uint16_t port = 0;
    std::string peer;
};

TEST_F(TcpTest, CarriesBytesAndReportsThePeer) {
    EXPECT_EQ(peer, "127.0.0.1");
    // The length is given, so the NUL in the middle travels as data: 3 + 1 + 3 = 7 bytes.
    ASSERT_EQ(TarnUtils::TcpSend(client.fd, "abc\0def", 7), CRV_OK);
    ASSERT_TRUE(WaitReadable(server.fd));
    char buffer[16];
    // Goes in as the room in the buffer and comes back as the number of bytes received, so it has
    // to be set again before another call.
    int length = sizeof buffer;
    ASSERT_EQ(TarnUtils::TcpGet(server.fd, buffer, length), CRV_OK);
    EXPECT_EQ(std::string(buffer, length), std::string("abc\0def", 7));

    ASSERT_EQ(TarnUtils::TcpSend(server.fd, "reply", 5), CRV_OK);
    ASSERT_TRUE(WaitReadable(client.fd));
    std::string text;
    ASSERT_EQ(TarnUtils::TcpGet(client.fd, text), CRV_OK);
    EXPECT_EQ(text, "reply");
}

TEST_F(TcpTest, PeerClosedGivesThreeAndDropsTheSocket) {
    TarnUtils::CloseSocket(client.fd);
    // The destructor of client would otherwise close a number that is no longer its own.
    client.fd = TARN_INVALID_SOCKET;
    ASSERT_TRUE(WaitReadable(server.fd));
    char buffer[16];
    int length = sizeof buffer;
    // End of stream has a code of its own, apart from CRV_FAILED, and comes with length 0.
    EXPECT_EQ(TarnUtils::TcpGet(server.fd, buffer, length), CRV_PENDING);
    EXPECT_EQ(length, 0);
    // TcpGet takes the socket by reference and marks it invalid, so the owner neither uses it
    // again nor closes it twice.
    EXPECT_EQ(server.fd, TARN_INVALID_SOCKET);

    length = sizeof buffer;
    // Asking again on the dropped socket gives the same answer, so a caller that loops needs no
    // special case.
    EXPECT_EQ(TarnUtils::TcpGet(server.fd, buffer, length), CRV_PENDING);
    EXPECT_EQ(length, 0);
    std::string text = "stale";
    EXPECT_EQ(TarnUtils::TcpGet(server.fd, text), CRV_PENDING);
    EXPECT_EQ(text, "");
}

TEST_F(TcpTest, SendToAClosedPeerFailsWithoutSignalAndDropsTheSocket) {
    TarnUtils::CloseSocket(server.fd);
    server.fd = TARN_INVALID_SOCKET;
    // A broken connection must not raise SIGPIPE even when it is not ignored.
    auto previous = signal(SIGPIPE, SIG_DFL);
    LogCapture log("tcp-send");
    CRV rc = CRV_OK;
    // TcpSend sets client.fd to invalid when it fails, but the log line names the old number, so
    // it is kept here.
    TSOCKET old = client.fd;
    // The first send after the close may still succeed, as the kernel just takes the bytes; the
    // failure shows once the peer's reset has arrived. The loop allows 200 tries 5 ms apart, about
    // a second.
    for (int i = 0; i < 200 && rc == CRV_OK; ++i) {
        rc = TarnUtils::TcpSend(client.fd, "data", 4);
        if (rc == CRV_OK) usleep(5000);
    }
    signal(SIGPIPE, previous);
    EXPECT_EQ(rc, CRV_FAILED);
    EXPECT_EQ(client.fd, TARN_INVALID_SOCKET);
    EXPECT_TRUE(log.Contains("TarnUtils::TcpSend - sending data, sock " + std::to_string(old)));
}

TEST(Tcp, InvalidSocketSendsNothingAndLogsNothing) {
    LogCapture log("tcp-invalid");
    std::string before = log.Text();
    TSOCKET none = TARN_INVALID_SOCKET;
    EXPECT_EQ(TarnUtils::TcpSend(none, "x", 1), CRV_FAILED);
    EXPECT_EQ(none, TARN_INVALID_SOCKET);
    // Compares the whole text rather than looking for one message, so a new line of any kind would
    // fail the test.
    EXPECT_EQ(log.Text(), before);
}

TEST(Tcp, ConnectToAClosedPortFailsQuietlyOrReported) {
    uint16_t closed = FreePort(SOCK_STREAM);
    const std::string where = "TarnUtils::GetConnectedSocket - connecting to 127.0.0.1:" + std::to_string(closed);
    {
        LogCapture log("connect-quiet");
        // True asks for silence: the result is the same as below, but the log must not mention the
        // attempt.
        EXPECT_EQ(TarnUtils::GetConnectedSocket("127.0.0.1", closed, true), TARN_INVALID_SOCKET);
        EXPECT_FALSE(log.Contains(where));
    }
    {
        LogCapture log("connect-loud");
        EXPECT_EQ(TarnUtils::GetConnectedSocket("127.0.0.1", closed, false), TARN_INVALID_SOCKET);
        // Connection refused is only information.
        EXPECT_TRUE(log.Contains("- -Net Error 111 while at '" + where + "'"));
    }
    {
        LogCapture log("connect-unknown");
        EXPECT_EQ(TarnUtils::GetConnectedSocket("no-such-host.invalid", closed), TARN_INVALID_SOCKET);
        EXPECT_TRUE(log.Contains("-!ERROR!-Unknown remote host 'no-such-host.invalid'"));
    }
    // Above the highest port 65535. Cut to 16 bits it would become 4464 and might reach some other
    // service.
    EXPECT_EQ(TarnUtils::GetConnectedSocket("127.0.0.1", 70000), TARN_INVALID_SOCKET);
}

TEST(Tcp, ListenersOnAPortInUseFail) {
    Sock tcp(TarnUtils::OpenTcpListener(0));
    Sock udp(TarnUtils::OpenUdpListener(0));
    ASSERT_GE(tcp.fd, 0);
    ASSERT_GE(udp.fd, 0);
    int before = TarnUtils::m_nOpenSockets.load();
    LogCapture log("listeners");
    // The first listener still holds this port, so binding it again has to fail.
    EXPECT_EQ(TarnUtils::OpenTcpListener(LocalPort(tcp.fd)), TARN_INVALID_SOCKET);
    EXPECT_TRUE(log.Contains("Failed to open tcp listener on port " + std::to_string(LocalPort(tcp.fd))));
    EXPECT_EQ(TarnUtils::OpenUdpListener(LocalPort(udp.fd)), TARN_INVALID_SOCKET);
    EXPECT_TRUE(log.Contains("TarnUtils::OpenUdpListener - binding port " + std::to_string(LocalPort(udp.fd))));
    // Each failed listener closed the socket it had made.
    EXPECT_EQ(TarnUtils::m_nOpenSockets.load(), before - 2);
}

TEST(Tcp, AcceptOnAnInvalidListenerFails) {
    std::string peer = "stale";
    EXPECT_EQ(TarnUtils::AcceptTcpConnection(TARN_INVALID_SOCKET, peer), TARN_INVALID_SOCKET);
    // The old text is cleared although nobody connected, so a caller cannot take it for a new
    // peer.
    EXPECT_EQ(peer, "");
}

// ---- Counter, close, pair ----------------------------------------------------

TEST(CloseSocket, CountsListenersUpAndClosesDown) {
    int start = TarnUtils::m_nOpenSockets.load();
    // Closing an invalid socket must leave the counter alone, because owners such as Sock close
    // whatever they hold, valid or not.
    TarnUtils::CloseSocket(TARN_INVALID_SOCKET, "nobody");
    EXPECT_EQ(TarnUtils::m_nOpenSockets.load(), start);

    // The two flags ask for broadcast and address reuse, as the option checks below show.
    TSOCKET udp = TarnUtils::OpenUdpListener(0, true, true);
    ASSERT_GE(udp, 0);
    EXPECT_EQ(TarnUtils::m_nOpenSockets.load(), start + 1);
    int on = 0;
    socklen_t size = sizeof on;
    getsockopt(udp, SOL_SOCKET, SO_BROADCAST, &on, &size);
    EXPECT_EQ(on, 1);
    getsockopt(udp, SOL_SOCKET, SO_REUSEADDR, &on, &size);
    EXPECT_EQ(on, 1);

    LogCapture log("close");
    TarnUtils::CloseSocket(udp, "owner-x");
    EXPECT_EQ(TarnUtils::m_nOpenSockets.load(), start);
    // F_GETFD fails for a number that is not open, which shows that the descriptor was really
    // closed and not just counted down.
    EXPECT_EQ(fcntl(udp, F_GETFD), -1);
    EXPECT_TRUE(log.Contains("Closed socket " + std::to_string(udp) + " - owner-x"));
}

TEST(SocketPair, CarriesBytesBothWaysAndCountsNothing) {
    int start = TarnUtils::m_nOpenSockets.load();
    TSOCKET pair[2] = {TARN_INVALID_SOCKET, TARN_INVALID_SOCKET};
    ASSERT_EQ(TarnUtils::SocketPair(0, 0, 0, pair), 0);
    Sock a(pair[0]), b(pair[1]);
    // Neither end of a pair is added to the counter, unlike the listeners.
    EXPECT_EQ(TarnUtils::m_nOpenSockets.load(), start);
    // Two pairs at once do not compete for anything.
    TSOCKET other[2];
    ASSERT_EQ(TarnUtils::SocketPair(0, 0, 0, other), 0);
    Sock c(other[0]), d(other[1]);

    // The table holds pointers and not values, because TcpSend and TcpGet take the socket by
    // reference and may mark it invalid; the Sock that owns it has to see that.
    const struct {
        TSOCKET* from;
        TSOCKET* to;
        const char* text;
    } cases[] = {{&a.fd, &b.fd, "ping"}, {&b.fd, &a.fd, "pong"}, {&c.fd, &d.fd, "other"}};
    for (const auto& one : cases) {
        ASSERT_EQ(TarnUtils::TcpSend(*one.from, one.text, static_cast<int>(strlen(one.text))), CRV_OK);
        ASSERT_TRUE(WaitReadable(*one.to));
        EXPECT_TRUE(TarnUtils::IsReady(*one.to, true, kReadyWaitMicros));
        std::string got;
        ASSERT_EQ(TarnUtils::TcpGet(*one.to, got), CRV_OK);
        EXPECT_EQ(got, one.text);
    }
}

// ---- Readiness and high descriptors ---------------------------------------------

TEST(IsReady, ReportsReadableAndWritable) {
    Sock udp(TarnUtils::OpenUdpListener(0));
    ASSERT_GE(udp.fd, 0);
    EXPECT_FALSE(TarnUtils::IsReady(udp.fd, true, kReadyWaitMicros));
    // A new UDP socket has free send room at once, but nothing to read until a datagram comes.
    EXPECT_TRUE(TarnUtils::IsReady(udp.fd, false, kReadyWaitMicros));
    ASSERT_EQ(TarnUtils::UdpSend("127.0.0.1", LocalPort(udp.fd), "x"), 0);
    ASSERT_TRUE(WaitReadable(udp.fd));
    // A later call with another wait still tests the same socket the same way.
    EXPECT_TRUE(TarnUtils::IsReady(udp.fd, true, 1));
    EXPECT_FALSE(TarnUtils::IsReady(TARN_INVALID_SOCKET, true, kReadyWaitMicros));
    // A descriptor that is not open is never ready.
    int closed = dup(udp.fd);
    close(closed);
    EXPECT_FALSE(TarnUtils::IsReady(closed, true, kReadyWaitMicros));
}

// select() handles descriptors below FD_SETSIZE, which is 1024 with glibc. Numbers from 1100 up
// show that waiting and receiving do not depend on that limit.
TEST(HighDescriptors, WorkAbove1024) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 1200) GTEST_SKIP() << "hard descriptor limit too low";
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 1200) {
        // Leaves room above 1100 without asking for more than the hard limit allows: a hard limit
        // of 2048 gives 2048, and a higher or infinite one gives 4096.
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(limit.rlim_max, 4096);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }

    // UDP: receive and send on descriptors >= 1100.
    Sock udpLow(TarnUtils::OpenUdpListener(0));
    ASSERT_GE(udpLow.fd, 0);
    // Returns the lowest free number from 1100 up. It refers to the same socket as udpLow, so the
    // port is the same, and each of the two has to be closed.
    Sock udp(fcntl(udpLow.fd, F_DUPFD_CLOEXEC, 1100));
    ASSERT_GE(udp.fd, 1100);
    uint16_t udpPort = LocalPort(udp.fd);
    EXPECT_FALSE(TarnUtils::IsReady(udp.fd, true, kReadyWaitMicros));
    // The sending and the receiving socket are one here, so a single call tests both directions on
    // the high number.
    ASSERT_EQ(TarnUtils::UdpSend("127.0.0.1", udpPort, "high", 0, 0, udp.fd), 0);  // to itself
    ASSERT_TRUE(WaitReadable(udp.fd));
    EXPECT_TRUE(TarnUtils::IsReady(udp.fd, true, kReadyWaitMicros));
    std::string sender;
    EXPECT_EQ(TarnUtils::UdpGet(udp.fd, sender), "high");
    EXPECT_EQ(sender, "127.0.0.1");

    // TCP: receive on a descriptor >= 1100, until the peer closes.
    Sock listener(TarnUtils::OpenTcpListener(0));
    ASSERT_GE(listener.fd, 0);
    Sock client(TarnUtils::GetConnectedSocket("127.0.0.1", LocalPort(listener.fd)));
    std::string peer;
    Sock accepted(TarnUtils::AcceptTcpConnection(listener.fd, peer));
    ASSERT_GE(accepted.fd, 0);
    // A second descriptor for the accepted connection. The data sent by client can be read through
    // this one.
    Sock server(fcntl(accepted.fd, F_DUPFD_CLOEXEC, 1100));
    ASSERT_GE(server.fd, 1100);
    EXPECT_TRUE(TarnUtils::IsReady(server.fd, false, kReadyWaitMicros));
    ASSERT_EQ(TarnUtils::TcpSend(client.fd, "tcp-high", 8), CRV_OK);
    ASSERT_TRUE(WaitReadable(server.fd));
    EXPECT_TRUE(TarnUtils::IsReady(server.fd, true, kReadyWaitMicros));
    std::string text;
    ASSERT_EQ(TarnUtils::TcpGet(server.fd, text), CRV_OK);
    EXPECT_EQ(text, "tcp-high");
}

// ---- Errors and names -------------------------------------------------------------

TEST(GetLastSocketError, LevelFollowsTheCode) {
    LogCapture log("net-error");
    // Set by hand, since the helper takes the code from errno; no real socket call has to fail.
    errno = ECONNREFUSED;
    EXPECT_EQ(TarnUtils::GetLastSocketError("step-a"), ECONNREFUSED);
    errno = EBADF;
    EXPECT_EQ(TarnUtils::GetLastSocketError("step-b"), EBADF);
    errno = EBADF;
    // A null step still returns the code but writes no line, as the count at the end shows.
    EXPECT_EQ(TarnUtils::GetLastSocketError(nullptr), EBADF);
    errno = 0;
    EXPECT_EQ(TarnUtils::GetLastSocketError("step-c"), 0);
    EXPECT_TRUE(log.Contains("- -Net Error 111 while at 'step-a'"));
    EXPECT_TRUE(log.Contains("-!-Net Error 9 while at 'step-b'"));
    EXPECT_FALSE(log.Contains("step-c"));
    // Four calls but two lines: the null step and the code 0 are left out of the log.
    EXPECT_EQ(log.Count("Net Error"), 2u);
}

TEST(HostNames, LookUps) {
    EXPECT_FALSE(TarnUtils::GetHostName().empty());
    EXPECT_EQ(TarnUtils::GetHostIpAddress("localhost"), "127.0.0.1");
    // A numeric address comes back as it is.
    EXPECT_EQ(TarnUtils::GetHostIpAddress("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(TarnUtils::GetHostIpAddress("no-such-host.invalid"), "");
    // Although this is a well-formed address, it names no particular host, so it gives the same
    // empty answer as an unknown name.
    EXPECT_EQ(TarnUtils::GetHostIpAddress("0.0.0.0"), "");
}

TEST(MyIpAddress, PrefersAnInterfaceAndHonoursTheOverride) {
    // An address that is already set is taken over without looking at the interfaces. The host
    // name is filled in all the same, as the second check shows.
    TarnUtils::m_sMyIpAddress = "10.9.8.7";
    EXPECT_EQ(TarnUtils::GetMyIpAddress(), "10.9.8.7");
    EXPECT_EQ(TarnUtils::m_sMyHostName, TarnUtils::GetHostName());
    // The address is static. Emptying it makes the next call search again.
    TarnUtils::m_sMyIpAddress.clear();

    tarn::plat::Ipv4Interface found;
    // A machine with nothing but loopback has no address to prefer, so the rest cannot be tested
    // there.
    if (!tarn::plat::FirstIpv4Interface(found)) GTEST_SKIP() << "no non-loopback IPv4 interface";
    LogCapture log("my-address");
    std::string mine = TarnUtils::GetMyIpAddress();
    EXPECT_EQ(mine, found.address);
    EXPECT_FALSE(tarn::plat::IsLoopbackAddress(mine));
    EXPECT_TRUE(log.Contains("Running on '" + TarnUtils::m_sMyHostName + ":" + mine + "'"));
    EXPECT_EQ(TarnUtils::GetMyIpAddress(), mine);  // cached: said once
    // The second call found the stored address, so it neither searched nor logged again.
    EXPECT_EQ(log.Count("Running on"), 1u);
}

TEST(NetInterfaces, LoopbackTest) {
    EXPECT_TRUE(tarn::plat::IsLoopbackAddress("127.0.0.1"));
    EXPECT_TRUE(tarn::plat::IsLoopbackAddress("127.0.1.1"));
    EXPECT_FALSE(tarn::plat::IsLoopbackAddress("128.0.0.1"));
    // Text that cannot be read as an address counts as not loopback; there is no separate error
    // result.
    EXPECT_FALSE(tarn::plat::IsLoopbackAddress("not an address"));
}

}  // namespace
