// Calls the platform places, against a loopback far end that answers by
// hand: the INVITE and its answers, our BYE and CANCEL and what follows
// them, a redirect to a new target; and the refusals and the stored answer
// SDP of offered calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "SdpRig.h"
#include "TarnParameters.h"

namespace {

using sipt::Crlf;
using sipt::FarEnd;
using sipt::SdpRig;

const char* kRtp =
    "Coders=\"8|squeezer/RtpCoderAlaw|PCMA/8000|alaw|8000,0|squeezer/RtpCoderUlaw|PCMU/8000|ulaw|8000\" "
    "ExpectedDtmfPayload=\"101\"";
const char* kSip = "Middleman=\"true\" ViaIp=\"127.0.0.1\"";
const char* kEnvironment = "<Environment SpeakRtpPortBase=\"0\"/>";

std::string StartLine(const std::string& packet) { return packet.substr(0, packet.find("\r\n")); }
std::string Header(const std::string& packet, const char* name) { return PlatformSip::GetHeader(packet, name); }

std::string AnswerSdp(int rtpPort) {
    return Crlf("v=0\no=far 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio " +
                std::to_string(rtpPort) + " RTP/AVP 8 101\na=rtpmap:8 PCMA/8000\na=rtpmap:101 telephone-event/8000\n");
}

// The far end's answer to one of our requests.
std::string Response(const std::string& request, const std::string& status, int port, const std::string& body = "",
                     const std::string& extra = "") {
    std::string to = Header(request, "to");
    if (status.compare(0, 3, "100") != 0 && to.find(";tag=") == std::string::npos) to += ";tag=uas1";
    return Crlf("SIP/2.0 " + status + "\nVia: " + Header(request, "via") + "\nFrom: " + Header(request, "from") +
                "\nTo: " + to + "\nCall-ID: " + Header(request, "call-id") + "\nCSeq: " + Header(request, "cseq") +
                "\n" + (extra.empty() ? "Contact: <sip:far@127.0.0.1:" + std::to_string(port) + ">\n" : extra) +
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

// A rig whose channel 0 calls the far end.
struct Caller {
    SdpRig rig{kRtp, kSip, true, 2, kEnvironment};
    FarEnd far;
    FarEnd media;
    std::string invite;
    Caller() { rig.OpenCalls(); }
    CRV Call(const std::vector<std::string>& words) {
        PlatformSip* sip = rig.Sip();
        CRV result = CRV_FAILED;
        rig.Channel()->Post([sip, words, &result] {
            TarnParameters params(__FILE__, __LINE__);
            params.m_Items = words;
            result = sip->MakeCall(&params);
        });
        rig.Channel()->Drain(5000);
        return result;
    }
    std::string Target() const { return "sip:service@127.0.0.1:" + std::to_string(far.Port()); }
    void Place() {
        ASSERT_EQ(CRV_OK, Call({"0", Target(), "", ""}));
        invite = far.Receive(2000);
        ASSERT_EQ("INVITE " + Target() + " SIP/2.0", StartLine(invite));
    }
    void Answer(const std::string& status, const std::string& body = "") {
        rig.Deliver(far, Response(invite, status, far.Port(), body));
    }
    void Hangup() {
        PlatformSip* sip = rig.Sip();
        rig.Channel()->Post([sip] { sip->HangupCall(false); });
        rig.Channel()->Drain(5000);
    }
};

TEST(SipOutgoing, PlacedConnectedAndEndedByOurBye) {
    Caller call;
    call.Place();
    const std::string& invite = call.invite;
    EXPECT_EQ("1 INVITE", Header(invite, "cseq"));
    EXPECT_EQ(0u, Header(invite, "via").find("SIP/2.0/UDP 127.0.0.1:" + std::to_string(call.rig.Sip()->GetUdpHandler()->GetPort()) +
                                             ";branch=z9hG4bK"));
    EXPECT_NE(Header(invite, "from").find(";tag="), std::string::npos);
    EXPECT_EQ(0u, Header(invite, "call-id").find("vesk_"));
    // ClientIn listens on the port the offer names (picked by the system).
    const int offered = atoi(PlatformSip::SdpLineWord(invite, "m=audio ").c_str());
    EXPECT_GT(offered, 0);
    EXPECT_EQ(offered, call.rig.Endpoint(ClassChannel::CLIENT_IN)->GetLocalRtpPort());
    EXPECT_EQ(CS_OFFERED, call.rig.Channel()->GetState());

    call.Answer("100 Trying");
    call.Answer("180 Ringing");
    EXPECT_EQ("", call.far.Receive(0));
    call.Answer("200 OK", AnswerSdp(call.media.Port()));
    const std::string ack = call.far.Receive(2000);
    EXPECT_EQ("ACK sip:far@127.0.0.1:" + std::to_string(call.far.Port()) + " SIP/2.0", StartLine(ack));
    EXPECT_EQ("1 ACK", Header(ack, "cseq"));
    EXPECT_NE(Header(ack, "to").find(";tag=uas1"), std::string::npos);
    std::vector<std::string> events = CallEvents(call.rig);
    ASSERT_EQ(1u, events.size()) << ::testing::PrintToString(events);
    EXPECT_EQ(0u, events[0].find("2 <connect_data connect_result=\"ok\" proto=\"sip\" call_id=\"vesk_"));
    EXPECT_EQ(CS_IN_CALL, call.rig.Channel()->GetState());
    EXPECT_EQ(call.media.Port(), call.rig.Endpoint(ClassChannel::CLIENT_OUT)->GetRemotePort());
    EXPECT_EQ(SipState::SSInCall, call.rig.Sip()->GetSipState().Get());

    call.Hangup();
    const std::string bye = call.far.Receive(2000);
    EXPECT_EQ("BYE sip:far@127.0.0.1:" + std::to_string(call.far.Port()) + " SIP/2.0", StartLine(bye));
    EXPECT_EQ("2 BYE", Header(bye, "cseq"));
    EXPECT_EQ(1u, vesk::test::Count(Header(bye, "via"), ";branch="));
    call.rig.Deliver(call.far, Response(bye, "200 OK", call.far.Port()));
    events = CallEvents(call.rig);
    ASSERT_EQ(3u, events.size());
    EXPECT_EQ("4 200", events[1]);
    EXPECT_EQ("5", events[2]);
    EXPECT_EQ(SipState::SSReady, call.rig.Sip()->GetSipState().Get());
    EXPECT_EQ(nullptr, PlatformSip::GetPlatform(Header(invite, "call-id")));
}

// A refusal of our INVITE is acknowledged with its own CSeq and the INVITE's
// branch, and ends the call with its code; the call's end names the status
// as the far end gave it (its own reason phrase, printable).
TEST(SipOutgoing, RefusalsAreAcknowledgedAndEndTheCallWithTheirCode) {
    for (const char* refusal :
         {"486 Busy Here", "404 Not Found", "603 Decline", "503 Service Unavailable", "480 Gone \x01" "fishing"}) {
        SCOPED_TRACE(refusal);
        Caller call;
        call.Place();
        call.Answer("100 Trying");
        call.Answer(refusal);
        const std::string ack = call.far.Receive(2000);
        EXPECT_EQ(0u, ack.find("ACK sip:service@127.0.0.1:" + std::to_string(call.far.Port()) + " SIP/2.0\r\n")) << ack;
        EXPECT_EQ("1 ACK", Header(ack, "cseq"));
        EXPECT_EQ(Header(call.invite, "via"), Header(ack, "via"));
        const std::vector<std::string> events = CallEvents(call.rig);
        ASSERT_EQ(2u, events.size()) << ::testing::PrintToString(events);
        EXPECT_EQ("4 " + std::string(refusal).substr(0, 3), events[0]);
        std::string cause = refusal;
        std::replace(cause.begin(), cause.end(), '\x01', '?');
        EXPECT_EQ("5 " + cause, events[1]);
    }
}

// Hanging up before the answer: a CANCEL after any provisional answer (a
// 180 without a 100 too), with the INVITE's request line, Via and CSeq
// number; the answers after it are told apart by their CSeq method.
TEST(SipOutgoing, HangingUpBeforeTheAnswerCancelsAndEndsByTheInvitesAnswer) {
    struct Case {
        const char* name;
        std::vector<std::string> answers;  // "C:<status>" answers the CANCEL, "I:<status>" the INVITE
        std::vector<std::string> sent;     // our requests after the CANCEL: "ACK 1", "BYE 2"
        std::vector<std::string> events;
    } cases[] = {
        {"200 to the CANCEL, then 487", {"C:200 OK", "I:487 Request Terminated"}, {"ACK 1"}, {"4", "5"}},
        {"487, then 200 to the CANCEL", {"I:487 Request Terminated", "C:200 OK"}, {"ACK 1"}, {"4", "5"}},
        {"a 200 to the INVITE crossed the CANCEL", {"C:200 OK", "I:200 OK"}, {"ACK 1", "BYE 2"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Caller call;
        call.Place();
        call.Answer("180 Ringing");
        call.Hangup();
        const std::string cancel = call.far.Receive(2000);
        EXPECT_EQ("CANCEL " + call.Target() + " SIP/2.0", StartLine(cancel));
        EXPECT_EQ("1 CANCEL", Header(cancel, "cseq"));
        EXPECT_EQ(Header(call.invite, "via"), Header(cancel, "via"));
        EXPECT_EQ(Header(call.invite, "to"), Header(cancel, "to"));
        for (const std::string& answer : c.answers) {
            const std::string& request = answer[0] == 'C' ? cancel : call.invite;
            const std::string body = answer == "I:200 OK" ? AnswerSdp(call.media.Port()) : "";
            call.rig.Deliver(call.far, Response(request, answer.substr(2), call.far.Port(), body));
            if (answer == "C:200 OK" && c.events.empty()) {
                EXPECT_EQ(SipState::SSSentCancelGotOk, call.rig.Sip()->GetSipState().Get());
            }
        }
        std::vector<std::string> sent;
        for (std::string packet = call.far.Receive(2000); !packet.empty(); packet = call.far.Receive(200)) {
            sent.push_back(packet.substr(0, packet.find(' ')) + " " + std::to_string(atoi(Header(packet, "cseq").c_str())));
        }
        EXPECT_EQ(c.sent, sent);
        std::vector<std::string> events = CallEvents(call.rig);
        EXPECT_EQ(c.events, events);
    }
}

TEST(SipOutgoing, HangingUpBeforeAnyProvisionalAnswerSendsNothingAndEnds) {
    Caller call;
    call.Place();
    call.Hangup();
    EXPECT_EQ("", call.far.Receive(200));
    EXPECT_EQ((std::vector<std::string>{"4", "5"}), CallEvents(call.rig));
}

// A 302: acknowledged, the old Call-ID routes nothing, and a new INVITE
// from the same local URI (without its tag) goes to the Contact.
TEST(SipOutgoing, ARedirectIsAcknowledgedAndCalledAnewUnderANewCallId) {
    Caller call;
    call.Place();
    FarEnd moved;
    const std::string oldId = Header(call.invite, "call-id");
    call.rig.Deliver(call.far, Response(call.invite, "302 Moved Temporarily", call.far.Port(), "",
                                        "Contact: <sip:b@127.0.0.1:" + std::to_string(moved.Port()) + ">\n"));
    const std::string ack = call.far.Receive(2000);
    EXPECT_EQ(0u, ack.find("ACK ")) << ack;
    EXPECT_EQ("1 ACK", Header(ack, "cseq"));
    const std::string again = moved.Receive(2000);
    EXPECT_EQ("INVITE sip:b@127.0.0.1:" + std::to_string(moved.Port()) + " SIP/2.0", StartLine(again));
    EXPECT_NE(oldId, Header(again, "call-id"));
    const std::string from = Header(call.invite, "from");
    EXPECT_EQ(from.substr(0, from.find(";tag=")), Header(again, "from").substr(0, from.find(";tag=")));
    EXPECT_NE(Header(call.invite, "from"), Header(again, "from"));
    EXPECT_EQ(nullptr, PlatformSip::GetPlatform(oldId));
    EXPECT_EQ(call.rig.Sip(), PlatformSip::GetPlatform(Header(again, "call-id")));
    EXPECT_TRUE(CallEvents(call.rig).empty());
}

TEST(SipOutgoing, MakeCallArguments) {
    {
        Caller call;
        // Two URIs joined by "|": To is the first, the request line the second.
        ASSERT_EQ(CRV_OK, call.Call({"sip:me@127.0.0.1", "sip:to@example.com|" + call.Target(), "", ""}));
        const std::string invite = call.far.Receive(2000);
        EXPECT_EQ("INVITE " + call.Target() + " SIP/2.0", StartLine(invite));
        EXPECT_EQ("<sip:to@example.com>", Header(invite, "to"));
        EXPECT_EQ(0u, Header(invite, "from").find("<sip:me@127.0.0.1>;tag="));
    }
    {
        Caller call;
        // A number alone is the user part of our address.
        ASSERT_EQ(CRV_OK, call.Call({"100", call.Target(), "", ""}));
        const std::string invite = call.far.Receive(2000);
        EXPECT_EQ(0u, Header(invite, "from").find("<sip:100@127.0.0.1:" + std::to_string(call.rig.Sip()->GetUdpHandler()->GetPort()) +
                                                  ">;tag="));
    }
    {
        Caller call;
        // The call information names an outbound proxy: the INVITE goes there.
        ASSERT_EQ(CRV_OK, call.Call({"0", "sip:x@example.com", "",
                                     "<call_info><outbound_proxy>127.0.0.1:" + std::to_string(call.far.Port()) +
                                         "</outbound_proxy></call_info>"}));
        EXPECT_EQ("INVITE sip:x@example.com SIP/2.0", StartLine(call.far.Receive(2000)));
    }
    {
        Caller call;
        EXPECT_EQ(CRV_FAILED, call.Call({"0", "127.0.0.1:" + std::to_string(call.far.Port()), "", ""}));
        EXPECT_EQ("", call.far.Receive(200));
        EXPECT_NE(call.rig.Log().find("Unable to parse destination address out of '127.0.0.1:"), std::string::npos);
    }
}

// A platform without any handler places no call and fails the request.
TEST(SipOutgoing, NoHandlerFailsTheOperation) {
    SdpRig rig(kRtp, kSip, true, 1, kEnvironment);
    PlatformSip* sip = rig.Sip();
    CRV result = CRV_OK;
    rig.Channel()->Post([sip, &result] {
        TarnParameters params(__FILE__, __LINE__);
        params.m_Items = {"0", "sip:x@127.0.0.1:5", "", ""};
        result = sip->MakeCall(&params);
    });
    rig.Channel()->Drain(5000);
    EXPECT_EQ(CRV_FAILED, result);
    EXPECT_EQ(0u, PlatformSip::CountCalls());
    EXPECT_NE(rig.Log().find("MakeCall: no SIP handler, no call placed"), std::string::npos);
}

// A call whose RTP port cannot be opened (taken, or no descriptor left)
// is not placed: no INVITE offers a port nothing listens on.
TEST(SipOutgoing, NoRtpPortFailsTheCallBeforeAnyInvite) {
    FarEnd taken;  // holds the port the channel's ClientIn would take
    FarEnd far;
    SdpRig rig(kRtp, kSip, true, 1, "<Environment SpeakRtpPortBase=\"" + std::to_string(taken.Port()) + "\"/>");
    rig.OpenCalls();
    PlatformSip* sip = rig.Sip();
    CRV result = CRV_OK;
    const std::string target = "sip:service@127.0.0.1:" + std::to_string(far.Port());
    rig.Channel()->Post([sip, target, &result] {
        TarnParameters params(__FILE__, __LINE__);
        params.m_Items = {"0", target, "", ""};
        result = sip->MakeCall(&params);
    });
    rig.Channel()->Drain(5000);
    EXPECT_EQ(CRV_FAILED, result);
    EXPECT_EQ("", far.Receive(0));
    EXPECT_EQ(0u, PlatformSip::CountCalls());
    EXPECT_NE(rig.Log().find("MakeCall: no RTP port could be opened, no call placed"), std::string::npos);
    EXPECT_EQ(SipState::SSReady, sip->GetSipState().Get());
}

// A call that cannot go says why at once: a target that does not resolve
// fails the request with its name, and nothing is sent.
TEST(SipOutgoing, ATargetThatDoesNotResolveFailsAtOnce) {
    Caller call;
    auto* params = new TarnParameters(__FILE__, __LINE__);
    params->m_Items = {"0", "sip:service@no-such-host.invalid:5060", "", ""};
    call.rig.Channel()->SubmitClientRequest(CCR_MAKE_CALL, params);
    call.rig.Channel()->Drain(5000);
    EXPECT_EQ(CallEvents(call.rig),
              (std::vector<std::string>{"7 CCRMakeCall|transport error: cannot resolve 'no-such-host.invalid'"}));
    EXPECT_EQ(0u, PlatformSip::CountCalls());
    EXPECT_EQ(0u, PlatformSip::CountOutgoing());
}

// Nothing listens on the target's UDP port: the ICMP port unreachable that
// comes back ends the call at once, not the retransmitter 19 s later.
TEST(SipOutgoing, APortNothingListensOnEndsTheCallAtOnce) {
    Caller call;
    int closed = 0;
    {
        FarEnd gone;
        closed = gone.Port();
    }
    ASSERT_EQ(CRV_OK, call.Call({"0", "sip:service@127.0.0.1:" + std::to_string(closed), "", ""}));
    UdpHandler* udp = call.rig.Sip()->GetUdpHandler();
    std::vector<std::string> events;
    EXPECT_TRUE(vesk::test::Eventually([&] {
        udp->ReceiveOne(50);
        call.rig.Channel()->Drain(1000);
        events = CallEvents(call.rig);
        return !events.empty();
    }));
    EXPECT_EQ(events, (std::vector<std::string>{"5 transport error: port unreachable"}));
    EXPECT_EQ(0u, PlatformSip::CountOutgoing());
    EXPECT_EQ(SipState::SSReady, call.rig.Sip()->GetSipState().Get());
    // A far end that is there is not touched by another's unreachable port.
    Caller other;
    other.Place();
    PlatformSip::HandlePortUnreachable("127.0.0.1", closed);
    other.rig.Channel()->Drain(1000);
    EXPECT_TRUE(CallEvents(other.rig).empty());
    EXPECT_EQ(SipState::SSSentInvite, other.rig.Sip()->GetSipState().Get());
}

std::string OfferSdp(int rtpPort) {
    return Crlf("v=0\no=far 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio " +
                std::to_string(rtpPort) + " RTP/AVP 8\na=rtpmap:8 PCMA/8000\n");
}

std::string IncomingInvite(int port) {
    const std::string body = OfferSdp(port);
    return Crlf("INVITE sip:service@127.0.0.1 SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port) +
                ";branch=z9hG4bK-in\nFrom: <sip:far@127.0.0.1:" + std::to_string(port) +
                ">;tag=far1\nTo: <sip:service@127.0.0.1>\nCall-ID: in-redirect@far\nCSeq: 1 INVITE\n"
                "Contact: <sip:far@127.0.0.1:" + std::to_string(port) + ">\nContent-Type: application/sdp\n"
                "Content-Length: " + std::to_string(body.size()) + "\n\n") + body;
}

// RejectCall("sip:...") redirects this call only; the operator's
// process-wide target stays, and stays after the call.
TEST(SipOutgoing, ARedirectOfOneCallLeavesTheOperatorsTarget) {
    SdpRig rig(kRtp, kSip, true, 2, kEnvironment);
    rig.OpenCalls();
    rig.Sip()->ExecutePlatformCmd({"platform", "sip", "redirect", "sip:operator@127.0.0.1|5099"});
    for (const std::string& mine : {std::string("sip:mine@127.0.0.1:5070"), std::string()}) {
        SCOPED_TRACE(mine);
        FarEnd far;
        rig.Deliver(far, IncomingInvite(far.Port()));
        far.Receive(2000);  // 100
        far.Receive(2000);  // 180
        // The channel that took the call (calls take the channels in turn).
        ClassChannel* channel = nullptr;
        for (ClassChannel* one : rig.Instance()->GetChannels())
            if (channel == nullptr && one->GetState() != CS_WAITING) channel = one;
        ASSERT_NE(channel, nullptr);
        PlatformSip* sip = dynamic_cast<PlatformSip*>(channel->GetCallControl());
        channel->Post([sip, mine] {
            TarnParameters params(__FILE__, __LINE__);
            params.m_Items = {mine.empty() ? "302 Moved Temporarily" : mine};
            if (mine.empty()) {
                sip->m_Dialog.m_sRejection.clear();
                sip->RedirectCall();
            } else {
                sip->RejectCall(&params);
            }
        });
        channel->Drain(5000);
        const std::string moved = far.Receive(2000);
        EXPECT_EQ("SIP/2.0 302 Moved Temporarily", StartLine(moved));
        EXPECT_EQ(mine.empty() ? "<sip:operator@127.0.0.1:5099>" : "<" + mine + ">", Header(moved, "contact"));
        rig.Deliver(far, Crlf("ACK sip:service@127.0.0.1 SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.1:" +
                              std::to_string(far.Port()) + ";branch=z9hG4bK-in\nFrom: <sip:far@127.0.0.1>;tag=far1\n"
                              "To: " + Header(moved, "to") + "\nCall-ID: in-redirect@far\nCSeq: 1 ACK\n"
                              "Content-Length: 0\n\n"));
        channel->SetState(CS_WAITING);
        std::lock_guard<std::mutex> hold(PlatformSip::m_RedirectMutex);
        EXPECT_EQ("sip:operator@127.0.0.1:5099", PlatformSip::m_sRedirectAddress);
    }
    rig.Sip()->ExecutePlatformCmd({"platform", "sip", "redirect"});
}

// An answer SDP handed over ready goes out in the 200 instead of ours.
TEST(SipOutgoing, AStoredReadyAnswerSdpIsSentByAnswerCall) {
    SdpRig rig(kRtp, kSip, true, 2, kEnvironment);
    rig.OpenCalls();
    FarEnd far;
    rig.Deliver(far, IncomingInvite(far.Port()));
    far.Receive(2000);
    far.Receive(2000);
    PlatformSip* sip = rig.Sip();
    const std::string stored = Crlf("v=0\no=sim 7 7 IN IP4 127.0.0.9\ns=sim\nc=IN IP4 127.0.0.9\nt=0 0\n"
                                    "m=audio 4444 RTP/AVP 0\n");
    rig.Channel()->Post([sip, stored] {
        sip->m_sOutgoingSdp = stored;
        sip->m_bSdpReady = true;
        sip->AnswerCall(nullptr);
    });
    rig.Channel()->Drain(5000);
    const std::string ok = far.Receive(2000);
    EXPECT_EQ("SIP/2.0 200 OK", StartLine(ok));
    EXPECT_EQ(stored, ok.substr(ok.find("\r\n\r\n") + 4));
    EXPECT_EQ(std::to_string(stored.size()), Header(ok, "content-length"));
    rig.Channel()->Post([sip] { sip->CleanupCall(true); });
    rig.Channel()->Drain(5000);
}

}  // namespace
