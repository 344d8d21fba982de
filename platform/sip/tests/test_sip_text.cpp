// Naming, the transition table, the text helpers, tokens and templates of
// the SIP platform, on fixed messages.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "SipRig.h"
#include "TarnThread.h"
#include "SipTemplates.h"
#include "TestSupport.h"

namespace {

using sipt::Crlf;

// A status line is matched by its code, not its phrase. A code with no event of its own falls back
// to the x00 of its class, so 299 gives SE200ok and 499 gives 22. Requests go by method, and 0
// means no event.
TEST(SipNaming, EventsOfPackets) {
    struct Case {
        const char* packet;
        int32_t event;
    } cases[] = {
        {"SIP/2.0 200 Answering\r\n", SipEvent::SE200ok},
        {"SIP/2.0 183 Session Progress\r\n", 14},
        {"SIP/2.0 486 Busy Right Now\r\n", SipEvent::SE486busyhere},  // by its code
        {"SIP/2.0 299 Odd\r\n", SipEvent::SE200ok},                    // unknown code: its class
        {"SIP/2.0 499 Odd\r\n", 22},                                   // SE400badrequest
        {"SIP/2.0 100\r\n", SipEvent::SE100trying},                    // no reason phrase
        {"INVITE sip:a@b SIP/2.0\r\n", SipEvent::SEinvite},
        {"BYE sip:a@b SIP/2.0\r\n", SipEvent::SEbye},
        {"SUBSCRIBE sip:a@b SIP/2.0\r\n", 0},
        {"nonsense", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(SipEvent::FromPacket(c.packet), c.event) << c.packet;
    EXPECT_EQ(PlatformSip::GetPacketName("SIP/2.0 183 Session Progress\r\n"), "183sessionprogress");
    EXPECT_EQ(PlatformSip::GetPacketName("BYE sip:a@b SIP/2.0\r\n"), "bye");
    EXPECT_EQ(SipEvent::GetName(SipEvent::SE200ok), "SE200ok");
    EXPECT_EQ(SipEvent::GetName(1), "Not found");
    EXPECT_EQ(SipEvent::GetResponseCode(SipEvent::SE486busyhere), 486);
    EXPECT_EQ(SipEvent::GetResponseCode(SipEvent::SEinvite), 0);
    EXPECT_EQ(SipEvent::FromName("SEsubscribe"), 0);
    EXPECT_EQ(SipState::GetName(12), "Not found(12)");
    EXPECT_EQ(SipState::GetName(SipState::SSSentBusy), "SSSentBusy");
}

TEST(SipStateMachine, LookupPrefersExactThenAnyStateThenAnyEvent) {
    // The lookups below read static tables, and this test makes no Rig, so it fills them itself
    // first.
    PlatformSip::InitStaticTables();
    typedef SipState S;
    typedef SipEvent E;
    struct Case {
        int32_t state;
        int32_t event;
        PlatformSip::Handler handler;
    } cases[] = {
        {S::SSReady, E::SEinvite, &PlatformSip::HandleReadyInvite},
        {S::SSInCall, E::SEinvite, &PlatformSip::HandleIncomingReinvite},
        {S::SSSentInvite, E::SEinvite, nullptr},
        {S::SSSentInviteOk, E::SEack, &PlatformSip::HandleSentInviteOkAck},
        {S::SSCancelingInvite, E::SEack, &PlatformSip::HandleSentCancelOkAck},
        {S::SSSentInviteError, E::SEack, &PlatformSip::HandleInviteErrorAck},
        {S::SSInCall, E::SEack, &PlatformSip::HandleInCallAck},
        {S::SSSentRefer, E::SEbye, &PlatformSip::HandleInCallBye},  // any-state row beats any-event row
        {S::SSSentRefer, E::SE200ok, &PlatformSip::HandleReferReply},
        {S::SSSentRefer, E::SEnotify, &PlatformSip::HandleNotify},
        {S::SSReady, E::SEoptions, &PlatformSip::HandleStandaloneOptions},
        {S::SSInCall, E::SEoptions, &PlatformSip::HandleOptions},
        {S::SSReady, E::SEnotify, &PlatformSip::HandleStandaloneNotify},
        {S::SSInCall, E::SEnotify, nullptr},
        {S::SSSentSetMWINotify, E::SE481calltransactiondoesnotexist, &PlatformSip::HandleSetMWIResult},
        {S::SSInCall, E::SE481calltransactiondoesnotexist, &PlatformSip::HandleTransactionDoesNotExist},
        {S::SSSentBusy, E::SEack, &PlatformSip::HandleBusyAck},
        {S::SSRedirected, E::SEack, &PlatformSip::HandleRedirectAck},
        {S::SSSentRegister, E::SE200ok, &PlatformSip::HandleRegisterOk},
        {S::SSSentRegister, E::SE401unauthorized, &PlatformSip::HandleRegister},
        {S::SSInCall, E::SEregister, &PlatformSip::HandleRegisterRequest},
        {S::SSSentInvite, E::SE180ringing, &PlatformSip::HandleCallStartInfo},
        {S::SSSentInvite, 14, nullptr},  // 183: generic rules
        {S::SSSentCancelGot487, E::SE200ok, &PlatformSip::HandleSentCancelOk},
        {S::SSSentCancelGotOk, E::SE200ok, &PlatformSip::HandleSentCancelReply},
        {S::SSSentCancel, E::SE487requestterminated, &PlatformSip::HandleSentCancel487},
    };
    // A null handler is a valid outcome: the table has nothing for that pair. SSSentSetMWINotify
    // shows that an exact row wins, as its 481 goes to HandleSetMWIResult, while SSInCall falls
    // through to HandleTransactionDoesNotExist.
    for (const Case& c : cases) {
        EXPECT_TRUE(PlatformSip::GetHandler(SipState(c.state), SipEvent(c.event)) == c.handler)
            << SipState::GetName(c.state) << " " << SipEvent::GetName(c.event);
    }
}

TEST(SipHelpers, UrisPortsAndHosts) {
    struct Port {
        const char* uri;
        int port;
    } ports[] = {{"sip:u@h", 5060},
                 {"sip:u@h:5070;transport=udp", 5070},
                 {"sip:u@h;maddr=x:1", 5060},
                 {"<sip:u@10.0.0.1:5080>", 5080},
                 {"h:7000", 7000}};
    // The port is the number after the host's colon, or 5060 when there is none. Neither the colon
    // of "sip:" nor one inside a parameter counts: "sip:u@h;maddr=x:1" gives 5060, not 1.
    for (const Port& c : ports) EXPECT_EQ(PlatformSip::GetPort(c.uri), c.port) << c.uri;
    struct Host {
        const char* uri;
        const char* host;
    } hosts[] = {{"\"Bob Smith\" <sip:10.1.2.3:5070;transport=tcp>", "10.1.2.3"},
                 {"sip:u@h.example.com", "h.example.com"},
                 {"<sip:u@10.0.0.2>", "10.0.0.2"},
                 {"sip:u@10.0.0.2:5060;a=b;c=d", "10.0.0.2"}};
    for (const Host& c : hosts) EXPECT_EQ(PlatformSip::GetIpAddr(c.uri), c.host) << c.uri;
    // Everything from the URI's first semicolon is cut, not just the tag: transport=udp goes too,
    // while the port stays.
    EXPECT_EQ(PlatformSip::StripTag("\"A\" <sip:a@b:5060;transport=udp>;tag=1"), "sip:a@b:5060");
    EXPECT_EQ(PlatformSip::StripTag("sip:a@b;tag=1"), "sip:a@b");
    EXPECT_EQ(PlatformSip::StripUpToBrackets("x <sip:a@b> y"), "sip:a@b");
    // The name must match as a whole, in either case, with blanks allowed before the colon.
    // "Refer-To" merely ends in "to", and "to: body" lies past the blank line that ends the
    // headers, so neither may be returned.
    EXPECT_EQ(PlatformSip::GetHeader(Crlf("OPTIONS sip:a SIP/2.0\nRefer-To: <sip:r@x>\nTO : <sip:t@x>\n\nto: body\n"),
                                     "to"),
              "<sip:t@x>");
    EXPECT_EQ(PlatformSip::GetPacketContent(Crlf("X\nContent-Length: 3\n\nabcdef")), "abc");
}

TEST(SipHelpers, TagsTargetsAndReplyAddresses) {
    sipt::Rig rig(1);
    PlatformSip* sip = rig.Platform(0);
    EXPECT_EQ(sip->GetTag("<sip:a@b>;tag=123;x=y"), "123");
    EXPECT_EQ(sip->GetTag("<sip:a@b>"), "");
    struct Target {
        const char* value;
        const char* ack;
    } targets[] = {
        {"<sip:bob@10.0.0.9:5070;transport=udp>", "sip:bob@10.0.0.9:5070;transport=udp"},
        {"\"Bob\" <sip:bob@h>;tag=1", "sip:bob@h"},
        {"sip:bob@h *junk", "sip:bob@h"},
        {"sip:h.example.com", "sip:h.example.com"},
        {"nothing", "nothing"},
    };
    // Unlike StripTag, this keeps the parameters inside the brackets. Text after the closing
    // bracket goes, an unbracketed URI ends at the first blank, and text without a URI comes back
    // unchanged.
    for (const Target& c : targets) EXPECT_EQ(sip->StripEverything(c.value), c.ack) << c.value;
    struct Reply {
        const char* text;
        const char* host;
        int port;
    } replies[] = {
        {"SIP/2.0/UDP 10.0.0.5:5080;branch=x", "10.0.0.5", 5080},
        {"\"Far\" <sip:far@10.0.0.6:5090;transport=udp>", "10.0.0.6", 5090},
        {"sip:10.0.0.7", "10.0.0.7", 5060},
        {"<sip:p1.example.com;lr>", "p1.example.com", 5060},
    };
    for (const Reply& c : replies) {
        // One platform serves all rows, so each call must overwrite both host and port. The third
        // row names no port and must put 5060 in place of the 5090 left by the second.
        sip->SetReplyAddressAndPort(c.text);
        EXPECT_EQ(sip->m_Dialog.m_sReplyHost, c.host) << c.text;
        EXPECT_EQ(sip->m_Dialog.m_nReplyPort, c.port) << c.text;
    }
}

// Branches and tags must differ between transactions and calls, also within
// one second of the coarse clock (the plain generator cycles on even ones).
TEST(SipHelpers, BranchesAndTagsNeverRepeatWithinASecond) {
    const long saved = TarnThread::m_nTimeNow.load();
    // With the clock held at one value, time can't tell the branches apart, so something else
    // must. The value is even, which is the case named above.
    TarnThread::m_nTimeNow = 1'765'560'000L;
    std::set<std::string> branches;
    for (int i = 0; i < 10000; ++i) branches.insert(PlatformSip::MakeBranch());
    EXPECT_EQ(branches.size(), 10000u);
    // The clock is static and outlives this test, so the old value is put back for the tests that
    // follow.
    TarnThread::m_nTimeNow = saved;
}

TEST(SipRoutes, CalleeKeepsOrderCallerReversesLooseAndStrict) {
    sipt::Rig rig(1);
    PlatformSip* sip = rig.Platform(0);
    const std::string ok = Crlf(
        "SIP/2.0 200 OK\nRecord-Route: <sip:r1.example.com;lr>\nRecord-Route: <sip:r2.example.com;lr>, "
        "<sip:10.0.0.3:5099;lr>\nCall-ID: c\n\n");
    sip->SetRoute(SipMessage(ok));
    EXPECT_EQ(sip->GetRouteSet(),
              (std::vector<std::string>{"sip:r1.example.com;lr", "sip:r2.example.com;lr", "sip:10.0.0.3:5099;lr"}));

    sip->m_bRequestPending = true;  // we placed the call
    // The new set replaces the old one, so the same answer gives three entries and not six, now
    // last to first. The two routes that share one header field are reversed singly, not as a
    // pair.
    sip->SetRoute(SipMessage(ok));
    EXPECT_EQ(sip->GetRouteSet(),
              (std::vector<std::string>{"sip:10.0.0.3:5099;lr", "sip:r2.example.com;lr", "sip:r1.example.com;lr"}));
    sip->SetSipState(SipState::SSInCall);
    // CreateRoute also sets where the request goes. The first route has lr, so it stays in the
    // header and its address becomes the reply host and port.
    EXPECT_EQ(sip->CreateRoute(true), "Route: <sip:10.0.0.3:5099;lr>,<sip:r2.example.com;lr>,<sip:r1.example.com;lr>\r\n");
    EXPECT_EQ(sip->m_Dialog.m_sReplyHost, "10.0.0.3");
    EXPECT_EQ(sip->m_Dialog.m_nReplyPort, 5099);

    // Strict routing: the first route is where it goes, the target ends the list.
    sip->SetRoute(SipMessage(Crlf("SIP/2.0 200 OK\nRecord-Route: <sip:10.0.0.4:5001>, <sip:10.0.0.3:5002>\n\n")));
    sip->m_Dialog.m_sTarget = "<sip:bob@10.0.0.9:5070>";
    EXPECT_EQ(sip->CreateRoute(true), "Route: <sip:10.0.0.4:5001>,<sip:bob@10.0.0.9:5070>\r\n");
    EXPECT_EQ(sip->m_Dialog.m_sReplyHost, "10.0.0.3");
    EXPECT_EQ(sip->m_Dialog.m_nReplyPort, 5002);
    EXPECT_EQ(sip->m_Dialog.m_sTarget, "<sip:bob@10.0.0.9:5070>");
}

// ---------------------------------------------------------------------------
// Tokens and templates on one stored INVITE

const char* const kInvite =
    "INVITE sip:1234@10.0.0.1 SIP/2.0\n"
    "Via: SIP/2.0/UDP 10.0.0.5:5080;branch=z9hG4bK1\n"
    "Via: SIP/2.0/UDP 10.0.0.6:5060;branch=z9hG4bK2\n"
    "Via: SIP/2.0/UDP 10.0.0.7:5060;branch=z9hG4bK3\n"
    "Record-Route: <sip:p1.example.com;lr>\n"
    "Record-Route: <sip:p2.example.com;lr>\n"
    "From: <sip:alice@10.0.0.5>;tag=abc\n"
    "Refer-To: <sip:elsewhere@10.0.0.8>\n"
    "To: <sip:1234@10.0.0.1>\n"
    "Call-ID: call-1@10.0.0.5\n"
    "CSeq: 1 INVITE\n"
    "Contact: <sip:alice@10.0.0.5:5080>\n"
    "Content-Length: 0\n\n";

// gtest builds a new fixture for each test, so what one test stores or counts on its platform
// doesn't reach the next. The INVITE is stored under "SEinvite", the name that tokens give in
// their second field.
class SipTokens : public ::testing::Test {
protected:
    SipTokens() : m_Rig(1), m_pSip(m_Rig.Platform(0)) {
        m_pSip->SetIncoming("SEinvite", Crlf(kInvite));
        m_pSip->m_Dialog.m_sCallId = "call-1@10.0.0.5";
    }
    // m_pSip is set from m_Rig, and members are initialised in order of declaration, so the rig
    // must stay first.
    sipt::Rig m_Rig;
    PlatformSip* m_pSip;
};

// A token has four fields split by hyphens; a hyphen within a header name is escaped, and a fifth
// field makes the result empty. After a header, [0] picks the first word of "1 INVITE" and [7],
// past the end, gives nothing. A leading 1 takes the brackets off, and ALL joins the Via lines,
// names included, without line breaks. Whatever can't be found gives empty text.
TEST_F(SipTokens, DecodeTable) {
    struct Case {
        const char* token;
        const char* value;
    } cases[] = {
        {"Sip-SEinvite-cseq:-", "1 INVITE"},
        {"Sip-SEinvite-cseq:[0]-", "1"},
        {"Sip-SEinvite-cseq:[7]-", ""},
        {"Sip-SEinvite-from:/;tag=/- ", "tag=abc"},
        {"Sip-SEinvite-to:-", "<sip:1234@10.0.0.1>"},  // never the Refer-To line
        {"1Sip-SEinvite-contact:-", "sip:alice@10.0.0.5:5080"},
        {"Sip-SEinvite-contact:-", "<sip:alice@10.0.0.5:5080>"},
        {"Sip-SEinvite-content\\-length:-", "0"},
        {"Sip-SEinvite-Via:-ALL",
         "Via: SIP/2.0/UDP 10.0.0.5:5080;branch=z9hG4bK1Via: SIP/2.0/UDP 10.0.0.6:5060;branch=z9hG4bK2"
         "Via: SIP/2.0/UDP 10.0.0.7:5060;branch=z9hG4bK3"},
        {"Sip-SEinvite-invite-", "sip:1234@10.0.0.1 SIP/2.0"},
        {"Sip-SEinvite-subject:-", ""},
        {"Sip-SEbye-cseq:-", ""},
        {"Sip-SEinvite-a-b-c-d", ""},  // five fields
        {"System-CallId--", "call-1@10.0.0.5"},
        {"System-Nothing--", ""},
        {"Other-x--", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(m_pSip->DecodeToken(c.token), c.value) << c.token;
    EXPECT_EQ(m_pSip->DecodeToken("Sip-SEinvite--"), Crlf(kInvite));
}

TEST_F(SipTokens, SubstitutionCountsEscapesAndNeverReexpands) {
    // Each token is worked out anew where it stands, so two in one line give 1 and then 2. The
    // count starts at 1 because the platform is new.
    EXPECT_EQ(m_pSip->SubstituteTokens("X $$$(System-NewSeq--) $$$(System-NewSeq--)\r\n\r\n"), "X 1 2\r\n\r\n");
    // A "$$$" without its opening parenthesis spoils the whole text: the result is empty, not the
    // line with the token left in.
    EXPECT_EQ(m_pSip->SubstituteTokens("X $$$System-CallId--)\r\n"), "");
    // A peer's text that holds a token stays as it came.
    m_pSip->m_Dialog.m_sRemoteUri = "<sip:$$$(System-CallId--)@10.0.0.5>";
    // The token inside the URI's value stays literal, while the template's own System-CallId after
    // it is still replaced. A second pass over the result would put the Call-ID into the peer's
    // URI.
    EXPECT_EQ(m_pSip->SubstituteTokens("A\r\nB: $$$(System-RemoteUri--) $$$(System-CallId--)\r\n"),
              "A\r\nB: <sip:$$$(System-CallId--)@10.0.0.5> call-1@10.0.0.5\r\n");
}

TEST_F(SipTokens, GoldenRingingWithRecordRouteAndBrackets) {
    // The template draws on the dialog and the stored INVITE, so routes, Via and addresses must be
    // in place before SubstituteTokens runs.
    m_pSip->SetRoute(SipMessage(Crlf(kInvite)));
    m_pSip->m_Dialog.m_sVia = PlatformSip::GetVia(Crlf(kInvite));
    // This URI has no brackets, and its tag stands before user=phone. The To line expected below
    // brackets the URI together with user=phone and moves tag=9 outside, where it belongs to the
    // header and not to the URI.
    m_pSip->m_Dialog.m_sLocalUri = "sip:1234@10.0.0.1;tag=9;user=phone";
    m_pSip->m_Dialog.m_sRemoteUri = "<sip:alice@10.0.0.5>;tag=abc";
    // The Contact line drops the display name and gains transport=udp inside the brackets.
    m_pSip->m_Dialog.m_sContact = "\"VESK\" <sip:vesk@10.0.0.1:5060>";
    EXPECT_EQ(m_pSip->SubstituteTokens(SipTemplates::Get(SipTemplates::Ringing)),
              Crlf("SIP/2.0 180 Ringing\n"
                   "Record-Route: <sip:p1.example.com;lr>\n"
                   "Record-Route: <sip:p2.example.com;lr>\n"
                   "Via: SIP/2.0/UDP 10.0.0.5:5080;branch=z9hG4bK1\n"
                   "Via: SIP/2.0/UDP 10.0.0.6:5060;branch=z9hG4bK2\n"
                   "Via: SIP/2.0/UDP 10.0.0.7:5060;branch=z9hG4bK3\n"
                   "To: <sip:1234@10.0.0.1;user=phone>;tag=9\n"
                   "From: <sip:alice@10.0.0.5>;tag=abc\n"
                   "Call-ID: call-1@10.0.0.5\n"
                   "Contact: <sip:vesk@10.0.0.1:5060;transport=udp>\n"
                   "CSeq: 1 INVITE\n"
                   "Content-Length: 0\n"
                   "User-Agent: OSTREL VESK/2.0\n"
                   "Max-Forwards: 70\n\n"));
    // The callee answers through the top route.
    EXPECT_EQ(m_pSip->m_Dialog.m_sReplyHost, "p1.example.com");
}

TEST_F(SipTokens, GoldenOptionsAnswerAndStatelessNotFound) {
    const std::string options = Crlf(
        "OPTIONS sip:vesk@10.0.0.1 SIP/2.0\nVia: SIP/2.0/UDP 10.0.0.5:5080;branch=b1\nFrom: sip:far@10.0.0.5;tag=f\n"
        "To: sip:vesk@10.0.0.1\nCall-ID: o-1\nCSeq: 42 OPTIONS\nContent-Length: 0\n\n");
    m_pSip->SetIncoming("SEoptions", options);
    m_pSip->m_Dialog.m_sVia = PlatformSip::GetVia(options);
    m_pSip->m_Dialog.m_sRemoteUri = "sip:far@10.0.0.5;tag=f";
    m_pSip->m_Dialog.m_sLocalUri = "sip:vesk@10.0.0.1;tag=9";
    m_pSip->m_Dialog.m_sContact = "\"VESK\" <sip:vesk@10.0.0.1:5060>";
    m_pSip->SetSipState(SipState::SSInCall);  // no route lines outside the INVITE's answers
    EXPECT_EQ(m_pSip->SubstituteTokens(SipTemplates::Get(SipTemplates::OptionsOk)),
              Crlf("SIP/2.0 200 OK\n"
                   "Via: SIP/2.0/UDP 10.0.0.5:5080;branch=b1\n"
                   "To: <sip:vesk@10.0.0.1>;tag=9\n"
                   "From: <sip:far@10.0.0.5>;tag=f\n"
                   "Call-ID: call-1@10.0.0.5\n"
                   "Contact: <sip:vesk@10.0.0.1:5060;transport=udp>\n"
                   "CSeq: 42 OPTIONS\n"
                   "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY\n"
                   "Accept: application/sdp\n"
                   "Accept-Encoding: \n"
                   "Accept-Language: en\n"
                   "Supported: \n"
                   "Content-Length: 0\n\n"));
    // The stateless answer names its headers and orders them as the templates do.
    EXPECT_EQ(PlatformSip::MakeStatelessResponse(SipMessage(options), "481 Call Leg/Transaction Does Not Exist", "7"),
              Crlf("SIP/2.0 481 Call Leg/Transaction Does Not Exist\n"
                   "Via: SIP/2.0/UDP 10.0.0.5:5080;branch=b1\n"
                   "To: sip:vesk@10.0.0.1;tag=7\n"
                   "From: sip:far@10.0.0.5;tag=f\n"
                   "Call-ID: o-1\n"
                   "CSeq: 42 OPTIONS\n"
                   "Content-Length: 0\n\n"));
}

// The CSeq of a stray 2xx is read before any arithmetic: one that is no
// CSeq number gives the ACK 1 and the BYE 2.
TEST(SipStatelessAnswers, StrayAckAndByeNumbersFromAnyCSeq) {
    // 2147483647 is the largest signed 32-bit number, and its BYE needs 2147483648, so the sum
    // takes a wider type. The largest signed 64-bit number leaves no room to add one and counts as
    // unreadable, like a minus sign or trailing letters.
    const struct {
        const char* cseq;
        const char* ack;
        const char* bye;
    } rows[] = {
        {"5 INVITE", "5 ACK", "6 BYE"},
        {"2147483647 INVITE", "2147483647 ACK", "2147483648 BYE"},
        {"99999999999999999999 INVITE", "1 ACK", "2 BYE"},
        {"9223372036854775807 INVITE", "1 ACK", "2 BYE"},
        {"-1 INVITE", "1 ACK", "2 BYE"},
        {"12x INVITE", "1 ACK", "2 BYE"},
    };
    for (const auto& row : rows) {
        const std::string ok = Crlf("SIP/2.0 200 OK\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=x\nFrom: <sip:a@b>;tag=1\n"
                                    "To: <sip:c@d>;tag=2\nCall-ID: s\nCSeq: " + std::string(row.cseq) +
                                    "\nContact: <sip:c@127.0.0.1:5070>\nContent-Length: 0\n\n");
        // The ACK comes first and keeps the number of the INVITE it acknowledges; the BYE is a new
        // request and takes the next one.
        const std::vector<std::string> sent = PlatformSip::MakeStrayAckAndBye(SipMessage(ok), "SIP/2.0/UDP 127.0.0.1:5060");
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(PlatformSip::GetHeader(sent[0], "cseq"), row.ack) << row.cseq;
        EXPECT_EQ(PlatformSip::GetHeader(sent[1], "cseq"), row.bye) << row.cseq;
    }
}

TEST(SipTemplatesTable, EveryRowIsWholeAndWellFormed) {
    for (int row = 1; row <= SipTemplates::Rows; ++row) {
        const std::string& text = SipTemplates::Get(row);
        ASSERT_FALSE(text.empty()) << row;
        EXPECT_NE(text.find("\r\n"), std::string::npos) << row;
        size_t opens = 0;
        for (size_t at = text.find("$$$("); at != std::string::npos; at = text.find("$$$(", at + 1)) ++opens;
        size_t closes = 0;
        // This walks the same openings again and scores one for each that has a ')' somewhere
        // after it, so equal counts mean that no opening lacks one.
        for (size_t at = text.find("$$$("); at != std::string::npos; at = text.find("$$$(", at + 1)) {
            closes += text.find(')', at) != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(opens, closes) << row;
        // Only an empty value may leave a blank at a line's end.
        for (size_t at = text.find(" \r\n"); at != std::string::npos; at = text.find(" \r\n", at + 1)) {
            // The blank is at "at", so the character before it must be the colon of a header
            // without a value: "Supported: " passes, a blank after a value fails.
            EXPECT_EQ(text[at - 1], ':') << row << ": " << text.substr(text.rfind("\r\n", at) + 2, at);
        }
    }
    EXPECT_EQ(SipTemplates::Get(0), "");
    // Every request carries Max-Forwards, once (acknowledgements too).
    for (int row = 1; row <= SipTemplates::Rows; ++row) {
        const std::string& text = SipTemplates::Get(row);
        // Responses are exempt, as they vary: the Ringing template has the header and the OPTIONS
        // answer doesn't.
        if (text.compare(0, 8, "SIP/2.0 ") == 0) continue;
        EXPECT_EQ(vesk::test::Count(text, "Max-Forwards: 70\r\n"), 1u) << text.substr(0, text.find("\r\n"));
    }
    // Rows 1 to Rows were all found non-empty above, so 28 has to lie past the end. A table grown
    // to 28 rows fails here.
    EXPECT_EQ(SipTemplates::Get(28), "");
}

}  // namespace
