// Remote-monitor and statistics lines: the status code (table), the line's
// layout, lines held until the monitor is known, and the statistics line
// as a UDP peer receives it (worker 1 only, one a second at most).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "ScriptRig.h"
#include "Wserver.h"
#include "UdpPeer.h"

namespace {

using UdpSink = vesk::test::UdpPeer;

TEST(StatsLine, StatusCode) {
    struct Case {
        bool first;
        int errors, previousErrors, calls, previousCalls;
        long seconds;
        int code;
    };
    // The rows also fix the order of the tests: a first line gives 1 before anything is compared,
    // and new errors give 1 even when there are new calls. 3001 calls in 60 seconds are 50.02 a
    // second and give 2, so the rate must not be cut to a whole 50 before it is compared. With
    // zero seconds no rate exists, and new calls still give 3.
    const Case cases[] = {
        {true, 0, 0, 0, 0, 0, 1},       // the first line
        {true, 5, 0, 100, 0, 1, 1},     // the first line, whatever happened
        {false, 0, 0, 10, 0, 60, 3},    // new calls, no new errors
        {false, 0, 0, 3001, 0, 60, 2},  // above 50 calls a second
        {false, 0, 0, 3000, 0, 60, 3},  // exactly 50: not above
        {false, 1, 0, 10, 0, 60, 1},    // new errors
        {false, 2, 2, 10, 10, 60, 0},   // nothing new
        {false, 0, 0, 10, 0, 0, 3},     // no time passed: no division
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Wserver::StatsCode(c.first, c.errors, c.previousErrors, c.calls, c.previousCalls, c.seconds), c.code)
            << c.first << " " << c.errors << "/" << c.previousErrors << " " << c.calls << "/" << c.previousCalls;
    }
}

// Every figure has its own value, so two swapped fields would show. Build numbers are padded to
// four digits (1 and 22 become 0001/0022), the architecture is cut to four letters ("class"
// becomes "clas"), and an empty secondary leaves nothing after its slash.
TEST(StatsLine, Layout) {
    Wserver::StatsFigures f;
    f.code = 3;
    f.arch = "LINUX";
    f.version = "3.0";
    f.buildNumber = 1;
    f.appBuildNumber = 22;
    f.cpu = 7;
    f.primary = "None";
    f.secondary = "";
    f.workers = 2;
    f.channels = 10;
    f.sender = true;
    f.calls = 40;
    f.minutes = 3;
    f.errors = 1;
    f.protocol = "SIP";
    f.architecture = "class";
    f.commands = 12;
    f.logLevel = "Warning";
    f.receiverOffset = 1;
    f.host = "box";
    f.httpPort = 8080;
    f.messagePort = 14347;
    f.instance = "eng1";
    f.user = "me/box/(O-)";
    f.configFile = "a.xml";
    f.memory = "M";
    f.buildDate = "Jan 11 2008";
    EXPECT_EQ(Wserver::FormatStats(f),
              "3 LINUX:3.0.0001/0022-7%-None/-2x10 s C40/U3/E1 SIP-clas-C12-LWarn-R1-box:8080-M14347-eng1-BROX-"
              "me/box/(O-)-CF-a.xml M'M' CD-Jan 11 2008 ");
    f.configFile = std::string(2000, 'x');
    EXPECT_EQ(Wserver::FormatStats(f).size(), 1000u) << "the line is cut at 1000 characters";
}

class MonitorTest : public rig::ScriptRig {
protected:
    std::string Properties() const override {
        return rig::ScriptRig::Properties() + "<RemoteMonitor Host=\"127.0.0.1\" Port=\"" + std::to_string(m_Sink.Port()) +
               "\"/>";
    }
    // The last known monitor is kept outside the fixture. Without forgetting it, a line meant to
    // be held could go to the monitor of an earlier test.
    void SetUp() override {
        rig::ScriptRig::SetUp();
        Wserver::ForgetMonitor();
    }
    UdpSink m_Sink;
};

TEST_F(MonitorTest, StatisticsLineFromWorkerOneOnlyOnceASecond) {
    Wserver::ResetStats();
    ThreadABC* first = AddWorker(1);
    ThreadABC* second = AddWorker(1);
    // SendStats returns false both for the worker that must not send and for the one that does, so
    // the result proves nothing; what the sink receives does.
    EXPECT_FALSE(Wserver::SendStats(second));
    EXPECT_FALSE(Wserver::SendStats(first));
    const std::string line = m_Sink.Receive();
    // ResetStats makes this the first line, whose code is 1 whatever the figures are. The "-2x1 "
    // below it is two workers with one channel each.
    EXPECT_EQ(line.rfind("1 ", 0), 0u) << line;
    EXPECT_NE(line.find("-2x1 "), std::string::npos) << line;
    EXPECT_NE(line.find("-rig-BROX-"), std::string::npos) << line;
    EXPECT_EQ(line.back(), ' ');
    Wserver::SendStats(first);  // the same second: nothing
    m_Clock.AdvanceMillis(1000);
    Wserver::SendStats(first);
    // Nothing was counted between the two lines, so the code falls to 0. The empty receive that
    // follows limits the four calls to two datagrams.
    EXPECT_EQ(m_Sink.Receive().rfind("0 ", 0), 0u) << "the next line: nothing new";
    EXPECT_EQ(m_Sink.Receive(200), "") << "worker 2 and the same second sent nothing";
}

TEST_F(MonitorTest, LinesBeforeTheFirstLoadAreHeld) {
    Globals* globals = g_pGlobals;
    // The rig's Globals is set aside, not freed; the pointer has to be put back before the fixture
    // is torn down.
    g_pGlobals = nullptr;  // no configuration yet: held
    Wserver::Manifest("0 BROX-CORE banner");
    EXPECT_EQ(m_Sink.Receive(200), "");
    g_pGlobals = globals;
    Wserver::FlushPending();  // the first load
    EXPECT_EQ(m_Sink.Receive(), "0 BROX-CORE banner");
    Wserver::Manifest("0 BROX CMD 'start'");
    EXPECT_EQ(m_Sink.Receive(), "0 BROX CMD 'start'");
    // By now a line has been sent with a configuration present, so its monitor is remembered. The
    // same null pointer that held the banner back no longer stops a line.
    g_pGlobals = nullptr;  // the configuration gone (exit): the last monitor known
    Wserver::Manifest("0 BROX-Exiting");
    g_pGlobals = globals;
    EXPECT_EQ(m_Sink.Receive(), "0 BROX-Exiting");
}

// The final statistics of a run: the errors and calls of every channel of
// every worker.
class FinalStatsTest : public rig::ScriptRig {
protected:
    // This replaces the rig's properties instead of extending them. The error limits of 1000 lie
    // far above the three errors counted in the test, and StatsDb points at the local socket.
    std::string Properties() const override {
        return "<Instance Name=\"rig\"/><UseArchitecture Value=\"test\"/><NumberOfThreads Value=\"2\"/>"
               "<NumberOfChannels Value=\"2\"/><LogLevel Value=\"info\"/><MaxErrorsAllowed Value=\"1000\"/>"
               "<MaxErrorsAllowedPerChan Value=\"1000\"/><StatsDb Host=\"127.0.0.1\" Port=\"" +
               std::to_string(m_Store.Port()) + "\"/>";
    }
    UdpSink m_Store;
};

TEST_F(FinalStatsTest, TheFinalStatisticsCarryTheTotalsOfEveryChannel) {
    ThreadABC* first = AddWorker(2);
    ThreadABC* second = AddWorker(2);
    // Errors are counted per channel and calls per worker, spread unevenly on purpose: 1 + 1 + 1
    // errors and 2 + 3 calls. Totals taken from the first worker alone would be 2 and 2 instead of
    // 3 and 5.
    Channel(0, 0)->IncrementErrorCount();
    Channel(0, 1)->IncrementErrorCount();
    Channel(1, 1)->IncrementErrorCount();
    for (int i = 0; i < 2; ++i) first->IncrementCalls();
    for (int i = 0; i < 3; ++i) second->IncrementCalls();
    Globals::m_run_id = 77;
    Globals::SaveFinalStatsDb();
    const std::string record = m_Store.Receive();
    EXPECT_NE(record.find("Threads 2, chan 2, errors 3.\n"), std::string::npos) << record;
    const std::string log = vesk::test::ReadFile(g_pGlobals->GetLog()->GetFileName());
    EXPECT_NE(log.find("Run 77 closed, calls 5"), std::string::npos) << log;
    // The run id is static, so it is set back to 0 for the tests that follow.
    Globals::m_run_id = 0;
}

}  // namespace
