// The test-client application: cutting the server's byte stream into lines
// and pairs, resource ranges and registration ids, the local state table,
// and the dispatcher's choices, with the application's lines going to the
// fake test server and the server's replies handed to the dispatcher on
// the test thread (which plays the worker).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "FakeTestServer.h"
#include "ScriptRig.h"
#include "TolvanApp.h"
#include "TolvanStreamManager.h"

namespace {

using Pairs = TolvanApp::Pairs;

// ---------------------------------------------------------------------------
// Lines and pairs

TEST(TolvanReader, CutsLinesAcrossReads) {
    // Exactly the longest length allowed, the line end not counted: the case below that gets its
    // "\n" in a third read must still yield this line whole.
    const std::string longest(TolvanApp::kMaxLineBytes, 'x');
    // The reads go in one after another; lines gathers what all of them gave, while whole is the
    // answer to the last read alone.
    struct Case {
        std::vector<std::string> reads;
        std::vector<std::string> lines;
        std::string remainder;
        bool whole;
    };
    // The expected cuts also fix two small rules: blanks at the start of a line are dropped ("\n
    // c=/b" gives "c=/b"), and a bare line end gives one empty line instead of nothing.
    const Case cases[] = {
        {{"c=/ops st=1\nc=/reg st=1\n"}, {"c=/ops st=1", "c=/reg st=1"}, "", true},
        {{"c=/pl", "ay id=7\n"}, {"c=/play id=7"}, "", true},
        {{"c=/a\n  c=/b\nc=/c"}, {"c=/a", "c=/b"}, "c=/c", true},
        {{"", "\n"}, {""}, "", true},
        {{"no end yet"}, {}, "no end yet", true},
        // A value keeps its bytes up to the line end, a NUL among them.
        {{std::string("c=/x v=a\0b\n", 11)}, {std::string("c=/x v=a\0b", 10)}, "", true},
        // The longest line the server may send, over three reads; one byte more breaks the link.
        {{longest.substr(0, 10), longest.substr(10), "\nc=/y"}, {longest}, "c=/y", true},
        {{longest, "x"}, {}, longest + "x", false},
        {{"c=/z\n" + longest + "x"}, {"c=/z"}, longest + "x", false},
    };
    for (const Case& c : cases) {
        // Carried from read to read, since CutLines joins the new bytes to what the read before
        // left over: "c=/pl" stays here until "ay id=7\n" completes it. Fresh for each case.
        std::string remainder;
        std::vector<std::string> lines;
        bool whole = true;
        for (const std::string& read : c.reads) {
            std::vector<std::string> cut;
            whole = TolvanApp::CutLines(remainder, read, cut);
            lines.insert(lines.end(), cut.begin(), cut.end());
        }
        // The label is cut to 20 bytes because the first read may be a line of the full permitted
        // length.
        EXPECT_EQ(lines, c.lines) << c.reads.front().substr(0, 20);
        EXPECT_EQ(remainder, c.remainder) << c.reads.front().substr(0, 20);
        EXPECT_EQ(whole, c.whole) << c.reads.front().substr(0, 20);
    }
}

// Quotes and braces keep blanks inside a value and are themselves removed. A value ends at the
// next '=' even inside quotes, so v='1=2' gives "1"; a doubled '=' counts as one. A word without
// '=' is dropped, an empty key is kept, and of two equal keys the later wins: a=1 a=2 gives "2".
TEST(TolvanReader, SplitsWordsIntoPairs) {
    const std::vector<std::pair<std::string, Pairs>> cases = {
        {"c=/play id=7 x='a b' y={c d}", {{"c", "/play"}, {"id", "7"}, {"x", "a b"}, {"y", "c d"}}},
        {"c=/get v='1=2' w=3", {{"c", "/get"}, {"v", "1"}, {"w", "3"}}},
        {"c=/x k==v", {{"c", "/x"}, {"k", "v"}}},
        {"c=/x d=\"quoted text\" e=1", {{"c", "/x"}, {"d", "quoted text"}, {"e", "1"}}},
        {"c=/x q='never closed e=1", {{"c", "/x"}, {"q", "never closed e"}}},
        {"c=/x lonely a=1 a=2 =b", {{"c", "/x"}, {"a", "2"}, {"", "b"}}},
        {std::string("c=/x v=a\0b w=1", 14), {{"c", "/x"}, {"v", std::string("a\0b", 3)}, {"w", "1"}}},
        {"x", {}},
        {"", {}},
    };
    // The line with a NUL is built with its length, 14, since a plain literal would end at the NUL
    // and the case would test only "c=/x v=a".
    for (const auto& [line, pairs] : cases) EXPECT_EQ(TolvanApp::SplitPairs(line), pairs) << line;
}

// Pairs come out in the order of their keys, not as they were listed: c, b, a go in and a, b, c
// come out. Only the value with a blank gets quotes, and a blank follows each pair, the last one
// too.
TEST(TolvanReader, ConstructMessageQuotesValuesWithBlanks) {
    EXPECT_EQ(TolvanApp::ConstructMessage({{"c", "/x"}, {"b", "two words"}, {"a", "1"}}), "a=1 b='two words' c=/x ");
    // What it writes reads back as the same pairs.
    const Pairs pairs = {{"c", "/x"}, {"b", "two words"}, {"a", "1"}};
    // The blank after the last pair is taken off first, so that the text has the form of a line as
    // CutLines would hand it on.
    std::string text = TolvanApp::ConstructMessage(pairs);
    text.pop_back();
    EXPECT_EQ(TolvanApp::SplitPairs(text), pairs);
}

// ---------------------------------------------------------------------------
// The application on a rig

AppBaseABC* CreateTolvan(BroxChannel* channel, bool primary) { return new TolvanApp(channel, primary); }

// Joins the rig's workers and channels with a fake server. A test sets m_sCli or m_sExtra, calls
// Reload(), adds workers, starts operations on App() and plays the server's part with Reply();
// Received() shows what the application sent.
class TolvanTest : public rig::ScriptRig {
protected:
    void SetUp() override {
        // The server comes first because Properties() writes its control port into the settings.
        ASSERT_TRUE(m_Server.Start());
        ScriptRig::SetUp();
        // Must be set before a test adds workers, so that App() finds a TolvanApp as the primary
        // of their channels.
        BroxChannel::SetFactory(&CreateTolvan);
    }
    void TearDown() override {
        // Reverse order of SetUp: the rig goes down while the server is still there.
        ScriptRig::TearDown();
        m_Server.Stop();
    }
    // Built anew at each call from the two strings below, so a changed string counts only after
    // Reload(). Two threads of four channels make eight channels in all, the width of the resource
    // ranges the tests expect.
    std::string Properties() const override {
        return "<Instance Name=\"rig\"/><UseArchitecture Value=\"cli\"/><NumberOfThreads Value=\"2\"/>"
               "<NumberOfChannels Value=\"4\"/><TimeoutGranularity Value=\"1\"/><LogLevel Value=\"verbose\"/>"
               "<MaxErrorsAllowed Value=\"1000\"/><MaxErrorsAllowedPerChan Value=\"1000\"/>"
               "<CLI Host=\"127.0.0.1\" Port=\"" + std::to_string(m_Server.ControlPort()) + "\"" + m_sCli + "/>" +
               m_sExtra;
    }
    void Reload() { LoadProperties(Properties()); }

    // Both numbers count from 0, and position comes first here but second in Channel(). The cast
    // gives null for a primary of another type, which the callers do not test for.
    TolvanApp* App(size_t position, size_t worker = 0) {
        return dynamic_cast<TolvanApp*>(Channel(worker, position)->GetPrimary());
    }
    // The worker must have been added before: at() throws for a number out of range.
    TolvanApp::TolvanThreadContext* Link(size_t worker = 0) {
        return dynamic_cast<TolvanApp::TolvanThreadContext*>(m_Workers.at(worker)->GetContext());
    }
    // A server line handed to the worker's dispatcher.
    void Reply(const std::string& line, size_t worker = 0) {
        // Dispatch runs on the calling thread, so its effect on the application can be checked as
        // soon as this returns. Lines it sends to the server still have to be waited for with
        // Received().
        TolvanApp::Dispatch(m_Workers.at(worker).get(), Link(worker), TolvanApp::SplitPairs(line));
    }
    // The lines the server has received so far, after waiting for count of them.
    std::vector<std::string> Received(size_t count) {
        // The count runs from the server's start, not from the previous call. The result of the
        // wait is not looked at: after a time-out the list is simply shorter, which is why tests
        // check its size before they index it.
        m_Server.WaitFor([&] { return m_Server.ClientLines().size() >= count; }, 5000);
        return m_Server.ClientLines();
    }

    vesk::test::FakeTestServer m_Server;
    // Attributes for the CLI element. They must begin with a blank, since they are put right
    // behind the closing quote of the port.
    std::string m_sCli;
    // Whole elements, put after the CLI element.
    std::string m_sExtra;
};

// A range begins at the offset and covers eight ids, the 2 threads by 4 channels of Properties():
// offset 101 gives 101 to 101 + 8 - 1 = 108. A voice or fax range takes its own offset if there is
// one and otherwise the plain one, so a fax offset alone leaves the voice range at 1-8.
TEST_F(TolvanTest, ResourceRangesFollowSideOffsetsAndMapping) {
    struct Case {
        std::string properties;
        bool whole;
        TolvanApp::RRType type;
        size_t position;  // channel 1 + position of worker 1
        std::string range;
    };
    // The sender's offsets count only with this switch; the last two cases leave it out and so use
    // the receiver's offsets.
    const std::string sender = "<BROXSender Value=\"1\"/><SenderChannelOffset Value=\"1\"/>";
    const Case cases[] = {
        {sender, true, TolvanApp::RR_PLAIN, 0, "rr=1-8"},
        {sender, false, TolvanApp::RR_PLAIN, 2, "rr=1-8"},
        {sender + "<VoiceSenderChannelOffset Value=\"101\"/>", false, TolvanApp::RR_VOICE, 0, "rr=101-108"},
        {sender + "<FaxSenderChannelOffset Value=\"201\"/>", false, TolvanApp::RR_FAX, 0, "rr=201-208"},
        {sender + "<FaxSenderChannelOffset Value=\"201\"/>", false, TolvanApp::RR_VOICE, 0, "rr=1-8"},
        {"<ReceiverChannelOffset Value=\"11\"/>", false, TolvanApp::RR_PLAIN, 0, "rr=11-18"},
        {"<ReceiverChannelOffset Value=\"11\"/><VoiceReceiverChannelOffset Value=\"31\"/>", false,
         TolvanApp::RR_VOICE, 1, "rr=31-38"},
    };
    // Added once, before the loop changes the settings: the ranges have to follow each Reload()
    // without new applications.
    AddWorker(4);
    for (const Case& c : cases) {
        m_sExtra = c.properties;
        Reload();
        EXPECT_EQ(App(c.position)->GenerateRr(c.whole, c.type), c.range) << c.properties;
    }
}

// The registration id is the worker's number, moved by Cnid: the second worker gets 2 without it
// and 100 + 2 - 1 = 101 with Cnid 100. A Cnid of 0 counts as none. The uid is the worker's first
// channel, 5 after the four of the first worker.
TEST_F(TolvanTest, RegistrationIdsModeAndCriteria) {
    AddWorker(4);
    ThreadABC* second = AddWorker(4);
    struct Case {
        std::string cli;
        std::string reg;
        std::string cmode;
    };
    // Mode is sent in lower case, and fcnid appears only when FailoverCnid is set.
    const Case cases[] = {
        {"", "c=reg cnid=2 key=rig", "c=cmode mode=primary uid=5"},
        {" Cnid=\"100\" Mode=\"Secondary\" FailoverCnid=\"7\"", "c=reg cnid=101 key=rig",
         "c=cmode mode=secondary fcnid=7 uid=5"},
        {" Cnid=\"0\" Mode=\"secondary\"", "c=reg cnid=2 key=rig", "c=cmode mode=secondary uid=5"},
    };
    // Lines received up to now. Each round adds two, the registration at seen - 2 and the mode at
    // seen - 1.
    size_t seen = 0;
    for (const Case& c : cases) {
        m_sCli = c.cli;
        Reload();
        TolvanApp::SendReg(second);
        TolvanApp::SendCmode(second);
        seen += 2;
        const auto lines = Received(seen);
        ASSERT_GE(lines.size(), seen);
        EXPECT_EQ(lines[seen - 2], c.reg) << c.cli;
        EXPECT_EQ(lines[seen - 1], c.cmode) << c.cli;
    }
    // A receiving worker sets criteria, then becomes ready on "/crit".
    m_sCli = "";
    // Without the sender switch the worker receives, so the answer to "cmode" leads it to the
    // criteria.
    m_sExtra = "<ReceiverChannelOffset Value=\"1\"/>";
    Reload();
    Reply("c=/cmode st=1", 1);
    EXPECT_EQ(Received(seen + 1).back(), "c=crit critid=2 priority=10 sn=To-Rec limit=200 update=1 rr=1-8 uid=5");
    // The mode alone is not enough: the channels stay out of use until the server has confirmed
    // the criteria.
    EXPECT_NE(Channel(1, 0)->GetStatus(), BroxChannel::Ready);
    Reply("c=/crit st=1", 1);
    // One "/crit" serves the whole worker, so each of its four channels must have changed, not
    // just the one named by uid 5.
    for (BroxChannel* channel : second->GetChannels()) {
        EXPECT_EQ(channel->GetStatus(), BroxChannel::Ready);
        EXPECT_EQ(channel->GetPrimary()->GetStatus(), AppBaseABC::OnHook);
    }
}

// Each reply moves the call one step on, and the lines at the end show the path: three for the
// call, three for the first play, two for the second, one for the hangup and one for the last
// play, ten in all.
TEST_F(TolvanTest, StateTableRowsLeadEachOperationThroughItsSteps) {
    m_sExtra = "<BROXSender Value=\"1\"/><SenderChannelOffset Value=\"1\"/><PathPrompts Value=\"p\"/>";
    Reload();
    AddWorker(4);
    TolvanApp* app = App(0);
    // The call: the id grant reaches no application yet and finds the one in state 9.
    app->MakeCall("100", "200");
    // The state is compared as a number because the application's own states are not values of the
    // base class's LocalState type.
    EXPECT_EQ(static_cast<int>(app->GetLocalStateValue()), TolvanApp::LS_MAKECALL_ID);
    // The grant is stored twice, in the application and as a channel variable for the script, and
    // the step then asks for the network resource under the new id.
    Reply("c=/get rt=id id=77 uid=1 st=1");
    EXPECT_EQ(app->GetResourceId(), 77);
    EXPECT_EQ(Channel()->GetVariable("$CLIId"), "77");
    // With the network resource granted the call line goes out, with the second argument of
    // MakeCall as dest and the first as orig. No further step is left, hence the idle state.
    Reply("c=/get rt=network id=77 res=5 uid=1 st=1");
    EXPECT_EQ(Channel()->GetVariable("CLIResourceId"), "5");
    EXPECT_EQ(static_cast<int>(app->GetLocalStateValue()), TolvanApp::LS_IDLE);
    // The first play asks for the voice resource; the second goes straight to the listen.
    app->PlayPrompts("a,b", 0);
    Reply("c=/get rt=voice id=77 res=9 st=1");
    Reply("c=/lstn id=77 st=1");
    // An empty prompt list still sends a play line, with the bare word "file" and no value.
    app->PlayPrompts("", 0);
    Reply("c=/lstn id=77 st=1");
    // Hangup forgets the grant: the next play asks again.
    app->Hangup("");
    // The voice grant belongs to the call, so it must not outlive it; the last expected line is
    // the new request.
    EXPECT_FALSE(app->VoiceTaken());
    app->PlayPrompts("c", 0);
    const auto lines = Received(10);
    const std::vector<std::string> expected = {
        "c=get rt=id rr=1-8 uid=1",
        "c=get rt=network rr=1-8 id=77 uid=1",
        "c=call dest=200 orig=100 id=77 uid=1",
        "c=get rt=voice rr=1-8 id=77 uid=1",
        "c=lstn rt=network rtt=voice id=77 uid=1",
        "c=play cdb=1 nd=1 path=p file=a,b id=77 uid=1",
        "c=lstn rt=network rtt=voice id=77 uid=1",
        "c=play cdb=1 nd=1 path=p file id=77 uid=1",
        "c=end id=77 uid=1",
        "c=get rt=voice rr=1-8 id=77 uid=1",
    };
    // Compares no more than the expected number of lines. If fewer came, the shorter list fails
    // the comparison instead of being read past its end.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + std::min(lines.size(), expected.size())),
              expected);
}

// The first group of operations must listen before its own line goes out; the second sends its
// line at once. Both check the exact text the server gets.
TEST_F(TolvanTest, OperationLinesCarryTheirArguments) {
    m_sExtra = "<BROXSender Value=\"1\"/><PathPrompts Value=\"p\"/><PathRecordings Value=\"r\"/>";
    Reload();
    AddWorker(2);
    TolvanApp* app = App(0);
    // Stands in for a call set up by the server. The id in the application goes into the lines it
    // sends; the entry in m_Ids below lets the dispatcher find the application from the id in a
    // reply. Both are needed.
    app->SetResourceId(5);
    Link()->m_Ids[5] = app;
    // Skip the voice grant: each operation goes straight to its listen.
    app->PlayPrompts("x", 0);
    Reply("c=/get rt=voice id=5 st=1");
    Reply("c=/lstn id=5 st=1");
    // Three lines so far: the voice request, the listen and the play. From here base counts the
    // lines already accounted for.
    size_t base = Received(3).size();
    struct Case {
        std::function<void()> start;
        std::string line;
    };
    // The flag of GetDigits is sent as cdb 1 or 0. The second argument of Record decides how it
    // ends: "50" comes out as dur=5, "TT" as term=# with dur=6, and "#" as neither.
    const Case cases[] = {
        {[&] { app->Dial("9#"); }, "c=ptone dur=10 di=\"9#\" id=5 uid=1"},
        {[&] { app->GetDigits(3, 40, true); }, "c=dig nd=3 dur=40 cdb=1 id=5 uid=1"},
        {[&] { app->GetDigits(1, 7, false); }, "c=dig nd=1 dur=7 cdb=0 id=5 uid=1"},
        {[&] { app->Record("m", "50", "80"); }, "c=rec app=0 cdb=1 dur=5 file=m path=r id=5 uid=1"},
        {[&] { app->Record("m", "TT", "80"); }, "c=rec app=0 cdb=1 term=# dur=6 file=m path=r id=5 uid=1"},
        {[&] { app->Record("m", "#", "80"); }, "c=rec app=0 cdb=1 file=m path=r id=5 uid=1"},
    };
    for (const Case& c : cases) {
        // Starting sends only the listen; its confirmation releases the operation's own line. That
        // makes two lines for each case, the second of which is compared.
        c.start();
        Reply("c=/lstn id=5 st=1");
        base += 2;
        const auto lines = Received(base);
        ASSERT_GE(lines.size(), base);
        EXPECT_EQ(lines[base - 1], c.line);
    }
    // Lines without the listen steps.
    const std::vector<std::pair<std::function<void()>, std::string>> direct = {
        {[&] { app->Answer(); }, "c=ans id=5 uid=1"},
        {[&] { app->Kill(AppBaseABC::KILL_VOICE); }, "c=abort id=5 uid=1"},
        {[&] { app->Cleanup(); }, "c=end  id=5 uid=1"},
        {[&] { app->Route("7", "8", "HalfDuplex", "", "", ""); }, "c=lstn rt=network idt=8 rtt=network id=7 uid=1"},
        {[&] { app->Route("Primary", "9", "HalfDuplex", "", "", ""); },
         "c=lstn rt=network idt=9 rtt=network id=5 uid=1"},
        {[&] { bool done = false; app->Conference(AppBaseABC::CA_CREATE, 0, "", done, "room 1", 2, 5); },
         "c=conf_create conf=\"room 1\" minc=2 maxc=5 id=5 uid=1"},
        {[&] { bool done = false; app->Conference(AppBaseABC::CA_DESTROY, 0, "", done, "", 0, 0); },
         "c=conf_destroy  id=5 uid=1"},
        {[&] { bool done = false; app->Conference(AppBaseABC::CA_ADD, 2, "Listen", done, "r", 0, 0); },
         "c=get rt=conference conf=\"r\" mthd=listen id=5 uid=1"},
    };
    // The order matters at the end: adding to a conference comes last because it stays half done,
    // waiting for the grant that the reply after the loop brings.
    for (const auto& [start, line] : direct) {
        start();
        ++base;
        const auto lines = Received(base);
        ASSERT_GE(lines.size(), base);
        EXPECT_EQ(lines[base - 1], line);
    }
    // The grant continues the pending add, and the "Listen" given at its start is still known: it
    // comes back as mthd=listen in the second line.
    Reply("c=/get rt=conference id=5 st=1");
    EXPECT_EQ(Received(base + 1).back(), "c=conf_add rtc=network mthd=listen id=5 uid=1");
    // Remove names the other channel's id, then frees the conference.
    App(1)->SetResourceId(6);
    bool done = false;
    EXPECT_TRUE(app->Conference(AppBaseABC::CA_REMOVE, 2, "", done, "", 0, 0));
    // Index base is the conf_add line above, so the removal is at base + 1 and the release of the
    // conference at base + 2. Channel 2 is position 1, whose id 6 appears as idc.
    const auto lines = Received(base + 3);
    EXPECT_EQ(lines[base + 1], "c=conf_rm idc=6 id=5 uid=1");
    EXPECT_EQ(lines[base + 2], "c=free rt=conference id=5 uid=1");
    // No such channel: refused.
    EXPECT_FALSE(app->Conference(AppBaseABC::CA_REMOVE, 99, "", done, "", 0, 0));
    EXPECT_FALSE(app->Conference(AppBaseABC::CA_ADD, 99, "", done, "", 0, 0));
}

// A new call names its channel by uid or leaves the choice open with -1; later lines are matched
// by id through m_Ids.
TEST_F(TolvanTest, DispatcherPicksChannelsAndReleasesIds) {
    AddWorker(4);
    // Waiting on all four makes the choice visible: with only one waiting, the first two calls
    // could not tell the rules apart.
    for (size_t i = 0; i < 4; ++i) App(i)->WaitCall();
    // Any channel: the first one waiting, in worker order.
    Reply("c=ncall id=40 uid=-1 orig=1 dest=2");
    EXPECT_EQ(App(0)->GetResourceId(), 40);
    EXPECT_EQ(Channel(0, 0)->GetVariable("$BROXAni"), "1");
    // A named channel.
    Reply("c=ncall id=41 uid=3 orig=1 dest=2");
    EXPECT_EQ(App(2)->GetResourceId(), 41);
    // Channel 2 was the first one still waiting, so its id of 0 shows that uid=3 was followed and
    // not the rule for any channel.
    EXPECT_EQ(App(1)->GetResourceId(), 0);
    // "/end" releases the id: the next line with it finds no application.
    Reply("c=/end id=41 st=1");
    // The id has to go from both places, the application and the worker's table, or a late line
    // could still reach the ended call.
    EXPECT_EQ(App(2)->GetResourceId(), 0);
    EXPECT_EQ(Link()->m_Ids.count(41), 0u);
    Reply("c=/play id=41 st=1");
    // No application is left to look at, so the refusal shows only in the log.
    EXPECT_NE(vesk::test::ReadFile(g_pGlobals->GetLog()->GetFileName()).find("Unable to set chan for id 41"),
              std::string::npos);
    // A far-end release reaches the call in any state.
    App(0)->SetLocalStateValue(static_cast<AppBaseABC::LocalState>(TolvanApp::LS_PLAY_LISTEN));
    // The state was set by hand to the middle of a play; the release must bring it back to idle
    // all the same.
    Reply("c=nrel id=40");
    EXPECT_EQ(static_cast<int>(App(0)->GetLocalStateValue()), TolvanApp::LS_IDLE);
    // Words in no table and "/free" change nothing.
    Reply("c=/free id=40");
    Reply("c=whatever id=40");
    // The release by the far end did not take the id away either; in this test only "/end" did.
    EXPECT_EQ(App(0)->GetResourceId(), 40);
}

// An id that cannot be read as a number must not turn into 0 and end the call that really has id
// 0.
TEST_F(TolvanTest, LinesWithoutANumericIdReachNoCall) {
    AddWorker(2);
    for (size_t i = 0; i < 2; ++i) App(i)->WaitCall();
    // Gives a live call the id 0, the one a careless conversion of "abc" would hit. The check
    // below makes sure that the call is there before the bad lines arrive.
    Reply("c=ncall id=0 uid=-1 orig=1 dest=2");
    ASSERT_EQ(Link()->m_Ids.count(0), 1u);
    const auto listening = static_cast<AppBaseABC::LocalState>(TolvanApp::LS_PLAY_LISTEN);
    // The last case is the counterpart: a real "id=0" does reach the call. "0x0" is refused
    // because only decimal digits count.
    const struct {
        std::string line;
        int state;  // of the call that holds id 0, after the line
        std::string logged;
    } cases[] = {
        {"c=nrel", TolvanApp::LS_PLAY_LISTEN, ""},
        {"c=nrel id=abc", TolvanApp::LS_PLAY_LISTEN, "Refused the line for 'nrel': its id 'abc' is no number"},
        {"c=nrel id=0x0", TolvanApp::LS_PLAY_LISTEN, "Refused the line for 'nrel': its id '0x0' is no number"},
        {"c=nrel id=0", TolvanApp::LS_IDLE, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Set again for each line, so that an earlier one cannot decide the result.
        App(0)->SetLocalStateValue(listening);
        Reply(c.line);
        EXPECT_EQ(static_cast<int>(App(0)->GetLocalStateValue()), c.state);
        // An empty text is found in any log, so the cases without a message pass here and rest on
        // the state alone.
        EXPECT_NE(WorkerLog().find(c.logged), std::string::npos);
    }
}

// A reply with st=0 must end the chain: no listen and no dialling after a refused voice resource.
TEST_F(TolvanTest, FailedStepStopsTheOperation) {
    m_sExtra = "<BROXSender Value=\"1\"/>";
    Reload();
    AddWorker(1);
    TolvanApp* app = App(0);
    app->SetResourceId(3);
    Link()->m_Ids[3] = app;
    app->Dial("1");
    Reply("c=/get rt=voice id=3 st=0 rc=busy");
    const auto lines = Received(1);
    // Just the request: a listen sent in spite of the failure would be a second line. Its range
    // starts at 0 because no offset is set, which gives 0-7 for eight channels.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "c=get rt=voice rr=0-7 id=3 uid=1");
    EXPECT_NE(WorkerLog().find("Listen: previous 1 (busy) FAILED - NOT continuing"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The stream manager

// Stands for the stream commands in the script scan.
class StreamCommand : public CommandABC {
public:
    // State() does nothing because the commands are never run; the scan needs only their keywords
    // and options.
    explicit StreamCommand(const OptionMap& options) : CommandABC(options) {}
    void State(BroxChannel*) const override {}
};

TEST_F(TolvanTest, StreamScanStartsTheManagerOnlyForStreamingScripts) {
    for (const char* keyword : {"PLAY-STREAM", "RECORD-STREAM", "FAX-SEND", "FAX-RECEIVE"}) {
        RegisterCommandFactory(keyword, &MakeCommand<StreamCommand>);
    }
    std::filesystem::create_directories("prompts");
    vesk::test::WriteFile("prompts/hello.raw", std::string(100, 'x'));
    struct Case {
        std::vector<rig::Cmd> script;
        bool started;
        size_t files;
    };
    // Fax commands count only with StreamFax. A message that is a variable or empty starts the
    // manager but loads no file, and a file named by two commands is loaded once.
    const Case cases[] = {
        {{{"NOOP", {}}, {"FAX-SEND", {{"FaxFile", "f"}}}, {"FAX-RECEIVE", {}}}, false, 0},
        {{{"RECORD-STREAM", {}}}, true, 0},
        {{{"FAX-RECEIVE", {{"StreamFax", "True"}}}}, true, 0},
        {{{"PLAY-STREAM", {{"Message", "$prompt"}}}}, true, 0},
        {{{"PLAY-STREAM", {{"Message", ""}}}}, true, 0},
        {{{"PLAY-STREAM", {{"Message", "hello.raw"}}}, {"PLAY-STREAM", {{"Message", "hello.raw"}}}}, true, 1},
    };
    for (const Case& c : cases) {
        // Before the new script, so that the scan does not meet the commands of the case before.
        CommandABC::CleanGlobals();
        Script(c.script);
        TolvanStreamManager* manager = TolvanStreamManager::CreateTolvanStreamManager();
        EXPECT_EQ(manager != nullptr, c.started) << c.script.front().keyword;
        if (manager != nullptr) {
            EXPECT_EQ(manager->GetFileCount(), c.files) << c.script.front().keyword;
        }
        // Called in each case, also with the null pointer of the one that starts no manager.
        TolvanStreamManager::StopTolvanStreamManager(manager);
    }
}

TEST_F(TolvanTest, StreamManagerSendsFilesInBlocksAndRecordsWhatArrives) {
    AddWorker(1);
    TolvanApp* app = App(0);
    std::filesystem::create_directories("prompts");
    // The pattern repeats after 253 bytes, which does not divide the block size: the second block
    // starts with 1024 - 4 * 253 = 12, not 0. A block sent twice or out of order therefore shows
    // in the comparison.
    std::string prompt(2500, '\0');
    for (size_t i = 0; i < prompt.size(); ++i) prompt[i] = static_cast<char>(i % 253);
    vesk::test::WriteFile("prompts/p.raw", prompt);
    TolvanStreamManager manager;
    manager.Start();

    // Play: the file goes out 1024 bytes at a time, then the socket is closed and the client removed.
    int play[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, play), 0);
    // The client is entered first, then given its socket, and only then is the manager woken to
    // look at it.
    manager.AddPlayStream("prompts/p.raw", app);
    app->SetPlaySocket(play[0]);
    manager.Wake();
    std::string sent;
    char buffer[4096];
    // Ends when read() returns 0, that is, once the manager has closed its end; the loop thus also
    // proves the close.
    for (ssize_t got; (got = read(play[1], buffer, sizeof(buffer))) > 0;) sent.append(buffer, static_cast<size_t>(got));
    close(play[1]);
    EXPECT_EQ(sent, prompt);
    // The manager works on its own thread and may remove the client a moment after the close,
    // hence the polling.
    EXPECT_TRUE(vesk::test::Eventually([&] { return manager.GetClientCount() == 0; }));
    EXPECT_EQ(app->GetPlaySocket(), -1);

    // Record: what the server sends lands in the channel's output stream, until it closes.
    int record[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, record), 0);
    // Opened before the client is added, since arriving bytes go to the channel's stream.
    ASSERT_TRUE(Channel()->OpenOutputStream("received.raw"));
    manager.AddRecordClient(app);
    app->SetRecordSocket(record[0]);
    manager.Wake();
    const std::string data(50000, 'r');
    ASSERT_EQ(write(record[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    // The close is the only sign that the recording is over; the manager then resets the socket to
    // -1 and closes the stream.
    close(record[1]);
    EXPECT_TRUE(vesk::test::Eventually([&] { return app->GetRecordSocket() == -1; }));
    EXPECT_FALSE(Channel()->HasOutputStream());
    EXPECT_EQ(vesk::test::ReadFile("received.raw"), data);
    // A recording client stays in the list after its socket is closed, unlike the playing one, and
    // has to be removed. The second call finds nothing.
    EXPECT_TRUE(manager.RemoveClient(app));
    EXPECT_FALSE(manager.RemoveClient(app));
    TolvanStreamManager::StopTolvanStreamManager(nullptr);

    const std::string log = WorkerLog();
    EXPECT_NE(log.find("Finished writing data - success,  changed"), std::string::npos);
    EXPECT_NE(log.find("Finished reading data - success"), std::string::npos);
    // The manager writes its own log files, known by "-tsm-" in the name; their text is joined, so
    // it does not matter how many there are.
    std::string tsm;
    for (const auto& entry : std::filesystem::directory_iterator("logs")) {
        if (entry.path().string().find("-tsm-") != std::string::npos) tsm += vesk::test::ReadFile(entry.path());
    }
    // 2500 bytes make two full blocks and a rest of 2500 - 2048 = 452, each logged with the offset
    // it started from.
    for (const char* write : {": 1024/2500 bytes at offset 0", ": 1024/2500 bytes at offset 1024",
                              ": 452/2500 bytes at offset 2048"}) {
        EXPECT_NE(tsm.find(write), std::string::npos) << write;
    }
}

// Runs both directions over real connections to the fake server: its own replies are relayed to
// the dispatcher, and its record of the streams shows what arrived.
TEST_F(TolvanTest, StreamConnectionsCarryTheirIdAndTheBytes) {
    m_sExtra = "<BROXSender Value=\"1\"/><VoiceSampleType Value=\"PCM\"/><VoiceType Value=\"Ulaw\"/>";
    Reload();
    std::filesystem::create_directories("prompts");
    vesk::test::WriteFile("prompts/s.raw", std::string(2500, 's'));
    AddWorker(1);
    TolvanApp* app = App(0);
    app->SetResourceId(8);
    Link()->m_Ids[8] = app;
    TolvanStreamManager manager;
    manager.Start();
    // A static pointer to a local object: it is set back to null below, before the manager goes
    // out of scope.
    TolvanApp::m_StreamManager = &manager;
    // The last line the server sent, handed to the dispatcher.
    auto relay = [&](const std::string& verb) {
        // Waits until the newest line starts with the verb. The blank after it keeps a longer word
        // with the same beginning from matching.
        ASSERT_TRUE(m_Server.WaitFor([&] {
            const auto sent = m_Server.SentLines();
            return !sent.empty() && sent.back().rfind("c=" + verb + " ", 0) == 0;
        }, 5000)) << verb;
        Reply(m_Server.SentLines().back());
    };

    // Play stream: voice, listen, play, then the server's "plrd" opens the connection.
    EXPECT_FALSE(app->PlayStream(0, ""));
    ASSERT_TRUE(app->PlayStream(0, "s.raw"));
    relay("/get");
    relay("/lstn");
    relay("plrd");
    EXPECT_TRUE(m_Server.WaitFor([&] { return m_Server.CountVerb("play") == 1 && m_Server.Streams().size() == 1; },
                                 5000));
    // Waits for the server's closing "/play" before the recording starts. Arriving later, it could
    // become the newest line and hide the "/lstn" that relay looks for.
    EXPECT_TRUE(m_Server.WaitFor([&] { return !m_Server.SentLines().empty() &&
                                              m_Server.SentLines().back().rfind("c=/play", 0) == 0; }, 5000));

    // Record stream: the duration is divided by 10 once; "rcrd" opens the
    // connection, and what the server sends lands in the output stream.
    ASSERT_TRUE(Channel()->OpenOutputStream("streamed.raw"));
    // The voice resource is still held from the play, so the steps begin with the listen. The
    // duration 1230 must show up as dur=123 in the line checked below.
    ASSERT_TRUE(app->RecordStream(1230, true, true, 0, false));
    relay("/lstn");
    relay("rcrd");
    // The closed output stream marks the end of the recording; only then is the file read.
    EXPECT_TRUE(vesk::test::Eventually([&] { return !Channel()->HasOutputStream(); }));
    TolvanApp::m_StreamManager = nullptr;

    // In the order of the connections: the play with the 2500 bytes of the file, then the
    // recording.
    const auto streams = m_Server.Streams();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_TRUE(streams[0].matched);
    EXPECT_EQ(streams[0].verb, "play");
    EXPECT_EQ(streams[0].bytes, 2500u);
    EXPECT_TRUE(streams[1].matched);
    EXPECT_EQ(streams[1].verb, "rec");
    EXPECT_EQ(vesk::test::ReadFile("streamed.raw").size(), 20000u);
    const auto lines = m_Server.ClientLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "c=play str=1 sfmt=ulaw64 id=8 uid=1"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "c=rec str=1 sfmt=ulaw64 dur=123 csp=1 term=# nd=1 vad=1 bgin=1 id=8 uid=1"),
              lines.end());
}

}  // namespace
