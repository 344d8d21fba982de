// The window tools' datagrams reach the engine program: the monitor's
// engine message (its own encoder and sender) fills MSG-GET on the channel
// it names, and the stream tool's pump (its own engine and thread) feeds a
// waiting PLAY-STREAM a 2500-byte file in three blocks, the last flagged.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "BroxMessage.h"
#include "BroxProcess.h"
#include "PumpEngine.h"
#include "PumpThread.h"
#include "TestSupport.h"
#include "UdpSender.h"

using vesk::test::BroxProcess;

namespace {

// A UDP socket bound to 127.0.0.1 on a free port.
int BoundUdp(int& port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    return fd;
}

std::string Script(const std::string& instance, int messagingPort, const std::string& sender) {
    return "<?xml version=\"1.0\"?>\n<BROXScript>\n  <Properties>\n"
           "    <Instance Name=\"" + instance + "\"/>\n"
           "    <UseArchitecture Value=\"sim\"/>\n"
           "    <NumberOfThreads Value=\"1\"/>\n"
           "    <NumberOfChannels Value=\"2\"/>\n"
           "    <TimeoutGranularity Value=\"1\"/>\n"
           "    <SimDelay Value=\"1\"/>\n"
           "    <LogLevel Value=\"Info\"/>\n"
           "    <Messaging Port=\"" + std::to_string(messagingPort) + "\"/>\n"
           "  </Properties>\n  <CallScripts>\n    <Sender>\n      <NOOP Label=\"BROXStartCall\"/>\n" + sender +
           "      <NOOP Label=\"BROXEndCall\"/>\n    </Sender>\n    <Receiver>\n"
           "      <NOOP Label=\"BROXStartCall\"/>\n      <NOOP Label=\"BROXEndCall\"/>\n"
           "    </Receiver>\n  </CallScripts>\n</BROXScript>\n";
}

class ToolsWithEngine : public ::testing::Test {
protected:
    std::unique_ptr<BroxProcess> Start(const std::string& name, const std::string& script) {
        return vesk::test::StartBroxOnScript(BROX_PROGRAM, vesk::test::ScratchFolder(), name, script);
    }
    static int ListeningPort(BroxProcess& brox, const std::string& name) {
        return vesk::test::ListeningPort(brox, name);
    }
};

TEST_F(ToolsWithEngine, MonitorMessageFillsTwoValuesOnChannelTwo) {
    const std::string sender =
        "      <MSG-GET Values=\"$a:$b:$c\"/>\n"
        "      <OUTPUT Format=\"channel * got * * * n=*\" Values=\"$BROXChannelNumber:$a:$b:$c:$BROXMsgNumValues\"/>\n"
        "      <STOP/>\n";
    auto brox = Start("pelkmsg", Script("pelkmsg", vesk::test::FreeUdpTcpPort(), sender));
    const int port = ListeningPort(*brox, "mex-pelkmsg-1");
    ASSERT_NE(port, 0) << brox->Output();
    ASSERT_TRUE(brox->WaitOutput("Ready to start", 60)) << brox->Output();
    brox->Type("start");
    tools::UdpSender udp;
    // What pelk's send-message command writes for From 1, To 2, "a,b".
    ASSERT_TRUE(udp.Send("127.0.0.1", port, tools::BroxMessage::EngineMessage(0, 1, 2, "a,b\r\n")));
    EXPECT_TRUE(brox->WaitOutput("'channel 2 got a b  n=2'", 30)) << brox->Output();
    // Channel 1 still waits: its own message lets the script stop.
    ASSERT_TRUE(udp.Send("127.0.0.1", port, tools::BroxMessage::EngineMessage(1, 1, 1, "x")));
    EXPECT_TRUE(brox->WaitOutput("'channel 1 got x   n=1'", 30)) << brox->Output();
    EXPECT_EQ(brox->StopAndExit(30), 155) << brox->Output();
}

TEST_F(ToolsWithEngine, PumpFeedsPlayStreamThreeBlocks) {
    EaterCounters counters;
    PumpEngine engine(counters);
    engine.SetImage(std::string(2500, 'p'));
    int pumpPort = 0;
    int pumpFd = BoundUdp(pumpPort);
    const int messagingPort = vesk::test::FreeUdpTcpPort();
    const std::string sender =
        "      <PLAY-STREAM Message=\"\" BufMin=\"1\" BufMax=\"3\" BlockSize=\"1024\" Host=\"127.0.0.1\" Port=\"" +
        std::to_string(pumpPort) + "\"/>\n      <OUTPUT Format=\"played\"/>\n      <STOP/>\n";
    auto brox = Start("pump", Script("pump", messagingPort, sender));
    const int port = ListeningPort(*brox, "mex-pump-1");
    ASSERT_NE(port, 0) << brox->Output();
    // The pump answers every request at the engine's message port.
    PumpThread pump(engine);
    pump.Start(pumpFd, port, counters.pumpLoops);
    ASSERT_TRUE(brox->WaitOutput("Ready to start", 60)) << brox->Output();
    brox->Type("start 1");
    EXPECT_TRUE(brox->WaitOutput("'played'", 30)) << brox->Output();
    pump.Stop();
    const CChanData* channel = engine.Channel(1);
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->position, 2500u);
    EXPECT_TRUE(channel->endSent);
    // Three blocks: 1024, 1024 and 452 bytes with their headers.
    EXPECT_EQ(counters.totalBytes.load() - 16 * uint64_t(counters.transm.load()), uint64_t(2500 + 3 * 11));
    EXPECT_EQ(brox->StopAndExit(30), 155) << brox->Output();
}

}  // namespace
