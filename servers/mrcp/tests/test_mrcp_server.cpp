// The server in this process on the test engines: a client on loopback,
// time-outs on the hand-driven clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "ClassChannel.h"
#include "ClassGlobals.h"
#include "ClientConnection.h"
#include "ClientListener.h"
#include "HouseKeeper.h"
#include "MrcpServer.h"
#include "PlatformRtp.h"
#include "ServerContext.h"
#include "TarnGlobals.h"
#include "RtspClient.h"
#include "TestSupport.h"
#include "platform/Clock.h"

namespace {

using mrcp_test::RtspClient;
using vesk::test::Eventually;

std::string SetupText(const std::string& resource, int cseq, const std::string& session = "") {
    return "SETUP rtsp://127.0.0.1/media/" + resource + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
           "\r\n" + (session.empty() ? "" : "Session: " + session + "\r\n") +
           "Transport: RTP/AVP;unicast;client_port=9-10\r\n\r\n";
}

std::string Announce(const std::string& session, int cseq, const std::string& mrcp) {
    return "ANNOUNCE rtsp://127.0.0.1/media/synthesizer RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
           "\r\nSession: " + session + "\r\nContent-Length: " + std::to_string(mrcp.size()) + "\r\n\r\n" + mrcp;
}

std::string SessionOf(const std::string& reply) {
    const size_t at = reply.find("Session: ");
    return at == std::string::npos ? "" : reply.substr(at + 9, reply.find("\r\n", at) - at - 9);
}

class MrcpServerTest : public ::testing::Test {
protected:
    void Start(const std::string& environment) {
        TarnGlobals::InitStatic();
        const std::string base =
            environment.find("RecognizeRtpPortBase") == std::string::npos ? "RecognizeRtpPortBase=\"0\" " : "";
        vesk::test::WriteFile("class.xml",
                              "<ClassConfig><Configuration Name=\"mrcp\"><Environment Port=\"0\" LocalIpAddress=\"127.0.0.1\" "
                              "TtsTechnology=\"testtone\" AsrTechnology=\"testgrammar\" TtsChannels=\"2\" AsrChannels=\"1\" " +
                              base + environment + "/><Rtp Streamers=\"1\"/>"
                              "<Sip Middleman=\"true\" ViaIp=\"127.0.0.1\"/><Services><Lines Instance=\"mrcp\" "
                              "CallControl=\"callwire\" Media=\"mediawire\"/></Services></Configuration></ClassConfig>\n");
        ClassGlobals::InitStatic();
        PlatformRtp::ResetProcessSettings();
        bool ok = false;
        m_pGlobals = std::make_unique<ClassGlobals>("mrcp", ok);
        ASSERT_TRUE(ok);
        m_pServer = std::make_unique<MrcpServer>(m_pGlobals->GetFirstInstance());
        ASSERT_TRUE(m_pServer->Start());
    }
    void TearDown() override {
        m_pServer.reset();
        m_pGlobals.reset();
        tarn::plat::Clock::SetSource(nullptr);
    }
    tarn::plat::ManualClock& UseManualClock() {
        tarn::plat::Clock::SetSource(&m_Clock);
        return m_Clock;
    }
    ServerContext* Context() { return m_pServer->GetContext(); }
    int Port() { return Context()->GetListener()->GetPort(); }
    bool PoolsFull() {
        return Context()->FreeCount(MrcpSession::SYNTHESIZER) == 2 && Context()->FreeCount(MrcpSession::RECOGNIZER) == 1;
    }

    // Declared first: it outlives every thread that reads it.
    tarn::plat::ManualClock m_Clock;
    std::unique_ptr<ClassGlobals> m_pGlobals;
    std::unique_ptr<MrcpServer> m_pServer;
};

TEST_F(MrcpServerTest, ErrorRepliesOfSetupAndSpeak) {
    Start("");
    RtspClient client(Port());
    EXPECT_EQ(0u, client.Request(SetupText("synthesizer", 1, "nosuch")).find("RTSP/1.0 405 Session Not Found\r\nCSeq: 1\r\n"));
    const std::string session = SessionOf(client.Request(SetupText("synthesizer", 2)));
    ASSERT_FALSE(session.empty());
    const std::string noBoundary =
        "SPEAK 3 MRCP/1.0\r\nContent-Type: multipart/mixed\r\nContent-Length: 4\r\n\r\n--x\r\n";
    EXPECT_EQ(0u, client.Request(Announce(session, 3, noBoundary)).find("RTSP/1.0 406 Mandatory Parameter Missing"));
    const std::string emptyPart = "SPEAK 4 MRCP/1.0\r\nContent-Type: text/plain\r\n\r\n";
    EXPECT_EQ(0u, client.Request(Announce(session, 4, emptyPart)).find("RTSP/1.0 408 Parse Error"));
    EXPECT_EQ("1.0", MrcpServer::UsagePeak());
}

// Each recognizer channel has a port of its own: the base plus its number.
TEST_F(MrcpServerTest, RecognizerPortIsTheBasePlusTheChannel) {
    const int base = 20000 + static_cast<int>(getpid() % 400) * 100;
    Start("RecognizeRtpPortBase=\"" + std::to_string(base) + "\"");
    RtspClient client(Port());
    const std::string reply = client.Request(SetupText("recognizer", 1));
    MrcpSession* session = Context()->GetSessions().back().get();  // the one recognizer
    ASSERT_FALSE(session->IsSynthesizer());
    EXPECT_NE(std::string::npos, reply.find("server_port=" + std::to_string(base + session->GetChannel()->GetNumber()) + "-"))
        << reply;
    EXPECT_EQ(2, session->GetChannel()->GetNumber());
}

TEST_F(MrcpServerTest, MultipartSpeakAndAQueuedSpeak) {
    Start("");
    RtspClient client(Port());
    const std::string session = SessionOf(client.Request(SetupText("synthesizer", 1)));
    const std::string multi = "SPEAK 5 MRCP/1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n\r\nab\r\n"
                              "--b\r\n\r\ncd\r\n--b\r\n\r\nef\r\n--b--\r\n";
    EXPECT_NE(std::string::npos, client.Request(Announce(session, 2, multi)).find("MRCP/1.0 5 200 IN-PROGRESS"));
    const std::string second = "SPEAK 6 MRCP/1.0\r\nContent-Length: 2\r\n\r\ngh";
    EXPECT_NE(std::string::npos, client.Request(Announce(session, 3, second)).find("MRCP/1.0 6 200 PENDING"));
    const std::string first = client.Read();
    EXPECT_NE(std::string::npos, first.find("SPEAK-COMPLETE 5 COMPLETE")) << first;
    const std::string next = client.Read();
    EXPECT_NE(std::string::npos, next.find("SPEAK-COMPLETE 6 COMPLETE")) << next;
}

// A client that goes: its sessions are cleared and pooled once, ten
// seconds later; taken again, a session answers as new. The listener then
// waits without a time-out.
TEST_F(MrcpServerTest, ALostConnectionReturnsItsSessionsOnce) {
    Start("");
    tarn::plat::ManualClock& clock = UseManualClock();
    {
        RtspClient client(Port());
        const std::string session = SessionOf(client.Request(SetupText("synthesizer", 1)));
        ASSERT_NE("", session);
        ASSERT_NE(std::string::npos, client.Request(SetupText("recognizer", 2, session)).find("200 OK"));
        const std::string speak = "SPEAK 3 MRCP/1.0\r\nContent-Length: 40\r\n\r\n" + std::string(40, 'a');
        ASSERT_NE(std::string::npos, client.Request(Announce(session, 3, speak)).find("IN-PROGRESS"));
    }
    // The listener saw the client go; ten seconds later the connection goes.
    ASSERT_TRUE(Eventually([&] {
        bool closed = false;
        Context()->GetListener()->ForEach([&closed](ClientConnection& connection) { closed = !connection.IsOpen(); });
        return closed;
    }));
    EXPECT_GT(Context()->GetListener()->NextWaitMs(), 0);  // the closed one goes on time
    clock.AdvanceSeconds(11);
    ASSERT_TRUE(Eventually([&] { return PoolsFull(); }));
    ASSERT_TRUE(Eventually([&] { return Context()->GetListener()->CountConnections() == 0; }));
    // Without connections the listener waits for the next client alone.
    EXPECT_TRUE(Eventually([&] { return Context()->GetListener()->NextWaitMs() == -1; }));
    for (auto& session : Context()->GetSessions()) {
        EXPECT_TRUE(session->GetChannel()->Drain(5000));
        EXPECT_EQ("", session->GetId());
        EXPECT_FALSE(session->GetConnection());
        EXPECT_FALSE(session->IsTalking());
    }
    EXPECT_TRUE(PoolsFull());
    RtspClient again(Port());
    const std::string session = SessionOf(again.Request(SetupText("synthesizer", 1)));
    EXPECT_NE(std::string::npos, again.Request(Announce(session, 2, "SPEAK 4 MRCP/1.0\r\n\r\nhi")).find("4 200 IN-PROGRESS"));
}

// Without connections the listener waits for a client with no end of its
// own: a stop ends that wait (it used to run out the 5 s a stop waits for a
// thread, and the program's exit stalled with "did not end on time").
TEST_F(MrcpServerTest, AnIdleListenerEndsWhenStopped) {
    Start("");
    ASSERT_EQ(Context()->GetListener()->NextWaitMs(), -1);
    // A pass has begun: its round waits with no end (poll without a time-out).
    ASSERT_TRUE(Eventually([&] { return Context()->GetListener()->GetLoopCount() >= 1; }));
    Context()->StopThreads();
    EXPECT_TRUE(Context()->GetListener()->IsEnded());
}

TEST_F(MrcpServerTest, IdleAndLongSessionsAreResetByTheHousekeeper) {
    Start("InactivityTimeout=\"30\" SessionTimeout=\"100\"");
    tarn::plat::ManualClock& clock = UseManualClock();
    RtspClient client(Port());
    const std::string session = SessionOf(client.Request(SetupText("synthesizer", 1)));
    ASSERT_NE("", session);
    clock.AdvanceSeconds(30);
    Context()->GetHouseKeeper()->Check();
    EXPECT_EQ(1u, Context()->FreeCount(MrcpSession::SYNTHESIZER));
    // Packets keep it active, but it is held too long.
    for (int i = 0; i < 3; ++i) {
        clock.AdvanceSeconds(20);
        ASSERT_NE(std::string::npos, client.Request(Announce(session, 2 + i, "GET-PARAMS 1 MRCP/1.0\r\n\r\n")).find("200"));
        Context()->GetHouseKeeper()->Check();
        EXPECT_EQ(1u, Context()->FreeCount(MrcpSession::SYNTHESIZER)) << i;
    }
    clock.AdvanceSeconds(15);
    ASSERT_NE(std::string::npos, client.Request(Announce(session, 9, "GET-PARAMS 1 MRCP/1.0\r\n\r\n")).find("200"));
    Context()->GetHouseKeeper()->Check();
    EXPECT_TRUE(Eventually([&] { return Context()->FreeCount(MrcpSession::SYNTHESIZER) == 2; }));
    // And idle for 31 seconds.
    const std::string other = SessionOf(client.Request(SetupText("synthesizer", 10)));
    ASSERT_NE("", other);
    clock.AdvanceSeconds(31);
    Context()->GetHouseKeeper()->Check();
    EXPECT_TRUE(Eventually([&] { return Context()->FreeCount(MrcpSession::SYNTHESIZER) == 2; }));
}

// The check tells the thread when to come back: the first second at which
// a session can fall due, by idleness or by age; 0 with no session. With
// nothing that can fall due the thread sleeps until a session's activity
// tells it when to come back.
TEST_F(MrcpServerTest, TheHousekeeperKnowsWhenTheFirstSessionFallsDue) {
    Start("InactivityTimeout=\"30\" SessionTimeout=\"100\"");
    tarn::plat::ManualClock& clock = UseManualClock();
    HouseKeeper* keeper = Context()->GetHouseKeeper();
    EXPECT_EQ(0, keeper->Check());
    EXPECT_EQ(0, keeper->GetNextDue());
    const long start = tarn::plat::Clock::WallSeconds();
    RtspClient client(Port());
    const std::string session = SessionOf(client.Request(SetupText("synthesizer", 1)));
    ASSERT_NE("", session);
    EXPECT_EQ(start + 31, keeper->GetNextDue());
    EXPECT_EQ(start + 31, keeper->Check());
    // Each packet moves the idle limit on, until the age limit comes first.
    const long expected[] = {start + 51, start + 71, start + 91, start + 101};
    for (int i = 0; i < 4; ++i) {
        clock.AdvanceSeconds(20);
        ASSERT_NE(std::string::npos, client.Request(Announce(session, 2 + i, "GET-PARAMS 1 MRCP/1.0\r\n\r\n")).find("200"));
        EXPECT_EQ(expected[i], keeper->Check()) << i;
    }
    EXPECT_EQ(1u, Context()->FreeCount(MrcpSession::SYNTHESIZER));
}

// A client port that is no port is refused before any use, and the
// session it would have had goes back to its pool.
TEST_F(MrcpServerTest, ClientPortsThatAreNoPortsAreRefused) {
    Start("");
    RtspClient client(Port());
    const struct {
        const char* ports;
        const char* answer;
    } rows[] = {
        {"2147483647-2147483648", "RTSP/1.0 461 Unsupported Transport"},
        {"2147483646-2147483647", "RTSP/1.0 461 Unsupported Transport"},
        {"65536-65537", "RTSP/1.0 461 Unsupported Transport"},
        {"65535", "RTSP/1.0 461 Unsupported Transport"},  // no room for RTCP above it
        {"-1", "RTSP/1.0 461 Unsupported Transport"},
        {"0-1", "RTSP/1.0 461 Unsupported Transport"},
        {"99999999999", "RTSP/1.0 461 Unsupported Transport"},
        {"", "RTSP/1.0 461 Unsupported Transport"},
        {"9-10", "RTSP/1.0 200 OK"},
    };
    int cseq = 0;
    for (const auto& row : rows) {
        std::string setup = SetupText("synthesizer", ++cseq);
        setup.replace(setup.find("client_port=9-10"), 16, std::string("client_port=") + row.ports);
        const std::string reply = client.Request(setup);
        EXPECT_EQ(0u, reply.find(row.answer)) << row.ports << "\n" << reply;
        EXPECT_NE(std::string::npos, reply.find("CSeq: " + std::to_string(cseq) + "\r\n")) << row.ports;
        if (std::string(row.answer) != "RTSP/1.0 200 OK") {
            EXPECT_TRUE(Eventually([&] { return PoolsFull(); })) << row.ports;
        }
    }
}

// ---------------------------------------------------------------------------
// Clients that misbehave

// A socket connected to the listener; receiveBuffer > 0 shrinks its receive
// buffer first.
int Connect(int port, int receiveBuffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    return fd;
}

// Closes with a reset instead of an orderly end.
void Reset(int fd) {
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
}


std::string Describe(int cseq) {
    return "DESCRIBE rtsp://127.0.0.1/media/synthesizer RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n";
}

// A client that asks and never reads fills what the server may hold for it
// and loses its connection; the listener goes on answering everyone else.
TEST_F(MrcpServerTest, AClientThatNeverReadsStallsNobody) {
    Start("");
    const int silent = Connect(Port(), 4096);
    vesk::test::Flood(silent, Describe(1), 16u << 20);
    RtspClient other(Port());
    EXPECT_EQ(0u, other.Request(Describe(7)).find("RTSP/1.0 200 OK\r\nCSeq: 7\r\n"));
    // Its connection was closed for it, once.
    EXPECT_TRUE(Eventually([&] {
        size_t open = 0;
        Context()->GetListener()->ForEach([&open](ClientConnection& connection) { open += connection.IsOpen(); });
        return open == 1;
    }));
    ::close(silent);
}

// A client that resets its connection before, during and after a burst of
// requests: the next clients get their own answers, and every session
// comes back to its pool.
TEST_F(MrcpServerTest, ResetClientsLeaveNothingBehind) {
    Start("");
    tarn::plat::ManualClock& clock = UseManualClock();
    for (const char* when : {"before", "during", "after"}) {
        const int fd = Connect(Port());
        const std::string setup = SetupText("synthesizer", 1);
        if (std::string(when) != "before") {
            std::string burst = setup;
            for (int i = 0; i < 50; ++i) burst += Describe(2 + i);
            ASSERT_EQ(static_cast<ssize_t>(burst.size()), ::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL));
            if (std::string(when) == "after") {
                char buffer[65536];
                std::string text;
                while (vesk::test::Count(text, "RTSP/1.0 200 OK") < 51) {
                    pollfd in{fd, POLLIN, 0};
                    ASSERT_GT(::poll(&in, 1, 10000), 0) << when;
                    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                    ASSERT_GT(n, 0);
                    text.append(buffer, static_cast<size_t>(n));
                }
            }
        }
        Reset(fd);
        // Two clients after it: each sees only its own answers.
        RtspClient first(Port());
        RtspClient second(Port());
        const std::string a = first.Request(SetupText("synthesizer", 11));
        const std::string b = second.Request(Describe(12));
        EXPECT_EQ(0u, a.find("RTSP/1.0 200 OK\r\nCSeq: 11\r\n")) << when << a;
        EXPECT_EQ(0u, b.find("RTSP/1.0 200 OK\r\nCSeq: 12\r\n")) << when << b;
        first.Close();
        second.Close();
        ASSERT_TRUE(Eventually([&] {
            size_t open = 0;
            Context()->GetListener()->ForEach([&open](ClientConnection& connection) { open += connection.IsOpen(); });
            return open == 0;
        })) << when;
        clock.AdvanceSeconds(11);
        EXPECT_TRUE(Eventually([&] { return PoolsFull() && Context()->GetListener()->CountConnections() == 0; })) << when;
    }
}

}  // namespace
