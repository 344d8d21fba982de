// Calls the SIP platform places from the channel layer's host program to
// sipp: sipp's own called party (-sn uas) over UDP and over TCP (an
// instance that listens on TCP only), refusals 486/404/603 acknowledged
// with their CSeq and reported with their code, a 302 followed to a second
// sipp, and a CANCEL of a call that rings without a 100.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TestSupport.h"

namespace {

using vesk::test::ChildProcess;
using vesk::test::Count;
using vesk::test::Eventually;

// True once something listens on 127.0.0.1:port (UDP: the port is taken).
bool Listening(int port, bool tcp) {
    const int fd = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool up = tcp ? connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
                        : bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0;
    close(fd);
    return up;
}

class CallwireOutgoing : public ::testing::Test {
protected:
    // The host with two channels; tcpOnly: the instance listens on TCP only.
    void StartHost(bool tcpOnly) {
        m_sFolder = vesk::test::ScratchFolder() + (tcpOnly ? "/tcp" : "/udp");
        std::filesystem::create_directories(m_sFolder);
        vesk::test::WriteFile(m_sFolder + "/class.xml",
                              std::string("<ClassConfig><Configuration Name=\"out\"><Sip ") +
                                  (tcpOnly ? "TcpPort" : "UdpPort") + "=\"" +
                                  std::to_string(vesk::test::FreeUdpTcpPort()) + "\" ViaIp=\"127.0.0.1\" Middleman=\"true\"/>"
                                  "<Environment SpeakRtpPortBase=\"0\"/><Log Flush=\"True\"/>"
                                  "<Rtp Coders=\"8|squeezer/RtpCoderAlaw|PCMA/8000|alaw|8000\"/>"
                                  "<Services><Lines Instance=\"outlines\" CallControl=\"callwire\" Media=\"mediawire\"/>"
                                  "</Services></Configuration></ClassConfig>\n");
        m_pHost = std::make_unique<ChildProcess>(CLASSHOST_PROGRAM, m_sFolder, std::vector<std::string>{"out", "2"}, true);
        ASSERT_TRUE(m_pHost->Started());
    }
    void TearDown() override {
        if (m_pHost == nullptr) return;
        m_pHost->Write("quit\n");
        m_pHost->CloseInput();
        EXPECT_EQ(m_pHost->WaitExit(60), 0) << m_pHost->Errors();
    }
    std::unique_ptr<ChildProcess> Sipp(const std::string& name, int port, const std::string& transport,
                                       std::vector<std::string> scenario) {
        const std::string folder = m_sFolder + "/" + name;
        std::filesystem::create_directories(folder);
        std::vector<std::string> args = std::move(scenario);
        for (const std::string& arg : {std::string("-i"), std::string("127.0.0.1"), std::string("-p"),
                                       std::to_string(port), std::string("-m"), std::string("1"), std::string("-t"),
                                       transport, std::string("-nostdin"), std::string("-timeout"),
                                       std::string("30s")}) {
            args.push_back(arg);
        }
        auto sipp = std::make_unique<ChildProcess>(SIPP_PROGRAM, folder, args);
        EXPECT_TRUE(Eventually([&] { return Listening(port, transport != "u1"); })) << sipp->Output();
        return sipp;
    }
    size_t Seen(const std::string& line) const { return Count(m_pHost->Output(), line); }
    std::string ChannelLog() const {
        return vesk::test::ReadFile(m_sFolder + "/logs/outlines-chan-000_01.txt");
    }

    std::string m_sFolder;
    std::unique_ptr<ChildProcess> m_pHost;
};

// sipp's called party answers our call; we hang up with a BYE.
TEST_F(CallwireOutgoing, SippAnswersOurCallsOverUdpAndTcp) {
    for (const bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        StartHost(tcp);
        const int port = vesk::test::FreeUdpTcpPort();
        auto sipp = Sipp("uas", port, tcp ? "t1" : "u1", {"-sn", "uas"});
        m_pHost->Write("call 0 sip:service@127.0.0.1:" + std::to_string(port) + "\n");
        ASSERT_TRUE(Eventually([&] { return Seen("0 CE_CONNECTED <connect_data connect_result=\"ok\"") == 1; }))
            << m_pHost->Output() << sipp->Output();
        m_pHost->Write("hangup 0\n");
        EXPECT_TRUE(Eventually([&] { return Seen("0 CE_CALL_GONE") == 1; })) << m_pHost->Output();
        EXPECT_EQ(Seen("0 CE_CALL_ENDED 200"), 1u);
        EXPECT_EQ(sipp->WaitExit(60), 0) << sipp->Output();
        TearDown();
        m_pHost.reset();
    }
}

TEST_F(CallwireOutgoing, RefusalsAreAcknowledgedWithTheirCSeqAndReportedWithTheirCode) {
    StartHost(false);
    size_t refused = 0;
    for (const char* status : {"486 Busy Here", "404 Not Found", "603 Decline"}) {
        SCOPED_TRACE(status);
        const std::string code = std::string(status).substr(0, 3);
        const int port = vesk::test::FreeUdpTcpPort();
        // sipp reads the status line when it loads the scenario: a copy says it.
        std::string scenario = vesk::test::ReadFile(std::string(SIPP_SCENARIOS) + "/refuse.xml");
        scenario.replace(scenario.find("486 Busy Here"), 13, status);
        const std::string path = m_sFolder + "/refuse" + code + ".xml";
        vesk::test::WriteFile(path, scenario);
        auto sipp = Sipp("refuse" + code, port, "u1", {"-sf", path});
        m_pHost->Write("call 0 sip:service@127.0.0.1:" + std::to_string(port) + "\n");
        EXPECT_TRUE(Eventually([&] { return Seen("0 CE_CALL_ENDED " + code) == 1; })) << m_pHost->Output();
        EXPECT_EQ(sipp->WaitExit(60), 0) << sipp->Output();
        ++refused;
        EXPECT_TRUE(Eventually([&] { return Seen("0 CE_CALL_GONE") == refused; })) << m_pHost->Output();
    }
    EXPECT_EQ(Seen("CE_CONNECTED"), 0u);
}

// A 302 is acknowledged and the Contact is called: the second sipp answers.
TEST_F(CallwireOutgoing, ARedirectIsFollowedToItsContact) {
    StartHost(false);
    const int answering = vesk::test::FreeUdpTcpPort();
    auto uas = Sipp("uas", answering, "u1", {"-sn", "uas"});
    const int moving = vesk::test::FreeUdpTcpPort();
    auto moved = Sipp("moved", moving, "u1",
                      {"-sf", std::string(SIPP_SCENARIOS) + "/moved.xml", "-key", "contact",
                       "sip:service@127.0.0.1:" + std::to_string(answering)});
    m_pHost->Write("call 0 sip:service@127.0.0.1:" + std::to_string(moving) + "\n");
    ASSERT_TRUE(Eventually([&] { return Seen("0 CE_CONNECTED") == 1; })) << m_pHost->Output() << moved->Output();
    EXPECT_EQ(moved->WaitExit(60), 0) << moved->Output();
    m_pHost->Write("hangup 0\n");
    EXPECT_TRUE(Eventually([&] { return Seen("0 CE_CALL_GONE") == 1; })) << m_pHost->Output();
    EXPECT_EQ(uas->WaitExit(60), 0) << uas->Output();
}

// A call that rings without a 100 is cancelled with the INVITE's CSeq; the
// 200 to the CANCEL waits for the 487, which is acknowledged and ends it.
TEST_F(CallwireOutgoing, ACallRingingWithoutTryingIsCancelled) {
    StartHost(false);
    const int port = vesk::test::FreeUdpTcpPort();
    auto sipp = Sipp("ringcancel", port, "u1", {"-sf", std::string(SIPP_SCENARIOS) + "/ringcancel.xml"});
    m_pHost->Write("call 0 sip:service@127.0.0.1:" + std::to_string(port) + "\n");
    ASSERT_TRUE(Eventually([&] { return ChannelLog().find("Establishing call, got '") != std::string::npos; }))
        << ChannelLog();
    m_pHost->Write("hangup 0\n");
    EXPECT_EQ(sipp->WaitExit(60), 0) << sipp->Output();
    EXPECT_TRUE(Eventually([&] { return Seen("0 CE_CALL_GONE") == 1; })) << m_pHost->Output();
    EXPECT_EQ(Seen("CE_CONNECTED"), 0u);
}

}  // namespace
