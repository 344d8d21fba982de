// Where answers go: the top Via read as the transport reads it, the marks
// a received request's Via gets (received, rport), and the address every
// answer goes back to.
#include <gtest/gtest.h>

#include "PlatformSip.h"
#include "SipMessage.h"
#include "SipRig.h"
#include "SipVia.h"

namespace {

using sipt::Crlf;

std::string WithVia(const std::string& viaLine) {
    return Crlf("OPTIONS sip:vesk@10.0.0.1 SIP/2.0\n" + viaLine +
                "\nFrom: <sip:far@10.0.0.5>;tag=f\nTo: <sip:vesk@10.0.0.1>\nCall-ID: v-1\nCSeq: 1 OPTIONS\n"
                "Content-Length: 0\n\n");
}

TEST(SipVia, AnswerAddressTable) {
    const struct {
        const char* via;  // the top Via line of a request
        const char* host;
        int port;
    } rows[] = {
        {"Via: SIP/2.0/UDP 10.0.0.5:5080;branch=z9hG4bK1", "10.0.0.5", 5080},
        {"Via: SIP/2.0/UDP 10.0.0.5;branch=z9hG4bK1", "10.0.0.5", 5060},
        {"Via: SIP/2.0/UDP far.example.com:5070;branch=z9hG4bK1", "far.example.com", 5070},
        {"Via: SIP/2.0/UDP 10.0.0.5:5080;branch=z9hG4bK1;received=192.0.2.7", "192.0.2.7", 5080},
        {"Via: SIP/2.0/UDP 10.0.0.5;received=192.0.2.7;branch=z9hG4bK1", "192.0.2.7", 5060},
        {"Via: SIP/2.0/UDP 10.0.0.5:5080;rport=40000;received=192.0.2.7;branch=z9hG4bK1", "192.0.2.7", 40000},
        {"Via: SIP/2.0/UDP 10.0.0.5:5080;rport;branch=z9hG4bK1", "10.0.0.5", 5080},
        {"Via: SIP/2.0/UDP 10.0.0.5:5080;rport=40000;branch=z9hG4bK1", "10.0.0.5", 40000},
        {"Via: SIP/2.0/UDP 10.0.0.5:5080;maddr=239.1.2.3;received=192.0.2.7;rport=40000", "239.1.2.3", 5080},
        {"Via: SIP/2.0/UDP 10.0.0.5;maddr=239.1.2.3", "239.1.2.3", 5060},
        {"Via: SIP/2.0/UDP [2001:db8::9]:5070;branch=z9hG4bK1", "2001:db8::9", 5070},
        {"Via: SIP/2.0/UDP [2001:db8::9];branch=z9hG4bK1", "2001:db8::9", 5060},
        {"Via: SIP/2.0/UDP [2001:db8::9]:5070;received=2001:db8::1;rport=6000", "2001:db8::1", 6000},
        {"v: SIP/2.0/UDP 10.0.0.5:5080;branch=z9hG4bK1", "10.0.0.5", 5080},
        {"v: SIP / 2.0 / UDP 10.0.0.5 : 5080 ; received = 192.0.2.7 ; RPORT = 7000", "192.0.2.7", 7000},
        {"Via: SIP/2.0/UDP 10.0.0.5:5080;branch=a, SIP/2.0/UDP 10.0.0.9:5090;branch=b", "10.0.0.5", 5080},
        {"Via: SIP/2.0/UDP 10.0.0.5:5080;branch=a\nVia: SIP/2.0/UDP 10.0.0.9:5090;branch=b", "10.0.0.5", 5080},
        {"Via:\n SIP/2.0/UDP 10.0.0.5:5080\n ;branch=a", "10.0.0.5", 5080},
        {"Via: SIP/2.0/TCP 10.0.0.5:5080;branch=z9hG4bK1", "10.0.0.5", 5080},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.via);
        std::string host;
        int port = 0;
        ASSERT_TRUE(PlatformSip::AnswerDestination(SipMessage(WithVia(row.via)), host, port));
        EXPECT_EQ(host, row.host);
        EXPECT_EQ(port, row.port);
    }
}

TEST(SipVia, ReadsTheSentByAndParameters) {
    const SipVia via(" SIP/2.0/udp [2001:db8::9]:5070 ;branch=z9hG4bKx;rport;Received=192.0.2.7, SIP/2.0/UDP other");
    EXPECT_EQ(via.Transport(), "UDP");
    EXPECT_EQ(via.Host(), "2001:db8::9");
    EXPECT_EQ(via.Port(), 5070);
    EXPECT_TRUE(via.Has("rport"));
    EXPECT_EQ(via.Param("rport"), "");
    EXPECT_EQ(via.Param("received"), "192.0.2.7");
    EXPECT_EQ(via.Param("branch"), "z9hG4bKx");
    EXPECT_FALSE(via.Has("maddr"));
    for (const char* unreadable : {"", "SIP/2.0/UDP", "garbage", "SIP/2.0/UDP :5060", "SIP/2.0/UDP [::1"}) {
        EXPECT_EQ(SipVia(unreadable).Transport(), "") << unreadable;
    }
    // A port that is no port reads as none: the answer goes to 5060.
    EXPECT_EQ(SipVia("SIP/2.0/UDP 10.0.0.5:99999").Port(), 0);
    EXPECT_EQ(SipVia("SIP/2.0/UDP 10.0.0.5:99999").AnswerPort(), 5060);
}

// What a received request's top Via says once marked with its source
// (RFC 3261 18.2.1, RFC 3581 4); "" when it stays as it came.
TEST(SipVia, MarksWhatIsReceived) {
    const struct {
        const char* via;
        const char* source;
        int port;
        const char* marked;
    } rows[] = {
        // The sent-by is the source: nothing to mark.
        {"Via: SIP/2.0/UDP 10.0.0.5:5080;branch=b1", "10.0.0.5", 5080, ""},
        {"Via: SIP/2.0/UDP 10.0.0.5:5080;branch=b1", "10.0.0.5", 40000, ""},
        // Another host (or a name): received.
        {"Via: SIP/2.0/UDP 10.0.0.5:5080;branch=b1", "192.0.2.7", 40000,
         "Via: SIP/2.0/UDP 10.0.0.5:5080;branch=b1;received=192.0.2.7"},
        {"Via: SIP/2.0/UDP far.example.com;branch=b1", "192.0.2.7", 5060,
         "Via: SIP/2.0/UDP far.example.com;branch=b1;received=192.0.2.7"},
        {"Via: SIP/2.0/UDP [2001:db8::9]:5070;branch=b1", "192.0.2.7", 5070,
         "Via: SIP/2.0/UDP [2001:db8::9]:5070;branch=b1;received=192.0.2.7"},
        // rport asked: its value and received, also from the sent-by's host.
        {"Via: SIP/2.0/UDP 10.0.0.5:5080;rport;branch=b1", "10.0.0.5", 40000,
         "Via: SIP/2.0/UDP 10.0.0.5:5080;rport=40000;branch=b1;received=10.0.0.5"},
        {"Via: SIP/2.0/UDP 10.0.0.5:5080;branch=b1;rport=1", "192.0.2.7", 40000,
         "Via: SIP/2.0/UDP 10.0.0.5:5080;branch=b1;rport=40000;received=192.0.2.7"},
        // A received that is not the source is replaced.
        {"Via: SIP/2.0/UDP 10.0.0.5:5080;received=203.0.113.1;branch=b1", "10.0.0.5", 5080,
         "Via: SIP/2.0/UDP 10.0.0.5:5080;branch=b1"},
        // Compact, two values in one field, a fold: the first value only.
        {"v: SIP/2.0/UDP 10.0.0.5:5080;rport, SIP/2.0/UDP 10.0.0.9:5090", "10.0.0.5", 7000,
         "v: SIP/2.0/UDP 10.0.0.5:5080;rport=7000;received=10.0.0.5, SIP/2.0/UDP 10.0.0.9:5090"},
        {"Via: SIP/2.0/UDP 10.0.0.5:5080\n ;rport", "10.0.0.5", 7000,
         "Via: SIP/2.0/UDP 10.0.0.5:5080;rport=7000;received=10.0.0.5"},
        // Only the top Via of the request.
        {"Via: SIP/2.0/UDP 10.0.0.5:5080;branch=b1\nVia: SIP/2.0/UDP 10.0.0.9:5090;rport", "10.0.0.5", 7000, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.via);
        const SipMessage request(WithVia(row.via));
        std::string marked;
        const bool changed = SipVia::MarkReceived(request, row.source, row.port, marked);
        EXPECT_EQ(changed, row.marked[0] != '\0');
        if (!changed) continue;
        EXPECT_EQ(marked, WithVia(row.marked));
        // The answer to it goes back to the source (rport when asked).
        std::string host;
        int port = 0;
        ASSERT_TRUE(PlatformSip::AnswerDestination(SipMessage(marked), host, port));
        EXPECT_EQ(host, row.source);
    }
}

// One builder writes every answer a request gets without its dialog's
// values, as the templates write theirs.
TEST(SipVia, StatelessAnswersAreWrittenAsEveryOther) {
    const SipMessage options(Crlf(
        "OPTIONS sip:vesk@10.0.0.1 SIP/2.0\nv: SIP/2.0/UDP 10.0.0.5:5080;branch=b1\nVia: SIP/2.0/UDP 10.0.0.9\n"
        "From: sip:far@10.0.0.5;tag=f\nTo: sip:vesk@10.0.0.1\nCall-Id: o-1\nCseq: 42 OPTIONS\nContent-Length: 0\n\n"));
    EXPECT_EQ(PlatformSip::MakeStatelessResponse(options, "200 OK", "t9", "<sip:vesk@10.0.0.1:5060;transport=udp>",
                                                 "Allow: INVITE\r\n"),
              Crlf("SIP/2.0 200 OK\n"
                   "v: SIP/2.0/UDP 10.0.0.5:5080;branch=b1\n"
                   "Via: SIP/2.0/UDP 10.0.0.9\n"
                   "To: sip:vesk@10.0.0.1;tag=t9\n"
                   "From: sip:far@10.0.0.5;tag=f\n"
                   "Call-ID: o-1\n"
                   "Contact: <sip:vesk@10.0.0.1:5060;transport=udp>\n"
                   "CSeq: 42 OPTIONS\n"
                   "Allow: INVITE\n"
                   "Content-Length: 0\n\n"));
    // A To that has its tag keeps it.
    const SipMessage bye(Crlf("BYE sip:vesk@10.0.0.1 SIP/2.0\nVia: SIP/2.0/UDP 10.0.0.5\nFrom: <sip:far@h>;tag=f\n"
                              "To: <sip:vesk@h>;tag=ours\nCall-ID: b-1\nCSeq: 2 BYE\nContent-Length: 0\n\n"));
    EXPECT_EQ(PlatformSip::MakeStatelessResponse(bye, "481 Call Leg/Transaction Does Not Exist", "t9"),
              Crlf("SIP/2.0 481 Call Leg/Transaction Does Not Exist\nVia: SIP/2.0/UDP 10.0.0.5\n"
                   "To: <sip:vesk@h>;tag=ours\nFrom: <sip:far@h>;tag=f\nCall-ID: b-1\nCSeq: 2 BYE\n"
                   "Content-Length: 0\n\n"));
}

TEST(SipVia, TagsOfFromAndTo) {
    EXPECT_EQ(PlatformSip::TagParam("<sip:a@b;tag=inside>;tag=12;x=y"), "12");
    EXPECT_EQ(PlatformSip::TagParam("sip:a@b;TAG=9"), "9");
    EXPECT_EQ(PlatformSip::TagParam("<sip:a@b;tag=inside>"), "");
    EXPECT_EQ(PlatformSip::TagParam(""), "");
    EXPECT_EQ(PlatformSip::WithTag("<sip:a@b>;tag=1;x=y", "2"), "<sip:a@b>;tag=2;x=y");
    EXPECT_EQ(PlatformSip::WithTag("sip:a@b", "2"), "sip:a@b;tag=2");
}

}  // namespace

// ---------------------------------------------------------------------------
// Answers on the wire

namespace {

using sipt::FarEnd;
using sipt::TakeEvents;

constexpr int kAnswerMs = 5000;

std::string FirstLine(const std::string& text) { return text.substr(0, text.find("\r\n")); }

// A request of the far end: its Via names viaHost:viaPort (with the
// parameters given), its Contact contactPort.
std::string FarRequest(const std::string& method, const std::string& viaHost, int viaPort, const std::string& viaParams,
                       int contactPort, const std::string& callId, int cseq, const std::string& toTag,
                       const std::string& fromTag = "far1", const std::string& extra = "", const std::string& body = "") {
    return Crlf(method + " sip:vesk@127.0.0.1 SIP/2.0\nVia: SIP/2.0/UDP " + viaHost + ":" + std::to_string(viaPort) +
                ";branch=z9hG4bK-" + callId + "-" + method + std::to_string(cseq) + viaParams +
                "\nFrom: <sip:far@127.0.0.1>;tag=" + fromTag + "\nTo: <sip:vesk@127.0.0.1>" +
                (toTag.empty() ? "" : ";tag=" + toTag) + "\nCall-ID: " + callId + "\nCSeq: " + std::to_string(cseq) +
                " " + method + "\nContact: <sip:far@127.0.0.1:" + std::to_string(contactPort) + ">\n" + extra +
                "Max-Forwards: 70\nContent-Length: " + std::to_string(body.size()) + "\n\n") +
           body;
}

class SipAnswersOnTheWire : public ::testing::Test {
protected:
    // A call from the sender (its Via as given), answered by us; its
    // answers are read where they should arrive.
    void Connect(const std::string& viaHost, int viaPort, const std::string& viaParams, const FarEnd& answersAt) {
        m_sViaHost = viaHost;
        m_nViaPort = viaPort;
        m_sViaParams = viaParams;
        m_pAnswersAt = &answersAt;
        m_Rig.Deliver(m_Sender, Request("INVITE", 1, ""));
        std::string ringing;
        for (std::string got = answersAt.Receive(kAnswerMs); !got.empty(); got = answersAt.Receive(300)) {
            m_Early.push_back(FirstLine(got));
            ringing = got;
        }
        m_sOurTag = PlatformSip::TagParam(PlatformSip::GetHeader(ringing, "to"));
        PlatformSip* sip = m_Rig.Platform(0);
        m_Rig.Channel(0)->Post([sip] { sip->AnswerCall(nullptr); });
        m_Rig.DrainAll();
        m_sOk = FirstLine(answersAt.Receive(kAnswerMs));
        m_Rig.Deliver(m_Sender, Request("ACK", 1, m_sOurTag));
        TakeEvents();
    }
    std::string Request(const std::string& method, int cseq, const std::string& toTag, const std::string& fromTag = "far1",
                        const std::string& extra = "", const std::string& body = "") const {
        return FarRequest(method, m_sViaHost, m_nViaPort, m_sViaParams, m_Contact.Port(), "wire-1", cseq, toTag, fromTag,
                          extra, body);
    }
    // One request from the sender and the first line of its answer ("" none).
    std::string Ask(const std::string& request, int waitMs = kAnswerMs) {
        m_Rig.Deliver(m_Sender, request);
        return FirstLine(m_pAnswersAt->Receive(waitMs));
    }
    // Nothing reached the ends that should get nothing.
    void ExpectNothingElsewhere() {
        for (const FarEnd* end : {&m_Sender, &m_ViaPort, &m_Contact}) {
            if (end == m_pAnswersAt) continue;
            EXPECT_EQ(end->Receive(0), "") << "port " << end->Port();
        }
    }

    sipt::Rig m_Rig{2};  // one channel kept free: a call finds one left
    FarEnd m_Sender;   // sends every request
    FarEnd m_ViaPort;  // the port its Via names
    FarEnd m_Contact;  // the port its Contact names
    const FarEnd* m_pAnswersAt = nullptr;
    std::string m_sViaHost;
    int m_nViaPort = 0;
    std::string m_sViaParams;
    std::vector<std::string> m_Early;
    std::string m_sOk;
    std::string m_sOurTag;
};

// RFC 3581: the sender asks for rport; its source port is not its Via's.
// Every answer, in the call and out of it, reaches the source port.
TEST_F(SipAnswersOnTheWire, RportSendsEveryAnswerToTheSourcePort) {
    Connect("127.0.0.1", m_ViaPort.Port(), ";rport", m_Sender);
    EXPECT_EQ(m_Early, (std::vector<std::string>{"SIP/2.0 100 Trying", "SIP/2.0 180 Ringing"}));
    EXPECT_EQ(m_sOk, "SIP/2.0 200 OK");
    EXPECT_EQ(m_Rig.Platform(0)->GetSipState().Get(), SipState::SSInCall);
    EXPECT_EQ(Ask(Request("OPTIONS", 2, m_sOurTag)), "SIP/2.0 200 OK");
    EXPECT_EQ(Ask(Request("INFO", 3, m_sOurTag, "far1", "Content-Type: application/dtmf-relay\r\n", "Signal=5\r\n")),
              "SIP/2.0 200 OK");
    EXPECT_EQ(Ask(Request("BYE", 4, m_sOurTag)), "SIP/2.0 200 OK");
    ExpectNothingElsewhere();
    // Out of a dialog too, from the channel and from the receiver itself.
    EXPECT_EQ(Ask(FarRequest("OPTIONS", "127.0.0.1", m_ViaPort.Port(), ";rport", m_Contact.Port(), "wire-2", 1, "")),
              "SIP/2.0 200 OK");
    EXPECT_EQ(Ask(FarRequest("BYE", "127.0.0.1", m_ViaPort.Port(), ";rport", m_Contact.Port(), "wire-3", 1, "x")),
              "SIP/2.0 481 Call Leg/Transaction Does Not Exist");
    ExpectNothingElsewhere();
}

// Without rport every answer goes to the Via's port, on the host the
// request came from (received) when the Via names another: never to the
// Contact, nor to a host the sender only names.
TEST_F(SipAnswersOnTheWire, AnswersGoToTheViaOnTheSourceHost) {
    Connect("192.0.2.99", m_ViaPort.Port(), "", m_ViaPort);
    EXPECT_EQ(m_Early, (std::vector<std::string>{"SIP/2.0 100 Trying", "SIP/2.0 180 Ringing"}));
    EXPECT_EQ(m_sOk, "SIP/2.0 200 OK");
    EXPECT_EQ(Ask(Request("OPTIONS", 2, m_sOurTag)), "SIP/2.0 200 OK");
    EXPECT_EQ(Ask(Request("BYE", 3, m_sOurTag)), "SIP/2.0 200 OK");
    EXPECT_EQ(Ask(FarRequest("OPTIONS", "127.0.0.1", m_ViaPort.Port(), "", m_Contact.Port(), "wire-4", 1, "")),
              "SIP/2.0 200 OK");
    EXPECT_EQ(Ask(FarRequest("REGISTER", "127.0.0.1", m_ViaPort.Port(), "", m_Contact.Port(), "wire-5", 1, "")),
              "SIP/2.0 488 Not Acceptable Here");
    ExpectNothingElsewhere();
}

// A request whose tags name another dialog than the call's (RFC 3261
// 12.2.2) gets 481 and touches nothing; an in-dialog CANCEL of no waiting
// INVITE gets 481, a NOTIFY of no subscription of ours 481: none goes
// unanswered, and the call goes on to its real BYE.
TEST_F(SipAnswersOnTheWire, RequestsOfNoDialogOrTransactionOfOursGet481) {
    Connect("127.0.0.1", m_Sender.Port(), "", m_Sender);
    ASSERT_EQ(m_sOk, "SIP/2.0 200 OK");
    ASSERT_FALSE(m_sOurTag.empty());
    const std::string lost = "SIP/2.0 481 Call Leg/Transaction Does Not Exist";
    EXPECT_EQ(Ask(Request("BYE", 2, "not-" + m_sOurTag)), lost);
    EXPECT_EQ(Ask(Request("BYE", 3, m_sOurTag, "not-far1")), lost);
    EXPECT_EQ(Ask(Request("INFO", 4, "not-" + m_sOurTag, "far1", "Content-Type: application/dtmf-relay\r\n",
                          "Signal=5\r\n")),
              lost);
    EXPECT_EQ(Ask(Request("INVITE", 5, "not-" + m_sOurTag)), lost);
    EXPECT_EQ(Ask(Request("ACK", 5, "not-" + m_sOurTag), 300), "");
    EXPECT_EQ(m_Rig.Platform(0)->GetSipState().Get(), SipState::SSInCall);
    EXPECT_EQ(m_Rig.Channel(0)->GetState(), CS_IN_CALL);
    EXPECT_TRUE(TakeEvents().empty());  // no digit, no end

    EXPECT_EQ(Ask(Request("CANCEL", 6, m_sOurTag)), lost);
    EXPECT_EQ(Ask(Request("NOTIFY", 7, m_sOurTag, "far1", "Event: refer\r\nSubscription-State: active\r\n"
                                                          "Content-Type: message/sipfrag;version=2.0\r\n",
                          "SIP/2.0 200 OK\r\n")),
              "SIP/2.0 481 Subscription Does Not Exist");
    EXPECT_EQ(m_Rig.Platform(0)->GetSipState().Get(), SipState::SSInCall);

    EXPECT_EQ(Ask(Request("BYE", 8, m_sOurTag)), "SIP/2.0 200 OK");
    const std::vector<std::string> events = TakeEvents();
    EXPECT_EQ(events, (std::vector<std::string>{"0 4 0", "0 5"}));
    ExpectNothingElsewhere();
}

}  // namespace
