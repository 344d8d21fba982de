// An incoming call on layer-made channels with mediawire endpoints: the
// offer, the answer with its SDP, the ACK that connects it and the BYE
// that ends it, over a loopback far end.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "SdpRig.h"
#include "TarnLog.h"
#include "TestSupport.h"
#include "platform/Clock.h"

namespace {

using sipt::Crlf;
using sipt::FarEnd;
using sipt::SdpRig;

const char* kRtp = "Coders=\"8|squeezer/RtpCoderAlaw|PCMA/8000|alaw|8000\" ExpectedDtmfPayload=\"101\"";
const char* kSip = "Middleman=\"true\" ViaIp=\"127.0.0.1\"";
// Port base 0: ClientIn of channel 0 listens on a port the system picks.
const char* kEnvironment = "<Environment SpeakRtpPortBase=\"0\"/>";

std::string Sdp(int rtpPort) {
    return Crlf("v=0\no=far 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio " +
                std::to_string(rtpPort) + " RTP/AVP 0 8 101\na=rtpmap:0 PCMU/8000\na=rtpmap:8 PCMA/8000\n"
                "a=rtpmap:101 telephone-event/8000\n");
}

std::string Message(const std::string& startLine, const std::string& method, int cseq, int port,
                    const std::string& body = "") {
    return Crlf(startLine + "\n"
                "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port) + ";branch=z9hG4bK-in-" + std::to_string(cseq) +
                method + "\n"
                "From: <sip:far@127.0.0.1:" + std::to_string(port) + ">;tag=far1\n"
                "To: <sip:service@127.0.0.1>\n"
                "Call-ID: in-1@far\n"
                "CSeq: " + std::to_string(cseq) + " " + method + "\n"
                "Contact: <sip:far@127.0.0.1:" + std::to_string(port) + ">\n"
                "Max-Forwards: 70\n" +
                (body.empty() ? "" : "Content-Type: application/sdp\n") +
                "Content-Length: " + std::to_string(body.size()) + "\n\n") + body;
}

// The call's events, without the endpoints' stream reports (event 38).
std::vector<std::string> CallEvents(SdpRig& rig) {
    std::vector<std::string> events;
    for (const std::string& event : rig.Events())
        if (event.rfind("38 ", 0) != 0) events.push_back(event);
    return events;
}

std::string StartLine(const std::string& packet) { return packet.substr(0, packet.find("\r\n")); }

TEST(SipIncoming, OfferedAnsweredConnectedAndEndedByTheCaller) {
    SdpRig rig(kRtp, kSip, true, 2, kEnvironment);
    rig.OpenCalls();
    FarEnd far;
    FarEnd media;  // the caller's RTP port
    rig.Deliver(far, Message("INVITE sip:service@127.0.0.1 SIP/2.0", "INVITE", 1, far.Port(), Sdp(media.Port())));
    EXPECT_EQ("SIP/2.0 100 Trying", StartLine(far.Receive(2000)));
    EXPECT_EQ("SIP/2.0 180 Ringing", StartLine(far.Receive(2000)));
    std::vector<std::string> events = CallEvents(rig);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(0u, events[0].find("1 <calldata uri=\"service\""));
    EXPECT_EQ(CS_OFFERED, rig.Channel()->GetState());

    PlatformSip* sip = rig.Sip();
    rig.Channel()->Post([sip] { sip->AnswerCall(nullptr); });
    rig.Channel()->Drain(5000);
    const std::string ok = far.Receive(2000);
    EXPECT_EQ("SIP/2.0 200 OK", StartLine(ok));
    // Port base 0: the answer names the port the system gave ClientIn.
    const int named = atoi(PlatformSip::SdpLineWord(ok, "m=audio ").c_str());
    EXPECT_GT(named, 0) << ok;
    EXPECT_NE(ok.find("m=audio " + std::to_string(named) + " RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000\r\n"),
              std::string::npos)
        << ok;
    EXPECT_NE(ok.find("CSeq: 1 INVITE"), std::string::npos);

    // An unanswered-call time-out already on its way when the call was
    // answered sends no 487 after the 200.
    rig.Channel()->Post([sip] { sip->HandleInviteError(); });
    rig.Channel()->Drain(5000);
    EXPECT_EQ("", far.Receive(0));
    EXPECT_EQ(SipState::SSSentInviteOk, sip->GetSipState().Get());

    rig.Deliver(far, Message("ACK sip:service@127.0.0.1 SIP/2.0", "ACK", 1, far.Port()));
    events = CallEvents(rig);
    ASSERT_EQ(2u, events.size()) << ::testing::PrintToString(events);
    EXPECT_EQ(0u, events[1].find("2 <connect_data connect_result=\"ok\" proto=\"sip\" call_id=\"in-1@far\""))
        << events[1];
    EXPECT_EQ(SipState::SSInCall, sip->GetSipState().Get());
    PlatformRtp* in = rig.Endpoint(ClassChannel::CLIENT_IN);
    EXPECT_EQ(in->GetLocalRtpPort(), named);
    EXPECT_EQ(media.Port(), rig.Endpoint(ClassChannel::CLIENT_OUT)->GetRemotePort());

    rig.Deliver(far, Message("BYE sip:service@127.0.0.1 SIP/2.0", "BYE", 2, far.Port()));
    const std::string byeOk = far.Receive(2000);
    EXPECT_EQ("SIP/2.0 200 OK", StartLine(byeOk));
    EXPECT_NE(byeOk.find("CSeq: 2 BYE"), std::string::npos);
    events = CallEvents(rig);
    ASSERT_EQ(4u, events.size());
    EXPECT_EQ("4 0", events[2]);
    EXPECT_EQ("5", events[3]);
    rig.Channel()->CleanupCall(true);
}

// Thousands of channels are made at start and wait: each wrote its
// platforms' first lines and holds no descriptor for its log.
TEST(SipIncoming, ChannelsMadeAtStartHoldNoDescriptorForTheirLogs) {
    SdpRig rig(kRtp, kSip, true, 3, kEnvironment);
    for (ClassChannel* channel : rig.Instance()->GetChannels()) {
        const std::string path = channel->GetLog()->GetFilename();
        EXPECT_EQ(vesk::test::OpenDescriptors(path), 0) << path;
        TarnLog::Flush(channel->GetLog());
        EXPECT_NE(vesk::test::ReadFile(path).find("Created SIP platform"), std::string::npos) << path;
    }
}

TEST(SipIncoming, TheLastFreeChannelIsKeptToAnswerBusy) {
    SdpRig rig(kRtp, kSip, true, 1, kEnvironment);
    rig.OpenCalls();
    FarEnd far;
    rig.Deliver(far, Message("INVITE sip:service@127.0.0.1 SIP/2.0", "INVITE", 1, far.Port(), Sdp(far.Port())));
    EXPECT_EQ("SIP/2.0 100 Trying", StartLine(far.Receive(2000)));
    EXPECT_EQ("SIP/2.0 486 Busy Here", StartLine(far.Receive(2000)));
    EXPECT_TRUE(rig.Events().empty());
}

// New calls take the channels in turn: a channel that is free again does
// not take the next call while others have waited longer, so calls spread
// over every channel (and the threads that run them).
TEST(SipIncoming, NewCallsTakeTheChannelsInTurn) {
    SdpRig rig(kRtp, kSip, true, 4, kEnvironment);
    rig.OpenCalls();
    FarEnd far;
    std::vector<int> taken;
    for (const char* callId : {"turn-1@far", "turn-2@far", "turn-3@far", "turn-4@far", "turn-5@far"}) {
        std::string invite = Message("INVITE sip:service@127.0.0.1 SIP/2.0", "INVITE", 1, far.Port(), Sdp(far.Port()));
        invite.replace(invite.find("in-1@far"), 8, callId);
        ClassChannel* channel =
            PlatformSip::HandlePacket(invite, "127.0.0.1:" + std::to_string(far.Port()), rig.Instance(), nullptr, nullptr);
        ASSERT_NE(channel, nullptr) << callId;
        channel->Drain(5000);
        taken.push_back(channel->GetNumber());
        // The first call's channel is free at once again: it takes a call
        // again only when the turn comes round to it.
        if (taken.size() == 1) rig.Channel()->SetState(CS_WAITING);
    }
    EXPECT_EQ(taken, (std::vector<int>{0, 1, 2, 3, 0}));
}

// The channels' owner refuses a channel a launch took a moment ago: a new
// call goes past it to the next free one, and with every channel refused
// it finds none, gets no answer (as with no free channel) and takes nothing.
int g_nRefusedBelow = 0;  // channels with a lower number are refused
bool RefuseLowChannels(ClassChannel* channel) { return channel->GetNumber() >= g_nRefusedBelow; }

TEST(SipIncoming, ACallGoesPastAChannelItsOwnerRefuses) {
    SdpRig rig(kRtp, kSip, true, 3, kEnvironment);
    rig.OpenCalls();
    const std::unique_ptr<void, void (*)(void*)> restore(&g_nRefusedBelow,
                                                         [](void*) { PlatformBaseCc::m_RequestChannelHook = nullptr; });
    PlatformBaseCc::m_RequestChannelHook = &RefuseLowChannels;
    FarEnd far;
    auto invite = [&](const std::string& callId) {
        std::string text = Message("INVITE sip:service@127.0.0.1 SIP/2.0", "INVITE", 1, far.Port(), Sdp(far.Port()));
        text.replace(text.find("in-1@far"), 8, callId);
        return PlatformSip::HandlePacket(text, "127.0.0.1:" + std::to_string(far.Port()), rig.Instance(), nullptr,
                                         nullptr);
    };
    g_nRefusedBelow = 1;
    ClassChannel* taken = invite("past-1@far");
    ASSERT_NE(taken, nullptr);
    taken->Drain(5000);
    EXPECT_EQ(taken->GetNumber(), 1);
    EXPECT_EQ(rig.Instance()->GetChannels()[0]->GetState(), CS_WAITING) << "the refused channel is left alone";
    g_nRefusedBelow = 3;
    EXPECT_EQ(invite("past-2@far"), nullptr);
    EXPECT_EQ(PlatformSip::GetPlatform("past-2@far"), nullptr);
    TarnLog::Flush(g_pLog);
    const std::string log = vesk::test::ReadFile(g_pLog->GetFilename());
    EXPECT_NE(log.find("Unable to find a free channel for an incoming request"), std::string::npos);
    EXPECT_EQ(log.find("for outbound"), std::string::npos);
    EXPECT_EQ(rig.Instance()->GetChannels()[0]->GetState(), CS_WAITING);
    EXPECT_EQ(rig.Instance()->GetChannels()[2]->GetState(), CS_WAITING);
    // What was sent is there once the channels are idle (loopback): the
    // first call's answers, nothing for the refused one.
    for (ClassChannel* channel : rig.Instance()->GetChannels()) channel->Drain(5000);
    size_t answers = 0;
    for (std::string got = far.Receive(0); !got.empty(); got = far.Receive(0), ++answers) {
        EXPECT_EQ(got.find("past-2@far"), std::string::npos) << got;
    }
    EXPECT_GE(answers, 1u);
}

// Answering and waiting for the next call run on the submitting thread
// when the channel is idle: done when the request returns, with no hand-over
// to the layer's threads.
TEST(SipIncoming, AnswerAndWaitCallRunOnTheSubmitterWhenTheChannelIsIdle) {
    SdpRig rig(kRtp, kSip, true, 2, kEnvironment);
    rig.OpenCalls();
    FarEnd far;
    rig.Deliver(far, Message("INVITE sip:service@127.0.0.1 SIP/2.0", "INVITE", 1, far.Port(), Sdp(far.Port())));
    far.Receive(2000);  // 100
    far.Receive(2000);  // 180
    rig.Channel()->SubmitClientRequest(CCR_ANSWER, 0);
    EXPECT_EQ(SipState::SSSentInviteOk, rig.Sip()->GetSipState().Get());
    EXPECT_EQ("SIP/2.0 200 OK", StartLine(far.Receive(2000)));
    // The answer opened ClientIn (port base 0): its stream report is
    // delivered first, and the channel is idle again.
    rig.Channel()->Drain(5000);
    rig.Channel()->SetState(CS_RELEASED);
    rig.Channel()->SubmitClientRequest(CCR_WAIT_CALL, 0);
    EXPECT_EQ(CS_WAITING, rig.Channel()->GetState());
    rig.Channel()->Drain(5000);
}

// The offered RTP port is checked before any use: one that is no port is
// refused with 488 (and the refusal's ACK frees the channel).
TEST(SipIncoming, OfferedPortsThatAreNoPortsAreRefused) {
    SdpRig rig(kRtp, kSip, true, 2, kEnvironment);
    rig.OpenCalls();
    FarEnd far;
    const struct {
        const char* port;
        const char* answer;
    } rows[] = {
        {"2147483647", "SIP/2.0 488 Not Acceptable Here"}, {"2147483646", "SIP/2.0 488 Not Acceptable Here"},
        {"65536", "SIP/2.0 488 Not Acceptable Here"},      {"-1", "SIP/2.0 488 Not Acceptable Here"},
        {"0", "SIP/2.0 488 Not Acceptable Here"},          {"99999999999", "SIP/2.0 488 Not Acceptable Here"},
        {"", "SIP/2.0 488 Not Acceptable Here"},           {"12x", "SIP/2.0 488 Not Acceptable Here"},
        {"4000", "SIP/2.0 180 Ringing"},
    };
    int cseq = 0;
    for (const auto& row : rows) {
        std::string sdp = Sdp(4000);
        sdp.replace(sdp.find("m=audio 4000"), 12, std::string("m=audio ") + row.port);
        std::string invite = Message("INVITE sip:service@127.0.0.1 SIP/2.0", "INVITE", ++cseq, far.Port(), sdp);
        const std::string callId = "port-" + std::to_string(cseq) + "@far";
        invite.replace(invite.find("in-1@far"), 8, callId);
        rig.Deliver(far, invite);
        EXPECT_EQ("SIP/2.0 100 Trying", StartLine(far.Receive(2000))) << row.port;
        EXPECT_EQ(row.answer, StartLine(far.Receive(2000))) << row.port;
        std::string ack = Message("ACK sip:service@127.0.0.1 SIP/2.0", "ACK", cseq, far.Port());
        ack.replace(ack.find("in-1@far"), 8, callId);
        rig.Deliver(far, ack);
    }
    size_t rang = 0;
    for (const std::string& event : rig.Events()) rang += event.rfind("1 ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(1u, rang);  // only the good offer rang
}

// Calls whose handshake never completes (an answer never acknowledged, a
// refusal never acknowledged) hold their channels until the ACK's own
// time-out and no longer; requests outside a dialog are answered meanwhile.
TEST(SipIncoming, UnacknowledgedCallsGiveTheirChannelsBackOnTheAckTimeOut) {
    tarn::plat::ManualClock clock;
    tarn::plat::Clock::SetSource(&clock);
    {
        SdpRig rig(kRtp, kSip, true, 2, kEnvironment);
        rig.OpenCalls();
        FarEnd far;
        auto invite = [&](const std::string& callId) {
            std::string text = Message("INVITE sip:service@127.0.0.1 SIP/2.0", "INVITE", 1, far.Port(), Sdp(4000));
            text.replace(text.find("in-1@far"), 8, callId);
            rig.Deliver(far, text);
            EXPECT_EQ("SIP/2.0 100 Trying", StartLine(far.Receive(2000))) << callId;
        };
        invite("hs-1@far");
        EXPECT_EQ("SIP/2.0 180 Ringing", StartLine(far.Receive(2000)));
        PlatformSip* sip = rig.Sip();
        rig.Channel()->Post([sip] { sip->AnswerCall(nullptr); });
        rig.Channel()->Drain(5000);
        EXPECT_EQ("SIP/2.0 200 OK", StartLine(far.Receive(2000)));
        invite("hs-2@far");
        EXPECT_EQ("SIP/2.0 486 Busy Here", StartLine(far.Receive(2000)));
        auto waiting = [&rig] {
            int count = 0;
            for (ClassChannel* channel : rig.Instance()->GetChannels()) count += channel->GetState() == CS_WAITING;
            return count;
        };
        EXPECT_EQ(0, waiting());
        // A call while none waits takes no channel and is not answered: the
        // far end's next message answers the OPTIONS below.
        std::string beyond = Message("INVITE sip:service@127.0.0.1 SIP/2.0", "INVITE", 1, far.Port(), Sdp(4000));
        beyond.replace(beyond.find("in-1@far"), 8, "hs-4@far");
        rig.Deliver(far, beyond);
        EXPECT_EQ(PlatformSip::GetPlatform("hs-4@far"), nullptr);
        std::string options = Message("OPTIONS sip:service@127.0.0.1 SIP/2.0", "OPTIONS", 1, far.Port());
        options.replace(options.find("in-1@far"), 8, "hs-3@far");
        rig.Deliver(far, options);
        const std::string answer = far.Receive(2000);
        EXPECT_EQ("SIP/2.0 200 OK", StartLine(answer));
        EXPECT_EQ(PlatformSip::GetHeader(answer, "cseq"), "1 OPTIONS") << answer;
        clock.AdvanceSeconds(31);
        rig.Events();
        EXPECT_EQ(0, waiting());
        clock.AdvanceSeconds(2);
        EXPECT_TRUE(vesk::test::Eventually([&] {
            rig.Events();
            return waiting() == 2;
        }));
    }
    tarn::plat::Clock::SetSource(nullptr);
}

// Our 200 is resent until its ACK. A caller that heard none of its copies
// resends its INVITE (or, once it heard a provisional, waits): either way it
// must keep hearing the 200, or the call stays open at its end for good.
TEST(SipIncoming, AResentInviteKeepsOurAnswerResentUntilTheAck) {
    tarn::plat::ManualClock clock;
    tarn::plat::Clock::SetSource(&clock);
    {
        SdpRig rig(kRtp, kSip, true, 2, kEnvironment);
        rig.OpenCalls();
        FarEnd far;
        const std::string invite =
            Message("INVITE sip:service@127.0.0.1 SIP/2.0", "INVITE", 1, far.Port(), Sdp(far.Port()));
        rig.Deliver(far, invite);
        EXPECT_EQ("SIP/2.0 100 Trying", StartLine(far.Receive(2000)));
        EXPECT_EQ("SIP/2.0 180 Ringing", StartLine(far.Receive(2000)));
        PlatformSip* sip = rig.Sip();
        rig.Channel()->Post([sip] { sip->AnswerCall(nullptr); });
        rig.Channel()->Drain(5000);
        const std::string ok = far.Receive(2000);  // lost on its way, as far as the caller knows
        ASSERT_EQ("SIP/2.0 200 OK", StartLine(ok));
        rig.Deliver(far, invite);
        EXPECT_EQ(ok, far.Receive(2000));  // lost too
        // The retransmitter's passes, a second apart.
        std::vector<int> heard;
        for (int second = 1; second <= 4; ++second) {
            clock.AdvanceSeconds(1);
            PlatformSip::RetransmitPass(tarn::plat::Clock::WallSeconds(), nullptr);
            rig.Channel()->Drain(5000);
            for (std::string resent = far.Receive(200); !resent.empty(); resent = far.Receive(0)) {
                EXPECT_EQ(ok, resent);
                heard.push_back(second);
            }
        }
        EXPECT_EQ((std::vector<int>{3, 4}), heard);
        rig.Deliver(far, Message("ACK sip:service@127.0.0.1 SIP/2.0", "ACK", 1, far.Port()));
        EXPECT_EQ(SipState::SSInCall, sip->GetSipState().Get());
        EXPECT_EQ(0u, PlatformSip::CountOutgoing());
        clock.AdvanceSeconds(10);
        PlatformSip::RetransmitPass(tarn::plat::Clock::WallSeconds(), nullptr);
        rig.Channel()->Drain(5000);
        EXPECT_EQ("", far.Receive(200));
        rig.Deliver(far, Message("BYE sip:service@127.0.0.1 SIP/2.0", "BYE", 2, far.Port()));
        EXPECT_EQ("SIP/2.0 200 OK", StartLine(far.Receive(2000)));
    }
    tarn::plat::Clock::SetSource(nullptr);
}

TEST(SipIncoming, NoRingingWhenSwitchedOff) {
    SdpRig rig(kRtp, std::string(kSip) + " SendRinging=\"FALSE\"", true, 2, kEnvironment);
    rig.OpenCalls();
    FarEnd far;
    rig.Deliver(far, Message("INVITE sip:service@127.0.0.1 SIP/2.0", "INVITE", 1, far.Port(), Sdp(far.Port())));
    EXPECT_EQ("SIP/2.0 100 Trying", StartLine(far.Receive(2000)));
    EXPECT_EQ("", far.Receive(0));
    EXPECT_EQ(SipState::SSSentTrying, rig.Sip()->GetSipState().Get());
    EXPECT_EQ(1u, rig.Events().size());
}

}  // namespace

namespace {

// The call offered on channel 0 of a rig with room for it.
struct Offered {
    SdpRig rig{kRtp, kSip, true, 2, kEnvironment};
    FarEnd far;
    Offered() {
        rig.OpenCalls();
        rig.Deliver(far, Message("INVITE sip:service@127.0.0.1 SIP/2.0", "INVITE", 1, far.Port(), Sdp(far.Port())));
        far.Receive(2000);  // 100
        far.Receive(2000);  // 180
    }
};

TEST(SipIncoming, CancelOfARingingCallGets487Then200) {
    Offered call;
    call.rig.Deliver(call.far, Message("CANCEL sip:service@127.0.0.1 SIP/2.0", "CANCEL", 1, call.far.Port()));
    const std::string terminated = call.far.Receive(2000);
    EXPECT_EQ("SIP/2.0 487 Request Terminated", StartLine(terminated));
    EXPECT_NE(terminated.find("CSeq: 1 INVITE"), std::string::npos);
    const std::string ok = call.far.Receive(2000);
    EXPECT_EQ("SIP/2.0 200 OK", StartLine(ok));
    EXPECT_NE(ok.find("CSeq: 1 CANCEL"), std::string::npos);
    call.rig.Deliver(call.far, Message("ACK sip:service@127.0.0.1 SIP/2.0", "ACK", 1, call.far.Port()));
    const std::vector<std::string> events = CallEvents(call.rig);
    ASSERT_EQ(3u, events.size());
    EXPECT_EQ("4 0", events[1]);
    EXPECT_EQ("5", events[2]);
    EXPECT_EQ("", call.far.Receive(0));
}

TEST(SipIncoming, HangingUpAnOfferedCallSends487AndNoBye) {
    Offered call;
    PlatformSip* sip = call.rig.Sip();
    call.rig.Channel()->Post([sip] { sip->HangupCall(false); });
    call.rig.Channel()->Drain(5000);
    const std::string terminated = call.far.Receive(2000);
    EXPECT_EQ("SIP/2.0 487 Request Terminated", StartLine(terminated));
    EXPECT_NE(terminated.find("CSeq: 1 INVITE"), std::string::npos);
    EXPECT_EQ("", call.far.Receive(0));
    call.rig.Deliver(call.far, Message("ACK sip:service@127.0.0.1 SIP/2.0", "ACK", 1, call.far.Port()));
    const std::vector<std::string> events = CallEvents(call.rig);
    ASSERT_EQ(3u, events.size());
    EXPECT_EQ("4 0", events[1]);
    EXPECT_EQ("5", events[2]);
    EXPECT_EQ("", call.far.Receive(0));
}

}  // namespace

namespace {

// Any final answer to our BYE ends the call with its code.
TEST(SipIncoming, OurByeEndsTheCallOnAnyFinalAnswer) {
    for (const char* answer : {"200 OK", "481 Call/Transaction Does Not Exist", "500 Server Internal Error"}) {
        SCOPED_TRACE(answer);
        Offered call;
        PlatformSip* sip = call.rig.Sip();
        call.rig.Channel()->Post([sip] { sip->AnswerCall(nullptr); });
        call.rig.Channel()->Drain(5000);
        call.far.Receive(2000);  // 200
        call.rig.Deliver(call.far, Message("ACK sip:service@127.0.0.1 SIP/2.0", "ACK", 1, call.far.Port()));
        call.rig.Channel()->Post([sip] { sip->HangupCall(false); });
        call.rig.Channel()->Drain(5000);
        const std::string bye = call.far.Receive(2000);
        ASSERT_EQ(0u, bye.find("BYE sip:far@127.0.0.1:" + std::to_string(call.far.Port()) + " SIP/2.0\r\n")) << bye;
        EXPECT_NE(bye.find("To: <sip:far@127.0.0.1:" + std::to_string(call.far.Port()) + ">;tag=far1"),
                  std::string::npos);
        EXPECT_NE(bye.find(" BYE\r\n"), std::string::npos);
        const std::string cseq = PlatformSip::GetHeader(bye, "cseq");
        call.rig.Deliver(call.far, Crlf(std::string("SIP/2.0 ") + answer + "\n" + "Via: " +
                                        PlatformSip::GetHeader(bye, "via") + "\nFrom: " +
                                        PlatformSip::GetHeader(bye, "from") + "\nTo: " + PlatformSip::GetHeader(bye, "to") +
                                        "\nCall-ID: in-1@far\nCSeq: " + cseq + "\nContent-Length: 0\n\n"));
        const std::vector<std::string> events = CallEvents(call.rig);
        ASSERT_EQ(4u, events.size()) << ::testing::PrintToString(events);
        EXPECT_EQ("4 " + std::string(answer).substr(0, 3), events[2]);
        EXPECT_EQ("5", events[3]);
        EXPECT_EQ(SipState::SSReady, sip->GetSipState().Get());
    }
}

}  // namespace

namespace {

// A far end that places calls with Call-IDs of their own on a rig's
// receiver: the messages of a call, the channel a message went to, and
// the next datagram of a call (others it skips).
struct Caller {
    Caller(SdpRig& calledRig, UdpHandler* receiver) : rig(calledRig), udp(receiver) {}
    SdpRig& rig;
    UdpHandler* udp;
    FarEnd far;
    FarEnd media;  // the caller's RTP port

    std::string Of(const std::string& callId, const char* startLine, const char* method, int cseq,
                   const std::string& body = "") const {
        std::string text = Message(startLine, method, cseq, far.Port(), body);
        text.replace(text.find("in-1@far"), 8, callId);
        return text;
    }
    std::string Invite(const std::string& callId) const {
        return Of(callId, "INVITE sip:service@127.0.0.1 SIP/2.0", "INVITE", 1, Sdp(media.Port()));
    }
    std::string Ack(const std::string& callId) const { return Of(callId, "ACK sip:service@127.0.0.1 SIP/2.0", "ACK", 1); }
    std::string Bye(const std::string& callId) const { return Of(callId, "BYE sip:service@127.0.0.1 SIP/2.0", "BYE", 2); }
    // What the receiver's thread does with it; nothing waits for the channel.
    ClassChannel* Send(const std::string& text) const {
        return PlatformSip::HandlePacket(text, "127.0.0.1:" + std::to_string(far.Port()), rig.Instance(), nullptr, udp);
    }
    void DrainAll() const {
        for (ClassChannel* channel : rig.Instance()->GetChannels()) channel->Drain(5000);
    }
    // The next datagram of callId whose start line begins with start; ""
    // when none came.
    std::string Next(const std::string& callId, const std::string& start) const {
        for (std::string got = far.Receive(2000); !got.empty(); got = far.Receive(2000)) {
            if (PlatformSip::GetHeader(got, "call-id") == callId && got.compare(0, start.size(), start) == 0) return got;
        }
        return "";
    }
};

// The caller's ACK and BYE come one right after the other while the
// channel's worker is busy: both wait in the channel's queue, the BYE is
// answered 200 and ends the call (connected, ended, gone). A caller that
// did not hear that 200 (its socket full) sends the BYE again and hears
// 200 again, not 481.
TEST(SipIncoming, AByeRightAfterTheAckIsAnswered200AndEndsTheCall) {
    SdpRig rig(kRtp, kSip, true, 2, kEnvironment);
    Caller caller{rig, rig.OpenCalls()};
    ClassChannel* channel = caller.Send(caller.Invite("quick-1@far"));
    ASSERT_EQ(channel, rig.Channel());
    caller.DrainAll();
    EXPECT_NE("", caller.Next("quick-1@far", "SIP/2.0 180 Ringing"));
    PlatformSip* sip = rig.Sip();
    channel->Post([sip] { sip->AnswerCall(nullptr); });
    channel->Drain(5000);
    const std::string ok = caller.Next("quick-1@far", "SIP/2.0 200 OK");
    EXPECT_NE(ok.find("CSeq: 1 INVITE"), std::string::npos) << ok;

    std::promise<void> busy;
    std::shared_future<void> released = busy.get_future().share();
    channel->Post([released] { released.wait(); });
    EXPECT_EQ(caller.Send(caller.Ack("quick-1@far")), channel);
    EXPECT_EQ(caller.Send(caller.Bye("quick-1@far")), channel);
    busy.set_value();
    caller.DrainAll();
    const std::string byeOk = caller.Next("quick-1@far", "SIP/2.0 200 OK");
    EXPECT_NE(byeOk.find("CSeq: 2 BYE"), std::string::npos) << byeOk;
    const std::vector<std::string> events = CallEvents(rig);
    ASSERT_GE(events.size(), 3u) << ::testing::PrintToString(events);
    EXPECT_EQ(0u, events[events.size() - 3].find("2 <connect_data")) << ::testing::PrintToString(events);
    EXPECT_EQ("4 0", events[events.size() - 2]);
    EXPECT_EQ("5", events.back());
    EXPECT_EQ(PlatformSip::GetPlatform("quick-1@far"), nullptr);

    EXPECT_EQ(caller.Send(caller.Bye("quick-1@far")), nullptr);
    caller.DrainAll();
    EXPECT_EQ("SIP/2.0 200 OK", StartLine(caller.far.Receive(2000)));
    EXPECT_EQ(CallEvents(rig), events) << "the call ended once";
}

// A request the caller sends again after the call ended (it did not hear
// our answer: a busy caller's socket was full) is answered as before for
// 32 s, not with 481: the BYE of an answered call gets its 200 again, a
// refused call's INVITE its 486 (and takes no channel), a late copy of an
// answered call's INVITE nothing. Another request of the call, or one after
// the 32 s, gets 481 as ever.
TEST(SipIncoming, RequestsSentAgainAfterTheCallEndedAreAnsweredAsBefore) {
    tarn::plat::ManualClock clock;
    tarn::plat::Clock::SetSource(&clock);
    {
        SdpRig rig(kRtp, kSip, true, 2, kEnvironment);
        Caller caller{rig, rig.OpenCalls()};
        // A call offered on the first channel, and one refused meanwhile
        // (the last free channel answers 486), acknowledged.
        caller.Send(caller.Invite("again-1@far"));
        caller.DrainAll();
        caller.Send(caller.Invite("again-2@far"));
        caller.DrainAll();
        const std::string busy = caller.Next("again-2@far", "SIP/2.0 486 Busy Here");
        const std::string refusedTag = PlatformSip::TagParam(PlatformSip::GetHeader(busy, "to"));
        EXPECT_NE("", refusedTag) << busy;
        caller.Send(caller.Ack("again-2@far"));
        caller.DrainAll();
        ASSERT_EQ(PlatformSip::GetPlatform("again-2@far"), nullptr);
        // The first is answered, and the caller ends it.
        PlatformSip* sip = rig.Sip();
        rig.Channel()->Post([sip] { sip->AnswerCall(nullptr); });
        rig.Channel()->Drain(5000);
        const std::string ok = caller.Next("again-1@far", "SIP/2.0 200 OK");
        const std::string ourTo = PlatformSip::GetHeader(ok, "to");
        EXPECT_NE(ourTo.find(";tag="), std::string::npos) << ok;
        caller.Send(caller.Ack("again-1@far"));
        caller.Send(caller.Bye("again-1@far"));
        caller.DrainAll();
        EXPECT_NE("", caller.Next("again-1@far", "SIP/2.0 200 OK"));
        ASSERT_EQ(PlatformSip::GetPlatform("again-1@far"), nullptr);
        rig.Channel()->SubmitClientRequest(CCR_WAIT_CALL, 0);

        std::string bye = caller.Bye("again-1@far");
        bye.replace(bye.find("To: <sip:service@127.0.0.1>"), 27, "To: " + ourTo);
        const struct {
            const char* what;
            std::string request;
            const char* answer;  // "" for none
            std::string tag;     // the To tag the answer carries ("" another one)
        } rows[] = {
            {"the BYE again", bye, "SIP/2.0 200 OK", PlatformSip::TagParam(ourTo)},
            {"the refused INVITE again", caller.Invite("again-2@far"), "SIP/2.0 486 Busy Here", refusedTag},
            {"the answered INVITE again", caller.Invite("again-1@far"), "", ""},
            {"another BYE", caller.Of("again-1@far", "BYE sip:service@127.0.0.1 SIP/2.0", "BYE", 3),
             "SIP/2.0 481 Call Leg/Transaction Does Not Exist", ""},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.what);
            EXPECT_EQ(caller.Send(row.request), nullptr);
            caller.DrainAll();
            const std::string got = caller.far.Receive(row.answer[0] == '\0' ? 200 : 2000);
            EXPECT_EQ(row.answer, StartLine(got));
            if (got.empty()) continue;
            EXPECT_EQ(PlatformSip::GetHeader(got, "call-id"), PlatformSip::GetHeader(row.request, "call-id"));
            EXPECT_EQ(PlatformSip::GetHeader(got, "cseq"), PlatformSip::GetHeader(row.request, "cseq"));
            const std::string tag = PlatformSip::TagParam(PlatformSip::GetHeader(got, "to"));
            if (row.tag.empty()) {
                EXPECT_NE(PlatformSip::TagParam(ourTo), tag) << got;
            } else {
                EXPECT_EQ(row.tag, tag) << got;
            }
        }
        EXPECT_EQ(PlatformSip::GetPlatform("again-1@far"), nullptr);
        EXPECT_EQ(PlatformSip::GetPlatform("again-2@far"), nullptr);
        int waiting = 0;
        for (ClassChannel* channel : rig.Instance()->GetChannels()) waiting += channel->GetState() == CS_WAITING;
        EXPECT_EQ(2, waiting) << "no channel taken";

        clock.AdvanceSeconds(33);
        caller.Send(bye);
        caller.DrainAll();
        EXPECT_EQ("SIP/2.0 481 Call Leg/Transaction Does Not Exist", StartLine(caller.far.Receive(2000)));
    }
    tarn::plat::Clock::SetSource(nullptr);
}

}  // namespace
