// The engine's network services seen from outside: the engine program on
// the simulated application, real clients (socat, curl, tshark) and plain
// sockets on 127.0.0.1 as its peers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "BroxProcess.h"
#include "TestSupport.h"
#include "TcpPeer.h"
#include "UdpPeer.h"

using vesk::test::BroxProcess;

namespace {

using UdpPeer = vesk::test::UdpPeer;

// A port that was free a moment ago (the engine's listeners walk up from a
// taken one and say where they ended up).
int FreeUdpPort() {
    // The probe's socket is released when the function returns, which leaves the port for the
    // engine to bind. The number is only a starting point, so tests read the final port with
    // ListeningPort.
    UdpPeer probe;
    return probe.Port();
}

// Runs a shell command; its exit status.
int Shell(const std::string& command) { return std::system(command.c_str()); }

// A sim script: properties plus the sender's commands (the call loops).
std::string Script(const std::string& instance, const std::string& properties, const std::string& sender) {
    // Both inserts go into the XML unescaped, so they must be complete elements. The single thread
    // and two channels are relied on by tests: the statistics line shows 1x2, the web page repeats
    // its block once, and a message can address channel 2. The receiver side does nothing.
    return "<?xml version=\"1.0\"?>\n<BROXScript>\n  <Properties>\n"
           "    <Instance Name=\"" + instance + "\"/>\n"
           "    <UseArchitecture Value=\"sim\"/>\n"
           "    <NumberOfThreads Value=\"1\"/>\n"
           "    <NumberOfChannels Value=\"2\"/>\n"
           "    <TimeoutGranularity Value=\"1\"/>\n"
           "    <SimDelay Value=\"1\"/>\n"
           "    <LogLevel Value=\"Info\"/>\n"
           "    <MaxErrorsAllowed Value=\"1000\"/>\n"
           "    <MaxErrorsAllowedPerChan Value=\"100\"/>\n" + properties +
           "  </Properties>\n  <CallScripts>\n    <Sender>\n      <NOOP Label=\"BROXStartCall\"/>\n" + sender +
           "      <NOOP Label=\"BROXEndCall\"/>\n    </Sender>\n    <Receiver>\n"
           "      <NOOP Label=\"BROXStartCall\"/>\n      <NOOP Label=\"BROXEndCall\"/>\n"
           "    </Receiver>\n  </CallScripts>\n</BROXScript>\n";
}

std::string Messaging(int port) { return "    <Messaging Port=\"" + std::to_string(port) + "\"/>\n"; }

// Gives each test a folder of its own and starts engines in it. A test ends each engine with
// Finish, which also checks how it exited.
class ServicesEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // Named after the running test, so that files of the same name in two tests do not meet.
        m_folder = vesk::test::ScratchFolder() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::create_directories(m_folder);
    }

    std::unique_ptr<BroxProcess> Start(const std::string& name, const std::string& script) {
        return vesk::test::StartBroxOnScript(BROX_PROGRAM, m_folder, name, script);
    }

    // The port the engine reports for the named listener, which can differ from the configured
    // one. The tests take 0 as not found.
    static int ListeningPort(BroxProcess& brox, const std::string& name) {
        return vesk::test::ListeningPort(brox, name);
    }

    // The expected exit status after a stop is 155, not 0. The check does not abort the test, so a
    // second engine is still stopped when the first one fails it.
    static void Finish(BroxProcess& brox) { EXPECT_EQ(brox.StopAndExit(30), 155) << brox.Output(); }

    std::string m_folder;
};

// socat sends one datagram (printf escapes allowed) to the port.
void SocatSend(const std::string& printfText, int port) {
    // The text passes through C++, then the shell's single quotes, then printf as its format, so
    // it must not hold a single quote or a stray percent sign. printf takes at most three octal
    // digits: \0011 is the byte 0x01 followed by the character 1. A failure here leaves only this
    // helper, and the calling test goes on.
    ASSERT_EQ(Shell("printf '" + printfText + "' | socat -u - UDP-SENDTO:127.0.0.1:" + std::to_string(port)), 0);
}

TEST_F(ServicesEndToEnd, MonitorDatagramPingAndMsgFromRealClients) {
    // Asks for three values while the datagram brings two. The third stays empty, which gives "got
    // a b  n=2" with two blanks before the n.
    const std::string sender =
        "      <MSG-GET Values=\"$a:$b:$c\"/>\n"
        "      <OUTPUT Format=\"got * * * n=*\" Values=\"$a:$b:$c:$BROXMsgNumValues\"/>\n"
        "      <STOP/>\n";
    auto brox = Start("mex", Script("mex", Messaging(FreeUdpPort()), sender));
    const int port = ListeningPort(*brox, "mex-mex-1");
    ASSERT_NE(port, 0) << brox->Output();
    ASSERT_TRUE(brox->WaitOutput("Ready to start", 60)) << brox->Output();
    brox->Type("start 1");

    // The monitor tool's "a,b" for channel 1: exactly two values.
    SocatSend("0\\001pelk\\0011\\0011\\001a\\001b", port);
    EXPECT_TRUE(brox->WaitOutput("'got a b  n=2'", 30)) << brox->Output();

    // "msg" shows its values on the console.
    SocatSend("3\\001msg\\0010\\0010\\001hello\\001world", port);
    EXPECT_TRUE(brox->WaitOutput("hello,world", 30)) << brox->Output();

    // "ping" is answered "Pong" on the sender's port 26557.
    UdpPeer pong(26557);
    // The port is fixed, so another program on the machine may hold it; the ping step is then left
    // out instead of failing the test.
    if (pong.Bound()) {
        // Sent only after the peer is bound, since a datagram to a port nobody holds is lost.
        // socat itself sends from a different port.
        SocatSend("1\\001ping\\001", port);
        EXPECT_EQ(pong.Receive(20000), "Pong");
    }
    Finish(*brox);
}

TEST_F(ServicesEndToEnd, PumpBlocksFromSocatFeedPlayStream) {
    // The test itself plays the pump. It must exist before the script is built, because the script
    // names its port.
    UdpPeer pump;
    const std::string sender =
        "      <PLAY-STREAM Message=\"\" BufMin=\"1\" BufMax=\"3\" BlockSize=\"4\" Host=\"127.0.0.1\" Port=\"" +
        std::to_string(pump.Port()) + "\"/>\n      <OUTPUT Format=\"played\"/>\n      <STOP/>\n";
    auto brox = Start("pump", Script("pump", Messaging(FreeUdpPort()), sender));
    const int port = ListeningPort(*brox, "mex-pump-1");
    ASSERT_NE(port, 0) << brox->Output();
    ASSERT_TRUE(brox->WaitOutput("Ready to start", 60)) << brox->Output();
    brox->Type("start 1");
    // The engine asks the pump for data: 0, last 1, channel 1, first 3.
    EXPECT_EQ(pump.Receive(20000), std::string("\0\0\0\0\1\0\0\0\1\0\0\0\3\0\0\0", 16));
    // The stream tool's blocks, audio holding 0x01 and NUL bytes; play starts at the second.
    SocatSend("0\\001Pump\\0010\\0011\\001\\001\\000ab", port);
    // The first block's audio is 0x01, 0x00, a and b, which are the four bytes of BlockSize. This
    // one brings two bytes, and no further block is sent before the end of play is awaited.
    SocatSend("1\\001Pump\\0011\\0011\\001cd", port);
    EXPECT_TRUE(brox->WaitOutput("'played'", 30)) << brox->Output();
    Finish(*brox);
}

TEST_F(ServicesEndToEnd, TwoEnginesExchangeMessages) {
    UdpPeer results;
    const int portB = FreeUdpPort();
    // B waits for a message on channel 2, answers the sender's channel.
    const std::string b =
        "      <MSG-GET Values=\"$word:$from\" FromChannel=\"$sender\"/>\n"
        "      <MSG-SEND Host=\"127.0.0.1\" Port=\"@port\" ToChannel=\"$sender\" Values=\"$word\"/>\n"
        "      <OUTPUT Format=\"B got * from *\" Values=\"$word:$BROXMsgFromName\"/>\n"
        "      <STOP/>\n";
    // B starts first because A's script contains the port B really got. The other direction cannot
    // be written into a script this way, so B reads A's port from @port.
    auto engineB = Start("engb", Script("engb", Messaging(portB), b));
    const int boundB = ListeningPort(*engineB, "mex-engb-1");
    ASSERT_NE(boundB, 0) << engineB->Output();
    // Sends to channel 2, which is the channel started on B; A itself runs on channel 1, where B's
    // answer has to arrive.
    auto engineA = Start("enga", Script("enga", Messaging(FreeUdpPort()), std::string() +
        "      <MSG-SEND Host=\"127.0.0.1\" Port=\"" + std::to_string(boundB) + "\" ToChannel=\"2\" Values=\"hi\"/>\n"
        "      <MSG-GET Values=\"$answer\"/>\n"
        "      <OUTPUT Format=\"A got *\" Values=\"$answer\"/>\n"
        "      <STOP/>\n"));
    const int boundA = ListeningPort(*engineA, "mex-enga-1");
    ASSERT_NE(boundA, 0) << engineA->Output();
    // B learns A's port through a global variable typed on its console.
    ASSERT_TRUE(engineB->WaitOutput("Ready to start", 60));
    ASSERT_TRUE(engineA->WaitOutput("Ready to start", 60));
    // Must come before the start, so that @port has its value when B's script reaches MSG-SEND.
    engineB->Type("set @port " + std::to_string(boundA));
    engineB->Type("start 2");
    // A starts last, as it opens the exchange: its message sets off B's answer, and A then waits
    // for that.
    engineA->Type("start 1");
    EXPECT_TRUE(engineB->WaitOutput("'B got hi from enga'", 30)) << engineB->Output();
    EXPECT_TRUE(engineA->WaitOutput("'A got hi'", 30)) << engineA->Output();
    Finish(*engineA);
    Finish(*engineB);
}

TEST_F(ServicesEndToEnd, SocatSinkReceivesBannerCommandLinesAndStatistics) {
    const int sinkPort = FreeUdpPort();
    // Stands in for the remote monitor and copies each datagram to its output. The two -d options
    // make socat print notices, and the one about the transfer loop tells that it is listening.
    vesk::test::ChildProcess sink("/usr/bin/socat", m_folder,
                                  {"-d", "-d", "-u", "UDP-RECV:" + std::to_string(sinkPort) + ",bind=127.0.0.1", "STDOUT"});
    // The engine may start only after this, since UDP does not repeat what was sent before the
    // sink was ready.
    ASSERT_TRUE(vesk::test::Eventually([&] { return sink.Output().find("transfer loop") != std::string::npos; }))
        << sink.Output();
    const std::string monitor = "    <RemoteMonitor Host=\"127.0.0.1\" Port=\"" + std::to_string(sinkPort) + "\"/>\n";
    auto brox = Start("mon", Script("mon", monitor + Messaging(FreeUdpPort()), "      <STOP/>\n"));
    ASSERT_TRUE(brox->WaitOutput("Ready to start", 60)) << brox->Output();
    brox->Type("status");
    // Looks for a part of the text, not a whole line, because the lines hold changing parts around
    // it.
    auto received = [&](const std::string& text) {
        return vesk::test::Eventually([&] { return sink.Output().find(text) != std::string::npos; }, 30);
    };
    EXPECT_TRUE(received("0 BROX-CORE ")) << sink.Output();
    EXPECT_TRUE(received("0 BROX CMD 'status'-mon")) << sink.Output();
    // The first statistics line: status code 1, one worker of two channels, the instance.
    EXPECT_TRUE(received("-1x2 s C0/U0/E0 ")) << sink.Output();
    EXPECT_TRUE(received("-mon-BROX-")) << sink.Output();
    Finish(*brox);
    // Checked after Finish, because the line is sent only while the engine shuts down.
    EXPECT_TRUE(received("0 BROX-Exiting")) << sink.Output();
}

// Runs a shell command and returns what it printed.
std::string Capture(const std::string& command) {
    // Collects standard output up to its end. The command's exit status is dropped, and a pipe
    // that cannot be opened gives an empty string, so callers judge by the text alone.
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    // Appends by length, which keeps NUL bytes in the output.
    for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
    pclose(pipe);
    return out;
}

TEST_F(ServicesEndToEnd, CurlGetsStatusPagesErrorsCommandsAndUploads) {
    // The engine's own folder, named after its instance; pages are placed in its web folder.
    const std::string where = m_folder + "/web1";
    std::filesystem::create_directories(where + "/web");
    // The blank after a token belongs to it and disappears: "GG.NUM_THREADS  status" with two
    // blanks comes out as "1 status" with one. The part from GTDB to GTDE is repeated for each
    // worker thread.
    vesk::test::WriteFile(where + "/web/index.html",
                          "<p>###$###GG.NAME  threads ###$###GG.NUM_THREADS  status ###$###GG.STATUS </p>"
                          "###$###GTDB[###$###TD(###$###GTDI ).NUMBER ]###$###GTDE");
    vesk::test::WriteFile(m_folder + "/secret.txt", "secret");
    auto brox = Start("web1", Script("web1", Messaging(FreeUdpPort()) + "    <HttpPort Value=\"21080\"/>\n", "      <STOP/>\n"));
    ASSERT_TRUE(brox->WaitOutput(" is UP. Socket", 60)) << brox->Output();
    std::smatch match;
    // A copy is needed because match keeps pointing into the searched string and is read again
    // below.
    const std::string output = brox->Output();
    ASSERT_TRUE(std::regex_search(output, match, std::regex("WEB: ([0-9]+) is UP")));
    const std::string base = "http://127.0.0.1:" + std::string(match[1]);
    ASSERT_TRUE(brox->WaitOutput("Ready to start", 60)) << brox->Output();

    std::string page;
    // The result of the wait is ignored: the checks that follow look at the last page fetched and
    // print it on failure. The -i option puts the status line in front of the page.
    vesk::test::Eventually([&] {  // the tokens are live once the script runs
        page = Capture("curl -s -i " + base + "/");
        return page.find("<p>web1 ") != std::string::npos;
    });
    EXPECT_NE(page.find("HTTP/1.0 200 Ok"), std::string::npos) << page;
    EXPECT_NE(page.find("<p>web1 threads 1 status "), std::string::npos) << page;
    EXPECT_NE(page.find("[1]"), std::string::npos) << "one worker thread: one copy" << page;

    // The body is thrown away and only the status code is printed, so the captured text is exactly
    // three digits.
    EXPECT_EQ(Capture("curl -s -o /dev/null -w '%{http_code}' " + base + "/missing.html"), "404");
    // Without --path-as-is curl would remove the dot segments before sending, and the server would
    // never see them.
    EXPECT_EQ(Capture("curl -s -o /dev/null -w '%{http_code}' --path-as-is " + base + "/../secret.txt"), "403");
    // The same path with its dots percent-encoded, which must be refused in the same way.
    EXPECT_EQ(Capture("curl -s -o /dev/null -w '%{http_code}' " + base + "/%2e%2e/secret.txt"), "403");

    // The quotes keep the shell from treating the question mark as a file pattern.
    EXPECT_EQ(Capture("curl -s -o /dev/null -w '%{http_code}' '" + base + "/?cmd=status'"), "200");
    EXPECT_TRUE(brox->WaitOutput("Command 'status' received", 30)) << brox->Output();

    std::string upload;
    // Since 7 is odd, the values run through all 256 bytes before repeating (0, 7, ... 252, 3,
    // ...). The file thus holds NUL and line end bytes, which a transfer made for text would
    // damage.
    for (int i = 0; i < 3000; ++i) upload += static_cast<char>(i * 7 % 256);
    vesk::test::WriteFile(m_folder + "/upload.bin", upload);
    // The -F option sends the file as a multipart form together with its base name, under which it
    // is looked for below.
    EXPECT_EQ(Capture("curl -s -o /dev/null -w '%{http_code}' -F 'file=@" + m_folder + "/upload.bin' " + base + "/"),
              "200");
    // Uploads land in their own folder, never beside what the engine loads.
    EXPECT_EQ(vesk::test::ReadFile(where + "/uploads/upload.bin"), upload);
    EXPECT_FALSE(std::filesystem::exists(where + "/upload.bin"));
    Finish(*brox);
}

// Hex lines of one packet as text2pcap reads them.
std::string HexDump(const std::string& data) {
    std::string out;
    char line[32];
    for (size_t i = 0; i < data.size(); ++i) {
        if (i % 16 == 0) {
            snprintf(line, sizeof line, "%s%06zx ", i == 0 ? "" : "\n", i);
            out += line;
        }
        // The cast keeps bytes above 0x7f from being sign-extended, which would print e9 as
        // ffffffe9.
        snprintf(line, sizeof line, " %02x", static_cast<unsigned char>(data[i]));
        out += line;
    }
    return out + "\n";
}

TEST_F(ServicesEndToEnd, MgcpGatewayExchangeDecodesInTshark) {
    // Plays Gateway1. Its port goes into the properties, so it is opened before the script is
    // made.
    UdpPeer gateway;
    const std::string properties = Messaging(FreeUdpPort()) + "    <MGCPListener Port=\"" + std::to_string(FreeUdpPort()) +
                                   "\"/>\n    <MGCPGateway1 Host=\"127.0.0.1\" Port=\"" + std::to_string(gateway.Port()) +
                                   "\" BaseTrunk=\"0\" BaseTimeSlot=\"1\" PacketPeriod=\"20\" AudioType=\"PCMU\"/>\n"
                                   "    <MGCPGateway2 Host=\"192.0.2.1\" Port=\"9\"/>\n"
                                   "    <ChannelsPerBoardN Value=\"30\"/>\n";
    // The last OUTPUT stands behind a STOP, so the normal path does not reach it. "mgcp done"
    // appears only after all three commands.
    const std::string commands =
        "      <MGCP Message=\"Create\" Destination=\"Gateway1\" SDP=\"False\" Timeout=\"100\"/>\n"
        "      <MGCP Message=\"Modify\" Destination=\"Gateway1\" Timeout=\"100\"/>\n"
        "      <MGCP Message=\"Delete\" Destination=\"Gateway1\" Timeout=\"100\"/>\n"
        "      <OUTPUT Format=\"mgcp done\"/>\n      <STOP/>\n"
        "      <OUTPUT Label=\"BROXError\" Format=\"mgcp failed\"/>\n      <STOP/>\n";
    auto brox = Start("mgcp", Script("mgcp", properties, commands));
    const int listener = ListeningPort(*brox, "MGCP");
    ASSERT_NE(listener, 0) << brox->Output();
    ASSERT_TRUE(brox->WaitOutput("Ready to start", 60)) << brox->Output();

    // A gateway restart from the gateway's port is answered from the listener port.
    const std::string rsip = "RSIP 4711 aaln/1@gw MGCP 1.0\r\nRM: restart\r\n";
    // The engine's listener, used for the restart notice and for the three replies. Address and
    // port must be in network byte order.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(listener));
    sendto(gateway.Fd(), rsip.data(), rsip.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    int from = 0;
    // The answer repeats the transaction number 4711 of the request.
    EXPECT_EQ(gateway.Receive(20000, &from), "200 4711 OK\r\n");
    EXPECT_EQ(from, listener);

    brox->Type("start 1");
    std::string hex;
    // In the order of the script's commands: create, modify, delete. The first reply assigns the
    // connection id conn-1, which the two later commands must carry. A deleted connection is
    // confirmed with 250 instead of 200.
    const char* replies[] = {"200 %s OK\r\nI: conn-1\r\n\r\nv=0\r\n", "200 %s OK\r\n", "250 %s OK\r\n"};
    for (const char* reply : replies) {
        const std::string request = gateway.Receive(20000, &from);
        // Stops here on a timeout, because substr(5) on an empty string would throw.
        ASSERT_FALSE(request.empty()) << brox->Output();
        hex += HexDump(request);
        // An MGCP verb has four letters and a blank, so the number starts at position 5. For "CRCX
        // 1 ..." the next blank is at 6, which leaves "1". The reply must repeat it to be matched
        // to its command.
        const std::string id = request.substr(5, request.find(' ', 5) - 5);
        char text[128];
        snprintf(text, sizeof text, reply, id.c_str());
        // Sends the length of the text, without the closing NUL.
        sendto(gateway.Fd(), text, strlen(text), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    EXPECT_TRUE(brox->WaitOutput("'mgcp done'", 30)) << brox->Output();
    Finish(*brox);

    // The three commands as the wire carried them, decoded by tshark as MGCP.
    vesk::test::WriteFile(m_folder + "/mgcp.hex", hex);
    // The dump holds only the payload, so text2pcap has to make up the UDP headers; this gives it
    // source and destination port.
    const std::string ports = std::to_string(listener) + "," + std::to_string(gateway.Port());
    ASSERT_EQ(Shell("text2pcap -q -u " + ports + " " + m_folder + "/mgcp.hex " + m_folder + "/mgcp.pcap"), 0);
    // The gateway's port is a random one, so tshark must be told to read it as MGCP. The chosen
    // fields come out separated by tabs.
    const std::string decoded = Capture("tshark -r " + m_folder + "/mgcp.pcap -d udp.port==" +
                                        std::to_string(gateway.Port()) +
                                        ",mgcp -T fields -e mgcp.req.verb -e mgcp.transid -e mgcp.param.connectionid 2>/dev/null");
    // The create command has no connection id yet, so its last field is empty; the other two show
    // the id from the first reply.
    EXPECT_EQ(decoded, "CRCX\t1\t\nMDCX\t2\tconn-1 \nDLCX\t3\tconn-1 \n");
}

TEST_F(ServicesEndToEnd, XmlManagerGetsDescribeUpdateRemoveAndRepliesBecomeFiles) {
    // Both peers must be listening before the engine starts, as the engine is the side that
    // connects.
    vesk::test::TcpPeer request;
    vesk::test::TcpPeer update;
    const std::string where = m_folder + "/vorm";
    // The templates are written before the start because the describe message is expected as soon
    // as the connections stand.
    std::filesystem::create_directories(where + "/drowl");
    vesk::test::WriteFile(where + "/drowl/describe.xml", "<describe name=\"###$###GG.NAME \"/>\n");
    vesk::test::WriteFile(where + "/drowl/update.xml", "<update calls=\"###$###GG.CALLS_TOTAL \"/>\n");
    vesk::test::WriteFile(where + "/drowl/remove.xml", "<remove/>\n");
    const std::string vorm = "    <VORM Host=\"127.0.0.1\" RequestPort=\"" + std::to_string(request.Port()) +
                             "\" UpdatePort=\"" + std::to_string(update.Port()) + "\"/>\n";
    auto brox = Start("vorm", Script("vorm", vorm + Messaging(FreeUdpPort()), "      <STOP/>\n"));
    ASSERT_TRUE(request.Accept(60000)) << brox->Output();
    ASSERT_TRUE(update.Accept(60000)) << brox->Output();
    // The description arrives on the update connection, not on the request connection, with the
    // token replaced by the instance name.
    EXPECT_TRUE(update.WaitFor("<describe name=\"vorm\"/>\n")) << update.Received();
    // The first periodic update goes out at once (the workers may not run yet).
    EXPECT_TRUE(update.WaitFor("<update calls=\"")) << update.Received();
    ASSERT_TRUE(brox->WaitOutput("Ready to start", 60)) << brox->Output();
    brox->Type("stop");
    EXPECT_TRUE(update.WaitFor("<remove/>\n")) << update.Received();

    // Goes the other way, on the request connection, and still after the stop command. The engine
    // stores it in a numbered file, starting from 0000.
    request.Send("<invoke tag=\"reset\" op=\"now\"/>\n");
    // Compares the whole content on each poll, so a file that is missing or half written only
    // means another round.
    EXPECT_TRUE(vesk::test::Eventually(
        [&] { return vesk::test::ReadFile(where + "/drowl/out0000.xml") == "<invoke tag=\"reset\" op=\"now\"/>\n"; },
        30));
    Finish(*brox);
}

}  // namespace
