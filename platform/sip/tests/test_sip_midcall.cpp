// Requests in a call: hold and resume by re-INVITE, digits in INFO, the
// transfer we ask for and its progress, our refused re-INVITE, and the
// message-waiting NOTIFY with the state it leaves behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PlatformRtp.h"
#include "PlatformRtpProbe.h"
#include "SdpRig.h"
#include "SipRig.h"
#include "TarnParameters.h"
#include "TestSupport.h"
#include "platform/Clock.h"

namespace {

using sipt::Crlf;
using sipt::FarEnd;
using sipt::TakeEvents;

// The longest wait for a message that a test expects from our side. Where silence is expected the
// tests pass 0 or 100 instead, because such a Receive uses up its whole wait before it returns an
// empty string.
constexpr int kAnswerMs = 5000;

// Without a CR LF, find gives npos and substr returns the whole text. An empty Receive therefore
// yields an empty first line, and the comparison fails in the test instead of throwing.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find("\r\n")); }

// A message of the far end at 127.0.0.1:port in the dialog callId.
std::string Message(const std::string& startLine, const std::string& method, int cseq, int port,
                    const std::string& callId, const std::string& extra = "", const std::string& body = "") {
    // The tags far1 and ours are the ones EnterCall puts in the dialog, so the message belongs to
    // that call. The branch is built from method and number, INVITE 2 giving z9hG4bK-INVITE2, so a
    // message sent again keeps its branch. The text in extra must end its own lines, since
    // Content-Length follows it directly. The body is added after Crlf has run, so its size is the
    // length that is sent.
    return Crlf(startLine + "\n"
                "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port) + ";branch=z9hG4bK-" + method +
                std::to_string(cseq) + "\n"
                "From: <sip:far@127.0.0.1:" + std::to_string(port) + ">;tag=far1\n"
                "To: <sip:service@127.0.0.1>;tag=ours\n"
                "Call-ID: " + callId + "\n"
                "CSeq: " + std::to_string(cseq) + " " + method + "\n"
                "Contact: <sip:far@127.0.0.1:" + std::to_string(port) + ">\n" + extra +
                "Content-Length: " + std::to_string(body.size()) + "\n\n") + body;
}

std::string Sdp(const std::string& host, int port, const std::string& direction = "sendrecv") {
    return Crlf("v=0\no=far 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 " + host + "\nt=0 0\nm=audio " + std::to_string(port) +
                " RTP/AVP 8 101\na=rtpmap:8 PCMA/8000\na=rtpmap:101 telephone-event/8000\na=" + direction + "\n");
}

// It brings its own CR LF because Message writes the next header straight after it. A message
// without SDP passes an empty string in its place.
const char* const kSdpType = "Content-Type: application/sdp\r\n";

// A channel of the rig in a connected call with the far end.
void EnterCall(sipt::Rig& rig, const FarEnd& far, const std::string& callId) {
    // No INVITE is exchanged: the dialog fields are filled by hand, on the channel's own queue,
    // and the reply host and port make our requests go to the far end's socket. The caller must
    // end with ClearPlatform for the same Call-ID, because the registration is static and does not
    // go away with the rig.
    PlatformSip* sip = rig.Platform(0);
    rig.Channel(0)->SetState(CS_IN_CALL);
    const int port = far.Port();
    rig.Channel(0)->Post([sip, callId, port] {
        sip->m_Dialog.m_sCallId = callId;
        sip->m_Dialog.m_sRemoteUri = "<sip:far@127.0.0.1:" + std::to_string(port) + ">;tag=far1";
        sip->m_Dialog.m_sLocalUri = "<sip:service@127.0.0.1>;tag=ours";
        sip->m_Dialog.m_sReplyHost = "127.0.0.1";
        sip->m_Dialog.m_nReplyPort = port;
        sip->m_Dialog.m_sLocalIp = "127.0.0.1";
        sip->SetSipState(SipState::SSInCall);
    });
    rig.DrainAll();
    // Requests are matched to the call by Call-ID, so this must be in place before the first
    // Deliver. It comes after DrainAll, when the dialog is complete. TakeEvents then throws away
    // what the setup itself reported, so a test sees only its own events.
    PlatformSip::SetPlatform(callId, sip);
    TakeEvents();
}

// The words are captured by value and the parameters are built inside the job, so nothing in it
// refers to this function's stack. DrainAll lets the job run before the test goes on to read the
// REFER or check the state.
void Transfer(sipt::Rig& rig, const std::vector<std::string>& words) {
    PlatformSip* sip = rig.Platform(0);
    rig.Channel(0)->Post([sip, words] {
        TarnParameters params("test");
        params.m_Items = words;
        sip->Transfer(&params);
    });
    rig.DrainAll();
}

// Via, Call-ID and CSeq are taken over from the request, so the answer finds the transaction it
// belongs to. GetVia has to supply its own line end, since the To header is written right behind
// it.
std::string Answer(const std::string& request, const std::string& status) {
    return Crlf("SIP/2.0 " + status + "\n" + PlatformSip::GetVia(request) + "To: " +
                PlatformSip::GetHeader(request, "to") + ";tag=far1\nFrom: " + PlatformSip::GetHeader(request, "from") +
                "\nCall-ID: " + PlatformSip::GetHeader(request, "call-id") + "\nCSeq: " +
                PlatformSip::GetHeader(request, "cseq") + "\nContent-Length: 0\n\n");
}

// With a fragment the body is one status line and its CR LF: "SIP/2.0 200 OK" is 14 characters, so
// Content-Length says 16. With an empty fragment both the Content-Type and the body are left out,
// and the subscription state alone has to tell the result.
std::string Notify(int cseq, int port, const std::string& callId, const std::string& state,
                   const std::string& fragment, const std::string& event = "refer") {
    return Message("NOTIFY sip:service@127.0.0.1 SIP/2.0", "NOTIFY", cseq, port, callId,
                   "Event: " + event + "\r\nSubscription-State: " + state + "\r\n" +
                       (fragment.empty() ? "" : "Content-Type: message/sipfrag;version=2.0\r\n"),
                   fragment.empty() ? "" : fragment + "\r\n");
}

// ---------------------------------------------------------------------------
// Hold and resume, with the call's media endpoints

const char* kRtp = "Coders=\"8|squeezer/RtpCoderAlaw|PCMA/8000|alaw|8000\" ExpectedDtmfPayload=\"101\"";
const char* kSip = "Middleman=\"true\" ViaIp=\"127.0.0.1\"";
const char* kEnvironment = "<Environment SpeakRtpPortBase=\"0\"/>";

// Events that begin with "38 " are dropped, so a test can count back from the end of the list
// without others in between. The rfind from position 0 is a prefix test: "138 x" would stay. The
// order of the rest is kept.
std::vector<std::string> CallEvents(sipt::SdpRig& rig) {
    std::vector<std::string> events;
    for (const std::string& event : rig.Events())
        if (event.rfind("38 ", 0) != 0) events.push_back(event);
    return events;
}

// A call from the far end answered on the rig's channel 0 and
// acknowledged (the far end's media at media's port), what the far end
// received so far read away.
class SipHold : public ::testing::Test {
protected:
    // The order is that of a real call: the INVITE reaches a channel, the channel answers, the ACK
    // confirms. The outgoing endpoint is looked up only after that. The ASSERTs at the end keep a
    // test body from running with a null endpoint or a call that did not connect.
    void SetUp() override {
        m_Rig.OpenCalls();
        m_Rig.Deliver(m_Far, Message("INVITE sip:service@127.0.0.1 SIP/2.0", "INVITE", 1, m_Far.Port(), m_sId, kSdpType,
                                     Sdp("127.0.0.1", m_Media.Port())));
        m_pSip = m_Rig.Sip();
        PlatformSip* sip = m_pSip;
        m_Rig.Channel()->Post([sip] { sip->AnswerCall(nullptr); });
        m_Rig.Channel()->Drain(5000);
        m_Rig.Deliver(m_Far, Message("ACK sip:service@127.0.0.1 SIP/2.0", "ACK", 1, m_Far.Port(), m_sId));
        // Reads until nothing is waiting, so that the next Receive in a test returns the answer to
        // the test's own request and not a leftover of the call setup.
        while (!m_Far.Receive(0).empty()) {
        }
        m_pOut = m_Rig.Endpoint(ClassChannel::CLIENT_OUT);
        ASSERT_EQ(m_pSip->GetSipState().Get(), SipState::SSInCall);
        ASSERT_NE(m_pOut, nullptr);
    }
    // gtest calls this before the members are destroyed, so the call is ended while the rig and
    // the far end's sockets still exist. It also runs after a failed ASSERT.
    void TearDown() override { m_Rig.Channel()->CleanupCall(true); }

    sipt::SdpRig m_Rig{kRtp, kSip, true, 2, kEnvironment};
    FarEnd m_Far;
    // Used only for its port, which the first INVITE offers as the far end's media port. Nothing
    // is read from it.
    FarEnd m_Media;
    // A second media port, for offers that move the stream. Since it differs from m_Media's,
    // GetRemotePort shows whether an offer was taken.
    FarEnd m_Moved;
    const std::string m_sId = "hold-1@far";
    // Both pointers lead into m_Rig, which owns what they point to. They are set in SetUp once the
    // INVITE has been delivered.
    PlatformSip* m_pSip = nullptr;
    PlatformRtp* m_pOut = nullptr;
};

TEST_F(SipHold, ReinvitesHoldAndResumeTheOutgoingStream) {
    sipt::SdpRig& rig = m_Rig;
    const FarEnd& far = m_Far;
    const FarEnd& media = m_Media;
    const FarEnd& moved = m_Moved;
    const std::string& id = m_sId;
    PlatformSip* sip = m_pSip;
    PlatformRtp* out = m_pOut;
    EXPECT_EQ(out->m_nRate.load(), 8000);

    // The steps run in one call and build on each other. Rate 0 means that the outgoing stream is
    // held, 8000 that it runs. The fourth step moves the port from media to moved, and the fifth
    // holds the stream there. In that last step the INVITE carries no SDP, so the hold can take
    // effect only with the ACK.
    struct Step {
        const char* name;
        std::string sdpInInvite;
        std::string sdpInAck;
        int rate;
        int remotePort;
    } steps[] = {
        {"host 0.0.0.0", Sdp("0.0.0.0", media.Port()), "", 0, media.Port()},
        {"resumed", Sdp("127.0.0.1", media.Port()), "", 8000, media.Port()},
        {"sendonly", Sdp("127.0.0.1", media.Port(), "sendonly"), "", 0, media.Port()},
        {"sendrecv on a new port", Sdp("127.0.0.1", moved.Port()), "", 8000, moved.Port()},
        {"late offer, held by the ACK", "", Sdp("127.0.0.1", moved.Port(), "sendonly"), 0, moved.Port()},
    };
    // The INVITE of SetUp used 1, so the requests in the call go on from 2.
    int cseq = 2;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        rig.Deliver(far, Message("INVITE sip:service@127.0.0.1 SIP/2.0", "INVITE", cseq, far.Port(), id,
                                 step.sdpInInvite.empty() ? "" : kSdpType, step.sdpInInvite));
        const std::string ok = far.Receive(kAnswerMs);
        EXPECT_EQ(FirstLine(ok), "SIP/2.0 200 OK");
        EXPECT_EQ(PlatformSip::GetHeader(ok, "cseq"), std::to_string(cseq) + " INVITE");
        EXPECT_EQ(PlatformSip::GetHeader(ok, "from"), "<sip:far@127.0.0.1:" + std::to_string(far.Port()) + ">;tag=far1");
        EXPECT_NE(ok.find("m=audio "), std::string::npos);
        // The 200 is out but not yet acknowledged. The ACK below brings the state back to
        // SSInCall, and the rate and port are checked only then, because in the late-offer step
        // the far end's SDP comes with the ACK.
        EXPECT_EQ(sip->GetSipState().Get(), SipState::SSSentReinviteOk);
        rig.Deliver(far, Message("ACK sip:service@127.0.0.1 SIP/2.0", "ACK", cseq, far.Port(), id,
                                 step.sdpInAck.empty() ? "" : kSdpType, step.sdpInAck));
        EXPECT_EQ(sip->GetSipState().Get(), SipState::SSInCall);
        EXPECT_EQ(out->m_nRate.load(), step.rate);
        EXPECT_EQ(out->GetRemotePort(), step.remotePort);
        // RTCP goes to the port above the RTP port, so it has to move with it. Otherwise the
        // reports would still go to the old port after the fourth step.
        EXPECT_EQ(PlatformRtpProbe(out).RemoteRtcpPort(), step.remotePort + 1);
        ++cseq;
    }

    // After a transfer the far end reported connected, taking the call off
    // hold ends the transfer.
    rig.Channel()->Post([sip] {
        TarnParameters params("test");
        params.m_Items = {"TransferConsult", "sip:agent@127.0.0.1", ""};
        sip->Transfer(&params);
    });
    rig.Channel()->Drain(5000);
    const std::string refer = far.Receive(kAnswerMs);
    ASSERT_EQ(FirstLine(refer).substr(0, 6), "REFER ");
    rig.Deliver(far, Answer(refer, "202 Accepted"));
    // Five steps have used 2 to 6, so this NOTIFY is 7 and the re-INVITE after it is 8. The last
    // step left the call on hold, which is why a plain sendrecv offer counts as taking it off hold
    // here.
    rig.Deliver(far, Notify(cseq++, far.Port(), id, "active", "SIP/2.0 200 OK"));
    rig.Deliver(far, Message("INVITE sip:service@127.0.0.1 SIP/2.0", "INVITE", cseq, far.Port(), id, kSdpType,
                             Sdp("127.0.0.1", moved.Port())));
    const std::vector<std::string> events = CallEvents(rig);
    // Stops the test when fewer than two events came, since size() - 2 is unsigned and would wrap
    // to a huge index.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "17 1|Connected");
    EXPECT_EQ(events.back(), "17 1|call_ended");
}

// A far end's SDP as written, lines joined by CR LF.
std::string SdpLines(const std::string& media, const std::string& more, const std::string& host = "127.0.0.1") {
    // The pieces end their own lines, so an empty media string leaves the m= line out altogether
    // and yields a description with session lines only.
    return Crlf("v=0\no=far 1 2 IN IP4 127.0.0.1\ns=-\nc=IN IP4 " + host + "\nt=0 0\n" + media + more);
}

// Offers in the call that cannot be taken: each gets 488, its ACK ends it,
// and the call keeps the media it had. Each would hold or move the call
// if it were taken.
TEST_F(SipHold, MalformedReinviteOffersGet488AndTheCallKeepsItsMedia) {
    // Begins with the space after the port number, so that a row can put any text in the port's
    // place: "m=audio 65536" plus this is a complete m= line with its attributes.
    const std::string pcma = " RTP/AVP 8 101\na=rtpmap:8 PCMA/8000\na=rtpmap:101 telephone-event/8000\n";
    const std::string port = std::to_string(m_Moved.Port());
    // The ports lie around the limits: 65536 is one more than 16 bits can hold, 99999999999 is
    // more than 32 bits can hold, and 0 is no port to send to. In the video and unknown-payload
    // rows the port is good, so only the lack of a usable audio coder can cause the refusal.
    // Telephone-event alone, payload 101, does not count as one.
    const struct {
        const char* title;
        std::string body;
    } rows[] = {
        {"port 99999999999", SdpLines("m=audio 99999999999" + pcma, "a=sendonly\n")},
        {"port 65536", SdpLines("m=audio 65536" + pcma, "", "0.0.0.0")},
        {"port 0", SdpLines("m=audio 0" + pcma, "a=sendonly\n")},
        {"no media line", SdpLines("", "a=sendonly\n", "0.0.0.0")},
        {"video only", SdpLines("m=video " + port + " RTP/AVP 96\na=rtpmap:96 H264/90000\n", "", "0.0.0.0")},
        {"unknown payloads only",
         SdpLines("m=audio " + port + " RTP/AVP 96 101\na=rtpmap:96 opus/48000/2\na=rtpmap:101 telephone-event/8000\n",
                  "")},
        {"an address that is no IPv4 address",
         Crlf("v=0\no=far 1 2 IN IP6 ::1\ns=-\nc=IN IP6 ::1\nt=0 0\nm=audio " + port + pcma)},
    };
    int cseq = 2;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.title);
        const std::string reinvite =
            Message("INVITE sip:service@127.0.0.1 SIP/2.0", "INVITE", cseq, m_Far.Port(), m_sId, kSdpType, row.body);
        m_Rig.Deliver(m_Far, reinvite);
        const std::string answer = m_Far.Receive(kAnswerMs);
        EXPECT_EQ(FirstLine(answer), "SIP/2.0 488 Not Acceptable Here");
        EXPECT_EQ(PlatformSip::GetHeader(answer, "cseq"), std::to_string(cseq) + " INVITE");
        EXPECT_EQ(PlatformSip::GetHeader(answer, "from"), PlatformSip::GetHeader(reinvite, "from"));
        EXPECT_EQ(PlatformSip::GetHeader(answer, "to"), PlatformSip::GetHeader(reinvite, "to"));
        // The branch has to come back unchanged, because the far end matches the 488 to its INVITE
        // by it.
        EXPECT_NE(answer.find("branch=z9hG4bK-INVITE" + std::to_string(cseq)), std::string::npos);
        // Sent again, it is answered again.
        m_Rig.Deliver(m_Far, reinvite);
        EXPECT_EQ(FirstLine(m_Far.Receive(kAnswerMs)), "SIP/2.0 488 Not Acceptable Here");
        m_Rig.Deliver(m_Far, Message("ACK sip:service@127.0.0.1 SIP/2.0", "ACK", cseq, m_Far.Port(), m_sId));
        // The state, rate and port are checked after every row, so an offer that was refused but
        // partly applied shows up under its own title. The empty Receive shows that the ACK itself
        // draws no answer and that the 488 is not sent once more.
        EXPECT_EQ(m_pSip->GetSipState().Get(), SipState::SSInCall);
        EXPECT_EQ(m_pOut->m_nRate.load(), 8000);
        EXPECT_EQ(m_pOut->GetRemotePort(), m_Media.Port());
        EXPECT_TRUE(m_Far.Receive(0).empty());
        ++cseq;
    }
    // The call is in SSInCall whether the ACK was understood or ignored, so the state cannot tell
    // the two apart. The log can: the first text must be there and the second must not.
    const std::string log = m_Rig.Log();
    EXPECT_NE(log.find("Refused reinvite acknowledged, the call goes on"), std::string::npos);
    EXPECT_EQ(log.find("SIP transition not defined in SSInCall, SEack ignored"), std::string::npos);

    // A re-INVITE without a body is no malformed offer (RFC 3264: our 200
    // carries the offer, the ACK the answer); an answer in the ACK that
    // cannot be taken leaves the media as they were.
    m_Rig.Deliver(m_Far, Message("INVITE sip:service@127.0.0.1 SIP/2.0", "INVITE", cseq, m_Far.Port(), m_sId));
    const std::string ok = m_Far.Receive(kAnswerMs);
    EXPECT_EQ(FirstLine(ok), "SIP/2.0 200 OK");
    EXPECT_NE(ok.find("m=audio "), std::string::npos);
    m_Rig.Deliver(m_Far, Message("ACK sip:service@127.0.0.1 SIP/2.0", "ACK", cseq, m_Far.Port(), m_sId, kSdpType,
                             SdpLines("m=audio 65536" + pcma, "", "0.0.0.0")));
    // The ACK ends the exchange even though its SDP is unusable: the state leaves
    // SSSentReinviteOk, and the stream goes on to the old port at the old rate.
    EXPECT_EQ(m_pSip->GetSipState().Get(), SipState::SSInCall);
    EXPECT_EQ(m_pOut->m_nRate.load(), 8000);
    EXPECT_EQ(m_pOut->GetRemotePort(), m_Media.Port());
    ++cseq;
    // A good offer after them all is taken.
    m_Rig.Deliver(m_Far, Message("INVITE sip:service@127.0.0.1 SIP/2.0", "INVITE", cseq, m_Far.Port(), m_sId, kSdpType,
                             Sdp("127.0.0.1", m_Moved.Port())));
    EXPECT_EQ(FirstLine(m_Far.Receive(kAnswerMs)), "SIP/2.0 200 OK");
    m_Rig.Deliver(m_Far, Message("ACK sip:service@127.0.0.1 SIP/2.0", "ACK", cseq, m_Far.Port(), m_sId));
    // The port moves now, so the refusals before left nothing behind that would block a later
    // offer.
    EXPECT_EQ(m_pOut->GetRemotePort(), m_Moved.Port());
}

// With the two members of a conference, the REFER names the other
// member's dialog to be replaced, unless transfers are spliced.
TEST(SipTransferReplaces, TheOtherMembersDialogIsReplaced) {
    for (const bool spliced : {false, true}) {
        SCOPED_TRACE(spliced);
        // Each pass gets a rig of its own, since SplicedTransfers is part of the configuration the
        // rig is built from.
        sipt::SdpRig rig(kRtp, kSip, true, 2,
                         std::string() + "<Environment SpeakRtpPortBase=\"0\" SplicedTransfers=\"" +
                             (spliced ? "TRUE" : "false") + "\"/><Conference/>");
        rig.OpenCalls();
        FarEnd far;
        std::vector<PlatformSip*> members;
        for (ClassChannel* channel : rig.Instance()->GetChannels())
            members.push_back(dynamic_cast<PlatformSip*>(channel->GetCallControl()));
        ASSERT_EQ(members.size(), 2u);
        const int port = far.Port();
        for (int i = 0; i < 2; ++i) {
            PlatformSip* sip = members[static_cast<size_t>(i)];
            // The two dialogs differ in Call-ID and in both tags, so the Refer-To below shows
            // which member each part was taken from. Member 0 gets conf-0@far, far0 and our0;
            // member 1 gets conf-1@far, far1 and our1.
            sip->GetChannel()->Post([sip, i, port] {
                sip->m_Dialog.m_sCallId = "conf-" + std::to_string(i) + "@far";
                sip->m_Dialog.m_sRemoteUri = "<sip:far@127.0.0.1:" + std::to_string(port) + ">;tag=far" + std::to_string(i);
                sip->m_Dialog.m_sLocalUri = "<sip:service@127.0.0.1>;tag=our" + std::to_string(i);
                sip->m_Dialog.m_sReplyHost = "127.0.0.1";
                sip->m_Dialog.m_nReplyPort = port;
                sip->SetSipState(SipState::SSInCall);
            });
            sip->GetChannel()->Drain(5000);
            TarnParameters request("test");
            // Only the first member creates the conference, and then both join it. The second must
            // come later, as there would be nothing to join before.
            request.m_Items = i == 0 ? std::vector<std::string>{"create", "pair"} : std::vector<std::string>{};
            if (i == 0) sip->Conference(&request, false);
            request.m_Items = {"join", "pair", "full", "nobeep", ""};
            sip->Conference(&request, false);
            sip->GetChannel()->Drain(5000);
        }
        // The job holds a reference to the local vector, which is sound only because the Drain
        // below waits for it while the vector is still alive.
        members[0]->GetChannel()->Post([&members] {
            TarnParameters params("test");
            params.m_Items = {"TransferConsult", "sip:agent@127.0.0.1", ""};
            members[0]->Transfer(&params);
        });
        members[0]->GetChannel()->Drain(5000);
        const std::string refer = far.Receive(kAnswerMs);
        // Member 0 transfers, so the dialog to replace is member 1's. Its remote tag far1 becomes
        // to-tag and its local tag our1 becomes from-tag. The value sits inside a URI, so @, ; and
        // = are written as %40, %3B and %3D.
        EXPECT_EQ(PlatformSip::GetHeader(refer, "refer-to"),
                  spliced ? std::string("<sip:agent@127.0.0.1>")
                          : std::string("<sip:agent@127.0.0.1?Replaces=conf-1%40far%3Bto-tag%3Dfar1%3Bfrom-tag%3Dour1>"));
        // Both members leave the conference and clean up their calls before the rig goes. The
        // conference table is static, so it is emptied too, under its lock; otherwise the second
        // pass would meet the conference named pair again.
        for (PlatformSip* sip : members) {
            TarnParameters request("test");
            request.m_Items = {"unjoin", "pair"};
            sip->Conference(&request, false);
            sip->GetChannel()->Post([sip] { sip->CleanupCall(true); });
            sip->GetChannel()->Drain(5000);
        }
        std::lock_guard<std::recursive_mutex> hold(PlatformSip::m_pConfLock);
        PlatformSip::m_Conferences.clear();
    }
}

// ---------------------------------------------------------------------------
// INFO digits

TEST(SipInfo, DigitsFromTheBodiesTheFarEndSends) {
    sipt::Rig rig(1);
    FarEnd far;
    EnterCall(rig, far, "info-1");
    // Digits 0 to 9 stand for themselves, * is 10 and # is 11. Blanks before the digit are
    // skipped, and a missing line end does no harm. The last row has a valid Signal line under
    // application/json and gives no digit, so the content type decides whether the body is read at
    // all.
    struct Case {
        const char* type;
        const char* body;
        int digit;  // -1: none
    } cases[] = {
        {"application/dtmf-relay", "Signal=5\r\nDuration=160\r\n", 5},
        {"application/dtmf-relay", "Signal=*\r\nDuration=160\r\n", 10},
        {"application/dtmf-relay", "Signal= #\r\nDuration=160\r\n", 11},
        {"text/plain", "DTMFDigit: =  9\r\n", 9},
        {"text/plain", "DTMFDigit=*", 10},
        {"application/dtmf", "7", 7},
        {"application/dtmf-relay", "Signal=Z\r\n", -1},
        {"application/json", "Signal=5\r\n", -1},
    };
    int cseq = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        rig.Deliver(far, Message("INFO sip:service@127.0.0.1 SIP/2.0", "INFO", cseq, far.Port(), "info-1",
                                 std::string("Content-Type: ") + c.type + "\r\n", c.body));
        const std::string ok = far.Receive(kAnswerMs);
        // The INFO is answered with 200 even when it brings no digit; only the digit and its event
        // are missing then.
        EXPECT_EQ(FirstLine(ok), "SIP/2.0 200 OK");
        EXPECT_EQ(PlatformSip::GetHeader(ok, "cseq"), std::to_string(cseq) + " INFO");
        const std::vector<unsigned char> digits = rig.Channel(0)->TakeDigits(10);
        const std::vector<std::string> events = TakeEvents();
        if (c.digit < 0) {
            EXPECT_TRUE(digits.empty());
            EXPECT_TRUE(events.empty());
        } else {
            EXPECT_EQ(digits, std::vector<unsigned char>{static_cast<unsigned char>(c.digit)});
            // The event is the same for each digit. Which one it was can be read only from the
            // channel's digits.
            EXPECT_EQ(events, std::vector<std::string>{"0 6"});
        }
        ++cseq;
    }
    EXPECT_EQ(rig.Platform(0)->GetSipState().Get(), SipState::SSInCall);
    PlatformSip::ClearPlatform("info-1");
}

// ---------------------------------------------------------------------------
// Transfer

TEST(SipTransfer, BlindTransferAcceptedAndReportedDone) {
    sipt::Rig rig(1);
    FarEnd far;
    EnterCall(rig, far, "tr-1");
    Transfer(rig, {"TransferBlind", "sip:target@127.0.0.1:5099"});  // too few words: nothing
    // The wait is short because the test must sit it out in full when nothing is sent. The next
    // call passes an empty third word, and that is enough for the REFER to go out.
    EXPECT_EQ(far.Receive(100), "");
    Transfer(rig, {"TransferBlind", "sip:target@127.0.0.1:5099", ""});
    const std::string refer = far.Receive(kAnswerMs);
    // The request line takes the bare URI out of the dialog's remote URI, without the angle
    // brackets and the tag. The tag goes in the To header, where it ties the REFER to the call.
    EXPECT_EQ(FirstLine(refer), "REFER sip:far@127.0.0.1:" + std::to_string(far.Port()) + " SIP/2.0");
    EXPECT_EQ(PlatformSip::GetHeader(refer, "refer-to"), "<sip:target@127.0.0.1:5099>");
    EXPECT_NE(PlatformSip::GetHeader(refer, "to").find("tag=far1"), std::string::npos);
    EXPECT_EQ(rig.Platform(0)->GetSipState().Get(), SipState::SSSentRefer);
    rig.Deliver(far, Answer(refer, "202 Accepted"));
    EXPECT_EQ(rig.Platform(0)->GetSipState().Get(), SipState::SSInTransfer);
    rig.Deliver(far, Notify(1, far.Port(), "tr-1", "active;expires=60", "SIP/2.0 100 Trying"));
    EXPECT_EQ(PlatformSip::GetHeader(far.Receive(kAnswerMs), "cseq"), "1 NOTIFY");
    // A 100 in the NOTIFY is only progress: it is answered, but no result is reported and the
    // transfer stays open for the next NOTIFY.
    EXPECT_TRUE(TakeEvents().empty());
    rig.Deliver(far, Notify(2, far.Port(), "tr-1", "terminated", "SIP/2.0 200 OK"));
    const std::string ok = far.Receive(kAnswerMs);
    EXPECT_EQ(FirstLine(ok), "SIP/2.0 200 OK");
    EXPECT_EQ(PlatformSip::GetHeader(ok, "cseq"), "2 NOTIFY");
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{"0 17 1|OK"});
    EXPECT_EQ(rig.Platform(0)->GetSipState().Get(), SipState::SSInCall);
    PlatformSip::ClearPlatform("tr-1");
}

TEST(SipTransfer, ResultsOfTheFarEndsAnswersAndNotifications) {
    // In an event, 1 before the bar means that the far end had accepted the REFER and a NOTIFY
    // brought the result; 0 means that the REFER itself was refused. So 603 gives
    // 1|far_end_disconnect from a NOTIFY but 0|603 as the answer. A final status ends the transfer
    // even when the subscription is still active, while 180 leaves it open. A 500 to the REFER
    // returns to the call without an event.
    struct Case {
        const char* kind;
        const char* answer;    // to the REFER
        const char* state;     // "" when no NOTIFY follows
        const char* fragment;
        std::vector<std::string> events;
        int32_t stateAfter;
    } cases[] = {
        {"TransferBlind", "202 Accepted", "terminated;reason=noresource", "", {"0 17 1|OK"}, SipState::SSInCall},
        {"TransferBlind", "202 Accepted", "terminated; reason=timeout", "", {"0 17 1|network_busy"}, SipState::SSInCall},
        {"TransferBlind", "202 Accepted", "active", "SIP/2.0 486 Busy Here", {"0 17 1|busy"}, SipState::SSInCall},
        {"TransferBlind", "202 Accepted", "active", "SIP/2.0 480 Temporarily Unavailable", {"0 17 1|unknown-480"},
         SipState::SSInCall},
        {"TransferBlind", "202 Accepted", "active", "SIP/2.0 503 Service Unavailable", {"0 17 1|noanswer"},
         SipState::SSInCall},
        {"TransferBlind", "202 Accepted", "terminated", "SIP/2.0 603 Decline", {"0 17 1|far_end_disconnect"},
         SipState::SSInCall},
        {"TransferConsult", "202 Accepted", "active", "SIP/2.0 200 OK", {"0 17 1|Connected"}, SipState::SSInCall},
        {"TransferConsult", "202 Accepted", "active", "SIP/2.0 180 Ringing", {}, SipState::SSInTransfer},
        {"TransferBlind", "405 Method Not Allowed", "", "", {"0 17 0|405"}, SipState::SSInCall},
        {"TransferBlind", "603 Decline", "", "", {"0 17 0|603"}, SipState::SSInCall},
        {"TransferBlind", "488 Not Acceptable Here", "", "", {"0 17 0|488"}, SipState::SSInCall},
        {"TransferBlind", "500 Server Internal Error", "", "", {}, SipState::SSInCall},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.answer) + " " + c.state + " " + c.fragment);
        // A new rig for each row, because the row with 180 ends with its transfer still open, and
        // the next row must start from a plain call.
        sipt::Rig rig(1);
        FarEnd far;
        EnterCall(rig, far, "tr-2");
        Transfer(rig, {c.kind, "sip:target@127.0.0.1", ""});
        const std::string refer = far.Receive(kAnswerMs);
        rig.Deliver(far, Answer(refer, c.answer));
        if (*c.state != '\0') {
            rig.Deliver(far, Notify(1, far.Port(), "tr-2", c.state, c.fragment));
            EXPECT_EQ(FirstLine(far.Receive(kAnswerMs)), "SIP/2.0 200 OK");
        }
        EXPECT_EQ(TakeEvents(), c.events);
        EXPECT_EQ(rig.Platform(0)->GetSipState().Get(), c.stateAfter);
        PlatformSip::ClearPlatform("tr-2");
    }
}

TEST(SipTransfer, ATransferCancelledNamesTheReferItCancels) {
    sipt::Rig rig(1);
    FarEnd far;
    EnterCall(rig, far, "tr-4");
    Transfer(rig, {"TransferConsult", "sip:agent@127.0.0.1", ""});
    const std::string refer = far.Receive(kAnswerMs);
    Transfer(rig, {"cancel", "sip:agent@127.0.0.1", ""});
    const std::string cancel = far.Receive(kAnswerMs);
    EXPECT_EQ(FirstLine(cancel).substr(0, 6), "REFER ");
    EXPECT_EQ(PlatformSip::GetHeader(cancel, "refer-to"), "<sip:agent@127.0.0.1;method=CANCEL>");
    // The cancel is itself a REFER, so the number it shares with the first one is what names the
    // transfer meant. The far end answers only the cancel here, and that answer alone brings the
    // call back to SSInCall.
    EXPECT_EQ(PlatformSip::GetHeader(cancel, "cseq"), PlatformSip::GetHeader(refer, "cseq"));
    EXPECT_EQ(rig.Platform(0)->GetSipState().Get(), SipState::SSReferCancelled);
    rig.Deliver(far, Answer(cancel, "405 Method Not Allowed"));
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{"0 17 0|405"});
    EXPECT_EQ(rig.Platform(0)->GetSipState().Get(), SipState::SSInCall);
    PlatformSip::ClearPlatform("tr-4");
}

TEST(SipTransfer, ANotifyOfAnotherPackageIsRefused) {
    sipt::Rig rig(1);
    FarEnd far;
    EnterCall(rig, far, "tr-3");
    Transfer(rig, {"TransferBlind", "sip:target@127.0.0.1", ""});
    // The transfer must be accepted first, so that it is waiting for a NOTIFY when the foreign one
    // arrives. The 489 leaves it waiting: no result is reported and the state stays SSInTransfer.
    rig.Deliver(far, Answer(far.Receive(kAnswerMs), "202 Accepted"));
    rig.Deliver(far, Notify(1, far.Port(), "tr-3", "active", "", "presence"));
    EXPECT_EQ(FirstLine(far.Receive(kAnswerMs)), "SIP/2.0 489 Bad Event");
    EXPECT_TRUE(TakeEvents().empty());
    EXPECT_EQ(rig.Platform(0)->GetSipState().Get(), SipState::SSInTransfer);
    PlatformSip::ClearPlatform("tr-3");
}

// The call ends while a transfer is under way (the page or script is done
// with it once the far end accepted the REFER): our BYE ends the dialog,
// and its answer ends the call; nothing is ended on our side alone.
TEST(SipTransfer, HangingUpDuringATransferSendsBye) {
    // One row for each state a transfer can be waiting in here: REFER sent, REFER accepted, REFER
    // cancelled. The state is asserted before the hang-up, so a row cannot pass from some other
    // state.
    struct Case {
        const char* answer;  // to the REFER; "" while it waits
        bool cancel;         // the transfer is cancelled before the hang-up
        int32_t stateBefore;
    } cases[] = {
        {"", false, SipState::SSSentRefer},
        {"202 Accepted", false, SipState::SSInTransfer},
        {"", true, SipState::SSReferCancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(SipState::GetName(c.stateBefore));
        sipt::Rig rig(1);
        FarEnd far;
        EnterCall(rig, far, "tr-5");
        Transfer(rig, {"TransferBlind", "sip:target@127.0.0.1", ""});
        const std::string refer = far.Receive(kAnswerMs);
        if (*c.answer != '\0') rig.Deliver(far, Answer(refer, c.answer));
        if (c.cancel) {
            Transfer(rig, {"cancel", "sip:target@127.0.0.1", ""});
            // Reads the cancelling REFER away, so that the next message received is the BYE.
            far.Receive(kAnswerMs);
        }
        ASSERT_EQ(rig.Platform(0)->GetSipState().Get(), c.stateBefore);
        PlatformSip* sip = rig.Platform(0);
        rig.Channel(0)->Post([sip] { sip->HangupCall(false); });
        rig.DrainAll();
        EXPECT_TRUE(TakeEvents().empty()) << "the call ended before the far end heard of it";
        const std::string bye = far.Receive(kAnswerMs);
        ASSERT_EQ(FirstLine(bye), "BYE sip:far@127.0.0.1:" + std::to_string(far.Port()) + " SIP/2.0");
        EXPECT_EQ(PlatformSip::GetHeader(bye, "call-id"), "tr-5");
        EXPECT_EQ(sip->GetSipState().Get(), SipState::SSSentBye);
        // Until this answer the state stays SSSentBye. It then brings the end of the call with its
        // status 200, and the channel is ready for another call.
        rig.Deliver(far, Answer(bye, "200 OK"));
        const std::vector<std::string> events = TakeEvents();
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events[0], "0 4 200");  // ended by the answer to our BYE
        EXPECT_EQ(events[1], "0 5");
        EXPECT_EQ(sip->GetSipState().Get(), SipState::SSReady);
        PlatformSip::ClearPlatform("tr-5");
    }
}

// Our re-INVITE refused: acknowledged, and the call goes on.
TEST(SipReinvite, ARefusedReinviteIsAcknowledgedAndTheCallGoesOn) {
    sipt::Rig rig(1);
    FarEnd far;
    EnterCall(rig, far, "re-1");
    // No re-INVITE is really sent. The state and the Via are set as if one were under way, and the
    // branch z9hG4bKre must be the same here and in the 488, since the answer is matched to our
    // request by it.
    rig.Channel(0)->Post([&rig] {
        PlatformSip* sip = rig.Platform(0);
        sip->m_Dialog.m_sVia = "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKre\r\n";
        sip->SetSipState(SipState::SSReinviting);
    });
    rig.DrainAll();
    rig.Deliver(far, Crlf("SIP/2.0 488 Not Acceptable Here\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKre\n"
                          "To: <sip:far@127.0.0.1>;tag=far1\nFrom: <sip:service@127.0.0.1>;tag=ours\nCall-ID: re-1\n"
                          "CSeq: 7 INVITE\nContent-Length: 0\n\n"));
    const std::string ack = far.Receive(kAnswerMs);
    EXPECT_EQ(FirstLine(ack), "ACK sip:far@127.0.0.1:" + std::to_string(far.Port()) + " SIP/2.0");
    // The ACK of a refused INVITE keeps the INVITE's number and branch and changes only the
    // method. The 7 comes from the 488, as the test sets no number in the dialog.
    EXPECT_EQ(PlatformSip::GetHeader(ack, "cseq"), "7 ACK");
    EXPECT_NE(ack.find("branch=z9hG4bKre"), std::string::npos);
    EXPECT_EQ(rig.Platform(0)->GetSipState().Get(), SipState::SSInCall);
    EXPECT_TRUE(TakeEvents().empty());
    PlatformSip::ClearPlatform("re-1");
}

// ---------------------------------------------------------------------------
// Message waiting

class SipMwi : public ::testing::Test {
protected:
    // The clock source is global, so TearDown must put it back before m_Clock is destroyed. The
    // rigs are local to the test bodies and thus live entirely under the manual clock. TakeEvents
    // drops what earlier tests may have left in the shared list.
    void SetUp() override {
        tarn::plat::Clock::SetSource(&m_Clock);
        TakeEvents();
    }
    void TearDown() override { tarn::plat::Clock::SetSource(nullptr); }

    // Returns the NOTIFY as the far end received it, or an empty string if none came. The second
    // word is where it is sent, a socket apart from that of any call. The last three become
    // Messages-Waiting, Message-Account and Voice-Message in the body.
    std::string Send(sipt::Rig& rig, const FarEnd& mwi) {
        PlatformSip* sip = rig.Platform(0);
        const std::string destination = "sip:box@127.0.0.1:" + std::to_string(mwi.Port());
        rig.Channel(0)->Post([sip, destination] {
            TarnParameters params("test");
            params.m_Items = {"SendMWI", destination, "yes", "sip:box@127.0.0.1", "2/8 (0/2)"};
            sip->SendMsg(&params);
        });
        rig.DrainAll();
        return mwi.Receive(kAnswerMs);
    }

    tarn::plat::ManualClock m_Clock;
};

TEST_F(SipMwi, AnIdleChannelStaysIdleWhateverTheAnswer) {
    sipt::Rig rig(1);
    FarEnd mwi;
    // The rows share one rig, so each starts from the state the one before it left. The final 200
    // row comes after the unanswered one and shows that a timeout does not spoil the next NOTIFY.
    struct Case {
        const char* status;  // "" : no answer
        const char* result;
    } cases[] = {{"200 OK", "ok"}, {"481 Call Leg/Transaction Does Not Exist", "needs_subscription"},
                 {"404 Not Found", "failure(404)"}, {"", "failure(408)"}, {"200 OK", "ok"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        const std::string notify = Send(rig, mwi);
        ASSERT_EQ(FirstLine(notify), "NOTIFY sip:box@127.0.0.1:" + std::to_string(mwi.Port()) + " SIP/2.0");
        EXPECT_FALSE(PlatformSip::GetVia(notify).empty());
        const std::string callId = PlatformSip::GetHeader(notify, "call-id");
        // Without a call there is no Call-ID to build on, so one beginning with new_ is made up.
        // The suffix _1 marks the NOTIFY's own ID, as in mwi-call_1 further down.
        EXPECT_EQ(callId.substr(0, 4), "new_");
        EXPECT_EQ(callId.substr(callId.size() - 2), "_1");
        EXPECT_EQ(PlatformSip::GetHeader(notify, "event"), "message-summary");
        EXPECT_EQ(notify.substr(notify.find("\r\n\r\n") + 4),
                  "Messages-Waiting: yes\r\nMessage-Account: sip:box@127.0.0.1\r\nVoice-Message: 2/8 (0/2)\r\n");
        EXPECT_EQ(rig.Platform(0)->GetSipState().Get(), SipState::SSSentSetMWINotify);
        if (*c.status != '\0') {
            rig.Deliver(mwi, Answer(notify, c.status));
        } else {
            // At 31 s the wait must still be open, and one second more must end it. The empty job
            // gives the channel a pass with the new time, so that the missing event is a real
            // result.
            m_Clock.AdvanceSeconds(31);
            rig.Channel(0)->Post([] {});
            rig.DrainAll();
            EXPECT_TRUE(TakeEvents().empty());
            m_Clock.AdvanceSeconds(1);
            // The channel notices the new time on its own schedule, so the test polls. It only
            // looks at the list, under its lock, and leaves the event there for TakeEvents below.
            ASSERT_TRUE(vesk::test::Eventually([&] {
                rig.DrainAll();
                std::lock_guard<std::mutex> hold(sipt::Events().mutex);
                return !sipt::Events().events.empty();
            }));
        }
        EXPECT_EQ(TakeEvents(), std::vector<std::string>{std::string("0 40 ") + c.result});
        EXPECT_EQ(rig.Platform(0)->GetSipState().Get(), SipState::SSReady);
        // The NOTIFY's Call-ID must be released after each outcome, the timeout included, or the
        // table would keep pointing at this channel for an exchange that is over.
        EXPECT_EQ(PlatformSip::GetPlatform(callId), nullptr);
        EXPECT_EQ(rig.Channel(0)->GetState(), CS_WAITING);
    }
    // The next INVITE on the channel is a new call.
    FarEnd far;
    rig.Deliver(far, sipt::Request("INVITE", far.Port(), "after-mwi", 1));
    EXPECT_EQ(FirstLine(far.Receive(kAnswerMs)), "SIP/2.0 100 Trying");
    rig.Channel(0)->Post([&rig] { rig.Platform(0)->CleanupCall(true); });
    rig.DrainAll();
}

TEST_F(SipMwi, ACallKeepsItsDialogAcrossTheNotify) {
    sipt::Rig rig(1);
    FarEnd far;
    FarEnd mwi;
    EnterCall(rig, far, "mwi-call");
    const std::string notify = Send(rig, mwi);
    // The NOTIFY runs under an ID derived from the call's, so its answer can be told from messages
    // of the call itself. The checks below show that its destination did not overwrite the
    // dialog's Call-ID, reply port or remote URI.
    EXPECT_EQ(PlatformSip::GetHeader(notify, "call-id"), "mwi-call_1");
    PlatformSip* sip = rig.Platform(0);
    EXPECT_EQ(sip->m_Dialog.m_sCallId, "mwi-call");
    EXPECT_EQ(sip->m_Dialog.m_nReplyPort, far.Port());
    EXPECT_EQ(sip->m_Dialog.m_sRemoteUri, "<sip:far@127.0.0.1:" + std::to_string(far.Port()) + ">;tag=far1");
    rig.Deliver(mwi, Answer(notify, "200 OK"));
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{"0 40 ok"});
    EXPECT_EQ(sip->GetSipState().Get(), SipState::SSInCall);
    // The call's own requests still reach its far end.
    rig.Deliver(far, sipt::Request("OPTIONS", far.Port(), "mwi-call", 5));
    EXPECT_EQ(FirstLine(far.Receive(kAnswerMs)), "SIP/2.0 200 OK");
    // The answer to the OPTIONS went to the call's far end and not to the address the NOTIFY was
    // sent to last.
    EXPECT_EQ(mwi.Receive(0), "");
    PlatformSip::ClearPlatform("mwi-call");
}

// No answer to the NOTIFY of a call: the wait ends after 32 s with 408,
// and the call goes on as it was.
TEST_F(SipMwi, AnUnansweredNotifyOfACallEndsIn408) {
    sipt::Rig rig(1);
    FarEnd far;
    FarEnd mwi;
    EnterCall(rig, far, "mwi-quiet");
    // The NOTIFY must have gone out before the clock is moved, as the wait is measured from its
    // sending.
    ASSERT_FALSE(Send(rig, mwi).empty());
    m_Clock.AdvanceSeconds(32);
    ASSERT_TRUE(vesk::test::Eventually([&] {
        rig.DrainAll();
        std::lock_guard<std::mutex> hold(sipt::Events().mutex);
        return !sipt::Events().events.empty();
    }));
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{"0 40 failure(408)"});
    EXPECT_EQ(rig.Platform(0)->GetSipState().Get(), SipState::SSInCall);
    // Only the ID of the NOTIFY is released by the timeout. The call's own ID stays registered
    // until the test clears it.
    EXPECT_EQ(PlatformSip::GetPlatform("mwi-quiet_1"), nullptr);
    PlatformSip::ClearPlatform("mwi-quiet");
}

}  // namespace
