// Routing and the answers outside a dialog through a channel-layer
// instance, TCP framing and connections, and retransmission on a driven
// clock.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "FramingCases.h"
#include "SipRig.h"
#include "TarnLog.h"
#include "TarnParameters.h"
#include "TarnTimer.h"
#include "TarnUtils.h"
#include "TcpClient.h"
#include "TcpHandler.h"
#include "TestSupport.h"
#include "platform/Clock.h"

namespace {

using sipt::Crlf;
using sipt::FarEnd;
using sipt::Request;
using sipt::TakeEvents;

// Upper bound in milliseconds for an answer that must come. Checks that nothing comes pass 100 or
// 200 instead, because silence has to be sat out for the whole bound.
constexpr int kAnswerMs = 5000;

// Without a CRLF, find gives npos and substr returns the whole text, so an empty answer stays ""
// and compares equal to the "" status of the rows that expect silence.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find("\r\n")); }

// ---------------------------------------------------------------------------
// Outside a dialog

TEST(SipOutOfDialog, AnswersAndChannelsLeftFree) {
    // The rows share this rig, so a channel or call that one row fails to release also shows up in
    // the checks of the rows after it.
    sipt::Rig rig(3);
    FarEnd far;
    struct Case {
        std::string request;
        const char* status;  // "" when nothing may come back
        int waitingAfter;    // channels free once the answer is out
    } cases[] = {
        {Request("OPTIONS", far.Port(), "o-1", 0), "SIP/2.0 200 OK", 3},  // CSeq 0 is no duplicate
        {Request("NOTIFY", far.Port(), "n-1", 1, "Event: message-summary\r\n"), "SIP/2.0 200 OK", 3},
        {Request("NOTIFY", far.Port(), "n-2", 1, "Event: presence\r\n"), "SIP/2.0 489 Bad Event", 3},
        {Request("BYE", far.Port(), "unknown-1", 2), "SIP/2.0 481 Call Leg/Transaction Does Not Exist", 3},
        {Request("CANCEL", far.Port(), "unknown-2", 2), "SIP/2.0 481 Call Leg/Transaction Does Not Exist", 3},
        {Request("ACK", far.Port(), "unknown-3", 2), "", 3},
        {Request("SUBSCRIBE", far.Port(), "s-1", 1), "SIP/2.0 501 Not Implemented", 3},
        {Request("MESSAGE", far.Port(), "m-1", 1), "SIP/2.0 501 Not Implemented", 3},
        {Request("UPDATE", far.Port(), "u-1", 1), "SIP/2.0 501 Not Implemented", 3},
        {Request("PRACK", far.Port(), "p-1", 1), "SIP/2.0 501 Not Implemented", 3},
        {Request("REFER", far.Port(), "r-1", 1), "SIP/2.0 501 Not Implemented", 3},
        {Crlf("SIP/2.0 180 Ringing\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=x\nFrom: <sip:a@b>;tag=1\n"
              "To: <sip:c@d>;tag=2\nCall-ID: stray-1\nCSeq: 1 INVITE\nContent-Length: 0\n\n"),
         "", 3},
    };
    for (const Case& c : cases) {
        rig.Deliver(far, c.request);
        const std::string answer = far.Receive(c.status[0] == '\0' ? 200 : kAnswerMs);
        EXPECT_EQ(FirstLine(answer), c.status) << FirstLine(c.request);
        if (!answer.empty()) {
            EXPECT_EQ(PlatformSip::GetHeader(answer, "call-id"), PlatformSip::GetHeader(c.request, "call-id"));
            EXPECT_EQ(PlatformSip::GetHeader(answer, "cseq"), PlatformSip::GetHeader(c.request, "cseq"));
        }
        // The answer can reach the far end before the channel's own thread has finished with the
        // request, so the queued work has to run out before channels and calls are counted.
        rig.DrainAll();
        EXPECT_EQ(rig.CountWaiting(), c.waitingAfter) << FirstLine(c.request);
        EXPECT_EQ(PlatformSip::CountCalls(), 0u) << FirstLine(c.request);
    }
    // Only the answered OPTIONS and NOTIFY used a channel, and raised nothing.
    EXPECT_TRUE(TakeEvents().empty());
}

TEST(SipOutOfDialog, OptionsAnswerCarriesAllowAndGoesToContact) {
    sipt::Rig rig(1);
    FarEnd far;
    rig.Deliver(far, Request("OPTIONS", far.Port(), "o-2", 7));
    const std::string answer = far.Receive(kAnswerMs);
    // The comparison is on the exact text, so changing the order or spacing of the methods fails
    // here and in the busy-channel test below.
    EXPECT_EQ(PlatformSip::GetHeader(answer, "allow"), "INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY");
    EXPECT_EQ(PlatformSip::GetHeader(answer, "cseq"), "7 OPTIONS");
    // The answering side has to put a tag into To; SIP requires one in every answer except a 100.
    EXPECT_NE(PlatformSip::GetHeader(answer, "to").find(";tag="), std::string::npos);
}

TEST(SipOutOfDialog, RegisterIsRefusedWith488AndTheCallEnds) {
    sipt::Rig rig(1);
    FarEnd far;
    rig.Deliver(far, Request("REGISTER", far.Port(), "reg-1", 3));
    const std::string answer = far.Receive(kAnswerMs);
    EXPECT_EQ(FirstLine(answer), "SIP/2.0 488 Not Acceptable Here");
    EXPECT_EQ(PlatformSip::GetHeader(answer, "cseq"), "3 REGISTER");
    rig.DrainAll();
    // The event text starts with the channel, here 0. The 5 after it is what the tests in this
    // file see when a call ends, followed by a reason when there is one.
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"0 5"}));
    EXPECT_EQ(PlatformSip::CountCalls(), 0u);
}

TEST(SipOutOfDialog, StrayOkToInviteGetsAckThenBye) {
    sipt::Rig rig(1);
    FarEnd far;
    const std::string ok = Crlf("SIP/2.0 200 OK\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=x\n"
                                "From: <sip:vesk@127.0.0.1>;tag=ours\nTo: <sip:far@127.0.0.1>;tag=theirs\n"
                                "Call-ID: stray-2\nCSeq: 5 INVITE\nContact: <sip:far@127.0.0.1:" +
                                std::to_string(far.Port()) + ">\nContent-Length: 0\n\n");
    // A null result means that no platform took the message: the ACK and the BYE both go out
    // without a channel, which is why the one channel is still waiting at the end.
    EXPECT_EQ(rig.Deliver(far, ok), nullptr);
    const std::string ack = far.Receive(kAnswerMs);
    const std::string bye = far.Receive(kAnswerMs);
    // The request line must come from the Contact of the 200. Its To header has the same user and
    // host but no port, so an address taken from there would not match.
    EXPECT_EQ(FirstLine(ack), "ACK sip:far@127.0.0.1:" + std::to_string(far.Port()) + " SIP/2.0");
    EXPECT_EQ(PlatformSip::GetHeader(ack, "cseq"), "5 ACK");
    EXPECT_EQ(FirstLine(bye).substr(0, 4), "BYE ");
    // The ACK keeps the number of the INVITE it acknowledges, 5, while the BYE is a new request of
    // the same dialog and counts on: 5 + 1 = 6.
    EXPECT_EQ(PlatformSip::GetHeader(bye, "cseq"), "6 BYE");
    EXPECT_EQ(PlatformSip::GetHeader(bye, "call-id"), "stray-2");
    EXPECT_EQ(rig.CountWaiting(), 1);
    EXPECT_TRUE(TakeEvents().empty());
}

// With every channel busy, requests outside a dialog are still answered
// (without a channel); a new call is dropped, and its sender resends it.
TEST(SipOutOfDialog, AllChannelsBusyStillAnswersOutsideADialog) {
    sipt::Rig rig(1);
    FarEnd far;
    // Taking the only channel out of the waiting state is enough to leave the router none to hand
    // out, so each row below must get a null result.
    rig.Channel(0)->SetState(CS_IN_CALL);
    const struct {
        std::string request;
        const char* status;
    } rows[] = {
        {Request("OPTIONS", far.Port(), "o-3", 1), "SIP/2.0 200 OK"},
        {Request("NOTIFY", far.Port(), "n-3", 2, "Event: message-summary\r\n"), "SIP/2.0 200 OK"},
        {Request("REGISTER", far.Port(), "r-3", 3), "SIP/2.0 488 Not Acceptable Here"},
        {Request("INVITE", far.Port(), "i-3", 4), ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(rig.Deliver(far, row.request), nullptr);
        // Only the INVITE row expects silence. It waits 200 ms, and the header checks are then
        // skipped because there is no answer to read.
        const std::string answer = far.Receive(row.status[0] == '\0' ? 200 : kAnswerMs);
        EXPECT_EQ(FirstLine(answer), row.status) << FirstLine(row.request);
        if (answer.empty()) continue;
        EXPECT_EQ(PlatformSip::GetHeader(answer, "cseq"), PlatformSip::GetHeader(row.request, "cseq"));
        EXPECT_NE(PlatformSip::GetHeader(answer, "to").find(";tag="), std::string::npos);
        if (FirstLine(row.request).rfind("OPTIONS", 0) == 0) {
            EXPECT_EQ(PlatformSip::GetHeader(answer, "allow"), "INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY");
        }
    }
    EXPECT_EQ(PlatformSip::CountCalls(), 0u);
}

TEST(SipOutOfDialog, DatagramsBeyondTwoThousandBytesAreReadWhole) {
    sipt::Rig rig(1);
    FarEnd far;
    const std::string padding(30000, 'p');
    rig.Udp();
    // The request goes through the real socket and ReceiveOne, since the size of the read is what
    // is tested. 30000 bytes of padding still fit in one datagram, whose payload over IPv4 can be
    // 65507 bytes.
    far.SendTo(rig.Port(), Request("OPTIONS", far.Port(), "big-1", 1, "X-Padding: " + padding + "\r\n"));
    ASSERT_TRUE(rig.Udp()->ReceiveOne(kAnswerMs));
    rig.DrainAll();
    EXPECT_EQ(PlatformSip::GetHeader(far.Receive(kAnswerMs), "call-id"), "big-1");
}

// The application asks its idle channel to wait again while the router
// gives that channel a new dialog: the dialog is still served, and no
// second dialog takes the channel meanwhile.
TEST(SipOutOfDialog, AWaitRequestRacingANewDialogLosesNothing) {
    sipt::Rig rig(1);
    FarEnd far;
    std::promise<void> gate;
    // The job posted below needs its own copy of the future. A std::future can only be moved,
    // while a shared_future can be copied into the lambda.
    std::shared_future<void> opened = gate.get_future().share();
    // Holds the channel's thread until the gate opens, so that the wait request and the new dialog
    // pile up behind it in a fixed order instead of depending on thread timing.
    rig.Channel(0)->Post([opened] { opened.wait(); });
    rig.Channel(0)->SubmitClientRequest(CCR_WAIT_CALL, 0);
    const std::string source = "127.0.0.1:" + std::to_string(far.Port());
    // The router has to give the channel to this dialog although the earlier wait request has not
    // been worked off yet. The OPTIONS itself cannot be served before the gate opens.
    EXPECT_NE(PlatformSip::HandlePacket(Request("OPTIONS", far.Port(), "race-1", 1), source, rig.Instance(), nullptr,
                                        rig.Udp()),
              nullptr);
    rig.Channel(0)->SetState(CS_WAITING);  // as the racing request leaves it
    // By its state the channel now looks free, yet it is already promised to race-1. Going by the
    // state alone would put a second dialog on it, so the INVITE has to be turned away with null.
    EXPECT_EQ(PlatformSip::HandlePacket(Request("INVITE", far.Port(), "race-2", 1), source, rig.Instance(), nullptr,
                                        rig.Udp()),
              nullptr);
    // This must come before DrainAll, which would otherwise wait for a thread that is itself
    // waiting for the gate.
    gate.set_value();
    rig.DrainAll();
    const std::string answer = far.Receive(kAnswerMs);
    EXPECT_EQ(FirstLine(answer), "SIP/2.0 200 OK");
    EXPECT_EQ(PlatformSip::GetHeader(answer, "call-id"), "race-1");
    // The dropped INVITE gets no answer of its own, so the 200 to race-1 stays the only message.
    EXPECT_EQ(far.Receive(200), "");
    EXPECT_EQ(rig.CountWaiting(), 1);
}

// ---------------------------------------------------------------------------
// Inside a dialog

// A platform holding a call whose Call-ID is in the call table.
void EnterDialog(sipt::Rig& rig, const std::string& callId, int32_t state) {
    PlatformSip* sip = rig.Platform(0);
    rig.Channel(0)->SetState(CS_IN_CALL);
    // The dialog's fields are changed on the channel's own thread, as in the rest of these tests.
    // The Call-ID is captured by value, so the job does not depend on the caller's string.
    rig.Channel(0)->Post([sip, callId, state] {
        sip->m_Dialog.m_sCallId = callId;
        sip->SetSipState(state);
    });
    // The job must be done before the platform enters the call table, or a message could be routed
    // to a dialog that has no Call-ID or state yet.
    rig.DrainAll();
    PlatformSip::SetPlatform(callId, sip);
}

// A call offered to channel 0 (its INVITE stored) whose answers go to far.
void EnterOfferedDialog(sipt::Rig& rig, FarEnd& far, const std::string& callId) {
    // Only the state says that a 100 was sent; none goes out. The first thing the far end receives
    // is therefore the answer that the test is about.
    EnterDialog(rig, callId, SipState::SSSentTrying);
    PlatformSip* sip = rig.Platform(0);
    rig.Channel(0)->Post([sip, &far, callId] {
        sip->SetIncoming("SEinvite", Request("INVITE", far.Port(), callId, 1));
        // The INVITE is stored directly and does not pass through the router, so the address for
        // the answers is set by hand.
        sip->m_Dialog.m_sReplyHost = "127.0.0.1";
        sip->m_Dialog.m_nReplyPort = far.Port();
    });
    rig.DrainAll();
}

// The same text is delivered twice and the two answers are compared whole, so a repeat must not be
// built afresh with a new tag. Only the higher CSeq, 10 after 9, counts as a new request.
TEST(SipDialog, RetransmittedRequestGetsTheSameAnswerAgain) {
    sipt::Rig rig(1);
    FarEnd far;
    EnterDialog(rig, "d-1", SipState::SSInCall);
    const std::string options = Request("OPTIONS", far.Port(), "d-1", 9);
    rig.Deliver(far, options);
    const std::string first = far.Receive(kAnswerMs);
    rig.Deliver(far, options);
    const std::string again = far.Receive(kAnswerMs);
    EXPECT_EQ(FirstLine(first), "SIP/2.0 200 OK");
    EXPECT_EQ(again, first);
    rig.Deliver(far, Request("OPTIONS", far.Port(), "d-1", 10));
    EXPECT_EQ(PlatformSip::GetHeader(far.Receive(kAnswerMs), "cseq"), "10 OPTIONS");
}

TEST(SipDialog, RetransmittedOkToOurInviteGetsTheStoredAckAgain) {
    sipt::Rig rig(1);
    FarEnd far;
    EnterDialog(rig, "d-3", SipState::SSInCall);
    const std::string ok = Crlf("SIP/2.0 200 OK\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=x\n"
                                "From: <sip:vesk@127.0.0.1>;tag=ours\nTo: <sip:far@127.0.0.1>;tag=theirs\n"
                                "Call-ID: d-3\nCSeq: 5 INVITE\nContent-Length: 0\n\n");
    // At this point no ACK has been sent yet. The ACK is put in place by the job below, and the
    // second delivery of this same 200 is the one that must bring it back.
    rig.Deliver(far, ok);
    PlatformSip* sip = rig.Platform(0);
    // The ACK has no Via, From or To. A match with this text after the repeated 200 therefore
    // shows that the stored message was sent, not one built from the dialog.
    const std::string ack = "ACK sip:far@127.0.0.1 SIP/2.0\r\nCall-ID: d-3\r\nCSeq: 5 ACK\r\n\r\n";
    rig.Channel(0)->Post([sip, &far, ack] {
        sip->m_Dialog.m_nReplyPort = far.Port();
        sip->SendPacket(ack, "127.0.0.1", false);
    });
    rig.DrainAll();
    // Takes the first sending off the socket, so that the same text read further down can only be
    // the second one.
    EXPECT_EQ(far.Receive(kAnswerMs), ack);
    rig.Deliver(far, ok);
    EXPECT_EQ(far.Receive(kAnswerMs), ack);
    // A 200 to another request is no reason to acknowledge again.
    rig.Deliver(far, Crlf("SIP/2.0 200 OK\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=y\n"
                          "From: <sip:vesk@127.0.0.1>;tag=ours\nTo: <sip:far@127.0.0.1>;tag=theirs\n"
                          "Call-ID: d-3\nCSeq: 5 BYE\nContent-Length: 0\n\n"));
    // The CSeq number is 5, as in the INVITE, so the number alone must not trigger the ACK; the
    // method after it differs.
    EXPECT_EQ(far.Receive(200), "");
}

TEST(SipDialog, FinalFailureOfOurInviteIsAckedAndKeepsTheRealCode) {
    sipt::Rig rig(1);
    FarEnd far;
    EnterDialog(rig, "d-2", SipState::SSSentInvite);
    rig.Channel(0)->Post([&rig, &far] {
        rig.Platform(0)->m_Dialog.m_sReplyHost = "127.0.0.1";
        rig.Platform(0)->m_Dialog.m_nReplyPort = far.Port();
    });
    // A provisional answer other than 180 is handled by the generic rules: nothing is sent.
    rig.Deliver(far, Crlf("SIP/2.0 183 Session Progress\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=x\n"
                          "From: <sip:vesk@127.0.0.1>;tag=ours\nTo: <sip:far@127.0.0.1>;tag=theirs\n"
                          "Call-ID: d-2\nCSeq: 4 INVITE\nContent-Length: 0\n\n"));
    // A provisional answer needs no ACK. Silence here also means that the ACK read below belongs
    // to the 499.
    EXPECT_EQ(far.Receive(100), "");
    EXPECT_TRUE(TakeEvents().empty());
    rig.Deliver(far, Crlf("SIP/2.0 499 Odd Failure\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=x\n"
                          "From: <sip:vesk@127.0.0.1>;tag=ours\nTo: <sip:far@127.0.0.1>;tag=theirs\n"
                          "Call-ID: d-2\nCSeq: 4 INVITE\nContent-Length: 0\n\n"));
    const std::string ack = far.Receive(kAnswerMs);
    EXPECT_EQ(ack.substr(0, 4), "ACK ");
    // The ACK to a failure reuses the number of the INVITE, so 4 INVITE is acknowledged with 4
    // ACK.
    EXPECT_EQ(PlatformSip::GetHeader(ack, "cseq"), "4 ACK");
    rig.DrainAll();
    // 499 has to come through both events unchanged, not replaced by a more usual code, and the
    // last event carries the reason phrase as well. The order counts: the failure first, then the
    // end of the call.
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"0 4 499", "0 5 499 Odd Failure"}));
    EXPECT_EQ(PlatformSip::CountCalls(), 0u);
}

// ---------------------------------------------------------------------------
// Retransmission on the process clock, driven by the test

class SipRetransmission : public ::testing::Test {
protected:
    // The source is in place before the test body creates its rig, so every time the rig takes
    // from this clock is on the driven scale from the start.
    void SetUp() override { tarn::plat::Clock::SetSource(&m_Clock); }
    // Runs after the test body, whose rig is gone by then, and before the fixture is destroyed, so
    // the process clock never points at a dead m_Clock.
    void TearDown() override { tarn::plat::Clock::SetSource(nullptr); }

    // Seconds after the first send at which the far end heard the request.
    std::vector<int> Run(sipt::Rig& rig, FarEnd& far, int seconds, int answerAt = -1) {
        std::vector<int> heard;
        // The seconds count from the start of this call. In a second Run on the same rig, s = 1
        // follows the last second of the first: after 18 seconds it stands for t+19.
        for (int s = 1; s <= seconds; ++s) {
            m_Clock.AdvanceSeconds(1);
            // The answer is delivered before the pass of the same second, so a resend due in that
            // second would already be called off. Its Call-ID is fixed to r-1, which the test must
            // have used in EnterDialog.
            if (s == answerAt) {
                rig.Deliver(far, Crlf("SIP/2.0 100 Trying\nVia: SIP/2.0/UDP 127.0.0.1;branch=x\nFrom: <sip:a@b>;tag=1\n"
                                      "To: <sip:c@d>\nCall-ID: r-1\nCSeq: 1 INVITE\nContent-Length: 0\n\n"));
            }
            PlatformSip::RetransmitPass(tarn::plat::Clock::WallSeconds(), nullptr);
            // The sends must be finished before the far end is polled with no wait at all, or a
            // resend would be counted in a later second.
            rig.DrainAll();
            while (!far.Receive(0).empty()) heard.push_back(s);
        }
        return heard;
    }

    void SendInvite(sipt::Rig& rig, FarEnd& far) {
        PlatformSip* sip = rig.Platform(0);
        // The host is passed to SendPacket, but the port comes from the dialog, so it has to be
        // set first.
        rig.Channel(0)->Post([sip, &far] {
            sip->m_Dialog.m_nReplyPort = far.Port();
            // The last argument asks for the message to be recorded for resending. The ACK in the
            // dialog test passes false, since an ACK gets no answer that could end the resending.
            sip->SendPacket("INVITE sip:far@127.0.0.1 SIP/2.0\r\nCall-ID: r-1\r\n\r\n", "127.0.0.1", true);
        });
        rig.DrainAll();
        // Takes the first send off the socket, so that Run hears resends only. A failed ASSERT
        // leaves just this helper, and the calling test goes on.
        ASSERT_FALSE(far.Receive(kAnswerMs).empty());
    }

    tarn::plat::ManualClock m_Clock;
};

// After the first wait of 3 s the gaps grow by two: 3 + 1 = 4, 4 + 3 = 7, 7 + 5 = 12. The last
// message then gets 12 + 7 = 19 s before the call is given up.
TEST_F(SipRetransmission, ResendsAtThreeFourSevenTwelveAndGivesUpAtNineteen) {
    sipt::Rig rig(1);
    FarEnd far;
    EnterDialog(rig, "r-1", SipState::SSSentInvite);
    SendInvite(rig, far);
    TakeEvents();
    // Stops one second short of the end: at t+18 the call must still stand and must have raised no
    // event.
    EXPECT_EQ(Run(rig, far, 18), (std::vector<int>{3, 4, 7, 12}));
    EXPECT_TRUE(TakeEvents().empty());
    EXPECT_TRUE(Run(rig, far, 3).empty());  // t+19..21: given up, nothing more sent
    // The call is gone, and says why.
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"0 5 no answer after 19 s"}));
    // Giving up must also remove the recorded message, or later passes would still find it.
    EXPECT_EQ(PlatformSip::CountOutgoing(), 0u);
}

// The unanswered messages of many calls: each is resent on its own
// schedule, and the calls past their last resend are given up one a pass.
TEST_F(SipRetransmission, ManyCallsAreResentAndGivenUpOneAPass) {
    constexpr int kCalls = 6;
    sipt::Rig rig(kCalls);
    FarEnd far;
    for (int i = 0; i < kCalls; ++i) {
        PlatformSip* sip = rig.Platform(i);
        rig.Channel(i)->SetState(CS_IN_CALL);
        const std::string callId = "m-" + std::to_string(i);
        rig.Channel(i)->Post([sip, &far, callId] {
            sip->m_Dialog.m_sCallId = callId;
            sip->SetSipState(SipState::SSSentInvite);
            sip->m_Dialog.m_nReplyPort = far.Port();
            sip->SendPacket("INVITE sip:far@127.0.0.1 SIP/2.0\r\nCall-ID: " + callId + "\r\n\r\n", "127.0.0.1", true);
        });
    }
    rig.DrainAll();
    // Takes one first send for each call off the socket, so that the counting below starts with
    // the resends.
    for (int i = 0; i < kCalls; ++i) ASSERT_FALSE(far.Receive(kAnswerMs).empty());
    TakeEvents();
    EXPECT_EQ(PlatformSip::CountOutgoing(), static_cast<size_t>(kCalls));
    std::map<int, int> heard;  // second after the first send: messages resent
    std::vector<int> givenUp;  // second of each call's end
    // Six calls due at second 19 and given up one a pass need the passes 19 to 24, and 18 + 6 = 24
    // is the last second of the loop.
    for (int second = 1; second <= 18 + kCalls; ++second) {
        m_Clock.AdvanceSeconds(1);
        PlatformSip::RetransmitPass(tarn::plat::Clock::WallSeconds(), nullptr);
        rig.DrainAll();
        while (!far.Receive(0).empty()) ++heard[second];
        for (const std::string& event : TakeEvents()) {
            // Only the kind of event and its second are noted. The channel in front and the
            // seconds behind are left open, so the order in which the calls end does not matter.
            if (event.find(" 5 no answer after ") != std::string::npos) givenUp.push_back(second);
        }
    }
    // All six messages are resent in the same second, four times over. No entry after 12 means
    // that the calls queued for giving up are not resent while they wait their turn.
    EXPECT_EQ(heard, (std::map<int, int>{{3, kCalls}, {4, kCalls}, {7, kCalls}, {12, kCalls}}));
    EXPECT_EQ(givenUp, (std::vector<int>{19, 20, 21, 22, 23, 24}));
    EXPECT_EQ(PlatformSip::CountOutgoing(), 0u);
}

TEST_F(SipRetransmission, AnyAnswerEndsTheResending) {
    sipt::Rig rig(1);
    FarEnd far;
    EnterDialog(rig, "r-1", SipState::SSSentInvite);
    SendInvite(rig, far);
    // The 100 arrives in second 5, after the resends at 3 and 4, and cancels those at 7 and 12.
    // Running to 25 also passes the point at which an unanswered call would be given up.
    EXPECT_EQ(Run(rig, far, 25, 5), (std::vector<int>{3, 4}));
    EXPECT_EQ(PlatformSip::CountOutgoing(), 0u);
}

TEST_F(SipRetransmission, NothingIsRecordedOverTcp) {
    sipt::Rig rig(1);
    TcpHandler handler(rig.Instance(), 0, "127.0.0.1");
    ASSERT_TRUE(handler.Open());
    TcpClient* client = handler.AddClient("127.0.0.1", handler.GetPort(), true);
    PlatformSip* sip = rig.Platform(0);
    // The link is made in both directions: the platform needs the connection to send on, and the
    // client needs to know its user, because a client without one is reaped.
    sip->SetTcpClient(client);
    client->AddPlatform(sip);
    rig.Channel(0)->Post([sip] {
        sip->m_Dialog.m_sCallId = "t-1";
        // Recording is asked for with true all the same. Nothing may be recorded, because TCP
        // itself repeats what gets lost.
        sip->SendPacket("OPTIONS sip:x SIP/2.0\r\n\r\n", "127.0.0.1", true);
    });
    rig.DrainAll();
    EXPECT_EQ(PlatformSip::CountOutgoing(), 0u);
    // The handler is declared after the rig and so destroyed before it. The call is ended here,
    // while the client that the platform points to still exists.
    rig.Channel(0)->Post([sip] { sip->CleanupCall(true); });
    rig.DrainAll();
}

// A rejected INVITE waits for its ACK 32 s at most.
TEST_F(SipRetransmission, ARejectionWithoutAckReleasesTheChannelAfter32Seconds) {
    sipt::Rig rig(1);
    FarEnd far;
    EnterOfferedDialog(rig, far, "busy-1");
    PlatformSip* sip = rig.Platform(0);
    rig.Channel(0)->Post([sip] {
        // The parameters stay with the caller, who deletes them as soon as RejectCall returns.
        // RejectCall must not keep the pointer for the later wait.
        auto* reason = new TarnParameters("test");
        reason->m_Items = {"486 Busy Here"};
        sip->RejectCall(reason);
        delete reason;
    });
    rig.DrainAll();
    EXPECT_EQ(FirstLine(far.Receive(kAnswerMs)), "SIP/2.0 486 Busy Here");
    TakeEvents();
    // One second short of the limit: the rejection has gone out, but the call must still be held
    // for its ACK.
    m_Clock.AdvanceSeconds(31);
    rig.Channel(0)->Post([] {});  // one pass of the channel's thread on the moved clock
    rig.DrainAll();
    EXPECT_TRUE(TakeEvents().empty());
    m_Clock.AdvanceSeconds(1);
    // No job is posted this time, so the channel's thread has to notice the expired wait by
    // itself; the test can only poll until both events are there.
    EXPECT_TRUE(vesk::test::Eventually([&] {
        rig.DrainAll();
        // The events are added by other threads, so even a look at their number needs the mutex.
        // It is released at the end of each try, which lets the next event in.
        std::lock_guard<std::mutex> hold(sipt::Events().mutex);
        return sipt::Events().events.size() >= 2;
    }));
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"0 4 0", "0 5"}));
    EXPECT_EQ(rig.Channel(0)->GetState(), CS_WAITING);
}

TEST(SipTimer, BothInviteTimeoutsShareOneIdThatCleanupCancels) {
    sipt::Rig rig(2);
    FarEnd far;
    EnterOfferedDialog(rig, far, "inv-1");
    PlatformSip* sip = rig.Platform(0);
    // Each platform needs an id of its own, or cleaning up one call would cancel the time-out of
    // another.
    EXPECT_NE(sip->GetInviteTimerId(), rig.Platform(1)->GetInviteTimerId());
    // The timer is shared by the platforms, so the checks compare with the count found here and
    // not with zero.
    const size_t before = PlatformSip::m_pTimer->GetPendingCount();
    rig.Channel(0)->Post([sip] { sip->HandleInviteError(); });
    rig.DrainAll();
    EXPECT_EQ(FirstLine(far.Receive(kAnswerMs)), "SIP/2.0 487 Request Terminated");
    // Refusing the INVITE starts exactly one new time-out, the wait for the ACK to the 487.
    EXPECT_EQ(PlatformSip::m_pTimer->GetPendingCount(), before + 1);
    rig.Channel(0)->Post([sip] { sip->CleanupCall(true); });
    rig.DrainAll();
    EXPECT_EQ(PlatformSip::m_pTimer->GetPendingCount(), before);
}

// The timer's time-outs reach the dialog as its own events: the first
// refuses the unanswered INVITE with a 487, the second (its ACK never
// came) ends the call with "200"; in a state past them they change nothing.
TEST(SipTimer, TimeoutsGoThroughTheTable) {
    sipt::Rig rig(1);
    FarEnd far;
    EnterOfferedDialog(rig, far, "inv-2");
    PlatformSip* sip = rig.Platform(0);
    TakeEvents();
    // The time-out is called directly in place of waiting for the timer. The text decides which of
    // the two it is, and the platform it concerns is passed along.
    PlatformSip::HandleSipTimeout(0, "inc invite", sip);
    EXPECT_EQ(FirstLine(far.Receive(kAnswerMs)), "SIP/2.0 487 Request Terminated");
    rig.DrainAll();
    // The second time-out only has an effect in this state, so the state is checked before that
    // time-out is raised.
    EXPECT_EQ(sip->GetSipState().Get(), SipState::SSSentInviteError);
    PlatformSip::HandleSipTimeout(0, "inc invite error", sip);
    EXPECT_TRUE(vesk::test::Eventually([&] {
        rig.DrainAll();
        std::lock_guard<std::mutex> hold(sipt::Events().mutex);
        return sipt::Events().events.size() >= 2;
    }));
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"0 4 200", "0 5"}));

    // Answered meanwhile: the unanswered-call time-out sends nothing.
    EnterDialog(rig, "inv-2", SipState::SSInCall);
    PlatformSip::HandleSipTimeout(0, "inc invite", sip);
    // An empty job behind the time-out gives the channel's thread one more pass, so that the
    // silence below is not just work that has not run yet.
    rig.Channel(0)->Post([] {});
    rig.DrainAll();
    EXPECT_EQ(far.Receive(200), "");
    EXPECT_EQ(sip->GetSipState().Get(), SipState::SSInCall);
    rig.Channel(0)->Post([sip] { sip->CleanupCall(true); });
    rig.DrainAll();
}

TEST(SipFaces, SmallOperations) {
    sipt::Rig rig(2);
    PlatformSip* sip = rig.Platform(0);
    unsigned long value = 77;
    // 9 is cast in as a value that GetChanData does not serve: the call fails and must leave the
    // caller's variable at 77.
    EXPECT_EQ(sip->GetChanData(static_cast<ChanData>(9), value), CRV_FAILED);
    EXPECT_EQ(value, 77ul);
    EXPECT_EQ(sip->GetChanData(CD_PORT, value), CRV_OK);
    EXPECT_EQ(value, 0ul);
    EXPECT_EQ(sip->GetThreadId(-12345), "");
    EXPECT_STREQ(sip->GetVersion(), "sip");
    EXPECT_STREQ(sip->GetTypeString(), "Sip/Zun t 1.0");
    sip->ExecutePlatformCmd({"platform", "sip", "redirect", "sip|10.0.0.1|5070"});
    {
        // The redirect address is static, shared by all platforms and guarded by this mutex. The
        // block ends the lock before the next command or call runs, as those may need it too.
        std::lock_guard<std::mutex> hold(PlatformSip::m_RedirectMutex);
        EXPECT_EQ(PlatformSip::m_sRedirectAddress, "sip:10.0.0.1:5070");
    }
    // The operator's target outlives the calls; only the operator ends it.
    PlatformSip* other = rig.Platform(1);
    rig.Channel(1)->Post([other] { other->CleanupCall(true); });
    rig.DrainAll();
    {
        std::lock_guard<std::mutex> hold(PlatformSip::m_RedirectMutex);
        EXPECT_EQ(PlatformSip::m_sRedirectAddress, "sip:10.0.0.1:5070");
    }
    // The same command without a target clears the address, and it does so for all platforms.
    sip->ExecutePlatformCmd({"platform", "sip", "redirect"});
    std::lock_guard<std::mutex> hold(PlatformSip::m_RedirectMutex);
    EXPECT_EQ(PlatformSip::m_sRedirectAddress, "");
}

// ---------------------------------------------------------------------------
// TCP framing

std::vector<std::string> Frame(const std::vector<std::string>& reads, bool& refused) {
    // Plays the receive loop of a connection: each read is added to the buffer, and TakeMessage
    // removes whole messages from its front. What is left over waits for the next read.
    std::string buffer;
    std::vector<std::string> messages;
    refused = false;
    for (const std::string& read : reads) {
        buffer += read;
        // One read can complete several messages, so the loop goes on until TakeMessage returns
        // something other than a message. Going on after Refused or an incomplete message would
        // never end.
        for (;;) {
            std::string message;
            std::string reason;
            const TcpClient::Frame frame = TcpClient::TakeMessage(buffer, message, reason);
            // Set once and not cleared by later reads, so a refusal anywhere in the sequence
            // reaches the caller.
            if (frame == TcpClient::Frame::Refused) refused = true;
            if (frame != TcpClient::Frame::Message) break;
            messages.push_back(message);
        }
    }
    return messages;
}

TEST(SipTcpFraming, Table) {
    const std::string a = Crlf("OPTIONS sip:a SIP/2.0\nCall-ID: a\nContent-Length: 0\n\n");
    // The blanks around the 5 must not disturb the number. Cut three bytes before its end, the
    // first read holds "he", 2 of 5 body bytes; the incomplete case below stops at 4 of 5.
    const std::string b = Crlf("MESSAGE sip:b SIP/2.0\nCall-ID: b\nContent-Length:   5  \n\nhello");
    const std::string c = Crlf("MESSAGE sip:c SIP/2.0\nl: 3\n\nabc");
    // With neither a length nor a content type, the message ends at its empty line and whatever
    // follows belongs to the next one.
    const std::string noLength = Crlf("OPTIONS sip:d SIP/2.0\nCall-ID: d\n\n");
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::vector<std::string> messages;
        bool refused;
    } cases[] = {
        {"two messages in one read", {a + b}, {a, b}, false},
        {"a body split over reads", {b.substr(0, b.size() - 3), b.substr(b.size() - 3)}, {b}, false},
        {"headers split over reads", {a.substr(0, 10), a.substr(10)}, {a}, false},
        {"compact l:", {c + a}, {c, a}, false},
        {"no length frames at the empty line, the next one's length is its own", {noLength + c}, {noLength, c}, false},
        {"keep-alive blank lines between messages", {"\r\n\r\n" + a + "\r\n" + a}, {a, a}, false},
        {"negative length", {Crlf("MESSAGE sip:e SIP/2.0\nContent-Length: -4\n\nabcd")}, {}, true},
        {"body without length", {Crlf("MESSAGE sip:f SIP/2.0\nContent-Type: text/plain\n\nabcd")}, {}, true},
        {"incomplete body waits", {b.substr(0, b.size() - 1)}, {}, false},
        // A fold is a blank (RFC 3261 7.3.1): the length folded onto the
        // next line is read, as the message reader reads it over UDP.
        {"a folded length", {Crlf("MESSAGE sip:g SIP/2.0\nContent-Length:\n 3\n\nabc") + a},
         {Crlf("MESSAGE sip:g SIP/2.0\nContent-Length:\n 3\n\nabc"), a}, false},
    };
    for (const Case& c : cases) {
        bool refused = false;
        EXPECT_EQ(Frame(c.reads, refused), c.messages) << c.name;
        EXPECT_EQ(refused, c.refused) << c.name;
    }
}

// The cases every length-framed protocol is read against, with both of
// SIP's length names.
TEST(SipTcpFraming, SharedCases) {
    // SIP allows l as the compact form of Content-Length, so every shared case has to give the
    // same result under both names.
    for (const char* name : {"Content-Length", "l"}) {
        for (const vesk::test::FramingCase& c :
             vesk::test::FramingCases("OPTIONS sip:a SIP/2.0", name, TcpClient::kMaxBuffer)) {
            bool refused = false;
            EXPECT_EQ(Frame(c.reads, refused), c.messages) << name << ": " << c.name;
            EXPECT_EQ(refused, c.refused) << name << ": " << c.name;
        }
    }
}

int Connect(int port) {
    return TarnUtils::GetConnectedSocket("127.0.0.1", port, true);
}

// The lines of the process-wide log and of the receiver's own written so
// far (without those that a flush writes).
std::string Logged(TarnThread& receiver) {
    std::string lines;
    for (TarnLog* log : {g_pLog, receiver.GetLog()}) {
        if (log == nullptr) continue;
        // The lines may still be buffered, so they are flushed before the file is read. The flush
        // leaves a line of its own, which would make two calls differ although nothing else was
        // logged.
        TarnLog::Flush(log);
        for (const std::string& line : TarnUtils::Split(vesk::test::ReadFile(log->GetFilename()), '\n')) {
            if (line.find(" -Flushed") == std::string::npos) lines += line + "\n";
        }
    }
    return lines;
}

// A keep-alive (RFC 5626) over UDP, a bare CRLF CRLF, is taken without a
// word: no answer, no log line.
TEST(SipKeepAlives, UdpCrlfIsTakenSilently) {
    sipt::Rig rig(1);
    FarEnd far;
    const std::string before = Logged(*rig.Udp());
    far.SendTo(rig.Port(), "\r\n\r\n");
    // The keep-alive counts as a datagram received, so ReceiveOne returns true although nothing is
    // handed on.
    EXPECT_TRUE(rig.Udp()->ReceiveOne(kAnswerMs));
    rig.DrainAll();
    EXPECT_EQ(Logged(*rig.Udp()), before);
    EXPECT_EQ(far.Receive(200), "");
    EXPECT_TRUE(TakeEvents().empty());
}

// Over TCP the double-CRLF ping is answered with one CRLF, between
// messages, and a message whose Content-Length is folded onto the next
// line is read as over UDP: answered, the connection kept.
TEST(SipKeepAlives, TcpPingGetsAPongAndAFoldedLengthIsRead) {
    sipt::Rig rig(2);
    TcpHandler handler(rig.Instance(), 0, "127.0.0.1");
    ASSERT_TRUE(handler.Open());
    const int fd = Connect(handler.GetPort());
    ASSERT_GE(fd, 0);
    // Serves the handler and reads its answer on one thread. A least of 2 waits for the bare CRLF
    // of a pong; anything above 2 waits for a whole header ending in an empty line. If the time
    // runs out, whatever has come is returned and the caller's check fails.
    const auto read = [&](size_t least) {
        std::string got;
        vesk::test::Eventually([&] {
            handler.ServeOnce(20);
            rig.DrainAll();
            char buffer[4096];
            // The read must not block, since the same thread has to go on calling ServeOnce for
            // the answer to be produced.
            const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n > 0) got.append(buffer, static_cast<size_t>(n));
            return got.size() >= least && (least > 2 ? got.find("\r\n\r\n") != std::string::npos : true);
        });
        return got;
    };
    const std::string folded = Crlf(
        "OPTIONS sip:vesk@127.0.0.1 SIP/2.0\nVia: SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bKf1\n"
        "From: <sip:far@127.0.0.1>;tag=1\nTo: <sip:vesk@127.0.0.1>\nCall-ID: tcp-folded\nCSeq: 1 OPTIONS\n"
        "Content-Length:\n 0\n\n");
    const auto put = [&](const std::string& text) {
        ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    };
    put("\r\n\r\n");
    EXPECT_EQ(read(2), "\r\n");
    put(folded);
    const std::string answer = read(3);
    EXPECT_EQ(FirstLine(answer), "SIP/2.0 200 OK");
    EXPECT_EQ(PlatformSip::GetHeader(answer, "call-id"), "tcp-folded");
    // A ping in two reads: one pong, once it is whole.
    put("\r\n");
    // Several rounds give the handler ample chance to read the half ping and answer it too early.
    for (int i = 0; i < 5; ++i) handler.ServeOnce(20);
    char none[8];
    // -1 means that nothing is there to read. A connection closed by the handler would give 0, so
    // this also checks that it is still open.
    EXPECT_EQ(recv(fd, none, sizeof(none), MSG_DONTWAIT), -1);
    put("\r\n");
    EXPECT_EQ(read(2), "\r\n");
    EXPECT_EQ(handler.CountClients(), 1u);
    close(fd);
}

// Over UDP the folded length was read all along.
TEST(SipKeepAlives, UdpReadsAFoldedLength) {
    sipt::Rig rig(1);
    FarEnd far;
    rig.Deliver(far, Crlf("OPTIONS sip:vesk@127.0.0.1 SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.1:" +
                          std::to_string(far.Port()) + ";branch=z9hG4bKf2\nFrom: <sip:far@127.0.0.1>;tag=1\n"
                          "To: <sip:vesk@127.0.0.1>\nCall-ID: udp-folded\nCSeq: 1 OPTIONS\nContent-Length:\n 0\n\n"));
    EXPECT_EQ(FirstLine(far.Receive(kAnswerMs)), "SIP/2.0 200 OK");
}

TEST(SipTcpConnections, TwoFromOneHostStayApartAndAnOverfullOneIsDropped) {
    sipt::Rig rig(2);
    TcpHandler handler(rig.Instance(), 0, "127.0.0.1");
    ASSERT_TRUE(handler.Open());
    const int first = Connect(handler.GetPort());
    const int second = Connect(handler.GetPort());
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    // Connect succeeds as soon as the kernel has queued the connection, so the handler needs some
    // rounds before it counts both.
    EXPECT_TRUE(vesk::test::Eventually([&] {
        handler.ServeOnce(50);
        return handler.CountClients() == 2;
    }));
    // An OPTIONS on each is answered on its own connection.
    for (int fd : {first, second}) {
        // Both requests name the same port 5999 in Via and Contact, so only the connection itself
        // can lead each answer back. The descriptor number in the Call-ID tells the two apart.
        const std::string options = Crlf(
            "OPTIONS sip:vesk@127.0.0.1 SIP/2.0\nVia: SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bK" +
            std::to_string(fd) + "\nFrom: <sip:far@127.0.0.1>;tag=1\nTo: <sip:vesk@127.0.0.1>\nCall-ID: tcp-" +
            std::to_string(fd) + "\nCSeq: 1 OPTIONS\nContact: <sip:far@127.0.0.1:5999;transport=tcp>\nContent-Length: 0\n\n");
        send(fd, options.data(), options.size(), MSG_NOSIGNAL);
    }
    for (int fd : {first, second}) {
        std::string got;
        EXPECT_TRUE(vesk::test::Eventually([&] {
            handler.ServeOnce(20);
            rig.DrainAll();
            char buffer[4096];
            const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n > 0) got.append(buffer, static_cast<size_t>(n));
            return got.find("\r\n\r\n") != std::string::npos;
        }));
        EXPECT_EQ(FirstLine(got), "SIP/2.0 200 OK");
        EXPECT_EQ(PlatformSip::GetHeader(got, "call-id"), "tcp-" + std::to_string(fd));
    }
    // 70 KiB without an empty line: the connection is dropped.
    const std::string flood(70 * 1024, 'x');
    send(first, flood.data(), flood.size(), MSG_NOSIGNAL);
    bool closed = false;
    EXPECT_TRUE(vesk::test::Eventually([&] {
        handler.ServeOnce(20);
        char buffer[256];
        const ssize_t n = recv(first, buffer, sizeof(buffer), MSG_DONTWAIT);
        // Either end counts: 0 is an orderly close, while a socket closed with unread data resets
        // the connection. Any other error, such as nothing to read yet, keeps the loop polling.
        closed = n == 0 || (n < 0 && errno == ECONNRESET);
        return closed;
    }));
    close(first);
    close(second);
}

// A BYE of no dialog: answered 481 by the receiving thread itself.
std::string StrayBye(int number) {
    // The number appears in the branch and the Call-ID, so a test can tell which request an answer
    // belongs to.
    return Crlf("BYE sip:vesk@127.0.0.1 SIP/2.0\nVia: SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bKs" +
                std::to_string(number) + "\nFrom: <sip:far@127.0.0.1>;tag=1\nTo: <sip:vesk@127.0.0.1>;tag=2\n"
                "Call-ID: stray-" + std::to_string(number) + "\nCSeq: 2 BYE\nContent-Length: 0\n\n");
}

int ConnectWithReceiveBuffer(int port, int bytes) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The size is set before connect because it shapes the receive window offered during the
    // handshake. With a small window, answers that are not read soon back up on the sender's side.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}


// The first whole message that comes on fd ("" after the bound).
std::string ReadMessage(int fd) {
    std::string got;
    vesk::test::Eventually([&] {
        // Waits in slices of 100 ms, so that Eventually gets control back and can apply its own
        // bound.
        pollfd in{fd, POLLIN, 0};
        if (poll(&in, 1, 100) <= 0) return false;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // The end of the connection or an error also stops the waiting, and the caller gets what
        // had come so far, which can be "" or part of a message.
        if (n <= 0) return true;
        got.append(buffer, static_cast<size_t>(n));
        return got.find("\r\n\r\n") != std::string::npos;
    });
    return got;
}

// A peer that sends and never reads fills what we may hold for it and
// loses its connection; the receiving thread answers everyone else.
TEST(SipTcpConnections, APeerThatNeverReadsStallsNobody) {
    sipt::Rig rig(1);
    TcpHandler handler(rig.Instance(), 0, "127.0.0.1");
    ASSERT_TRUE(handler.Open());
    // From here on the handler serves on a thread of its own, so the test may block in its reads
    // and does not call ServeOnce.
    handler.Run();
    const int silent = ConnectWithReceiveBuffer(handler.GetPort(), 4096);
    // Up to 16 MiB of requests, each of which earns a 481 that this peer never reads, so the
    // answers have nowhere to go.
    vesk::test::Flood(silent, StrayBye(1), 16u << 20);
    // Connects only after the flood, so an answer here shows that the receiving thread is not
    // stuck sending to the silent peer.
    const int other = Connect(handler.GetPort());
    const std::string bye = StrayBye(2);
    ASSERT_EQ(send(other, bye.data(), bye.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bye.size()));
    const std::string answer = ReadMessage(other);
    EXPECT_EQ(FirstLine(answer), "SIP/2.0 481 Call Leg/Transaction Does Not Exist");
    EXPECT_EQ(PlatformSip::GetHeader(answer, "call-id"), "stray-2");
    close(silent);
    close(other);
}

// A peer that resets its connection before, during or after a burst: the
// next peers are answered on their own connections.
TEST(SipTcpConnections, ResetPeersLeaveTheOthersServed) {
    sipt::Rig rig(1);
    TcpHandler handler(rig.Instance(), 0, "127.0.0.1");
    ASSERT_TRUE(handler.Open());
    handler.Run();
    // Runs on through all three rounds, so no Call-ID comes twice and a late answer cannot pass
    // for a newer one.
    int number = 100;
    for (const std::string when : {"before", "during", "after"}) {
        const int fd = Connect(handler.GetPort());
        if (when != "before") {
            std::string burst;
            for (int i = 0; i < 200; ++i) burst += StrayBye(++number);
            ASSERT_EQ(send(fd, burst.data(), burst.size(), MSG_NOSIGNAL), static_cast<ssize_t>(burst.size()));
            // Only this round waits for all 200 answers. In the round "during" the connection is
            // reset right after the burst is sent, while requests or answers may still be on their
            // way.
            if (when == "after") {
                std::string got;
                ASSERT_TRUE(vesk::test::Eventually([&] {
                    char buffer[65536];
                    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                    if (n > 0) got.append(buffer, static_cast<size_t>(n));
                    return vesk::test::Count(got, "SIP/2.0 481") == 200;
                })) << when;
            }
        }
        // Lingering switched on with a time of 0 makes close send a reset at once and drop unsent
        // data, in place of the usual orderly end.
        linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(fd);
        // Two new peers are opened together, so that an answer sent to the wrong one, for instance
        // through a reused descriptor, would show in the Call-ID.
        const int first = Connect(handler.GetPort());
        const int second = Connect(handler.GetPort());
        for (int peer : {first, second}) {
            const std::string bye = StrayBye(++number);
            ASSERT_EQ(send(peer, bye.data(), bye.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bye.size()));
            EXPECT_EQ(PlatformSip::GetHeader(ReadMessage(peer), "call-id"), "stray-" + std::to_string(number)) << when;
        }
        close(first);
        close(second);
    }
}

// Beyond the cap a new connection is closed at once; the held ones are
// served, and a place freed by a closed one takes the next peer.
TEST(SipTcpConnections, ConnectionsBeyondTheCapAreClosedAtOnce) {
    sipt::Rig rig(1);
    TcpHandler handler(rig.Instance(), 0, "127.0.0.1");
    EXPECT_EQ(handler.MaxConnections(), TcpHandler::kMaxConnections);
    // Set before the handler opens and runs, so no connection is accepted under the default cap
    // checked above.
    handler.SetMaxConnections(2);
    ASSERT_TRUE(handler.Open());
    handler.Run();
    int number = 300;
    // One full round trip, which proves that the connection is accepted and served. A failed send
    // needs no check of its own, since no matching answer comes back then.
    auto answered = [&](int peer) {
        const std::string bye = StrayBye(++number);
        send(peer, bye.data(), bye.size(), MSG_NOSIGNAL);
        return PlatformSip::GetHeader(ReadMessage(peer), "call-id") == "stray-" + std::to_string(number);
    };
    // True once the connection has ended, by a close or a reset. A byte of data makes recv return
    // 1 and the result false, as does a wait of 20 s without any event.
    auto closedByUs = [](int peer) {
        pollfd in{peer, POLLIN, 0};
        char byte = 0;
        return poll(&in, 1, 20000) == 1 && recv(peer, &byte, 1, 0) <= 0;
    };
    const int first = Connect(handler.GetPort());
    const int second = Connect(handler.GetPort());
    // Both round trips come before the third connect, so the two places are known to be taken by
    // then.
    EXPECT_TRUE(answered(first));
    EXPECT_TRUE(answered(second));
    // The connect itself still succeeds, because the kernel completes it before the handler
    // accepts. The refusal shows only as the close that follows.
    const int third = Connect(handler.GetPort());
    EXPECT_TRUE(closedByUs(third));
    EXPECT_TRUE(answered(first));
    close(first);
    // The handler has to notice the close and free the place first; a fourth peer arriving sooner
    // would still be beyond the cap.
    ASSERT_TRUE(vesk::test::Eventually([&] { return handler.CountAccepted() == 1; }));
    const int fourth = Connect(handler.GetPort());
    EXPECT_TRUE(answered(fourth));
    close(fourth);
    close(second);
    close(third);
}

TEST(SipTcpConnections, AReplacedSocketIsClosed) {
    sipt::Rig rig(1);
    TcpHandler handler(rig.Instance(), 0, "127.0.0.1");
    TcpClient* client = handler.AddClient("127.0.0.1", 2, false);
    int first[2];
    int second[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, first), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, second), 0);
    // SetSocket takes over the descriptor: the client closes it when another replaces it. The test
    // therefore closes only the far ends, first[1] and second[1].
    client->SetSocket(first[0]);
    client->SetSocket(second[0]);
    char byte = 0;
    EXPECT_EQ(recv(first[1], &byte, 1, 0), 0);  // the far side sees the end
    EXPECT_EQ(client->GetSocket(), second[0]);
    close(first[1]);
    close(second[1]);
}

TEST(SipTcpConnections, AnUnusedConnectionGoesMoreThanTenSecondsAfterItsMark) {
    sipt::Rig rig(1);
    TcpHandler handler(rig.Instance(), 0, "127.0.0.1");
    ASSERT_TRUE(handler.Open());
    TcpClient* client = handler.AddClient("127.0.0.1", 1, false);
    client->AddPlatform(rig.Platform(0));
    // The time is passed in as plain seconds, so the test needs neither a clock nor any waiting.
    handler.ReapClients(1000);
    EXPECT_EQ(handler.CountClients(), 1u);  // in use
    client->RemovePlatform(rig.Platform(0));
    // Clears any earlier mark, so that the next pass sets it and the ten seconds count from 2000.
    client->m_nMarkedTime = 0;
    handler.ReapClients(2000);  // marked now
    // 2010 - 2000 = 10 is not yet more than ten seconds, so the client stays; at 2011 the
    // difference is 11 and it goes.
    handler.ReapClients(2010);
    EXPECT_EQ(handler.CountClients(), 1u);
    handler.ReapClients(2011);
    EXPECT_EQ(handler.CountClients(), 0u);
}

// ---------------------------------------------------------------------------
// Life of the shared objects; many dialogs at once

TEST(SipShared, TheTimerGoesWithTheLastPlatform) {
    {
        sipt::Rig one(1);
        {
            sipt::Rig two(1, "sipt2");
            EXPECT_NE(PlatformSip::m_pTimer, nullptr);
        }
        EXPECT_NE(PlatformSip::m_pTimer, nullptr);
        // Each rig here has one channel and so one platform: the count was 2 in the inner block
        // and is back to 1, which must keep the timer alive.
        EXPECT_EQ(PlatformSip::m_nRefCtr.load(), 1);
    }
    EXPECT_EQ(PlatformSip::m_pTimer, nullptr);
    EXPECT_EQ(PlatformSip::m_nRefCtr.load(), 0);
}

TEST(SipShared, ManyDialogsOnManyChannelsFromManyThreads) {
    sipt::Rig rig(16);
    FarEnd far;
    constexpr int kThreads = 4;
    constexpr int kEach = 60;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&rig, &far, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string id = "many-" + std::to_string(t) + "-" + std::to_string(i);
                // Over 60 rounds i % 3 gives each thread 20 OPTIONS, 20 BYE and 20 NOTIFY, so
                // requests that use a channel mix with those answered without one.
                const char* method = i % 3 == 0 ? "OPTIONS" : (i % 3 == 1 ? "BYE" : "NOTIFY");
                // Four threads call the router at once here, so the choice of a channel and the
                // call table have to hold up without any order among the callers.
                PlatformSip::HandlePacket(Request(method, far.Port(), id, 1), "127.0.0.1:" + std::to_string(far.Port()),
                                          rig.Instance(), nullptr, rig.Udp());
            }
        });
    }
    // The senders must be finished before the channels are drained, or new work could still arrive
    // behind the drain.
    for (auto& sender : senders) sender.join();
    rig.DrainAll();
    int answers = 0;
    while (!far.Receive(200).empty()) ++answers;
    // 4 * 60 = 240 requests go out and 2 * 240 / 3 = 160 answers are enough. The check is a lower
    // bound because UDP may lose answers when the far end's buffer fills up.
    EXPECT_GE(answers, 2 * kThreads * kEach / 3);
    EXPECT_EQ(PlatformSip::CountCalls(), 0u);
}

}  // namespace
