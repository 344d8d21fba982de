// Digest answers to 401 and 407 (checked against MD5 values computed
// outside this code), and registration with its timing on a driven clock.
#include <gtest/gtest.h>

#include <poll.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "SdpRig.h"
#include "SipRig.h"
#include "SipTemplates.h"
#include "TarnTimer.h"
#include "TcpHandler.h"
#include "TestSupport.h"
#include "platform/Clock.h"

namespace {

using sipt::Crlf;
using sipt::FarEnd;

// Longest wait, in milliseconds, for a packet that must come. Checks that nothing comes wait only
// 100 or 200 ms, since they use up their whole time on every run.
constexpr int kAnswerMs = 5000;

// A text without a line break is returned whole, and an empty one stays empty, so a missed packet
// shows up as a plain mismatch.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find("\r\n")); }
// The text must have a first line break; the second may be missing, and then the rest is returned.
// For "A\r\nBC\r\n" the breaks are at 1 and 5, so 5 - 1 - 2 = 2 characters are taken from position
// 3: "BC".
std::string SecondLine(const std::string& text) {
    const size_t first = text.find("\r\n");
    return text.substr(first + 2, text.find("\r\n", first + 2) - first - 2);
}

// Empties the shared event list and returns what it held. The lock is needed because channel
// threads add events; the clear puts the moved-from vector into a known state.
std::vector<std::string> TakeEvents() {
    std::lock_guard<std::mutex> hold(sipt::Events().mutex);
    std::vector<std::string> events = std::move(sipt::Events().events);
    sipt::Events().events.clear();
    return events;
}

// ---------------------------------------------------------------------------
// The digest itself

TEST(SipDigest, ResponsesMatchAnIndependentMd5) {
    // Expected values from Python's hashlib: MD5(MD5(u:r:p):nonce:MD5(m:uri)).
    struct Case {
        // User, realm and password go into the first inner hash, method and URI into the second,
        // and the nonce joins the two. The response of the last row is expected again in the proxy
        // challenge test, which uses the same values.
        const char *user, *realm, *password, *method, *uri, *nonce, *response;
    } cases[] = {
        // RFC 2617's example credentials, without qop.
        {"Mufasa", "testrealm@host.com", "Circle Of Life", "GET", "/dir/index.html",
         "dcd98b7102dd2f0e8b11d0f600bfb0c093", "670fd8c2df070c60b045671b8b24ff02"},
        {"vesk", "sip.example", "secret", "REGISTER", "sip:reg.example", "abc123", "27813c78c884ab118ff4281cbeaefd90"},
        {"vesk", "sip.example", "secret", "INVITE", "sip:far@127.0.0.1", "n0nce", "5ceacc6a17620d649d384f60b8b3598e"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PlatformSip::DigestResponse(c.user, c.realm, c.password, c.method, c.uri, c.nonce), c.response)
            << c.user << " " << c.method;
    }
}

TEST(SipDigest, ChallengeParametersAndHeaderText) {
    // The text mixes the awkward forms: a comma inside quotes that must not split the value, a
    // name in capitals with spaces around its equals sign, an unquoted value and an empty one.
    // Names are looked up in lower case.
    auto values = PlatformSip::ParseDigestChallenge(
        " realm=\"a, b\", NONCE = \"n1\" ,qop=\"auth,auth-int\", algorithm=MD5,opaque=\"\"");
    EXPECT_EQ(values["realm"], "a, b");
    EXPECT_EQ(values["nonce"], "n1");
    EXPECT_EQ(values["qop"], "auth,auth-int");
    EXPECT_EQ(values["algorithm"], "MD5");
    // Asked with count, because operator[] would insert the missing key and hide that the empty
    // value had been dropped.
    EXPECT_EQ(values.count("opaque"), 1u);
    EXPECT_EQ(PlatformSip::AuthorizationHeader(true, "u", "r", "sip:x", "n", "abc", "op"),
              "Proxy-Authorization: Digest username=\"u\", realm=\"r\", algorithm=\"MD5\", uri=\"sip:x\", "
              "nonce=\"n\", response=\"abc\", opaque=\"op\"");
    // The first argument chooses between the answer to a 407 (true) and to a 401 (false). An empty
    // opaque is still written out.
    EXPECT_EQ(PlatformSip::AuthorizationHeader(false, "u", "r", "sip:x", "n", "abc", ""),
              "Authorization: Digest username=\"u\", realm=\"r\", algorithm=\"MD5\", uri=\"sip:x\", nonce=\"n\", "
              "response=\"abc\", opaque=\"\"");
}

// A platform in a dialog whose last request went to the far end.
class SipChallenge : public ::testing::Test {
protected:
    // The event list is shared by all tests of the process, so whatever an earlier one left is
    // thrown away.
    void SetUp() override { TakeEvents(); }

    // Builds by hand the dialog that placing a call would leave, sends the request through the
    // platform, and returns once the far end has it. The fields are set on the channel's thread,
    // which owns them.
    void SendRequest(const std::string& request, bool credentials = true) {
        PlatformSip* sip = m_Rig.Platform(0);
        const int port = m_Far.Port();
        m_Rig.Channel(0)->SetState(CS_IN_CALL);
        m_Rig.Channel(0)->Post([sip, port, request, credentials] {
            sip->m_Dialog.m_sCallId = "ch-1";
            sip->m_Dialog.m_sReplyHost = "127.0.0.1";
            sip->m_Dialog.m_nReplyPort = port;
            sip->m_Dialog.m_sLocalIp = "127.0.0.1";
            sip->m_Dialog.m_sRemoteUri = "<sip:far@127.0.0.1>";
            sip->m_Dialog.m_sLocalUri = "<sip:vesk@127.0.0.1>;tag=ours";
            sip->m_Dialog.m_sTarget = "sip:far@127.0.0.1";
            // Holds the same branch as the request text, so the answer made by Challenge belongs
            // to this transaction.
            sip->m_Dialog.m_sVia = "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKfirst\r\n";
            // The request carries CSeq 1, so 2 is the number the resubmission must use.
            sip->m_Dialog.m_nNextSeq = 2;
            // The credentials of the call's information, as MakeCall reads them.
            if (credentials)
                sip->ParseNewCallInfo("<call_info><auth_user>vesk</auth_user><auth_pwd>secret</auth_pwd></call_info>");
            sip->SendPacket(request, "127.0.0.1", true);
        });
        m_Rig.DrainAll();
        // Answers find their platform by Call-ID; without this entry a delivered challenge would
        // reach no channel.
        PlatformSip::SetPlatform("ch-1", sip);
        // Also takes the request out of the far end's queue, so the next Receive returns only what
        // the challenge caused.
        ASSERT_EQ(FirstLine(m_Far.Receive(kAnswerMs)), FirstLine(request));
    }

    static std::string Invite() {
        return Crlf("INVITE sip:far@127.0.0.1 SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKfirst\n"
                    "To: <sip:far@127.0.0.1>\nFrom: <sip:vesk@127.0.0.1>;tag=ours\nCall-ID: ch-1\nCSeq: 1 INVITE\n"
                    "Content-Length: 0\n\n");
    }

    // Repeats the Via, Call-ID and CSeq of Invite() and adds a To tag of its own. That tag tells
    // the two reactions apart: the ACK must carry it, the resubmitted INVITE must not.
    std::string Challenge(int code, const std::string& header) {
        return Crlf("SIP/2.0 " + std::to_string(code) + " Challenge\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKfirst\n"
                    "To: <sip:far@127.0.0.1>;tag=chal1\nFrom: <sip:vesk@127.0.0.1>;tag=ours\nCall-ID: ch-1\n"
                    "CSeq: 1 INVITE\n" + header + "\nContent-Length: 0\n\n");
    }

    sipt::Rig m_Rig{1};
    FarEnd m_Far;
};

TEST_F(SipChallenge, ProxyChallengeToAnInviteIsAnsweredThenAcknowledged) {
    SendRequest(Invite());
    // SendRequest goes around MakeCall, so the state of a call waiting for its INVITE's answer is
    // set here.
    m_Rig.Channel(0)->Post([this] { m_Rig.Platform(0)->SetSipState(SipState::SSSentInvite); });
    m_Rig.Deliver(m_Far, Challenge(407, "Proxy-Authenticate: Digest realm=\"sip.example\", nonce=\"n0nce\", "
                                        "opaque=\"op9\", algorithm=MD5"));
    // The challenge is acknowledged first, with its own CSeq, branch and To tag.
    const std::string ack = m_Far.Receive(kAnswerMs);
    const std::string again = m_Far.Receive(kAnswerMs);
    EXPECT_EQ(FirstLine(again), "INVITE sip:far@127.0.0.1 SIP/2.0");
    // The credentials stand directly below the request line. The URI hashed is the one of the
    // request line, and opaque comes back unchanged.
    EXPECT_EQ(SecondLine(again),
              "Proxy-Authorization: Digest username=\"vesk\", realm=\"sip.example\", algorithm=\"MD5\", "
              "uri=\"sip:far@127.0.0.1\", nonce=\"n0nce\", response=\"5ceacc6a17620d649d384f60b8b3598e\", "
              "opaque=\"op9\"");
    EXPECT_EQ(PlatformSip::GetHeader(again, "cseq"), "2 INVITE");
    // The resubmission is still a request outside any dialog, so it goes out without the tag of
    // the refusing answer.
    EXPECT_EQ(PlatformSip::GetHeader(again, "to"), "<sip:far@127.0.0.1>");
    // A new transaction needs a new branch; with the old one the far end would take the INVITE for
    // a repeat.
    EXPECT_EQ(again.find("branch=z9hG4bKfirst"), std::string::npos);
    EXPECT_EQ(ack.substr(0, 4), "ACK ");
    EXPECT_EQ(PlatformSip::GetHeader(ack, "cseq"), "1 ACK");
    EXPECT_NE(PlatformSip::GetHeader(ack, "to").find("tag=chal1"), std::string::npos);
    EXPECT_NE(ack.find("branch=z9hG4bKfirst"), std::string::npos);
    // The resubmission is resent until answered; the call's To tag will be
    // the one of the answer to it.
    EXPECT_EQ(PlatformSip::CountOutgoing(), 1u);
    EXPECT_EQ(m_Rig.Platform(0)->m_Dialog.m_sRemoteUri, "<sip:far@127.0.0.1>");
    // A challenge that could be answered is settled inside the platform: the call hears nothing of
    // it.
    EXPECT_TRUE(TakeEvents().empty());

    // Refused again with the same credentials: not sent a third time, and
    // the INVITE fails like any refused one.
    m_Rig.Deliver(m_Far, Crlf("SIP/2.0 407 Again\nVia: SIP/2.0/UDP 127.0.0.1;branch=x\nTo: <sip:far@127.0.0.1>;tag=c2\n"
                              "From: <sip:vesk@127.0.0.1>;tag=ours\nCall-ID: ch-1\nCSeq: 2 INVITE\n"
                              "Proxy-Authenticate: Digest realm=\"sip.example\", nonce=\"n1\"\nContent-Length: 0\n\n"));
    // The second refusal brings a fresh nonce, n1, and still only an ACK follows. It has CSeq 2,
    // the number of the INVITE it acknowledges.
    const std::string last = m_Far.Receive(kAnswerMs);
    EXPECT_EQ(last.substr(0, 4), "ACK ");
    EXPECT_EQ(PlatformSip::GetHeader(last, "cseq"), "2 ACK");
    EXPECT_EQ(m_Far.Receive(100), "");
    m_Rig.DrainAll();
    // The failure is reported first by its code alone and then by code and reason phrase as
    // received.
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"0 4 407", "0 5 407 Again"}));
    // The Call-ID table is static, so the entry would outlive this test and its platform.
    PlatformSip::ClearPlatform("ch-1");
}

TEST_F(SipChallenge, ChallengesThatCannotBeAnsweredAreNotResubmitted) {
    struct Case {
        const char* name;
        std::string header;
        bool credentials;
        // The request sent before the challenge. The last case has a request line of one word,
        // which leaves no URI to hash.
        std::string request;
    } cases[] = {
        {"not digest", "WWW-Authenticate: Basic realm=\"r\"", true, Invite()},
        {"algorithm", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256", true, Invite()},
        {"no realm", "WWW-Authenticate: Digest nonce=\"n\"", true, Invite()},
        {"no nonce", "WWW-Authenticate: Digest realm=\"r\"", true, Invite()},
        {"no uri", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"", true, "OPTIONS\r\nCall-ID: ch-1\r\n\r\n"},
    };
    // Each case overwrites the dialog and the sent request under the same Call-ID, so no case
    // depends on the one before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SendRequest(c.request, c.credentials);
        // Starts as true, so that a posted call that never ran fails the check as well.
        bool resubmitted = true;
        PlatformSip* sip = m_Rig.Platform(0);
        const std::string challenge = Challenge(401, c.header);
        // ResubmitWithAuth is called directly to see its result. The reference to the local
        // variable stays valid because DrainAll waits for the posted work before the loop goes on.
        m_Rig.Channel(0)->Post([sip, challenge, &resubmitted] { resubmitted = sip->ResubmitWithAuth(SipMessage(challenge)); });
        m_Rig.DrainAll();
        EXPECT_FALSE(resubmitted);
        EXPECT_EQ(m_Far.Receive(100), "");
    }
    // Ends the hand-made dialog on its own thread before the rig is torn down.
    m_Rig.Channel(0)->Post([this] { m_Rig.Platform(0)->CleanupCall(true); });
    m_Rig.DrainAll();
}

// ---------------------------------------------------------------------------
// Registration on a driven clock

bool PortTaken(int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // Binding fails when another socket holds the port on the loopback address, which is the
    // answer wanted. The probing socket is closed at once, so that it does not keep the port
    // itself.
    const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0;
    close(fd);
    return taken;
}

// Tests here run against a clock that moves only by Advance. Start builds the rig and its
// registrar settings, Heard takes the next REGISTER at the far end, and Answer delivers the
// registrar's reply, which sets the period and arms the next timeout.
class SipRegistration : public ::testing::Test {
protected:
    // Set before Start makes the rig, so that no time-out is computed from the real clock.
    void SetUp() override { tarn::plat::Clock::SetSource(&m_Clock); }
    void TearDown() override {
        // The rig goes first, because its timer reads the clock until it is stopped; only then is
        // the driven clock taken away.
        m_pRig.reset();
        tarn::plat::Clock::SetSource(nullptr);
    }

    // more: further Sip-Reg attributes; contact: the Contact attribute ("" for none).
    void Start(const std::string& more = "", int registrarPort = 0,
               const std::string& contact = "Contact=\"&lt;sip:vesk@127.0.0.1&gt;\" ") {
        // Zero stands for the fixture's own far end; the sipp test passes the port of its
        // registrar.
        if (registrarPort == 0) registrarPort = m_Far.Port();
        // Angle brackets are escaped because the values sit in XML attributes. To and From name
        // different users on purpose: the test without a Contact can then tell which of them is
        // registered.
        m_pRig = std::make_unique<sipt::SdpRig>(
            "Coders=\"8|squeezer/RtpCoderAlaw|PCMA/8000|alaw|8000\"", "ViaIp=\"127.0.0.1\"", false, 2,
            "<Sip-Reg Target=\"sip:reg@127.0.0.1:" + std::to_string(registrarPort) +
                "\" From=\"&lt;sip:vesk@127.0.0.1&gt;\" To=\"&lt;sip:alice@127.0.0.1&gt;\" " + contact +
                "Expires=\"1800\" " + more + "/>"
                "<Sip-Auth Username=\"vesk\" Password=\"secret\"/>");
        m_pUdp = m_pRig->OpenCalls();
    }

    // A REGISTER the far end heard within waitMs ("" when none).
    std::string Heard(int waitMs = kAnswerMs) {
        const std::string text = m_Far.Receive(waitMs);
        // Silence is a valid result, so the method name is checked only when something came.
        // Callers that need a request fail on the empty text.
        if (!text.empty()) {
            EXPECT_EQ(text.substr(0, 9), "REGISTER ") << text;
        }
        return text;
    }

    void Advance(int seconds) {
        // The clock has to move before the wake-up. The timer's thread sleeps in real time and
        // would not notice the jump; once woken it compares its time-outs with the new time.
        m_Clock.AdvanceSeconds(seconds);
        if (PlatformSip::m_pTimer != nullptr) PlatformSip::m_pTimer->Wake();
    }

    void Answer(const std::string& request, const std::string& status, const std::string& extra) {
        // Via, From, Call-ID and CSeq are copied from the request, which is how the answer finds
        // its registration. The argument extra is either empty or whole header lines with their
        // line ends, since Content-Length follows it directly.
        m_pRig->Deliver(m_Far, Crlf("SIP/2.0 " + status + "\n" + PlatformSip::GetVia(request) +
                                    "To: <sip:vesk@127.0.0.1>;tag=reg\nFrom: " + PlatformSip::GetHeader(request, "from") +
                                    "\nCall-ID: " + PlatformSip::GetHeader(request, "call-id") + "\nCSeq: " +
                                    PlatformSip::GetHeader(request, "cseq") + "\n" + extra + "Content-Length: 0\n\n"));
    }

    // Declared first and so destroyed last: the rig must never outlive the clock it reads.
    tarn::plat::ManualClock m_Clock;
    FarEnd m_Far;
    std::unique_ptr<sipt::SdpRig> m_pRig;
    // Set by Start and valid as long as the rig; the sipp test uses it to receive datagrams
    // itself.
    UdpHandler* m_pUdp = nullptr;
};

// Follows one registration through its life: challenge, grant, renewal, refusal, silence and
// reset. The clock stops one second short of each deadline to show that nothing is sent early.
TEST_F(SipRegistration, ChallengedRegisteredAndRenewedTenSecondsBeforeExpiry) {
    Start();
    // With -1 the REGISTER asks for the configured Expires, 1800 here.
    PlatformSip::Register(-1);
    const std::string first = Heard();
    EXPECT_EQ(FirstLine(first), "REGISTER sip:reg@127.0.0.1:" + std::to_string(m_Far.Port()) + " SIP/2.0");
    EXPECT_EQ(PlatformSip::GetHeader(first, "expires"), "1800");
    EXPECT_EQ(PlatformSip::GetHeader(first, "cseq"), "1 REGISTER");
    Answer(first, "401 Unauthorized",
           "WWW-Authenticate: Digest realm=\"sip.example\", nonce=\"abc123\"\r\n");
    const std::string second = Heard();
    EXPECT_EQ(PlatformSip::GetHeader(second, "cseq"), "2 REGISTER");
    // The expected response is computed, since the URI holds a port chosen at run time; the digest
    // tests above check the function against fixed values.
    EXPECT_EQ(PlatformSip::GetHeader(second, "authorization"),
              "Digest username=\"vesk\", realm=\"sip.example\", algorithm=\"MD5\", uri=\"sip:reg@127.0.0.1:" +
                  std::to_string(m_Far.Port()) + "\", nonce=\"abc123\", response=\"" +
                  PlatformSip::DigestResponse("vesk", "sip.example", "secret", "REGISTER",
                                              "sip:reg@127.0.0.1:" + std::to_string(m_Far.Port()), "abc123") +
                  "\", opaque=\"\"");
    // No ACK follows a challenge to a REGISTER.
    EXPECT_EQ(m_Far.Receive(100), "");
    Answer(second, "200 OK", "Expires: 1800\r\n");
    EXPECT_EQ(PlatformSip::GetRegistrationPeriod(), 1800);
    EXPECT_TRUE(PlatformSip::IsRegistered());
    // A registration borrows a channel for its exchange; back in CS_WAITING it can take calls
    // again.
    EXPECT_EQ(m_pRig->Channel()->GetState(), CS_WAITING);

    // 1800 s were granted and the renewal is due 10 s earlier, at 1790: silence after 1789, a
    // REGISTER one second later.
    Advance(1789);
    EXPECT_EQ(Heard(200), "");
    Advance(1);
    const std::string renewed = Heard();
    // A renewal is a new exchange with a Call-ID of its own, unlike the answer to a challenge,
    // which only raises the CSeq.
    EXPECT_NE(PlatformSip::GetHeader(renewed, "call-id"), PlatformSip::GetHeader(first, "call-id"));

    // Refused: tried again 5 s later.
    Answer(renewed, "403 Forbidden", "");
    // 4 s are too early; the fifth brings the retry.
    Advance(4);
    EXPECT_EQ(Heard(200), "");
    Advance(1);
    const std::string retried = Heard();

    // Not answered for more than 60 s: reset by the upkeep, again 3 s later.
    Advance(60);
    // At exactly 60 s the limit is not yet passed, so this call must leave the registration alone.
    // The silence 3 s later proves it, as a reset would have sent a REGISTER by then.
    PlatformSip::ManageRegistrations(nullptr, PlatformSip::GetRegistrationPeriod());
    Advance(3);
    EXPECT_EQ(Heard(200), "");
    Advance(1);
    // Now 64 s have gone by without an answer, so the upkeep resets the registration and the 3 s
    // start here: nothing after 2, a REGISTER after the third.
    PlatformSip::ManageRegistrations(nullptr, PlatformSip::GetRegistrationPeriod());
    Advance(2);
    EXPECT_EQ(Heard(200), "");
    Advance(1);
    const std::string reset = Heard();
    EXPECT_NE(PlatformSip::GetHeader(reset, "call-id"), PlatformSip::GetHeader(retried, "call-id"));
    // The registrar grants less than was asked, and its 60 s become the period, not the configured
    // 1800.
    Answer(reset, "200 OK", "Expires: 60\r\n");
    EXPECT_EQ(PlatformSip::GetRegistrationPeriod(), 60);
    // The grant has armed another renewal, which is removed so that it cannot fire while the rig
    // is taken down.
    PlatformSip::m_pTimer->CancelTimeouts("sip registration");
}

// The upkeep: busy-out unregisters and clearing it registers again; a
// registration that nothing renewed for longer than its period is sent anew.
TEST_F(SipRegistration, TheUpkeepFollowsBusyOutAndRenewsAForgottenRegistration) {
    Start();
    PlatformSip::Register(-1);
    Answer(Heard(), "200 OK", "Expires: 1800\r\n");
    // Registered and well inside the period, so the upkeep has nothing to do.
    PlatformSip::ManageRegistrations(nullptr, PlatformSip::GetRegistrationPeriod());
    EXPECT_EQ(Heard(200), "");

    // A static flag for the whole process, so it has to be cleared again below or later tests
    // would start busy.
    PlatformBaseCc::m_bBusyOut = true;
    PlatformSip::ManageRegistrations(nullptr, PlatformSip::GetRegistrationPeriod());
    Advance(1);
    const std::string off = Heard();
    // In SIP an Expires of 0 asks the registrar to remove the binding.
    EXPECT_EQ(PlatformSip::GetHeader(off, "expires"), "0");
    // Already false before the registrar has answered: sending the removal is enough.
    EXPECT_FALSE(PlatformSip::IsRegistered());
    Answer(off, "200 OK", "Expires: 0\r\n");
    // Still busy but already unregistered: a further pass must not send the removal again.
    PlatformSip::ManageRegistrations(nullptr, PlatformSip::GetRegistrationPeriod());
    Advance(1);
    EXPECT_EQ(Heard(200), "");

    PlatformBaseCc::m_bBusyOut = false;
    PlatformSip::ManageRegistrations(nullptr, PlatformSip::GetRegistrationPeriod());
    Advance(1);
    const std::string on = Heard();
    EXPECT_EQ(PlatformSip::GetHeader(on, "expires"), "1800");
    Answer(on, "200 OK", "Expires: 1800\r\n");

    // The renewal's time-out lost: the upkeep sends one when more than the
    // period passed since the last REGISTER.
    PlatformSip::m_pTimer->CancelTimeouts("sip registration");
    // Exactly one period since the last REGISTER is not more than the period, so the upkeep stays
    // quiet. One second later, at 1801 s, it sends.
    Advance(1800);
    PlatformSip::ManageRegistrations(nullptr, PlatformSip::GetRegistrationPeriod());
    EXPECT_EQ(Heard(200), "");
    Advance(1);
    PlatformSip::ManageRegistrations(nullptr, PlatformSip::GetRegistrationPeriod());
    Advance(5);
    Answer(Heard(), "200 OK", "Expires: 1800\r\n");
    PlatformSip::m_pTimer->CancelTimeouts("sip registration");
}

TEST_F(SipRegistration, TheExpiryOfOurContactWhenTheAnswerHasNoExpiresHeader) {
    Start("AlsoAcceptIp=\"10.1.2.3\"");
    // The port is chosen at run time, so the Contact lines are put together here.
    const std::string port = std::to_string(m_pRig->Sip()->TransportPort());
    struct Case {
        std::string contact;
        // The period expected after the answer; 0 where no binding in the Contact is ours.
        long period;
    } cases[] = {
        {"Contact: <sip:vesk@127.0.0.1:" + port + ">;expires=300", 300},
        {"Contact: <sip:vesk@127.0.0.1:" + port + ">;Expires = 200;q=1", 200},
        {"Contact: <sip:a@127.0.0.1:1>;expires=10, <sip:vesk@127.0.0.1:" + port + ">;expires=120", 120},
        {"Contact: <sip:vesk@10.1.2.3:" + port + ">;expires=90", 90},
        {"Contact: <sip:vesk@10.9.9.9:" + port + ">;expires=300", 0},
        {"Contact: <sip:vesk@127.0.0.1:" + port + "1>;expires=300", 0},
        // The header's name in any case, or its compact form.
        {"contact: <sip:vesk@127.0.0.1:" + port + ">;expires=300", 300},
        {"m: <sip:vesk@127.0.0.1:" + port + ">;expires=75", 75},
    };
    std::set<std::string> callIds;  // each registration a dialog of its own
    // In the third case the binding at port 1 offers 10 s and is passed over; the second in the
    // same header is ours and gives 120. In the sixth a digit is appended to our port, so a
    // comparison by prefix would wrongly accept it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contact);
        PlatformSip::Register(-1);
        const std::string request = Heard();
        callIds.insert(PlatformSip::GetHeader(request, "call-id"));
        Answer(request, "200 OK", c.contact + "\r\n");
        EXPECT_EQ(PlatformSip::GetRegistrationPeriod(), c.period);
    }
    // A repeated Call-ID would make the set smaller than the number of cases.
    EXPECT_EQ(callIds.size(), std::size(cases));
    PlatformSip::m_pTimer->CancelTimeouts("sip registration");
}

// Without a configured Contact the REGISTER names the registered user at
// our address and SIP port; the answer's binding is found by that port,
// 5060 too.
TEST_F(SipRegistration, WithoutAConfiguredContactOurAddressIsRegistered) {
    Start("", 0, "");
    const std::string port = std::to_string(m_pRig->Sip()->TransportPort());
    PlatformSip::Register(-1);
    const std::string request = Heard();
    // The user is alice, from To, and not vesk from From.
    EXPECT_EQ(PlatformSip::GetHeader(request, "contact"), "<sip:alice@127.0.0.1:" + port + ";transport=udp>");
    Answer(request, "200 OK", "Contact: <sip:alice@127.0.0.1:" + port + ";transport=udp>;expires=240\r\n");
    // The answer has no Expires header, so 240 can only come from recognising our own binding in
    // the Contact.
    EXPECT_EQ(PlatformSip::GetRegistrationPeriod(), 240);
    PlatformSip::m_pTimer->CancelTimeouts("sip registration");

    const struct {
        const char* item;
        int port;
        bool ours;
    } bindings[] = {
        {"<sip:alice@127.0.0.1:5060>;expires=60", 5060, true},
        {"<sip:alice@127.0.0.1>;expires=60", 5060, true},
        {"<sip:alice@127.0.0.1;transport=udp>;expires=60", 5060, true},
        {"<sip:alice@127.0.0.1>;expires=60", 5062, false},
        {"<sip:alice@127.0.0.1:50601>;expires=60", 5060, false},
        {"<sip:alice@127.0.0.12:5060>;expires=60", 5060, false},
        {"<sip:alice@10.1.2.3:5062>;expires=60", 5062, true},  // the address also accepted
    };
    for (const auto& b : bindings) {
        std::string note;
        EXPECT_EQ(PlatformSip::IsOurBinding(b.item, "127.0.0.1", b.port, "10.1.2.3", note), b.ours) << b.item;
    }
}

#ifdef SIPP_PROGRAM
// sipp as the registrar: every REGISTER is challenged (401), the answer is
// checked with its verifyauth, and 60 s are granted; 50 s later on the
// driven clock the registration is renewed through the same exchange.
TEST_F(SipRegistration, ASippRegistrarChecksTheDigestAndSeesTheRenewal) {
    const std::string folder = vesk::test::ScratchFolder() + "/registrar";
    std::filesystem::create_directories(folder);
    const int port = vesk::test::FreeUdpTcpPort();  // handed to sipp, which binds it later
    ASSERT_GT(port, 0);
    // sipp ends by itself after two calls (-m 2): the first registration and its renewal. If they
    // do not come within 30 s, -timeout_error makes it exit with an error.
    vesk::test::ChildProcess sipp(SIPP_PROGRAM, folder,
                                  {"-sf", std::string(SIPP_SCENARIOS) + "/registrar_digest.xml", "-i", "127.0.0.1", "-p",
                                   std::to_string(port), "-m", "2", "-t", "u1", "-nostdin", "-timeout", "30s",
                                   "-timeout_error"});
    // Listening once its port is taken.
    ASSERT_TRUE(vesk::test::Eventually([port] { return PortTaken(port); })) << sipp.Output();
    // Started only when sipp holds its port, since a REGISTER sent earlier would reach nobody.
    Start("", port);
    PlatformSip::Register(-1);
    // The receiver's work, done here: each datagram goes to its channel.
    const auto pump = [this] { m_pUdp->ReceiveOne(50); };
    // Each round takes in at most one datagram, so the 401 and the 200 may need several. The
    // granted 60 s show that the exchange is complete.
    ASSERT_TRUE(vesk::test::Eventually([&] {
        pump();
        return PlatformSip::GetRegistrationPeriod() == 60;
    })) << sipp.Output();
    EXPECT_TRUE(PlatformSip::IsRegistered());
    // The renewal is due at 60 - 10 = 50 s. After 49 sipp must still be waiting for its second
    // call.
    Advance(49);
    pump();
    EXPECT_FALSE(sipp.HasExited());
    Advance(1);
    ASSERT_TRUE(vesk::test::Eventually([&] {
        pump();
        return sipp.HasExited();
    }));
    // Exit code 0 means that both calls ran through the scenario, the check of the digest
    // included.
    EXPECT_EQ(sipp.WaitExit(10), 0) << sipp.Output();
    PlatformSip::m_pTimer->CancelTimeouts("sip registration");
}
#endif

// An instance with TCP alone registers over TCP.
TEST_F(SipRegistration, ATcpOnlyInstanceRegistersOverTcp) {
    // The listener is opened before the rig, because its port goes into the registration target.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    // The socket was bound to port 0, so the system chose the number; it is read back here.
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_pRig = std::make_unique<sipt::SdpRig>(
        "Coders=\"8|squeezer/RtpCoderAlaw|PCMA/8000|alaw|8000\"", "ViaIp=\"127.0.0.1\"", false, 2,
        "<Sip-Reg Target=\"sip:reg@127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
            "\" From=\"&lt;sip:vesk@127.0.0.1&gt;\" To=\"&lt;sip:vesk@127.0.0.1&gt;\"/>");
    // The platforms share the receiver and the last user deletes it.
    auto* tcp = new TcpHandler(m_pRig->Instance(), 0, "127.0.0.1");
    // The test counts as a user itself, so the handler is not deleted when the platforms let go of
    // it, and can still be released at the end.
    ++tcp->m_nUsers;
    ASSERT_TRUE(tcp->Open());
    for (ClassChannel* channel : m_pRig->Instance()->GetChannels()) {
        // No UDP handler is given, which leaves TCP as the only transport. The channel is set to
        // waiting so that the registration can take it.
        dynamic_cast<PlatformSip*>(channel->GetCallControl())->UseHandlers(nullptr, tcp);
        channel->SetState(CS_WAITING);
    }
    m_pRig->Instance()->SetState(ClassInstance::IS_READY);
    EXPECT_EQ(m_pRig->Sip()->TransportPort(), tcp->GetPort());
    PlatformSip::Register(-1);
    m_pRig->Channel()->Drain(5000);
    pollfd entry{listener, POLLIN, 0};
    // Polling first puts a limit on the wait; accept and recv alone would block for good if
    // nothing came.
    ASSERT_EQ(poll(&entry, 1, kAnswerMs), 1);
    const int connection = accept(listener, nullptr, nullptr);
    std::string request(4096, '\0');
    entry = pollfd{connection, POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, kAnswerMs), 1);
    // The buffer is cut to what arrived. A failed recv returns -1, which becomes 0, so the checks
    // below see an empty text.
    request.resize(static_cast<size_t>(std::max<ssize_t>(0, recv(connection, request.data(), request.size(), 0))));
    EXPECT_EQ(request.substr(0, 9), "REGISTER ");
    // The 21 characters reach just past the transport and the start of the address, before the
    // parts that vary.
    EXPECT_EQ(PlatformSip::GetVia(request).substr(0, 21), "Via: SIP/2.0/TCP 127.");
    EXPECT_NE(request.find("transport=tcp"), std::string::npos);
    close(connection);
    close(listener);
    // This REGISTER gets no answer, so the registration is ended by hand on the channel's thread.
    m_pRig->Channel()->Post([this] { m_pRig->Sip()->CleanAfterRegister(); });
    m_pRig->Channel()->Drain(5000);
    // The platforms give up the handler with the rig; only after that does the test drop its own
    // use and delete the handler if it was the last.
    m_pRig.reset();
    if (--tcp->m_nUsers == 0) delete tcp;
}

// The rig has no Sip-Reg entry. Register must then send nothing, leave no time-out pending for a
// later try, and take no channel out of waiting.
TEST(SipRegistrationOff, NoTargetNoRegistration) {
    sipt::Rig rig(1);
    FarEnd far;
    PlatformSip::Register(-1);
    rig.DrainAll();
    EXPECT_EQ(far.Receive(100), "");
    EXPECT_EQ(PlatformSip::m_pTimer->GetPendingCount(), 0u);
    EXPECT_EQ(rig.Channel(0)->GetState(), CS_WAITING);
}

}  // namespace
