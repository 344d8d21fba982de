// Console commands of the network services: "stream" turns the call
// monitor on and off (its datagrams as a UDP player receives them), the
// call-monitor step of "start" and "stop", "xmlsend" without its words,
// and "?cmd=" channel lists held to the existing channels.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "ScriptRig.h"
#include "UserCommand.h"
#include "UdpPeer.h"

namespace {

using UdpPlayer = vesk::test::UdpPeer;

// Checks the console commands that switch call streaming, with a local UDP peer standing in for
// the player. The peer's port is written into the configuration, so data passed to StreamData
// arrives back in the test. Streaming state is static in BroxChannel and is stopped after each
// test. The tests also cover a missing address and an xmlsend command with too few words.
class StreamConsoleTest : public rig::ScriptRig {
protected:
    std::string Properties() const override {
        return "<Instance Name=\"rig\"/><UseArchitecture Value=\"test\"/><NumberOfChannels Value=\"4\"/>"
               "<LogLevel Value=\"warning\"/><BROXSender Value=\"1\"/>" + m_sCallMonitor;
    }
    // Streaming is stopped before the rig is taken down, so that it does not carry over into the
    // next test.
    void TearDown() override {
        BroxChannel::StartStreaming(1, "stop", false);
        ScriptRig::TearDown();
    }
    static std::string Run(const std::string& line) {
        vesk::test::StdoutCapture capture;
        UserCommand(line).Process();
        return capture.Take();
    }
    static std::string EngineLogText() { return vesk::test::ReadFile(g_pGlobals->GetLog()->GetFileName()); }
    // Must stay declared before m_sCallMonitor: members are initialized in declaration order, and
    // that string needs the peer's port.
    UdpPlayer m_Player;
    std::string m_sCallMonitor = "<CallMonitor IPAddress=\"127.0.0.1\" Port=\"" + std::to_string(m_Player.Port()) +
                                 "\" MonitoredChannel=\"3\" MonitorOn=\"Sender\" Voice=\"False\"/>";
};

TEST_F(StreamConsoleTest, StreamTurnsTheCallMonitorOnAndOff) {
    AddWorker(4);
    Run("stream 2 voice");
    EXPECT_TRUE(BroxChannel::IsStreamed(2));
    EXPECT_FALSE(BroxChannel::IsStreamed(3));
    BroxChannel::StreamData("hello", 5, BroxChannel::SCP_DATA);
    // The payload follows a header of two six-digit fields. The first is the payload length:
    // 000005 for hello, 000000 for the empty datagram below.
    EXPECT_EQ(m_Player.Receive(), "000005000002hello");
    Run("stream 2 stop");
    EXPECT_FALSE(BroxChannel::IsStreamed(2));
    BroxChannel::StreamData("x", 1, BroxChannel::SCP_DATA);
    // An empty result means that no datagram came within the wait.
    EXPECT_EQ(m_Player.Receive(200), "") << "nothing is sent while off";
    Run("stream 9 voice");  // no such channel
    EXPECT_FALSE(BroxChannel::IsStreamed(9));
    EXPECT_EQ(BroxChannel::FormStreamDatagram(nullptr, 0, BroxChannel::SCP_END), "000000000004");
}

TEST_F(StreamConsoleTest, StartAndStopFollowTheConfiguredMonitoredChannel) {
    AddWorker(4);
    Run("start");
    // The start command names no channel; 3 comes from MonitoredChannel in the configuration.
    EXPECT_TRUE(BroxChannel::IsStreamed(3));
    Run("stop");
    EXPECT_FALSE(BroxChannel::IsStreamed(3));
    Run("xmlsend request");
    EXPECT_NE(EngineLogText().find("Both fname and port have to be specified"), std::string::npos);
}

TEST_F(StreamConsoleTest, StreamWithoutAnAddressSaysSo) {
    // Both the stored setting and the configuration lose the call monitor before the worker is
    // added, so no address is left to stream to.
    g_pGlobals->SetConf("CallMonitor", "");
    LoadProperties("<Instance Name=\"rig\"/><NumberOfChannels Value=\"4\"/>");
    AddWorker(4);
    const std::string out = Run("stream 2 voice");
    EXPECT_FALSE(BroxChannel::IsStreamed(2));
    EXPECT_NE(out.find("IPAddress of the CallMonitor is not specified in the config file"), std::string::npos) << out;
}

}  // namespace
