// The calldata and connect_data texts, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "PlatformRtpProbe.h"
#include "SdpRig.h"

namespace {

using sipt::Crlf;
using sipt::SdpRig;

// Subject appears twice with another header between, so a reader that stops at the first match, or
// takes headers it was not asked for, gives a different text. The ampersand needs escaping in XML.
std::string Invite(const std::string& target, const std::string& callId) {
    return Crlf("INVITE " + target + " SIP/2.0\n"
                "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-1\n"
                "From: <sip:far@127.0.0.1:5070>;tag=far1\n"
                "To: <sip:vesk@127.0.0.1>\n"
                "Call-ID: " + callId + "\n"
                "CSeq: 1 INVITE\n"
                "Subject: a & b\n"
                "X-Other: no\n"
                "Subject: c\n"
                "Content-Length: 0\n\n");
}

// Two escapings meet in the expected text. In ani, dnis and headers some characters become a
// backslash and three decimal digits: \060 is <, \061 is =, \062 is > and \032 a space. The callid
// uses XML entities instead. In headers, \001 separates a name from its value, \002 ends each
// value and \003 ends the list.
TEST(SipCalldata, GoldenText) {
    SdpRig rig("", "GetHeaders=\"Subject:,X-None:\"");
    PlatformSip* sip = rig.Sip();
    // No call was made, so the dialog's addresses are set by hand. ani comes from the remote one
    // and dnis from the local one: the tag 1_2 appears nowhere in the INVITE.
    sip->m_Dialog.m_sRemoteUri = "<sip:far@127.0.0.1:5070>;tag=far1";
    sip->m_Dialog.m_sLocalUri = "<sip:vesk@127.0.0.1>;tag=1_2";
    const std::string calldata =
        sip->BuildCalldata(SipMessage(Invite("sip:dialog@127.0.0.1;voicexml=start.vxml;lang=en;x", "ab\"<>c@far")));
    EXPECT_EQ(
        "<calldata uri=\"start.vxml\" ani=\"\\060sip:far@127.0.0.1:5070\\062;tag\\061far1\""
        " dnis=\"\\060sip:vesk@127.0.0.1\\062;tag\\0611_2\""
        " target_uri=\"sip:dialog@127.0.0.1;voicexml=start.vxml;lang=en;x\" uui=\"\" cc=\"true\" orig_chan=\"0\""
        " proto=\"\" callid=\"ab&quot;&lt;&gt;c@far\" vars=\"2:lang,en\""
        " headers=\"Subject:\\001\\032a\\032&amp;\\032b\\002Subject:\\001\\032c\\002\\003\">",
        calldata);
    // The parameter x has no value, so it is missing from vars and leaves this line in the log.
    EXPECT_NE(rig.Log().find("Malformed session variable 'x' ignored"), std::string::npos);
}

// The key is the voicexml parameter when there is one, otherwise the user part with - and =
// escaped as \045 and \061. Targets without a user part before @ give an empty key.
TEST(SipCalldata, ApplicationKeysAndVariables) {
    struct KeyCase {
        const char* target;
        const char* key;
        const char* vars;
    };
    // The number before the colon counts names and values together, so one variable gives 2.
    // Variables come out sorted by name, and a repeated one keeps its last value: b=1;a=2;b=3
    // gives 4:a,2,b,3.
    const KeyCase cases[] = {
        {"sip:1234@host", "1234", ""},
        {"sip:dialog@host;voicexml=start.vxml;lang=en;x", "start.vxml", "2:lang,en"},
        {"sip:dialog@host;voicexml=a.vxml;b=1;a=2;b=3", "a.vxml", "4:a,2,b,3"},
        {"sip:dialog@host;voicexml=a.vxml", "a.vxml", ""},
        {"sip:my-app=x@host", "my\\045app\\061x", ""},
        {"sip:nohost", "", ""},
        {"tel:1234", "", ""},
    };
    SdpRig rig("", "");
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(c.key, PlatformSip::ApplicationKey(c.target));
        EXPECT_EQ(c.vars, rig.Sip()->SessionVariables(c.target));
    }
}

TEST(SipCalldata, ConnectDataNamesTheCoderOfClientIn) {
    SdpRig rig("Coders=\"8|squeezer/RtpCoderAlaw|PCMA/8000|alaw|8000\"", "");
    PlatformSip* sip = rig.Sip();
    const std::string ack = Crlf("ACK sip:vesk@127.0.0.1 SIP/2.0\nCall-ID: c'1@far\nCSeq: 1 ACK\n\n");
    // Nothing is negotiated yet and ClientIn has no coder, so the attribute is present but empty.
    EXPECT_EQ("<connect_data connect_result=\"ok\" proto=\"sip\" call_id=\"c&apos;1@far\" coder=\"\"/>",
              sip->BuildConnectData(SipMessage(ack)));
    bool negotiated = false;
    sip->NegotiateCoders("v=0\r\nm=audio 6000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n", "127.0.0.1", "7000", negotiated);
    PlatformRtp* in = rig.Endpoint(ClassChannel::CLIENT_IN);
    // The test puts the coder on ClientIn itself, through the probe. Payload type 8 is the one
    // both configured in Coders and offered in the SDP above.
    PlatformRtpProbe(in).Coder() = in->FindCoder(8);
    EXPECT_EQ("<connect_data connect_result=\"ok\" proto=\"sip\" call_id=\"c&apos;1@far\" coder=\"PCMA/8000\"/>",
              sip->BuildConnectData(SipMessage(ack)));
    // Takes out the pointer the test put in before the rig deletes the endpoint.
    PlatformRtpProbe(in).Coder() = nullptr;
}

// Each replaced character becomes one underscore, so the length stays the same: the four
// characters //<> give four underscores, while dots and hyphens are kept. Different texts can
// therefore share a name, as a/b and "a b" both give a_b.
TEST(SipCalldata, FileNamesFromCallTexts) {
    EXPECT_EQ("a_b_c_d.wav", PlatformSip::SafeFileName("a/b\\c d.wav"));
    EXPECT_EQ("..____x-1.2", PlatformSip::SafeFileName("..//<>x-1.2"));
    EXPECT_EQ("call_id_host", PlatformSip::SafeFileName("call\"id@host"));
}

}  // namespace
