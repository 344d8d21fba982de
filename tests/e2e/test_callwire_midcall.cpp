// The SIP platform in the channel layer's host program against sipp in a
// call: digits in INFO and a hold and resume by re-INVITE from the caller,
// a transfer we ask for (REFER, then the progress the far end reports),
// our call to a callee that first asks for digest credentials (407), and a
// message-waiting NOTIFY.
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

// True once something holds the UDP port (sipp listening).
bool PortTaken(int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // UDP has no connection to try, so the port is probed by binding it: a refused bind means that
    // it is in use. When the bind succeeds, the close below gives the port back at once for the
    // program being waited for.
    const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0;
    close(fd);
    return taken;
}

// Drives a host with two channels by lines on its input and follows it by the event lines it
// prints, while sipp plays the far end. A test waits for an event before it writes the next
// command, and takes sipp's exit code 0 as proof that the scenario ran as written.
class CallwireMidCall : public ::testing::Test {
protected:
    // The extra text is put inside Configuration, before Services; tests use it to add Sip-Auth
    // and Sip-Reg elements.
    void StartHost(const std::string& name, const std::string& extra = "") {
        m_Folder = vesk::test::ScratchFolder() + "/" + name;
        std::filesystem::create_directories(m_Folder);
        m_nPort = vesk::test::FreeUdpTcpPort();
        ASSERT_GT(m_nPort, 0);
        vesk::test::WriteFile(m_Folder + "/class.xml",
                              "<ClassConfig><Configuration Name=\"midcall\">"
                              "<Sip UdpPort=\"" + std::to_string(m_nPort) +
                              "\" ViaIp=\"127.0.0.1\" Middleman=\"true\"/>"
                              "<Environment SpeakRtpPortBase=\"0\"/>"
                              "<Rtp Coders=\"8|squeezer/RtpCoderAlaw|PCMA/8000|alaw|8000\"/>" + extra +
                              "<Services><Lines Instance=\"siplines\" CallControl=\"callwire\" Media=\"mediawire\"/>"
                              "</Services></Configuration></ClassConfig>\n");
        m_pHost = std::make_unique<vesk::test::ChildProcess>(CLASSHOST_PROGRAM, m_Folder,
                                                             std::vector<std::string>{"midcall", "2"}, true);
        ASSERT_TRUE(m_pHost->Started());
        m_pHost->Write("wait 0\nwait 1\n");
        // A caller started before the host has bound its port would send its first INVITE to
        // nobody, so StartHost returns only after the port is seen taken or the wait has run out.
        ASSERT_TRUE(vesk::test::Eventually([this] { return PortTaken(m_nPort); })) << m_pHost->Errors();
    }

    // With a host and port in the extra arguments sipp is the caller; with only "-p" it waits to
    // be called. It handles one call and fails by itself after 30 seconds, well within the 60 that
    // the tests give WaitExit, so a stuck scenario shows as sipp's own error.
    std::unique_ptr<vesk::test::ChildProcess> Sipp(const std::string& scenario, std::vector<std::string> more) {
        const std::string folder = m_Folder + "/" + scenario;
        std::filesystem::create_directories(folder);
        std::vector<std::string> args{"-sf", std::string(SIPP_SCENARIOS) + "/" + scenario + ".xml", "-i", "127.0.0.1",
                                      "-m", "1", "-t", "u1", "-nostdin", "-timeout", "30s", "-timeout_error"};
        args.insert(args.end(), more.begin(), more.end());
        return std::make_unique<vesk::test::ChildProcess>(SIPP_PROGRAM, folder, args);
    }

    // Counts over everything printed since the host started, so an event from earlier in the test
    // still counts.
    size_t Count(const std::string& line) const { return vesk::test::Count(m_pHost->Output(), line); }
    // At least this many times, not exactly; a test that needs an exact number calls Count after
    // an event that comes later.
    bool Saw(const std::string& line, size_t times = 1) const {
        return vesk::test::Eventually([&] { return Count(line) >= times; });
    }

    void TearDown() override {
        // There is no host to end when a test stopped before StartHost created it.
        if (m_pHost == nullptr) return;
        m_pHost->Write("quit\n");
        m_pHost->CloseInput();
        // Part of every test that started a host: it must still obey "quit" and end with 0 after
        // the call.
        EXPECT_EQ(m_pHost->WaitExit(60), 0) << m_pHost->Errors();
    }

    std::string m_Folder;
    int m_nPort = 0;
    std::unique_ptr<vesk::test::ChildProcess> m_pHost;
};

// The test writes no hangup, so the end of the call has to come from sipp's side.
TEST_F(CallwireMidCall, InfoDigitsAndAHoldByReinviteFromTheCaller) {
    StartHost("info_hold");
    auto sipp = Sipp("info_hold", {"127.0.0.1:" + std::to_string(m_nPort)});
    ASSERT_TRUE(Saw("0 CE_RING <calldata")) << m_pHost->Output() << m_pHost->Errors();
    m_pHost->Write("answer 0\n");
    EXPECT_EQ(sipp->WaitExit(60), 0) << sipp->Output();
    EXPECT_TRUE(Saw("0 CE_CALL_GONE")) << m_pHost->Output();
    // Checked after the call is gone, when no further digit can arrive, so two is the final number
    // and a digit reported twice would show.
    EXPECT_EQ(Count("0 CE_DIGIT_AVAIL"), 2u) << m_pHost->Output();
}

TEST_F(CallwireMidCall, ABlindTransferAcceptedAndReportedDone) {
    StartHost("refer_target");
    auto sipp = Sipp("refer_target", {"127.0.0.1:" + std::to_string(m_nPort)});
    ASSERT_TRUE(Saw("0 CE_RING <calldata")) << m_pHost->Output() << m_pHost->Errors();
    m_pHost->Write("answer 0\n");
    ASSERT_TRUE(Saw("0 CE_CONNECTED")) << m_pHost->Output();
    // Sent only once connected, because the REFER belongs to an established call. The test starts
    // nothing at port 5999: the result comes from the progress that sipp reports, not from a real
    // call to the target.
    m_pHost->Write("transfer 0 TransferBlind sip:target@127.0.0.1:5999\n");
    ASSERT_TRUE(Saw("0 CE_TRANSFER_RESULT 1|OK")) << m_pHost->Output() << sipp->Output();
    m_pHost->Write("hangup 0\n");
    EXPECT_EQ(sipp->WaitExit(60), 0) << sipp->Output();
    EXPECT_TRUE(Saw("0 CE_CALL_GONE")) << m_pHost->Output();
}

// The connection can only come after the refused INVITE has been sent again with credentials made
// from the Sip-Auth element.
TEST_F(CallwireMidCall, OurCallAnswersADigestChallengeOfTheCallee) {
    StartHost("invite_407", "<Sip-Auth Username=\"vesk\" Password=\"secret\" Uri=\"sip:callee@sipp.example\"/>");
    const int sippPort = vesk::test::FreeUdpTcpPort();
    auto sipp = Sipp("invite_407", {"-p", std::to_string(sippPort)});
    // Here sipp is the callee and has to be listening before the host is told to call.
    ASSERT_TRUE(vesk::test::Eventually([sippPort] { return PortTaken(sippPort); }));
    m_pHost->Write("call 0 sip:callee@127.0.0.1:" + std::to_string(sippPort) + "\n");
    ASSERT_TRUE(Saw("0 CE_CONNECTED")) << m_pHost->Output() << sipp->Output();
    m_pHost->Write("hangup 0\n");
    EXPECT_EQ(sipp->WaitExit(60), 0) << sipp->Output();
    EXPECT_TRUE(Saw("0 CE_CALL_GONE")) << m_pHost->Output();
}

// A message-waiting NOTIFY from an idle channel to sipp's voicemail server:
// answered 200, reported as event 40 "ok", and the channel takes a call
// afterwards as a new one.
TEST_F(CallwireMidCall, AMessageWaitingNotifyFromAnIdleChannel) {
    StartHost("mwi_notify");
    const int sippPort = vesk::test::FreeUdpTcpPort();
    auto sipp = Sipp("mwi_notify", {"-p", std::to_string(sippPort)});
    ASSERT_TRUE(vesk::test::Eventually([sippPort] { return PortTaken(sippPort); }));
    m_pHost->Write("message 0 SendMWI sip:box@127.0.0.1:" + std::to_string(sippPort) + " yes sip:box@example 2/8\n");
    // The channel must be done with the NOTIFY before a caller is let in, or the call would not
    // meet an idle channel.
    ASSERT_TRUE(Saw("0 CE_PLATFORM_MESSAGE ok")) << m_pHost->Output() << sipp->Output();
    EXPECT_EQ(sipp->WaitExit(60), 0) << sipp->Output();
    // The caller of the first test is used again, so the channel must manage a full call, with
    // digits and hold, after the message.
    auto caller = Sipp("info_hold", {"127.0.0.1:" + std::to_string(m_nPort)});
    // No call rang earlier in this test, so this line can only come from the new caller.
    ASSERT_TRUE(Saw("0 CE_RING <calldata")) << m_pHost->Output();
    m_pHost->Write("answer 0\n");
    EXPECT_EQ(caller->WaitExit(60), 0) << caller->Output();
}

// The host registers by itself once calls are allowed: sipp's registrar
// challenges, checks the digest answer and grants the registration.
TEST_F(CallwireMidCall, TheHostRegistersWithAChallengingRegistrar) {
    // The registrar comes first, unlike in the other tests, because the host registers without
    // being told to and needs someone to answer. The folder is therefore made here; StartHost then
    // sets the same one from the name "registrar".
    const int sippPort = vesk::test::FreeUdpTcpPort();
    m_Folder = vesk::test::ScratchFolder() + "/registrar";
    std::filesystem::create_directories(m_Folder + "/sipp");
    vesk::test::ChildProcess registrar(SIPP_PROGRAM, m_Folder + "/sipp",
                                       {"-sf", REGISTRAR_SCENARIO, "-i", "127.0.0.1", "-p", std::to_string(sippPort),
                                        "-m", "1", "-t", "u1", "-nostdin", "-timeout", "30s", "-timeout_error"});
    ASSERT_TRUE(vesk::test::Eventually([sippPort] { return PortTaken(sippPort); }));
    // The angle brackets of the SIP addresses are written as entities because a bare "<" is not
    // allowed in an XML attribute value.
    StartHost("registrar", "<Sip-Reg Target=\"sip:reg@127.0.0.1:" + std::to_string(sippPort) +
                               "\" From=\"&lt;sip:vesk@127.0.0.1&gt;\" To=\"&lt;sip:vesk@127.0.0.1&gt;\" "
                               "Contact=\"&lt;sip:vesk@127.0.0.1&gt;\"/><Sip-Auth Username=\"vesk\" Password=\"secret\"/>");
    // The test looks at no event of the host; sipp's exit code alone says whether the challenge
    // was answered and the registration completed.
    EXPECT_EQ(registrar.WaitExit(60), 0) << registrar.Output();
}

}  // namespace
