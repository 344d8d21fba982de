// The message reader: header names in any case and in their compact forms,
// folded lines, bodies by their own Content-Length; and what the router
// does with what it cannot read (400 where the request names itself,
// nothing else), also in the middle of a call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SipMessage.h"
#include "SipRig.h"
#include "TarnParameters.h"

namespace {

using sipt::Crlf;
using sipt::FarEnd;

// Text without a line end comes back whole, since find then gives npos. An empty string stays
// empty, so a Receive that got nothing compares equal to "".
std::string FirstLine(const std::string& text) { return text.substr(0, text.find("\r\n")); }

// The same request is written twice, once with full names and once with compact ones, and both
// must give the same value whichever spelling is asked for. So the spelling in the message and the
// spelling in the question are varied independently.
TEST(SipMessageReader, EveryNameInAnyCaseAndEveryCompactForm) {
    const SipMessage full(Crlf("INVITE sip:a@b SIP/2.0\n"
                               "Call-ID: c1\nContact: <sip:m@h>\nContent-Encoding: gzip\nContent-Length: 0\n"
                               "Content-Type: application/sdp\nFrom: <sip:f@h>;tag=1\nSubject: s\nSupported: k\n"
                               "To: <sip:t@h>\nVia: SIP/2.0/UDP h;branch=z9hG4bKv\nRefer-To: <sip:r@h>\nEvent: o\n"
                               "Allow-Events: u\nCSeq: 1 INVITE\n\n"));
    const SipMessage compact(Crlf("INVITE sip:a@b SIP/2.0\n"
                                  "i: c1\nm: <sip:m@h>\ne: gzip\nl: 0\nc: application/sdp\nf: <sip:f@h>;tag=1\n"
                                  "s: s\nk: k\nt: <sip:t@h>\nv: SIP/2.0/UDP h;branch=z9hG4bKv\nr: <sip:r@h>\no: o\n"
                                  "u: u\nCSeq: 1 INVITE\n\n"));
    const struct {
        const char* name;
        const char* compact;
        const char* value;
    } cases[] = {
        {"Call-ID", "i", "c1"},
        {"Contact", "m", "<sip:m@h>"},
        {"Content-Encoding", "e", "gzip"},
        {"Content-Length", "l", "0"},
        {"Content-Type", "c", "application/sdp"},
        {"From", "f", "<sip:f@h>;tag=1"},
        {"Subject", "s", "s"},
        {"Supported", "k", "k"},
        {"To", "t", "<sip:t@h>"},
        {"Via", "v", "SIP/2.0/UDP h;branch=z9hG4bKv"},
        {"Refer-To", "r", "<sip:r@h>"},
        {"Event", "o", "o"},
        {"Allow-Events", "u", "u"},
    };
    for (const auto& c : cases) {
        std::string upper = c.name;
        // toupper is only defined for values an unsigned char can hold (and EOF), hence the cast
        // before the call.
        for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        // Five spellings for each row; for Call-ID they are "Call-ID", "CALL-ID", whatever
        // CanonicalName makes of it, "i" and "I". CanonicalName's own result is not compared with
        // anything here, it only has to find the header.
        for (const std::string& asked : {std::string(c.name), upper, SipMessage::CanonicalName(c.name),
                                         std::string(c.compact), std::string(1, static_cast<char>(toupper(*c.compact)))}) {
            EXPECT_EQ(full.Header(asked), c.value) << asked;
            EXPECT_EQ(compact.Header(asked), c.value) << asked << " (compact)";
        }
    }
    EXPECT_EQ(full.Problem(), "");
    EXPECT_EQ(compact.Problem(), "");
    // The Part's text function reads the same.
    EXPECT_EQ(PlatformSip::GetHeader(compact.Text(), "Call-Id"), "c1");
    // A longer name that merely ends in a known one is a different header, and a header that is
    // absent reads as an empty string.
    EXPECT_EQ(PlatformSip::GetHeader(compact.Text(), "X-Call-ID"), "");
}

TEST(SipMessageReader, FoldedLinesSeveralFieldsAndLists) {
    // A line that starts with a blank or a tab continues the field above it. The Via hops come as
    // three entries in two fields, one of them under its compact name, to tell fields from list
    // entries.
    const SipMessage message(Crlf("SIP/2.0 200 OK\n"
                                  "Via: SIP/2.0/UDP a;branch=z9hG4bK1,\n SIP/2.0/UDP b;branch=z9hG4bK2\n"
                                  "v: SIP/2.0/UDP c;branch=z9hG4bK3\n"
                                  "Subject: one\n\t two  \n   three\n"
                                  "Record-Route: \"P, one\" <sip:p1;lr>, <sip:p2;lr>\n"
                                  "From: <sip:f@h>;tag=1\nTo: <sip:t@h>;tag=2\nCall-ID: c\nCSeq: 3 INVITE\n"
                                  "Content-Length: 0\n\n"));
    EXPECT_EQ(message.Problem(), "");
    // The break and all blanks around it shrink to one blank: "one", "\t two  " and "   three"
    // become "one two three".
    EXPECT_EQ(message.Header("subject"), "one two three");
    // Headers gives one string for each field, in message order, and does not split at commas:
    // three hops, but two strings. Splitting is left to SplitList.
    EXPECT_EQ(message.Headers("via"),
              (std::vector<std::string>{"SIP/2.0/UDP a;branch=z9hG4bK1, SIP/2.0/UDP b;branch=z9hG4bK2",
                                        "SIP/2.0/UDP c;branch=z9hG4bK3"}));
    // The comma inside the quoted "P, one" belongs to the display name, so the line splits into
    // two entries and not three.
    EXPECT_EQ(SipMessage::SplitList(message.Header("record-route")),
              (std::vector<std::string>{"\"P, one\" <sip:p1;lr>", "<sip:p2;lr>"}));
    // The Via lines a response copies: each field as it came, folds joined.
    EXPECT_EQ(PlatformSip::GetVia(message.Text()),
              "Via: SIP/2.0/UDP a;branch=z9hG4bK1, SIP/2.0/UDP b;branch=z9hG4bK2\r\n"
              "v: SIP/2.0/UDP c;branch=z9hG4bK3\r\n");
    EXPECT_TRUE(message.IsResponse());
    EXPECT_EQ(message.StatusCode(), 200);
}

// Each body as its own Content-Length gives it, whatever else the header
// block holds; without one (over UDP) the rest of the datagram.
TEST(SipMessageReader, BodiesByTheirOwnLength) {
    const std::string start = "INFO sip:a@b SIP/2.0\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\nFrom: <sip:f@h>;tag=1\n"
                              "To: <sip:t@h>;tag=2\nCall-ID: c\nCSeq: 2 INFO\n";
    // In the first row a match on the tail of X-Original-Content-Length would use 2 and read "he"
    // in place of "hello".
    const struct {
        const char* name;
        std::string headers;
        std::string body;
        const char* read;
    } cases[] = {
        {"a longer look-alike before the length", "X-Original-Content-Length: 2\nContent-Length: 5\n", "hello", "hello"},
        {"the compact form", "l: 5\n", "hello", "hello"},
        {"no length", "", "hello\r\nworld", "hello\r\nworld"},
        {"a length shorter than the datagram", "Content-Length: 3\n", "hello", "hel"},
        {"a length of 0", "Content-Length: 0\n", "hello", ""},
    };
    for (const auto& c : cases) {
        // The blank line that ends the headers is added here, so the rows must not bring their
        // own. The body is appended after Crlf has run, so its bytes reach the reader exactly as
        // the row gives them.
        const std::string text = Crlf(start + c.headers + "\n") + c.body;
        EXPECT_EQ(SipMessage(text).Body(), c.read) << c.name;
        EXPECT_EQ(PlatformSip::GetPacketContent(text), c.read) << c.name;
        // Bytes past the stated length are dropped without being a problem: with length 3, "hello"
        // reads as "hel" and the packet still checks as sound.
        EXPECT_EQ(PlatformSip::CheckPacket(text), "") << c.name;
    }
}

TEST(SipMessageReader, WhatCannotBeReadSaysWhy) {
    const std::string head = "INVITE sip:a@b SIP/2.0\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\nFrom: <sip:f@h>;tag=1\n"
                             "To: <sip:t@h>\nCall-ID: c\nCSeq: 1 INVITE\n";
    // The first row's body is 7 bytes long, so 5 and 7 would both fit and only their disagreement
    // is reported; the same length given twice is accepted. For Record-Route the problem quotes
    // just the entry that failed, as with 'sip:p2' behind a good first entry.
    const struct {
        std::string more;
        const char* problem;  // "" : read soundly
    } cases[] = {
        {"Content-Length: 5\ncontent-length: 7\n\nhellohe", "Content-Length given twice, differently"},
        {"Content-Length: 5\nl: 5\n\nhello", ""},
        {"Content-Length: 12x\n\nhello", "bad Content-Length"},
        {"Content-Length: 9\n\nhello", "Content-Length beyond the body"},
        {"Record-Route: garbage\nContent-Length: 0\n\n", "bad Record-Route 'garbage'"},
        {"Record-Route: <sip:p1;lr>, sip:p2\nContent-Length: 0\n\n", "bad Record-Route 'sip:p2'"},
        {"Record-Route: <sip:p1;lr\nContent-Length: 0\n\n", "bad Record-Route '<sip:p1;lr'"},
        {"Record-Route: <garbage>\nContent-Length: 0\n\n", "bad Record-Route '<garbage>'"},
        {"record-ROUTE: \"Proxy\" <sip:p1;lr>;x=1\nContent-Length: 0\n\n", ""},
        {"No colon here\nContent-Length: 0\n\n", "header line without a name and colon"},
    };
    for (const auto& c : cases) EXPECT_EQ(SipMessage(Crlf(head + c.more)).Problem(), c.problem) << c.more;
    // Cuts the head after its request line and puts " folded" in between, so the continuation has
    // no field above it to join.
    EXPECT_EQ(SipMessage(Crlf(head.substr(0, head.find('\n') + 1) + " folded\n" + head.substr(head.find('\n') + 1) +
                              "Content-Length: 0\n\n"))
                  .Problem(),
              "folded line before any header");
}

// ---------------------------------------------------------------------------
// The router and a channel with what comes in

std::vector<std::string> TakeEvents() {
    // Moving the list out and clearing it happen under one lock, so an event added under the same
    // mutex falls either into this batch or into the next one.
    std::lock_guard<std::mutex> hold(sipt::Events().mutex);
    std::vector<std::string> events = std::move(sipt::Events().events);
    // A moved-from vector is valid but its content is unspecified; clear makes it certainly empty
    // for the next batch.
    sipt::Events().events.clear();
    return events;
}

// The call id also goes into the branch, so each case is a transaction and a call of its own. The
// To carries no tag, as in a request that opens a call. The extra text must supply the remaining
// headers, the blank line and any body.
std::string Invite(int port, const std::string& callId, const std::string& extra) {
    return Crlf("INVITE sip:vesk@127.0.0.1 SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port) +
                ";branch=z9hG4bK-" + callId + "\nFrom: <sip:far@127.0.0.1:" + std::to_string(port) +
                ">;tag=far1\nTo: <sip:vesk@127.0.0.1>\nCall-ID: " + callId + "\nCSeq: 1 INVITE\n" + extra);
}

TEST(SipMessageRouter, UnreadableRequestsAreRefusedAndTakeNoChannel) {
    sipt::Rig rig(2);
    FarEnd far;
    // The ACK contradicts itself about its length just as the first INVITE does, so its method
    // alone accounts for the silence.
    const struct {
        std::string text;
        const char* answer;  // "" : nothing
    } cases[] = {
        {Invite(far.Port(), "dup-length", "Content-Length: 4\nContent-Length: 2\n\nv=0\n"), "SIP/2.0 400 Bad Request"},
        {Invite(far.Port(), "bad-route", "Record-Route: garbage\nContent-Length: 0\n\n"), "SIP/2.0 400 Bad Request"},
        // An ACK is never answered; a request without its CSeq cannot be.
        {Crlf("ACK sip:vesk@127.0.0.1 SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(far.Port()) +
              ";branch=z9hG4bKa\nFrom: <sip:far@h>;tag=1\nTo: <sip:vesk@h>\nCall-ID: a\nCSeq: 1 ACK\n"
              "Content-Length: 1\nl: 2\n\nxy"),
         ""},
        {Crlf("BYE sip:vesk@127.0.0.1 SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(far.Port()) +
              ";branch=z9hG4bKb\nFrom: <sip:far@h>;tag=1\nTo: <sip:vesk@h>\nCall-ID: b\nContent-Length: 0\n\n"),
         ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rig.Deliver(far, c.text), nullptr) << FirstLine(c.text);
        // Where silence is expected the wait always runs its full time, so it is kept short; an
        // expected answer gets far longer.
        const std::string answer = far.Receive(*c.answer != '\0' ? 5000 : 200);
        EXPECT_EQ(FirstLine(answer), c.answer) << c.text;
        if (!answer.empty()) {
            EXPECT_EQ(PlatformSip::GetHeader(answer, "call-id"), PlatformSip::GetHeader(c.text, "i"));
        }
    }
    EXPECT_EQ(rig.CountWaiting(), 2);
    EXPECT_EQ(PlatformSip::CountCalls(), 0u);
    EXPECT_TRUE(TakeEvents().empty());
}

// A call whose far end writes every header its own way: compact forms,
// other cases, folded lines. The call is offered with the right values,
// digits in compact INFOs are heard, and its BYE ends it.
TEST(SipMessageRouter, ACallInCompactFormsAndAnyCase) {
    sipt::Rig rig(2);
    FarEnd far;
    const std::string port = std::to_string(far.Port());
    const std::string common = "v: SIP/2.0/UDP 127.0.0.1:" + port + ";branch=z9hG4bK-%\n"
                               "f: <sip:far@127.0.0.1:" + port + ">\n ;tag=far1\nt: <sip:vesk@127.0.0.1>%TAG%\n"
                               "i: compact-1\nm: <sip:far@127.0.0.1:" + port + ">\n";
    // Fills the template for one request. The first '%' in the text has to be the one in the
    // branch, so the start line must not contain any and the Via must stay ahead of the To. An
    // empty tag leaves the To bare, as the INVITE needs.
    const auto message = [&](const std::string& start, const std::string& branch, const std::string& tag,
                             const std::string& rest) {
        std::string text = start + "\n" + common + rest;
        text.replace(text.find('%'), 1, branch);
        text.replace(text.find("%TAG%"), 5, tag);
        return Crlf(text);
    };
    rig.Deliver(far, message("INVITE sip:vesk@127.0.0.1 SIP/2.0", "1", "", "CSEQ: 1 INVITE\nL: 0\n\n"));
    std::string ok;
    rig.Channel(0)->Post([&rig] { rig.Platform(0)->AnswerCall(nullptr); });
    rig.DrainAll();
    // Other responses may arrive ahead of the 200, so they are skipped until it comes or a wait
    // ends with nothing.
    for (std::string got = far.Receive(5000); !got.empty(); got = far.Receive(2000)) {
        if (FirstLine(got) == "SIP/2.0 200 OK") {
            ok = got;
            break;
        }
    }
    ASSERT_FALSE(ok.empty());
    // Our answer names the tag the folded From carried (the fold is one
    // blank), and its Via.
    EXPECT_EQ(PlatformSip::GetHeader(ok, "from"), "<sip:far@127.0.0.1:" + port + "> ;tag=far1");
    EXPECT_EQ(PlatformSip::GetHeader(ok, "via"), "SIP/2.0/UDP 127.0.0.1:" + port + ";branch=z9hG4bK-1");
    const std::string to = PlatformSip::GetHeader(ok, "to");
    // Keeps the ";tag=" in front, so the piece can replace %TAG% as it is in every later request
    // of this call.
    const std::string ourTag = to.substr(to.find(";tag="));
    rig.Deliver(far, message("ACK sip:vesk@127.0.0.1 SIP/2.0", "2", ourTag, "cseq: 1 ACK\nl: 0\n\n"));
    EXPECT_EQ(rig.Platform(0)->GetSipState().Get(), SipState::SSInCall);
    // Throws away the events of the call's setup, so that the comparison below sees those of the
    // digits alone.
    TakeEvents();

    // Digits in INFOs written three ways.
    const std::vector<std::string> infos = {
        "c: application/dtmf-relay\nl: 24\n\nSignal=5\r\nDuration=160\r\n",
        "CONTENT-TYPE: application/dtmf-relay\nX-Content-Length: 2\nContent-Length: 24\n\nSignal=7\r\nDuration=160\r\n",
        "content-type: application/dtmf\n\n9",
    };
    // The INVITE used 1, so the INFOs take 2, 3 and 4. The stated 24 counts both bytes of each
    // line end: 8 + 2 + 12 + 2.
    int cseq = 2;
    for (const std::string& info : infos) {
        // Adding 10 gives the branches 12 to 14; without it the first INFO would share branch 2
        // with the ACK.
        rig.Deliver(far, message("INFO sip:vesk@127.0.0.1 SIP/2.0", std::to_string(cseq + 10), ourTag,
                                 "CSeq: " + std::to_string(cseq) + " INFO\n" + info));
        EXPECT_EQ(FirstLine(far.Receive(5000)), "SIP/2.0 200 OK");
        ++cseq;
    }
    // Three different digits give the same event text, so the events only prove how many were
    // heard; the digits themselves are fetched next.
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"0 6", "0 6", "0 6"}));
    std::vector<unsigned char> digits;
    // Takes digits until GetDigit returns something other than CRV_OK. They come in the order sent
    // and as numbers, 5 and not the character '5'.
    for (unsigned char digit = 0; rig.Channel(0)->GetDigit(digit) == CRV_OK;) digits.push_back(digit);
    EXPECT_EQ(digits, (std::vector<unsigned char>{5, 7, 9}));

    rig.Deliver(far, message("BYE sip:vesk@127.0.0.1 SIP/2.0", "9", ourTag, "Cseq: 9 BYE\nl: 0\n\n"));
    EXPECT_EQ(FirstLine(far.Receive(5000)), "SIP/2.0 200 OK");
    // The 200 reaching the far end does not show that the channel has finished, so its queue is
    // drained before state and events are read.
    rig.DrainAll();
    EXPECT_EQ(rig.Platform(0)->GetSipState().Get(), SipState::SSReady);
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"0 4 0", "0 5"}));
    EXPECT_EQ(PlatformSip::CountCalls(), 0u);
}

}  // namespace
