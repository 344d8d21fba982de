// Pages launched from outside: the launcher's line cutter and its replies
// as tables, the launcher over TCP on a free port of loopback (lines in
// one write, hostile peers, its connection cap, silent connections, a
// failing accept), the hang-up link of an automatic launch, the start page
// and the operator's launch.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>

#include "ManagerMsg.h"
#include "TarnUtils.h"
#include "VxiFixture.h"
#include "VxiLauncher.h"
#include "VxiLauncherConnection.h"

namespace {

using vxitest::VxiFixture;

// A client of the launcher on loopback.
class Peer {
public:
    explicit Peer(int port) {
        m_nSocket = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(m_nSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close(m_nSocket);
            m_nSocket = -1;
        }
        timeval wait{20, 0};
        if (m_nSocket >= 0) setsockopt(m_nSocket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    }
    ~Peer() { Close(); }
    bool Connected() const { return m_nSocket >= 0; }
    void Send(const std::string& text) { ASSERT_EQ(send(m_nSocket, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size())); }
    // What the launcher answered: count lines (each ended by "\r\n").
    std::string Lines(size_t count) {
        while (vesk::test::Count(m_sGot, "\r\n") < count) {
            char buffer[256];
            const ssize_t got = recv(m_nSocket, buffer, sizeof(buffer), 0);
            if (got <= 0) break;
            m_sGot.append(buffer, static_cast<size_t>(got));
        }
        return m_sGot;
    }
    // True when the launcher closed the connection.
    bool ClosedByLauncher() {
        char buffer[256];
        for (;;) {
            const ssize_t got = recv(m_nSocket, buffer, sizeof(buffer), 0);
            if (got == 0) return true;
            if (got < 0) return errno == ECONNRESET;
        }
    }
    void Close() {
        if (m_nSocket >= 0) close(m_nSocket);
        m_nSocket = -1;
    }

private:
    int m_nSocket = -1;
    std::string m_sGot;
};

class VxiLauncherTest : public VxiFixture {
protected:
    // How many times each log that has piece has it.
    std::map<std::string, size_t> LogCounts(const std::string& piece) {
        TarnLog::FlushAll();
        std::map<std::string, size_t> counts;
        for (const auto& entry : std::filesystem::recursive_directory_iterator("logs")) {
            if (!entry.is_regular_file()) continue;
            const size_t count = vesk::test::Count(vesk::test::ReadFile(entry.path().string()), piece);
            if (count > 0) counts[entry.path().string()] = count;
        }
        return counts;
    }
    size_t LogCount(const std::string& piece) {
        size_t count = 0;
        for (const auto& [file, times] : LogCounts(piece)) count += times;
        return count;
    }
    void Page(const std::string& name, const std::string& body) {
        vesk::test::WriteFile("vxml_scripts/" + name,
                              "<?xml version=\"1.0\"?><vxml version=\"2.1\" xmlns=\"http://www.w3.org/2001/vxml\">" +
                                  body + "</vxml>\n");
    }
};

TEST_F(VxiLauncherTest, LinesAreCutAtCarriageReturns) {
    struct Row {
        std::string given;
        std::vector<std::string> lines;
        std::string left;
    };
    const Row rows[] = {
        {"launch 7 page=a.vxml\r\n", {"launch 7 page=a.vxml"}, ""},
        {"status 1\rstatus 2\r", {"status 1", "status 2"}, ""},
        {"\nstatus 1\r", {"status 1"}, ""},
        {"half a li", {}, "half a li"},
        {"a\r\x01\x02\n b", {"a"}, "b"},
        {std::string("x\0y\rz", 5), {std::string("x\0y", 3)}, "z"},
        {"\r", {}, ""},
    };
    for (const Row& row : rows) {
        std::string buffer = row.given;
        EXPECT_EQ(VxiLauncherConnection::TakeLines(buffer), row.lines) << ::testing::PrintToString(row.given);
        EXPECT_EQ(buffer, row.left) << ::testing::PrintToString(row.given);
    }
    // A connection's reads, cut anywhere (a line in two reads, two lines in
    // one): the same lines, the same rest.
    for (const Row& row : rows) {
        for (size_t split = 0; split <= row.given.size(); ++split) {
            VxiLauncherConnection connection(-1, "test");
            std::vector<std::string> lines;
            std::vector<std::string> all;
            for (const std::string& read : {row.given.substr(0, split), row.given.substr(split)}) {
                EXPECT_TRUE(connection.Append(read, lines));
                all.insert(all.end(), lines.begin(), lines.end());
            }
            EXPECT_EQ(all, row.lines) << ::testing::PrintToString(row.given) << " cut at " << split;
            EXPECT_EQ(connection.GetPending(), row.left) << ::testing::PrintToString(row.given) << " cut at " << split;
        }
    }
    // A connection may leave at most 64 KiB without a line end.
    VxiLauncherConnection connection(-1, "test");
    std::vector<std::string> lines;
    EXPECT_TRUE(connection.Append(std::string(VxiLauncherConnection::kMaxPending, 'x'), lines));
    EXPECT_FALSE(connection.Append("x", lines));
}

TEST_F(VxiLauncherTest, RepliesToLines) {
    Start(2, "LauncherPort=\"" + std::to_string(vesk::test::FreeUdpTcpPort()) + "\"");
    VxiLauncher* launcher = m_pClient->GetLauncher();
    ASSERT_NE(launcher, nullptr);
    // Without a call handler a launched page has nobody to report to.
    EXPECT_EQ(launcher->HandleCommand("launch 7 page=a.vxml"), "7 no reply");
    EXPECT_EQ(m_pProcess->GetManager("vxi")->GetFreeCount(), 2) << "the session is free again";
    AddCallHandler(4);
    Page("a.vxml", "<form><block><transfer name=\"t\" dest=\"sip:nobody@127.0.0.1\"/></block></form>");
    struct Row {
        const char* line;
        const char* reply;
    };
    const Row rows[] = {
        {"launch 7 page=a.vxml;x=1", "7 ok"},      {"launch 8 page=a.vxml", "8 ok"},
        {"launch 9 page=a.vxml", "9 no session"},  {"launch", "no id"},
        {"launch  7 page=a.vxml", "no id"},       {"status 9", "9 unhandled"},
        {"launch 7 a b", "7 unhandled"},           {"", "no id"},
    };
    for (const Row& row : rows) EXPECT_EQ(launcher->HandleCommand(row.line), row.reply) << row.line;
    // The launch items became the session's variables.
    std::vector<VxiSession*> sessions = m_pClient->GetVxiSessions();
    const bool found = sessions[0]->GetVariables().count("x") != 0 || sessions[1]->GetVariables().count("x") != 0;
    EXPECT_TRUE(found);
    m_pProcess->GetManager("vxi")->m_nClientState = CLIENT_SHUTTING_DOWN;
    EXPECT_EQ(launcher->HandleCommand("launch 3 page=a.vxml"), "3 shutdown");
}

// A launch runs its page only when the call handler takes its transaction
// too: with no free session there it is answered "no session" (never "ok"),
// its session is free again and no page runs; the refusal that follows
// touches nothing, and the next launch, once the call handler has a session,
// runs its page.
TEST_F(VxiLauncherTest, ALaunchTheCallHandlerHasNoSessionForIsAnsweredNoSession) {
    Start(2, "LauncherPort=\"" + std::to_string(vesk::test::FreeUdpTcpPort()) + "\"");
    VxiLauncher* launcher = m_pClient->GetLauncher();
    ASSERT_NE(launcher, nullptr);
    AddCallHandler(1);
    Page("a.vxml", "<form><block><exit expr=\"'a'\"/></block></form>");
    Manager* vxi = m_pProcess->GetManager("vxi");
    auto pages = [&] { return LogCount("Vxi page exited, result 'a'"); };
    EXPECT_EQ(launcher->HandleCommand("launch 7 page=a.vxml"), "7 ok");
    ASSERT_TRUE(vesk::test::Eventually([&] { return pages() == 1 && vxi->GetFreeCount() == 2; }));
    // The call handler's one session still serves the first launch.
    EXPECT_EQ(launcher->HandleCommand("launch 8 page=a.vxml"), "8 no session");
    EXPECT_EQ(vxi->GetFreeCount(), 2) << "the session is free again";
    ASSERT_TRUE(vxi->Drain(20000));
    EXPECT_TRUE(LogHas("answered by its launch")) << "the refusal came and was let be";
    m_HandlerSessions[0]->TransactionEnd();
    EXPECT_EQ(launcher->HandleCommand("launch 9 page=a.vxml"), "9 ok");
    EXPECT_TRUE(vesk::test::Eventually([&] { return pages() == 2; }));
    EXPECT_EQ(LogCount("Launched page 'a.vxml'"), 2u) << "one page per ok, none for the refused launch";
}

// A refusal acts on the transaction it names only: one naming a transaction
// the session no longer serves leaves the session's new one alone.
TEST_F(VxiLauncherTest, ARefusalEndsOnlyTheTransactionItNames) {
    Start(1);
    Begin(0);
    VxiSession* session = Session(0);
    const std::string current = session->GetTransactionId();
    struct Row {
        std::string refused;
        bool ends;
    };
    const Row rows[] = {{"vxi-earlier-1", false}, {current, true}};
    for (const Row& row : rows) {
        const std::vector<std::string> items = {row.refused};
        ManagerMsg refusal(MM_REFUSED, session, &items);
        m_pClient->HandleClientRequest(&refusal, session->GetId());
        // An ended transaction is cleared on the channel's thread (which
        // also clears the hang-up flag again): its end is what shows.
        if (row.ends) {
            EXPECT_TRUE(Cleared(0)) << row.refused;
        } else {
            EXPECT_FALSE(session->IsHangup()) << row.refused;
            EXPECT_EQ(session->GetTransactionId(), current) << row.refused;
        }
    }
}

TEST_F(VxiLauncherTest, OverTcpLinesInOneWriteAndHostilePeers) {
    Start(1, "LauncherPort=\"" + std::to_string(vesk::test::FreeUdpTcpPort()) + "\"");
    VxiLauncher* launcher = m_pClient->GetLauncher();
    ASSERT_NE(launcher, nullptr);
    ASSERT_TRUE(vesk::test::Eventually([&] { return launcher->GetPort() != 0; }));
    const int port = launcher->GetPort();
    {
        // Two lines in one write: two replies at once, in order.
        Peer peer(port);
        ASSERT_TRUE(peer.Connected());
        peer.Send("status 1\r\nlaunch 2 a b\r\n");
        EXPECT_EQ(peer.Lines(2), "1 unhandled\r\n2 unhandled\r\n");
        // Bytes that are no text: an answer all the same.
        peer.Send(std::string("\x01\xff\x80 \x02\xfe\r", 7));
        EXPECT_EQ(vesk::test::Count(peer.Lines(3), "\r\n"), 3u);
    }
    {
        // 64 KiB without a line end: the launcher closes the connection.
        Peer peer(port);
        peer.Send(std::string(VxiLauncherConnection::kMaxPending + 1, 'x'));
        EXPECT_TRUE(peer.ClosedByLauncher());
        EXPECT_TRUE(WaitLog("without a line end, closed"));
    }
    // A thousand connections at once, each answered (a cap of the test's
    // own: the launcher's holds 256).
    launcher->SetMaxConnections(2000);
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 1000; ++i) {
        peers.push_back(std::make_unique<Peer>(port));
        ASSERT_TRUE(peers.back()->Connected()) << i;
    }
    for (size_t i = 0; i < peers.size(); ++i) peers[i]->Send("status " + std::to_string(i) + "\r");
    for (size_t i = 0; i < peers.size(); i += 97) {
        EXPECT_EQ(peers[i]->Lines(1), std::to_string(i) + " unhandled\r\n");
    }
    EXPECT_TRUE(vesk::test::Eventually([&] { return launcher->GetConnectionCount() >= 1000; }));
    peers.clear();
    EXPECT_TRUE(vesk::test::Eventually([&] { return launcher->GetConnectionCount() == 0; }))
        << "closed connections are let go";
    Peer last(port);
    last.Send("status 0\r");
    EXPECT_EQ(last.Lines(1), "0 unhandled\r\n") << "the listener stays open";
}

// Half a line, then the peer closes: the connection goes with nothing
// answered and nothing launched, and the listener answers the next peer.
TEST_F(VxiLauncherTest, HalfALineThenCloseLeavesNothingBehind) {
    Start(1, "LauncherPort=\"" + std::to_string(vesk::test::FreeUdpTcpPort()) + "\"");
    AddCallHandler(1);
    Page("a.vxml", "<form><block><exit expr=\"'a'\"/></block></form>");
    VxiLauncher* launcher = m_pClient->GetLauncher();
    ASSERT_NE(launcher, nullptr);
    ASSERT_TRUE(vesk::test::Eventually([&] { return launcher->GetPort() != 0; }));
    {
        Peer peer(launcher->GetPort());
        ASSERT_TRUE(peer.Connected());
        peer.Send("launch 5 page=a.vxml");
        ASSERT_TRUE(WaitLog("Read 'launch 5 page=a.vxml'"));
        EXPECT_EQ(launcher->GetConnectionCount(), 1u);
    }
    EXPECT_TRUE(vesk::test::Eventually([&] { return launcher->GetConnectionCount() == 0; }))
        << "the closed connection is let go";
    EXPECT_FALSE(LogHas("Handling 'launch 5")) << "half a line is no command";
    EXPECT_EQ(m_pProcess->GetManager("vxi")->GetFreeCount(), 1) << "nothing launched";
    Peer next(launcher->GetPort());
    next.Send("status 6\r");
    EXPECT_EQ(next.Lines(1), "6 unhandled\r\n") << "the listener stays open";
}

// At most MaxConnections() at once: one more is closed as soon as it is
// accepted, with one log line until a place is free again; then a new
// connection is served.
TEST_F(VxiLauncherTest, TheConnectionCapClosesTheExcessConnection) {
    Start(1, "LauncherPort=\"" + std::to_string(vesk::test::FreeUdpTcpPort()) + "\"");
    VxiLauncher* launcher = m_pClient->GetLauncher();
    ASSERT_NE(launcher, nullptr);
    ASSERT_TRUE(vesk::test::Eventually([&] { return launcher->GetPort() != 0; }));
    EXPECT_EQ(launcher->MaxConnections(), VxiLauncher::kMaxConnections) << "one session: the cap of 256";
    launcher->SetMaxConnections(3);
    std::vector<std::unique_ptr<Peer>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<Peer>(launcher->GetPort()));
        held.back()->Send("status " + std::to_string(i) + "\r");
        EXPECT_EQ(held.back()->Lines(1), std::to_string(i) + " unhandled\r\n");
    }
    // The line may stand in more than one log: counted as it stands after
    // the first excess connection.
    const std::string refusing = "Launcher holds 3 connections, the most at once; new ones are closed";
    size_t once = 0;
    for (int i = 0; i < 2; ++i) {
        Peer excess(launcher->GetPort());
        ASSERT_TRUE(excess.Connected());
        EXPECT_TRUE(excess.ClosedByLauncher()) << i;
        if (i == 0) {
            ASSERT_TRUE(WaitLog(refusing));
            once = LogCount(refusing);
        }
    }
    EXPECT_EQ(LogCount(refusing), once) << "one line until a place is free again";
    EXPECT_EQ(launcher->GetConnectionCount(), 3u);
    held.front()->Close();
    ASSERT_TRUE(vesk::test::Eventually([&] { return launcher->GetConnectionCount() == 2; }));
    Peer next(launcher->GetPort());
    next.Send("status 4\r");
    EXPECT_EQ(next.Lines(1), "4 unhandled\r\n") << "a free place takes the next connection";
    held.back()->Send("status 7\r");
    EXPECT_EQ(held.back()->Lines(2), "2 unhandled\r\n7 unhandled\r\n") << "the held ones are untouched";
}

// A connection that sends nothing for the idle time-out is closed; one
// that keeps talking stays (the clock is driven).
TEST_F(VxiLauncherTest, ASilentConnectionIsClosedAfterItsTimeOut) {
    Start(1, "LauncherPort=\"" + std::to_string(vesk::test::FreeUdpTcpPort()) + "\"");
    VxiLauncher* launcher = m_pClient->GetLauncher();
    ASSERT_NE(launcher, nullptr);
    ASSERT_TRUE(vesk::test::Eventually([&] { return launcher->GetPort() != 0; }));
    Peer silent(launcher->GetPort());
    Peer talker(launcher->GetPort());
    talker.Send("status 1\r");
    EXPECT_EQ(talker.Lines(1), "1 unhandled\r\n");
    ASSERT_TRUE(vesk::test::Eventually([&] { return launcher->GetConnectionCount() == 2; }));
    Advance(VxiLauncher::kIdleMs - 1000);
    talker.Send("status 2\r");
    EXPECT_EQ(talker.Lines(2), "1 unhandled\r\n2 unhandled\r\n");
    Advance(1000);
    EXPECT_TRUE(silent.ClosedByLauncher());
    EXPECT_TRUE(WaitLog("silent for 30 s, closed"));
    talker.Send("status 3\r");
    EXPECT_EQ(talker.Lines(3), "1 unhandled\r\n2 unhandled\r\n3 unhandled\r\n") << "heard 1 s ago: still open";
    Advance(VxiLauncher::kIdleMs);
    EXPECT_TRUE(talker.ClosedByLauncher());
    EXPECT_TRUE(vesk::test::Eventually([&] { return launcher->GetConnectionCount() == 0; }));
}

// Accepting fails (no descriptor left): the listener rests instead of
// waking again at once, with one log line per rest, each rest twice the
// last; once accepting works the waiting peer is served.
TEST_F(VxiLauncherTest, AFailingAcceptRestsTheListener) {
    Start(1, "LauncherPort=\"" + std::to_string(vesk::test::FreeUdpTcpPort()) + "\"");
    VxiLauncher* launcher = m_pClient->GetLauncher();
    ASSERT_NE(launcher, nullptr);
    ASSERT_TRUE(vesk::test::Eventually([&] { return launcher->GetPort() != 0; }));
    std::atomic<int> calls{0};
    std::atomic<bool> failing{true};
    launcher->SetAcceptCall([&](int listener, sockaddr_in& from) {
        ++calls;
        if (failing) {
            errno = EMFILE;
            return -1;
        }
        socklen_t size = sizeof(from);
        return accept4(listener, reinterpret_cast<sockaddr*>(&from), &size, SOCK_CLOEXEC);
    });
    Peer peer(launcher->GetPort());
    ASSERT_TRUE(peer.Connected());
    ASSERT_TRUE(WaitLog("Launcher unable to accept a connection, errno 24 (Too many open files), not accepting for 100 ms"));
    // A line may stand in more than one log, and reaches each in its own
    // time: every log that has it must have it once per rest.
    const std::string line = "Launcher unable to accept a connection";
    auto eachHas = [&](size_t times) {
        const std::map<std::string, size_t> counts = LogCounts(line);
        if (counts.empty()) return false;
        for (const auto& [file, count] : counts) {
            if (count != times) return false;
        }
        return true;
    };
    EXPECT_TRUE(vesk::test::Eventually([&] { return eachHas(1); }));
    // The peer still waits to be accepted: the listener stays readable, and
    // is left alone while it rests.
    const uint64_t passes = launcher->GetPasses();
    ASSERT_TRUE(vesk::test::Eventually([&] { return launcher->GetPasses() >= passes + 3; }));
    EXPECT_EQ(calls.load(), 1);
    Advance(VxiLauncher::kFirstRestMs);
    ASSERT_TRUE(vesk::test::Eventually([&] { return calls.load() == 2; }));
    EXPECT_TRUE(WaitLog("not accepting for 200 ms"));
    EXPECT_TRUE(vesk::test::Eventually([&] { return eachHas(2); })) << "one line per rest";
    failing = false;
    Advance(2 * VxiLauncher::kFirstRestMs);
    peer.Send("status 5\r");
    EXPECT_EQ(peer.Lines(1), "5 unhandled\r\n");
    EXPECT_TRUE(eachHas(2));
    launcher->SetAcceptCall(nullptr);
}

TEST_F(VxiLauncherTest, AutomaticHangupSendsTheTerminationEventToTheLauncher) {
    Start(2);
    AddCallHandler(4);
    Page("short.vxml", "<form><block><exit expr=\"'done'\"/></block></form>");
    Begin(0);
    VxiSession* launcher = Session(0);
    TarnParameters launch(__FILE__, __LINE__);
    TarnParameters reply(__FILE__, __LINE__);
    launch.m_Items = {"page=short.vxml", "hangup_handling=auto", "termination_event=#9"};
    std::string result;
    VxiSession* launched = launcher->Launch(&launch, &reply, false, result);
    ASSERT_EQ(result, "ok");
    ASSERT_EQ(launched, Session(1));
    EXPECT_EQ(reply.m_Items.at(0), "res=ok");
    EXPECT_EQ(reply.m_Items.at(1), "session=1");
    // The launched page ends: the launcher hears # then 9.
    EXPECT_TRUE(vesk::test::Eventually([&] { return launcher->Digits().GetAllDigits() == "#9"; })) << launcher->Digits().GetAllDigits();
}

// A start page may wait for ever: the watchdog's rounds (every 10 s, an
// inactivity limit of 5 s) leave it running.
TEST_F(VxiLauncherTest, AQuietStartPageOutlivesTheWatchdogsRounds) {
    Start(1, "StartPage=\"start.vxml\" InactivityTimeout=\"5\" ChannelInactivityTimeout=\"5\"");
    AddCallHandler(2);
    Page("start.vxml",
         "<property name=\"timeout\" value=\"3600s\"/><form><field name=\"pin\" type=\"digits?length=4\"/>"
         "<block><exit expr=\"pin\"/></block></form>");
    m_pClient->SystemStartupHook();
    ASSERT_TRUE(WaitLog("Digits grammar set to"));
    VxiSession* session = Session(0);
    const std::string transaction = session->GetTransactionId();
    ASSERT_FALSE(transaction.empty());
    EXPECT_GE(Channel(0)->m_nInactivityLimit.load(), tarn::plat::Clock::WallSeconds() + 359999999L);
    EXPECT_TRUE(WaitLog("Setting inactivity time + 100000 hours to"));
    Manager* manager = m_pProcess->GetManager("vxi");
    const long timeouts = manager->m_nTimeouts.load();
    for (int round = 0; round < 4; ++round) {
        Advance(11000);
        m_pClient->ClientHook();
        ASSERT_TRUE(Channel(0)->Drain(5000));
    }
    EXPECT_EQ(manager->m_nTimeouts.load(), timeouts);
    EXPECT_FALSE(LogHas("Terminating session"));
    EXPECT_EQ(session->GetTransactionId(), transaction);
    EXPECT_TRUE(session->IsInPage());
    // Its end takes the limit with it: the next call on the channel is
    // watched again.
    Session(0)->RequestEndTrans();
    ASSERT_TRUE(Cleared(0));
    EXPECT_EQ(Channel(0)->m_nInactivityLimit.load(), 0);
}

TEST_F(VxiLauncherTest, StartPageAndTheOperatorsLaunch) {
    Start(2, "StartPage=\"start.vxml\"");
    AddCallHandler(4);
    Page("start.vxml", "<form><block><exit expr=\"''\"/></block></form>");
    Page("demo.vxml", "<form><block><exit expr=\"'demo'\"/></block></form>");
    m_pClient->SystemStartupHook();
    EXPECT_TRUE(WaitLog("Launching start page 'start.vxml'"));
    VxiSession* first = Session(0);
    EXPECT_TRUE(first->IsStartPage() || Session(1)->IsStartPage());
    // The page ended without a result: once cleared (its channel's user
    // event clears it; a second clearing from here would race with that
    // one), it starts again a second later. The clock moves on until the
    // restart, which is set just after its line, has come.
    EXPECT_TRUE(WaitLog("Start page ended with no result, restarting"));
    const size_t launches = LogCount("Launching start page 'start.vxml'");
    EXPECT_TRUE(vesk::test::Eventually([&] {
        Advance(1010);
        return LogCount("Launching start page 'start.vxml'") > launches;
    })) << "a second later the start page runs again";
    // The operator's launch.
    m_pClient->HandleCommand({"client", "vxi", "launch"});
    EXPECT_TRUE(WaitLog("Format: client vxi launch <page>"));
    m_pClient->HandleCommand({"client", "vxi", "launch", "demo.vxml"});
    EXPECT_TRUE(WaitLog("Launching 'demo.vxml' on 0"));
    EXPECT_TRUE(WaitLog("Vxi page exited, result 'demo'"));
}

}  // namespace
