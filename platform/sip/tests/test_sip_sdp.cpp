// SDP offers and answers and the coders they install on ClientIn and
// ClientOut.
#include <gtest/gtest.h>

#include <string>

#include "RtpCoderBase.h"
#include "SdpRig.h"

namespace {

using sipt::SdpRig;

const char* kPcma = "Coders=\"8|squeezer/RtpCoderAlaw|PCMA/8000|alaw|8000\"";

// A far end's SDP with the given media line and rtpmap lines.
std::string Remote(const std::string& media, const std::string& maps) {
    return "v=0\r\no=far 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 6000 RTP/AVP " + media +
           "\r\n" + maps + "\r\n";
}

std::string Body(const std::string& address, const std::string& media, const std::string& maps) {
    return "v=0\r\no=VESKO 3285229420 3385229420 IN IP4 " + address + "\r\ns=OSTREL VESK\r\nc=IN IP4 " + address +
           "\r\nt=0 0\r\nm=audio 7000 RTP/AVP " + media + "\r\n" + maps + "\r\n\r\n";
}

struct SdpCase {
    const char* title;
    std::string rtp;
    std::string sip;
    std::string remote;
    std::string body;
    bool negotiated;
    int voicePayload;  // of ClientOut and ClientIn afterwards
    const char* logLine;
};

TEST(SipSdp, OffersAndAnswers) {
    const std::string pcmuOnly = Remote("0", "a=rtpmap:0 PCMU/8000");
    const SdpCase cases[] = {
        {"offer", kPcma, "", "",
         Body("127.0.0.1", "8 0 98",
              "a=rtpmap:8 PCMA/8000\r\na=rtpmap:0 pcmu/8000\r\na=rtpmap:98 telephone-event/8000/1"),
         false, 0, nullptr},
        {"offer with comfort noise and a short entry",
         "Coders=\"8|squeezer/RtpCoderAlaw|PCMA/8000|alaw|8000|13 CN/8000,,bad|x\" ExpectedDtmfPayload=\"101\"", "", "",
         Body("127.0.0.1", "8 13 0 101",
              "a=rtpmap:8 PCMA/8000\r\na=rtpmap:13 CN/8000\r\na=rtpmap:0 pcmu/8000\r\n"
              "a=rtpmap:101 telephone-event/8000/1"),
         false, 0, "Unable to load/process coder 'bad|x'"},
        {"PCMU only falls back", kPcma, "", pcmuOnly,
         Body("127.0.0.1", "0 98", "a=rtpmap:0 PCMU/8000/1\r\na=rtpmap:98 telephone-event/8000/1"), true, 0,
         "Falling back to payload 0 (g711ulaw/8000)"},
        {"PCMA/8000/1 matched by containment", kPcma, "",
         Remote("0 8", "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000/1"),
         Body("127.0.0.1", "8 98", "a=rtpmap:8 PCMA/8000/1\r\na=rtpmap:98 telephone-event/8000/1"), true, 8,
         "Using approximate codec match 'PCMA/8000/1'-'PCMA/8000'"},
        {"a bare line feed ends lines too", kPcma, "", "v=0\nm=audio 6000 RTP/AVP 8\na=rtpmap:8 PCMA/8000\n",
         Body("127.0.0.1", "8 98", "a=rtpmap:8 PCMA/8000\r\na=rtpmap:98 telephone-event/8000/1"), true, 8, nullptr},
        {"names compare with case", "Coders=\"8|squeezer/RtpCoderAlaw|pcma/8000|alaw|8000\"", "",
         Remote("8", "a=rtpmap:8 PCMA/8000"),
         Body("127.0.0.1", "0 98", "a=rtpmap:0 PCMU/8000/1\r\na=rtpmap:98 telephone-event/8000/1"), true, 0, nullptr},
        {"SdpAddr replaces our address", kPcma, "SdpAddr=\"10.1.2.3\"", pcmuOnly,
         Body("10.1.2.3", "0 98", "a=rtpmap:0 PCMU/8000/1\r\na=rtpmap:98 telephone-event/8000/1"), true, 0, nullptr},
        {"a middleman never negotiates", kPcma, "Middleman=\"TRUE\"", Remote("8", "a=rtpmap:8 PCMA/8000"),
         Body("127.0.0.1", "8 98", "a=rtpmap:8 PCMA/8000\r\na=rtpmap:98 telephone-event/8000/1"), false, 8, nullptr},
    };
    for (const SdpCase& c : cases) {
        SCOPED_TRACE(c.title);
        SdpRig rig(c.rtp, c.sip);
        ASSERT_NE(rig.Sip(), nullptr);
        bool negotiated = !c.negotiated;
        EXPECT_EQ(c.body, rig.Sip()->NegotiateCoders(c.remote, "127.0.0.1", "7000", negotiated));
        EXPECT_EQ(c.negotiated, negotiated);
        PlatformRtp* in = rig.Endpoint(ClassChannel::CLIENT_IN);
        PlatformRtp* out = rig.Endpoint(ClassChannel::CLIENT_OUT);
        EXPECT_EQ(c.voicePayload, out->m_nAudioPayload);
        EXPECT_EQ(c.voicePayload, in->m_nAudioPayload);
        // A coder is installed on both sides exactly when one was negotiated.
        EXPECT_EQ(c.voicePayload != 0, out->m_CoderMap.count(c.voicePayload) == 1);
        EXPECT_EQ(c.voicePayload != 0, in->m_CoderMap.count(c.voicePayload) == 1);
        if (c.logLine != nullptr) {
            EXPECT_NE(rig.Log().find(c.logLine), std::string::npos);
        }
    }
}

TEST(SipSdp, AnsweredCoderIsTheConfiguredOneWithItsPayload) {
    SdpRig rig("Coders=\"8|squeezer/RtpCoderAlaw|PCMA/8000|alaw|8000|13 CN/8000\" ExpectedDtmfPayload=\"101\"", "");
    bool negotiated = false;
    const std::string body = rig.Sip()->NegotiateCoders(Remote("96 0", "a=rtpmap:96 PCMA/8000"), "127.0.0.1", "7000",
                                                        negotiated);
    EXPECT_NE(body.find("m=audio 7000 RTP/AVP 96 13 101\r\n"), std::string::npos) << body;
    PlatformRtp* in = rig.Endpoint(ClassChannel::CLIENT_IN);
    EXPECT_EQ(101, in->m_nDtmfPayload);
    EXPECT_EQ(13, in->m_nCnPayload);
    ASSERT_EQ(1u, in->m_CoderMap.count(96));
    RtpCoderBase* coder = in->m_CoderMap[96];
    EXPECT_EQ("PCMA/8000", coder->GetName());
    EXPECT_EQ("alaw", coder->GetExtension());
    EXPECT_EQ(8000, coder->GetNumber());
    EXPECT_FALSE(coder->IsPassthrough());
}

TEST(SipSdp, NoClientInGivesNoBody) {
    SdpRig rig(kPcma, "", false);
    ASSERT_NE(rig.Sip(), nullptr);
    bool negotiated = true;
    EXPECT_EQ("", rig.Sip()->NegotiateCoders(Remote("8", "a=rtpmap:8 PCMA/8000"), "127.0.0.1", "7000", negotiated));
    EXPECT_FALSE(negotiated);
    EXPECT_NE(rig.Log().find("Negotiating coders - ClientIn not set, exiting"), std::string::npos);
}

TEST(SipSdp, ConfiguredCoderWithoutImplementationIsSkipped) {
    // G.729 is configured first but not coded here: PCMA, the next entry, wins.
    SdpRig rig("Coders=\"18|codecpack/RtpCoderG729|G729/8000|g729|8000,8|squeezer/RtpCoderAlaw|PCMA/8000|alaw|8000\"",
               "");
    bool negotiated = false;
    const std::string body = rig.Sip()->NegotiateCoders(
        Remote("18 8", "a=rtpmap:18 G729/8000\r\na=rtpmap:8 PCMA/8000"), "127.0.0.1", "7000", negotiated);
    EXPECT_NE(body.find("RTP/AVP 8 98\r\na=rtpmap:8 PCMA/8000\r\n"), std::string::npos) << body;
    EXPECT_NE(rig.Log().find("Coder 'G729/8000' configured but not found"), std::string::npos);
    EXPECT_EQ(8, rig.Endpoint(ClassChannel::CLIENT_OUT)->m_nAudioPayload);
}

}  // namespace
