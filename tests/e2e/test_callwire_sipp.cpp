// The SIP platform loaded by the channel layer's host program, against a
// real SIP peer (sipp): the answers outside a call over UDP and TCP (OPTIONS
// and NOTIFY 200, REGISTER 488, 481, 501, 489, an ACK and a BYE for a stray
// 200 to an INVITE), and a malformed message that changes nothing for the
// next OPTIONS.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TestSupport.h"

namespace {

constexpr int kChannels = 4;

// One OPTIONS from a socket of our own: true when it is answered.
bool Answers(int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string me = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    const std::string options = "OPTIONS sip:vesk@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + me +
                                ";branch=z9hG4bKprobe\r\nFrom: <sip:probe@" + me + ">;tag=p\r\nTo: <sip:vesk@127.0.0.1>\r\n"
                                "Call-ID: probe-" + me + "\r\nCSeq: 1 OPTIONS\r\nContact: <sip:probe@" + me +
                                ">\r\nContent-Length: 0\r\n\r\n";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, options.data(), options.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    pollfd entry{fd, POLLIN, 0};
    char buffer[4096];
    const bool answered = poll(&entry, 1, 500) > 0 && recv(fd, buffer, sizeof(buffer), 0) > 0 &&
                          std::string(buffer, 15) == "SIP/2.0 200 OK\r";
    close(fd);
    return answered;
}

std::string WaitAll() {
    std::string text;
    for (int i = 0; i < kChannels; ++i) text += "wait " + std::to_string(i) + "\n";
    return text;
}

TEST(CallwireSipp, AnswersOutsideACallOverUdpAndTcp) {
    const std::string folder = vesk::test::ScratchFolder() + "/sipp";
    std::filesystem::create_directories(folder);
    const int port = vesk::test::FreeUdpTcpPort();
    ASSERT_GT(port, 0);
    vesk::test::WriteFile(folder + "/class.xml",
                          "<ClassConfig><Configuration Name=\"sipe2e\">"
                          "<Sip UdpPort=\"" + std::to_string(port) + "\" TcpPort=\"" + std::to_string(port) +
                          "\" ViaIp=\"127.0.0.1\"/>"
                          "<Services><Lines Instance=\"siplines\" CallControl=\"callwire\"/></Services>"
                          "</Configuration></ClassConfig>\n");
    vesk::test::ChildProcess host(CLASSHOST_PROGRAM, folder, {"sipe2e", std::to_string(kChannels)}, true);
    ASSERT_TRUE(host.Started());
    host.Write(WaitAll());
    ASSERT_TRUE(vesk::test::Eventually([port] { return Answers(port); })) << host.Errors();

    struct Case {
        const char* scenario;
        const char* transport;
    } cases[] = {
        {"options", "u1"},    {"options", "t1"},    {"options", "tn"},    {"register", "u1"},
        {"register", "t1"},   {"register", "tn"},   {"bye481", "u1"},     {"bye481", "t1"},
        {"bye481", "tn"},     {"unknown501", "u1"}, {"unknown501", "t1"}, {"unknown501", "tn"},
        {"torture", "u1"},    {"torture", "t1"},    {"torture", "tn"},    {"notify200", "u1"},
        {"notify200", "t1"},  {"notify489", "u1"},  {"notify489", "t1"},  {"stray200", "u1"},
        {"stray200", "t1"},
    };
    int run = 0;
    for (const Case& c : cases) {
        const std::string name = std::string(c.scenario) + "-" + c.transport;
        std::filesystem::create_directories(folder + "/" + name);
        vesk::test::ChildProcess sipp(SIPP_PROGRAM, folder + "/" + name,
                                      {"-sf", std::string(SIPP_SCENARIOS) + "/" + c.scenario + ".xml", "-i", "127.0.0.1",
                                       "-m", "1", "-t", c.transport, "-max_socket", "100", "-nostdin", "-timeout",
                                       "20s", "-timeout_error", "127.0.0.1:" + std::to_string(port)});
        EXPECT_EQ(sipp.WaitExit(60), 0) << name << "\n" << sipp.Output();
        // A refused REGISTER ends its call: the channel waits again.
        host.Write(WaitAll());
        ++run;
    }
    EXPECT_EQ(run, 21);
    EXPECT_TRUE(vesk::test::Eventually([port] { return Answers(port); }));
    host.Write("quit\n");
    host.CloseInput();
    EXPECT_EQ(host.WaitExit(60), 0) << host.Errors();
}

// The channel of the latest line of the host's output that holds event
// (lines are "<channel> <event> ..."); -1 when there is none.
int ChannelOfLast(const std::string& output, const std::string& event) {
    const size_t at = output.rfind(" " + event);
    if (at == std::string::npos) return -1;
    const size_t start = output.rfind('\n', at);
    return atoi(output.c_str() + (start == std::string::npos ? 0 : start + 1));
}

// Lines of the host's output that hold event, on any channel.
size_t CountEvent(const std::string& output, const std::string& event) {
    return vesk::test::Count(output, " " + event);
}

// The host's configuration "sipcall": SIP on port over UDP (and TCP with
// tcp), A-law, the platforms of the SIP lines.
void WriteSipCallConfig(const std::string& folder, int port, bool tcp) {
    const std::string tcpPort = tcp ? " TcpPort=\"" + std::to_string(port) + "\"" : "";
    vesk::test::WriteFile(folder + "/class.xml",
                          "<ClassConfig><Configuration Name=\"sipcall\">"
                          "<Sip UdpPort=\"" + std::to_string(port) + "\"" + tcpPort +
                          " ViaIp=\"127.0.0.1\" Middleman=\"true\"/>"
                          "<Environment SpeakRtpPortBase=\"0\"/>"
                          "<Rtp Coders=\"8|squeezer/RtpCoderAlaw|PCMA/8000|alaw|8000\"/>"
                          "<Services><Lines Instance=\"siplines\" CallControl=\"callwire\" Media=\"mediawire\"/>"
                          "</Services></Configuration></ClassConfig>\n");
}

// sipp's own caller (-sn uac) calls the platform: the host answers when
// the call is offered, sipp acknowledges, hangs up and hears 200 to its
// BYE; over UDP and TCP. Calls take the two channels in turn; one is
// always kept free to answer 486.
TEST(CallwireSipp, SippCallsAreAnsweredAndEndedOverUdpAndTcp) {
    const std::string folder = vesk::test::ScratchFolder() + "/uac";
    std::filesystem::create_directories(folder);
    const int port = vesk::test::FreeUdpTcpPort();
    ASSERT_GT(port, 0);
    WriteSipCallConfig(folder, port, true);
    vesk::test::ChildProcess host(CLASSHOST_PROGRAM, folder, {"sipcall", "2"}, true);
    ASSERT_TRUE(host.Started());
    host.Write("wait 0\nwait 1\n");
    ASSERT_TRUE(vesk::test::Eventually([port] { return Answers(port); })) << host.Errors();

    int calls = 0;
    int previous = -1;
    for (const char* transport : {"u1", "t1"}) {
        SCOPED_TRACE(transport);
        const std::string sippFolder = folder + "/uac-" + transport;
        std::filesystem::create_directories(sippFolder);
        vesk::test::ChildProcess sipp(SIPP_PROGRAM, sippFolder,
                                      {"-sn", "uac", "-i", "127.0.0.1", "-m", "1", "-t", transport, "-nostdin",
                                       "-timeout", "20s", "-timeout_error", "127.0.0.1:" + std::to_string(port)});
        ++calls;
        const auto count = [&host](const std::string& event) { return CountEvent(host.Output(), event); };
        ASSERT_TRUE(vesk::test::Eventually([&] { return count("CE_RING <calldata") == static_cast<size_t>(calls); }))
            << host.Output() << host.Errors();
        const int channel = ChannelOfLast(host.Output(), "CE_RING <calldata");
        EXPECT_NE(channel, previous);  // in turn
        previous = channel;
        host.Write("answer " + std::to_string(channel) + "\n");
        EXPECT_EQ(sipp.WaitExit(60), 0) << sipp.Output();
        EXPECT_TRUE(vesk::test::Eventually([&] { return count("CE_CALL_GONE") == static_cast<size_t>(calls); }))
            << host.Output();
        EXPECT_EQ(ChannelOfLast(host.Output(), "CE_CALL_GONE"), channel);
        EXPECT_EQ(count("CE_CONNECTED <connect_data connect_result=\"ok\" proto=\"sip\""), static_cast<size_t>(calls));
        host.Write("wait " + std::to_string(channel) + "\n");
    }
    // A ringing call cancelled: 487 (acknowledged) and 200 to the CANCEL;
    // the call ends without being connected.
    const std::string cancelFolder = folder + "/cancel";
    std::filesystem::create_directories(cancelFolder);
    vesk::test::ChildProcess cancel(SIPP_PROGRAM, cancelFolder,
                                    {"-sf", std::string(SIPP_SCENARIOS) + "/cancel.xml", "-i", "127.0.0.1", "-m", "1",
                                     "-t", "u1", "-nostdin", "-timeout", "20s", "-timeout_error",
                                     "127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(cancel.WaitExit(60), 0) << cancel.Output();
    EXPECT_TRUE(vesk::test::Eventually([&] { return CountEvent(host.Output(), "CE_CALL_GONE") == 3; }))
        << host.Output();
    EXPECT_EQ(CountEvent(host.Output(), "CE_CONNECTED"), 2u);
    host.Write("quit\n");
    host.CloseInput();
    EXPECT_EQ(host.WaitExit(60), 0) << host.Errors();
}

// A caller that did not hear the 200 to its BYE (its socket was full) sends
// the BYE again: it hears 200 again, not 481, and the call ended once.
TEST(CallwireSipp, AByeSentAgainHearsThe200Again) {
    const std::string folder = vesk::test::ScratchFolder() + "/byeagain";
    std::filesystem::create_directories(folder);
    const int port = vesk::test::FreeUdpTcpPort();
    ASSERT_GT(port, 0);
    WriteSipCallConfig(folder, port, false);
    vesk::test::ChildProcess host(CLASSHOST_PROGRAM, folder, {"sipcall", "2"}, true);
    ASSERT_TRUE(host.Started());
    host.Write("wait 0\nwait 1\n");
    ASSERT_TRUE(vesk::test::Eventually([port] { return Answers(port); })) << host.Errors();
    const std::string sippFolder = folder + "/uac";
    std::filesystem::create_directories(sippFolder);
    vesk::test::ChildProcess sipp(SIPP_PROGRAM, sippFolder,
                                  {"-sf", std::string(SIPP_SCENARIOS) + "/bye_again.xml", "-i", "127.0.0.1", "-m", "1",
                                   "-t", "u1", "-nostdin", "-trace_err", "-timeout", "20s", "-timeout_error",
                                   "127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(vesk::test::Eventually([&] { return CountEvent(host.Output(), "CE_RING <calldata") == 1; }))
        << host.Output() << host.Errors();
    host.Write("answer " + std::to_string(ChannelOfLast(host.Output(), "CE_RING <calldata")) + "\n");
    EXPECT_EQ(sipp.WaitExit(60), 0) << sipp.Output();
    EXPECT_TRUE(vesk::test::Eventually([&] { return CountEvent(host.Output(), "CE_CALL_GONE") == 1; }))
        << host.Output();
    EXPECT_EQ(CountEvent(host.Output(), "CE_RING"), 1u) << host.Output();
    host.Write("quit\n");
    host.CloseInput();
    EXPECT_EQ(host.WaitExit(60), 0) << host.Errors();
}

}  // namespace
