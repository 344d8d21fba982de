// Symmetric RTP in a call: what we send leaves from the port our SDP names
// (where the far end's stream comes in), audio and telephone events alike,
// for the caller and the callee, and still after the far end put the call
// on hold and took it off hold to a new port.
#include <gtest/gtest.h>

#include <string>

#include "PlatformRtp.h"
#include "RtpWire.h"
#include "SdpRig.h"
#include "TarnParameters.h"

namespace {

using sipt::Crlf;
using sipt::FarEnd;
using sipt::SdpRig;

const char* kRtp = "Coders=\"8|squeezer/RtpCoderAlaw|PCMA/8000|alaw|8000\" ExpectedDtmfPayload=\"101\"";
const char* kSip = "Middleman=\"true\" ViaIp=\"127.0.0.1\"";

std::string StartLine(const std::string& packet) { return packet.substr(0, packet.find("\r\n")); }

// The source port of the next datagram of the payload type at the far end's
// RTP port (0: none within the bound, which only keeps a broken build from
// hanging).
int SourceOf(const FarEnd& media, int payloadType) {
    for (int i = 0; i < 200; ++i) {
        int port = 0;
        const std::string packet = media.ReceiveFrom(5000, port);
        if (packet.empty()) return 0;
        const auto* bytes = reinterpret_cast<const unsigned char*>(packet.data());
        if (packet.size() >= rtpwire::kHeaderSize && rtpwire::PayloadType(bytes) == payloadType) return port;
    }
    return 0;
}

std::string Sdp(const std::string& host, int port, const std::string& direction = "sendrecv") {
    return Crlf("v=0\no=far 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 " + host + "\nt=0 0\nm=audio " + std::to_string(port) +
                " RTP/AVP 8 101\na=rtpmap:8 PCMA/8000\na=rtpmap:101 telephone-event/8000\na=" + direction + "\n");
}

// A request or answer of the far end in the dialog.
std::string FromFar(const std::string& startLine, const std::string& via, const std::string& from,
                    const std::string& to, const std::string& callId, const std::string& cseq, int port,
                    const std::string& body = "") {
    return Crlf(startLine + "\nVia: " + via + "\nFrom: " + from + "\nTo: " + to + "\nCall-ID: " + callId +
                "\nCSeq: " + cseq + "\nContact: <sip:far@127.0.0.1:" + std::to_string(port) + ">\n" +
                (body.empty() ? "" : "Content-Type: application/sdp\n") +
                "Content-Length: " + std::to_string(body.size()) + "\n\n") + body;
}

class SipSymmetricRtp : public ::testing::TestWithParam<bool> {
protected:
    // The port our SDP names; both endpoints send from it.
    void ExpectFrom(int ourPort, const FarEnd& media) {
        PlatformRtp* out = m_pRig->Endpoint(ClassChannel::CLIENT_OUT);
        out->WriteData(std::string(160, '\x55').data(), 160);
        EXPECT_EQ(SourceOf(media, 8), ourPort) << "audio";
        PlatformSip* sip = m_pRig->Sip();
        m_pRig->Channel()->Post([sip] { sip->PlayTone("4", ""); });
        m_pRig->Channel()->Drain(5000);
        EXPECT_EQ(SourceOf(media, 101), ourPort) << "telephone event";
    }
    // The far end's re-INVITE in our call, answered 200 and acknowledged.
    void Reinvite(const std::string& body, int cseq) {
        const std::string via = "SIP/2.0/UDP 127.0.0.1:" + std::to_string(m_Far.Port()) + ";branch=z9hG4bK-re" +
                                std::to_string(cseq);
        m_pRig->Deliver(m_Far, FromFar("INVITE sip:service@127.0.0.1 SIP/2.0", via, m_sFarUri, m_sOurUri, m_sCallId,
                                       std::to_string(cseq) + " INVITE", m_Far.Port(), body));
        EXPECT_EQ(StartLine(m_Far.Receive(5000)), "SIP/2.0 200 OK");
        m_pRig->Deliver(m_Far, FromFar("ACK sip:service@127.0.0.1 SIP/2.0", via, m_sFarUri, m_sOurUri, m_sCallId,
                                       std::to_string(cseq) + " ACK", m_Far.Port()));
    }

    std::unique_ptr<SdpRig> m_pRig;
    FarEnd m_Far;
    std::string m_sCallId;
    std::string m_sFarUri;  // with its tag
    std::string m_sOurUri;  // with our tag
};

TEST_P(SipSymmetricRtp, OurStreamsLeaveFromThePortOurSdpNames) {
    const bool caller = GetParam();
    FarEnd media;
    int ourPort = 0;
    if (caller) {
        // Port base 0: the system picks ClientIn's port, which the offer names.
        m_pRig = std::make_unique<SdpRig>(kRtp, kSip, true, 2, "<Environment SpeakRtpPortBase=\"0\"/>");
        m_pRig->OpenCalls();
        PlatformSip* sip = m_pRig->Sip();
        const std::string target = "sip:far@127.0.0.1:" + std::to_string(m_Far.Port());
        m_pRig->Channel()->Post([sip, target] {
            TarnParameters params("test");
            params.m_Items = {"0", target, "", ""};
            sip->MakeCall(&params);
        });
        m_pRig->Channel()->Drain(5000);
        const std::string invite = m_Far.Receive(5000);
        ourPort = atoi(PlatformSip::SdpLineWord(invite, "m=audio ").c_str());
        m_sCallId = PlatformSip::GetHeader(invite, "call-id");
        m_sOurUri = PlatformSip::GetHeader(invite, "from");
        m_sFarUri = PlatformSip::GetHeader(invite, "to") + ";tag=far1";
        m_pRig->Deliver(m_Far, FromFar("SIP/2.0 200 OK", PlatformSip::GetHeader(invite, "via"), m_sOurUri, m_sFarUri,
                                       m_sCallId, "1 INVITE", m_Far.Port(), Sdp("127.0.0.1", media.Port())));
        EXPECT_EQ(StartLine(m_Far.Receive(5000)).substr(0, 4), "ACK ");
    } else {
        // A free block below the ports the system hands out, so that no other
        // test's port 0 takes it before channel 0 listens on it (two channels,
        // RTP and RTCP each).
        const int base = vesk::test::FreeUdpBlock(4);
        ASSERT_GT(base, 0);
        m_pRig = std::make_unique<SdpRig>(kRtp, kSip, true, 2,
                                          "<Environment SpeakRtpPortBase=\"" + std::to_string(base) + "\"/>");
        m_pRig->OpenCalls();
        m_sCallId = "symmetric-in";
        m_sFarUri = "<sip:far@127.0.0.1:" + std::to_string(m_Far.Port()) + ">;tag=far1";
        const std::string via = "SIP/2.0/UDP 127.0.0.1:" + std::to_string(m_Far.Port()) + ";branch=z9hG4bK-in";
        m_pRig->Deliver(m_Far, FromFar("INVITE sip:service@127.0.0.1 SIP/2.0", via, m_sFarUri, "<sip:service@127.0.0.1>",
                                       m_sCallId, "1 INVITE", m_Far.Port(), Sdp("127.0.0.1", media.Port())));
        PlatformSip* sip = m_pRig->Sip();
        m_pRig->Channel()->Post([sip] { sip->AnswerCall(nullptr); });
        m_pRig->Channel()->Drain(5000);
        std::string ok;
        for (std::string got = m_Far.Receive(5000); !got.empty(); got = m_Far.Receive(5000)) {
            if (StartLine(got) != "SIP/2.0 200 OK") continue;
            ok = got;
            break;
        }
        ourPort = atoi(PlatformSip::SdpLineWord(ok, "m=audio ").c_str());
        EXPECT_EQ(ourPort, base);
        m_sOurUri = PlatformSip::GetHeader(ok, "to");
        m_pRig->Deliver(m_Far, FromFar("ACK sip:service@127.0.0.1 SIP/2.0", via, m_sFarUri, m_sOurUri, m_sCallId,
                                       "1 ACK", m_Far.Port()));
    }
    ASSERT_GT(ourPort, 0);
    ASSERT_EQ(m_pRig->Sip()->GetSipState().Get(), SipState::SSInCall);
    EXPECT_EQ(m_pRig->Endpoint(ClassChannel::CLIENT_IN)->GetLocalRtpPort(), ourPort);
    ExpectFrom(ourPort, media);

    // On hold, then off hold to another port of the far end.
    Reinvite(Sdp("0.0.0.0", media.Port()), 2);
    EXPECT_EQ(m_pRig->Endpoint(ClassChannel::CLIENT_OUT)->m_nRate.load(), 0);
    FarEnd moved;
    Reinvite(Sdp("127.0.0.1", moved.Port()), 3);
    EXPECT_EQ(m_pRig->Endpoint(ClassChannel::CLIENT_OUT)->GetRemotePort(), moved.Port());
    ExpectFrom(ourPort, moved);

    m_pRig->Channel()->Post([this] { m_pRig->Sip()->CleanupCall(true); });
    m_pRig->Channel()->Drain(5000);
}

INSTANTIATE_TEST_SUITE_P(CallerAndCallee, SipSymmetricRtp, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Caller" : "Callee"; });

}  // namespace
