// SDP offers and answers and the coders they install on ClientIn and
// ClientOut.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "RtpCoderBase.h"
#include "RtpWire.h"
#include "SdpRig.h"
#include "TarnParameters.h"
#include "TestSupport.h"

namespace {

using sipt::SdpRig;

const char* kPcma = "Coders=\"8|squeezer/RtpCoderAlaw|PCMA/8000|alaw|8000\"";

// A far end's SDP with the given media line and rtpmap lines.
std::string Remote(const std::string& media, const std::string& maps) {
    return "v=0\r\no=far 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 6000 RTP/AVP " + media +
           "\r\n" + maps + "\r\n";
}

// Our body with the o= line's session id and version written ID and V
// (see Masked); it ends with one line end, nothing after the last line.
std::string Body(const std::string& address, const std::string& media, const std::string& maps) {
    return "v=0\r\no=VESKO ID V IN IP4 " + address + "\r\ns=OSTREL VESK\r\nc=IN IP4 " + address +
           "\r\nt=0 0\r\nm=audio 7000 RTP/AVP " + media + "\r\n" + maps + "\r\n";
}

// The o= line of an SDP: its user, session id, version and the rest.
struct Origin {
    std::string user;
    std::string id;
    std::string version;
    std::string rest;
};
Origin OriginOf(const std::string& sdp) {
    const size_t at = sdp.find("o=");
    if (at == std::string::npos) return {};
    std::istringstream words(sdp.substr(at + 2, sdp.find("\r\n", at) - at - 2));
    Origin origin;
    words >> origin.user >> origin.id >> origin.version;
    std::getline(words, origin.rest);
    return origin;
}

// The body with its session id and version as ID and V, when both are
// numbers within 32 bits and the id is not 0.
std::string Masked(const std::string& sdp) {
    const Origin origin = OriginOf(sdp);
    const auto number = [](const std::string& text) {
        return !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string::npos &&
               std::stoull(text) <= 0xFFFFFFFFull;
    };
    if (!number(origin.id) || !number(origin.version) || std::stoull(origin.id) == 0) return sdp;
    std::string masked = sdp;
    const std::string line = "o=" + origin.user + " " + origin.id + " " + origin.version + " ";
    const size_t at = masked.find(line);
    if (at == std::string::npos) return sdp;
    masked.replace(at, line.size(), "o=" + origin.user + " ID V ");
    return masked;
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
        EXPECT_EQ(c.body, Masked(rig.Sip()->NegotiateCoders(c.remote, "127.0.0.1", "7000", negotiated)));
        EXPECT_EQ(c.negotiated, negotiated);
        PlatformRtp* in = rig.Endpoint(ClassChannel::CLIENT_IN);
        PlatformRtp* out = rig.Endpoint(ClassChannel::CLIENT_OUT);
        EXPECT_EQ(c.voicePayload, out->GetAudioPayload());
        EXPECT_EQ(c.voicePayload, in->GetAudioPayload());
        // A coder is installed on both sides exactly when one was negotiated.
        EXPECT_EQ(c.voicePayload != 0, out->FindCoder(c.voicePayload) != nullptr);
        EXPECT_EQ(c.voicePayload != 0, in->FindCoder(c.voicePayload) != nullptr);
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
    EXPECT_EQ(101, in->GetDtmfPayload());
    EXPECT_EQ(13, in->GetCnPayload());
    ASSERT_NE(nullptr, in->FindCoder(96));
    RtpCoderBase* coder = in->FindCoder(96);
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
    EXPECT_EQ(8, rig.Endpoint(ClassChannel::CLIENT_OUT)->GetAudioPayload());
}

// ---------------------------------------------------------------------------
// Our SDP in calls: its origin, the telephone events of the offer, the
// ports the system picks

using sipt::Crlf;
using sipt::FarEnd;

const char* kCallSip = "Middleman=\"true\" ViaIp=\"127.0.0.1\"";
const char* kSystemPorts = "<Environment SpeakRtpPortBase=\"0\"/>";

std::string StartLine(const std::string& packet) { return packet.substr(0, packet.find("\r\n")); }

// A request of the far end at 127.0.0.1:port in the dialog callId.
std::string Request(const std::string& method, int cseq, int port, const std::string& callId,
                    const std::string& body = "", const std::string& toTag = "") {
    return Crlf(method + " sip:service@127.0.0.1 SIP/2.0\n"
                "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port) + ";branch=z9hG4bK-" + method +
                std::to_string(cseq) + "\n"
                "From: <sip:far@127.0.0.1:" + std::to_string(port) + ">;tag=far1\n"
                "To: <sip:service@127.0.0.1>" + (toTag.empty() ? "" : ";tag=" + toTag) + "\n"
                "Call-ID: " + callId + "\n"
                "CSeq: " + std::to_string(cseq) + " " + method + "\n"
                "Contact: <sip:far@127.0.0.1:" + std::to_string(port) + ">\n" +
                (body.empty() ? "" : "Content-Type: application/sdp\n") +
                "Content-Length: " + std::to_string(body.size()) + "\n\n") + body;
}

// The far end's answer to a request of ours.
std::string Answer(const std::string& request, const std::string& status, const std::string& body = "") {
    return Crlf("SIP/2.0 " + status + "\n" + PlatformSip::GetVia(request) + "To: " +
                PlatformSip::GetHeader(request, "to") + "\nFrom: " + PlatformSip::GetHeader(request, "from") +
                "\nCall-ID: " + PlatformSip::GetHeader(request, "call-id") + "\nCSeq: " +
                PlatformSip::GetHeader(request, "cseq") + "\n" + (body.empty() ? "" : "Content-Type: application/sdp\n") +
                "Content-Length: " + std::to_string(body.size()) + "\n\n") + body;
}

// The far end's SDP: audio at 127.0.0.1:port with the formats and maps.
std::string FarSdp(int port, const std::string& formats, const std::string& maps, const std::string& host = "127.0.0.1") {
    return Crlf("v=0\no=far 7 7 IN IP4 127.0.0.1\ns=-\nc=IN IP4 " + host + "\nt=0 0\nm=audio " + std::to_string(port) +
                " RTP/AVP " + formats + "\n" + maps);
}

// The next datagram at far whose start line begins with start; "" when
// none came within the bound.
std::string Next(const FarEnd& far, const std::string& start) {
    for (std::string got = far.Receive(5000); !got.empty(); got = far.Receive(5000)) {
        if (StartLine(got).rfind(start, 0) == 0) return got;
    }
    return "";
}

// The body of a message as its Content-Length counts it; the message is
// checked to carry nothing after it.
std::string CountedBody(const std::string& message) {
    const size_t end = message.find("\r\n\r\n");
    if (end == std::string::npos) return "";
    const std::string body = message.substr(end + 4);
    EXPECT_EQ(PlatformSip::GetHeader(message, "content-length"), std::to_string(body.size())) << message;
    return body;
}

// An RFC 4733 event of the digit from media to our port, payload type pt.
void SendEvent(const FarEnd& media, int port, int pt, int digit, uint32_t timestamp) {
    unsigned char packet[16] = {};
    rtpwire::PutHeader(packet, true, pt, 1, timestamp, 0x1234);
    packet[12] = static_cast<unsigned char>(digit);
    packet[13] = 0x80 | 10;
    rtpwire::Put16(packet + 14, 800);
    media.SendTo(port, std::string(reinterpret_cast<const char*>(packet), sizeof(packet)));
}

// The payload type of the next RTP packet at media of one of the types
// wanted, and the port it came from; -1 when none came.
int NextPayload(const FarEnd& media, const std::set<int>& wanted, int& from) {
    for (int i = 0; i < 400; ++i) {
        const std::string packet = media.ReceiveFrom(5000, from);
        if (packet.empty()) return -1;
        if (packet.size() < rtpwire::kHeaderSize) continue;
        const int pt = rtpwire::PayloadType(reinterpret_cast<const unsigned char*>(packet.data()));
        if (wanted.count(pt) != 0) return pt;
    }
    return -1;
}

PlatformSip* SipOf(ClassChannel* channel) { return dynamic_cast<PlatformSip*>(channel->GetCallControl()); }
PlatformRtp* EndpointOf(ClassChannel* channel, int endpoint) {
    return dynamic_cast<PlatformRtp*>(channel->GetEndpoint(endpoint));
}

// A call from far offered with the body and answered by the channel that
// takes it; the 200 OK, and the channel in out. The ACK follows when ack.
std::string AnswerCall(SdpRig& rig, const FarEnd& far, const std::string& callId, const std::string& offer,
                       ClassChannel*& channel, bool ack = true) {
    channel = rig.Deliver(far, Request("INVITE", 1, far.Port(), callId, offer));
    if (channel == nullptr) return "";
    PlatformSip* sip = SipOf(channel);
    channel->Post([sip] { sip->AnswerCall(nullptr); });
    channel->Drain(5000);
    const std::string ok = Next(far, "SIP/2.0 200 ");
    if (!ack) return ok;
    const std::string tag = PlatformSip::GetHeader(ok, "to").substr(PlatformSip::GetHeader(ok, "to").find("tag=") + 4);
    rig.Deliver(far, Request("ACK", 1, far.Port(), callId, "", tag));
    return ok;
}

TEST(SipSdp, TelephoneEventsTakeTheOffersNumber) {
    const std::string speex = "a=rtpmap:98 speex/8000\r\n";
    const struct {
        const char* title;
        std::string offer;
        const char* media;     // of our answer
        const char* events;    // our telephone-event line, "" for none
        int clientIn;          // ClientIn's telephone-event payload
    } cases[] = {
        {"events on 101, speex on our 98", Remote("8 98 101", speex + "a=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000"),
         "m=audio 7000 RTP/AVP 8 101\r\n", "a=rtpmap:101 telephone-event/8000/1\r\n", 101},
        {"events at three rates, 8000 Hz on 101",
         Remote("96 97 98 0 8 18 99 100 101",
                "a=rtpmap:96 opus/48000/2\r\na=rtpmap:97 speex/16000\r\n" + speex +
                    "a=rtpmap:18 G729/8000\r\na=rtpmap:99 telephone-event/48000\r\n"
                    "a=rtpmap:100 telephone-event/16000\r\na=rtpmap:101 telephone-event/8000\r\na=rtpmap:8 PCMA/8000"),
         "m=audio 7000 RTP/AVP 8 101\r\n", "a=rtpmap:101 telephone-event/8000/1\r\n", 101},
        {"events named in capitals", Remote("8 100", "a=rtpmap:8 PCMA/8000\r\na=rtpmap:100 Telephone-Event/8000"),
         "m=audio 7000 RTP/AVP 8 100\r\n", "a=rtpmap:100 telephone-event/8000/1\r\n", 100},
        {"no events offered, speex on our 98", Remote("8 98", speex + "a=rtpmap:8 PCMA/8000"),
         "m=audio 7000 RTP/AVP 8\r\n", "", 0},
        {"no events offered, 98 free", Remote("8", "a=rtpmap:8 PCMA/8000"), "m=audio 7000 RTP/AVP 8 98\r\n",
         "a=rtpmap:98 telephone-event/8000/1\r\n", 98},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        SdpRig rig(kPcma, "");
        bool negotiated = false;
        const std::string body = rig.Sip()->NegotiateCoders(c.offer, "127.0.0.1", "7000", negotiated);
        EXPECT_NE(body.find(c.media), std::string::npos) << body;
        EXPECT_EQ(std::string(c.events).empty(), body.find("telephone-event") == std::string::npos) << body;
        if (*c.events != '\0') {
            EXPECT_NE(body.find(c.events), std::string::npos) << body;
        }
        // No number the offer gave another format stands for events here.
        if (c.clientIn != 98) {
            EXPECT_EQ(body.find("a=rtpmap:98"), std::string::npos) << body;
        }
        EXPECT_EQ(c.clientIn, rig.Endpoint(ClassChannel::CLIENT_IN)->GetDtmfPayload());
    }
}

// A caller that gives telephone events 101 and speex our default 98: its
// digits reach the channel, ours go out under 101.
TEST(SipSdp, DigitsBothWaysUnderTheOffersNumber) {
    // Ports of a free block below those the system hands out (two
    // channels, RTP and RTCP each).
    const int base = vesk::test::FreeUdpBlock(4);
    ASSERT_GT(base, 0);
    SdpRig rig(kPcma, kCallSip, true, 2, "<Environment SpeakRtpPortBase=\"" + std::to_string(base) + "\"/>");
    rig.OpenCalls();
    FarEnd far;
    FarEnd media;
    ClassChannel* channel = nullptr;
    const std::string ok = AnswerCall(rig, far, "dtmf-1@far",
                                      FarSdp(media.Port(), "8 98 101",
                                             "a=rtpmap:8 PCMA/8000\na=rtpmap:98 speex/8000\na=rtpmap:101 telephone-event/8000\n"),
                                      channel);
    ASSERT_NE(channel, nullptr);
    ASSERT_EQ(SipOf(channel)->GetSipState().Get(), SipState::SSInCall);
    EXPECT_NE(ok.find("a=rtpmap:101 telephone-event/8000/1\r\n"), std::string::npos) << ok;
    EXPECT_EQ(ok.find("a=rtpmap:98 "), std::string::npos) << ok;
    const int ourPort = atoi(PlatformSip::SdpLineWord(ok, "m=audio ").c_str());
    ASSERT_GT(ourPort, 0);

    PlatformSip* sip = SipOf(channel);
    channel->Post([sip] { sip->PlayTone("5", ""); });
    channel->Drain(5000);
    int from = 0;
    EXPECT_EQ(NextPayload(media, {98, 101}, from), 101);

    channel->FlushDigitsQueue();
    SendEvent(media, ourPort, 101, 7, 4000);
    EXPECT_TRUE(vesk::test::Eventually([channel] { return channel->GetDigitCount() > 0; }, 10));
    unsigned char digit = 0;
    EXPECT_TRUE(channel->PeekDigit(digit));
    EXPECT_EQ(digit, 7);
    channel->Post([sip] { sip->CleanupCall(true); });
    channel->Drain(5000);
}

// Our SDP's origin: a session id of its own for every dialog, the version
// raised by every change of our body and by nothing else.
TEST(SipSdp, TheOriginOfADialog) {
    SdpRig rig(kPcma, kCallSip, true, 3, kSystemPorts);
    rig.OpenCalls();
    FarEnd far;
    FarEnd media;
    const std::string offer = FarSdp(media.Port(), "8 101", "a=rtpmap:8 PCMA/8000\na=rtpmap:101 telephone-event/8000\n");
    ClassChannel* channel = nullptr;
    const std::string ok = AnswerCall(rig, far, "origin-1@far", offer, channel);
    ASSERT_NE(channel, nullptr);
    PlatformSip* sip = SipOf(channel);
    const Origin first = OriginOf(CountedBody(ok));
    EXPECT_EQ(first.user, "VESKO");
    EXPECT_EQ(first.version, "1");
    EXPECT_EQ(first.rest, " IN IP4 127.0.0.1");
    const std::string tag = PlatformSip::GetHeader(ok, "to").substr(PlatformSip::GetHeader(ok, "to").find("tag=") + 4);
    const int ourPort = atoi(PlatformSip::SdpLineWord(ok, "m=audio ").c_str());

    int cseq = 2;
    // What each step sends of our SDP: the far end's re-INVITE (answered
    // with our SDP as it stands), or ours to a host (0.0.0.0 holds).
    const struct {
        const char* title;
        const char* ourReinviteHost;  // nullptr: the far end re-invites
        const char* version;
        const char* connection;
    } steps[] = {
        {"the far end re-invites: the same answer", nullptr, "1", "127.0.0.1"},
        {"and again", nullptr, "1", "127.0.0.1"},
        {"we hold", "0.0.0.0", "2", "0.0.0.0"},
        {"the far end re-invites while held", nullptr, "2", "0.0.0.0"},
        {"we resume", "127.0.0.1", "3", "127.0.0.1"},
        {"we offer the same again", "127.0.0.1", "3", "127.0.0.1"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.title);
        std::string sent;
        if (step.ourReinviteHost == nullptr) {
            rig.Deliver(far, Request("INVITE", cseq, far.Port(), "origin-1@far", offer, tag));
            sent = Next(far, "SIP/2.0 200 ");
            rig.Deliver(far, Request("ACK", cseq, far.Port(), "origin-1@far", "", tag));
            ++cseq;
        } else {
            const std::string host = step.ourReinviteHost;
            channel->Post([sip, host, ourPort] {
                TarnParameters params("test");
                params.m_Items = {"InfoMessageReinvite", host, std::to_string(ourPort)};
                sip->SendMsg(&params);
            });
            channel->Drain(5000);
            sent = Next(far, "INVITE ");
            rig.Deliver(far, Answer(sent, "200 OK", offer));
            EXPECT_EQ(StartLine(Next(far, "ACK ")).substr(0, 4), "ACK ");
        }
        const std::string body = CountedBody(sent);
        const Origin origin = OriginOf(body);
        EXPECT_EQ(origin.id, first.id) << body;
        EXPECT_EQ(origin.version, step.version) << body;
        // The o= line keeps its address; c= says where the media goes.
        EXPECT_EQ(origin.rest, first.rest) << body;
        EXPECT_EQ(PlatformSip::SdpWord(body, "c=in ip4 "), step.connection) << body;
        EXPECT_EQ(sip->GetSipState().Get(), SipState::SSInCall);
    }
    rig.Deliver(far, Request("BYE", cseq, far.Port(), "origin-1@far", "", tag));
    EXPECT_EQ(StartLine(Next(far, "SIP/2.0 200 ")), "SIP/2.0 200 OK");

    // The next dialog starts a session of its own.
    ClassChannel* next = nullptr;
    const Origin second = OriginOf(CountedBody(AnswerCall(rig, far, "origin-2@far", offer, next)));
    ASSERT_NE(next, nullptr);
    EXPECT_NE(second.id, first.id);
    EXPECT_EQ(second.version, "1");
    for (ClassChannel* used : {channel, next}) {
        PlatformSip* platform = SipOf(used);
        used->Post([platform] { platform->CleanupCall(true); });
        used->Drain(5000);
    }
}

// Offers and answers of dialogs one after the other on two channels (a
// call's end ends its dialog): no two share a session id.
TEST(SipSdp, EveryDialogHasASessionIdOfItsOwn) {
    SdpRig rig(kPcma, "", true, 2);
    std::set<std::string> ids;
    const int kDialogs = 1000;
    for (int i = 0; i < kDialogs; ++i) {
        ClassChannel* channel = i % 2 == 0 ? rig.Channel() : rig.Instance()->GetChannels()[1];
        PlatformSip* sip = SipOf(channel);
        bool negotiated = false;
        const std::string body = sip->NegotiateCoders(i % 3 == 0 ? "" : Remote("8", "a=rtpmap:8 PCMA/8000"),
                                                      "127.0.0.1", "7000", negotiated);
        sip->CleanupCall(true);
        const Origin origin = OriginOf(body);
        EXPECT_EQ(origin.version, "1");
        EXPECT_NE(Masked(body), body) << "not a session id and version within 32 bits: " << body;
        ids.insert(origin.id);
    }
    EXPECT_EQ(ids.size(), static_cast<size_t>(kDialogs));
}

// SpeakRtpPortBase 0 on the answering side: every channel answers on a
// port the system picks, listens there from the answer on, and the media
// flows both ways.
TEST(SipSdp, APortBaseOfZeroAnswersOnPortsTheSystemPicks) {
    SdpRig rig(kPcma, kCallSip, true, 3, kSystemPorts);
    rig.OpenCalls();
    FarEnd far;
    std::set<int> ports;
    std::vector<ClassChannel*> used;
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        FarEnd media;
        ClassChannel* channel = nullptr;
        const std::string callId = "zero-" + std::to_string(call) + "@far";
        const std::string ok =
            AnswerCall(rig, far, callId,
                       FarSdp(media.Port(), "8 101", "a=rtpmap:8 PCMA/8000\na=rtpmap:101 telephone-event/8000\n"),
                       channel, false);
        ASSERT_NE(channel, nullptr);
        used.push_back(channel);
        const int named = atoi(PlatformSip::SdpLineWord(ok, "m=audio ").c_str());
        PlatformRtp* in = EndpointOf(channel, ClassChannel::CLIENT_IN);
        EXPECT_GT(named, 1023) << ok;
        // ClientIn listens on the port the answer names before the ACK, and
        // stays there after it.
        EXPECT_EQ(in->GetLocalRtpPort(), named);
        const std::string tag = PlatformSip::GetHeader(ok, "to").substr(PlatformSip::GetHeader(ok, "to").find("tag=") + 4);
        rig.Deliver(far, Request("ACK", 1, far.Port(), callId, "", tag));
        ASSERT_EQ(SipOf(channel)->GetSipState().Get(), SipState::SSInCall);
        EXPECT_EQ(in->GetLocalRtpPort(), named);
        ports.insert(named);

        // Our audio reaches the far end, from the port we named.
        EndpointOf(channel, ClassChannel::CLIENT_OUT)->WriteData(std::string(160, '\x55').data(), 160);
        int from = 0;
        EXPECT_EQ(NextPayload(media, {8}, from), 8);
        EXPECT_EQ(from, named);
        // The far end's reaches us.
        channel->FlushDigitsQueue();
        SendEvent(media, named, 101, 3, 8000);
        EXPECT_TRUE(vesk::test::Eventually([channel] { return channel->GetDigitCount() > 0; }, 10));
    }
    EXPECT_EQ(ports.size(), 2u);
    for (ClassChannel* channel : used) {
        PlatformSip* sip = SipOf(channel);
        channel->Post([sip] { sip->CleanupCall(true); });
        channel->Drain(5000);
    }
}

}  // namespace
