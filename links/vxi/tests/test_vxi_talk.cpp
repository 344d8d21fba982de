// The session's prompts, digits, speech responses, transfers and ends, one
// behaviour at a time, with the interpreter's calls made by the test
// itself: talk item kinds, beeps, split prompts, the player's rules,
// fillers and barge-in on the driven clock, digit collection, MRCP
// responses, transfer results, and a transaction's end.
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "TarnUtils.h"
#include "VeskVxiPrompt.h"
#include "VeskVxiTel.h"
#include "VxiFixture.h"
#include "VxiTalkItem.h"
#include "VxiWaveData.h"

// Holds a latch's mutex from outside, as a thread inside the latch would.
struct VxiLatchTestAccess {
    // Gives out the latch's own mutex by reference, so a lock taken on it in a test is the one the
    // latch's methods meet. The latch has to outlive that lock.
    static std::mutex& Mutex(VxiLatch& latch) { return latch.m_Mutex; }
};

namespace {

using vxitest::Properties;
using vxitest::Request;
using vxitest::VxiFixture;

// Adds to the fixture the two interfaces the interpreter would call through, and two views of what
// came out: the request codes of a channel and the text of the log files. The tests below reach
// into the session for the rest and set flags by hand where a real call would have set them.
class VxiTalkTest : public VxiFixture {
protected:
    VXIpromptInterface* Prompt(VxiSession* session) { return session->GetResources()->prompt; }
    VXItelInterface* Tel(VxiSession* session) { return session->GetResources()->tel; }
    // Keeps the order and the repeats of the channel's requests but drops their items, for tests
    // where only the sequence of codes matters.
    std::vector<int> Codes(int index) {
        std::vector<int> codes;
        for (const Request& request : Requests(index)) codes.push_back(request.code);
        return codes;
    }
    // Counts a piece of text over every file below the logs folder. The flush comes first so that
    // entries still in memory are on disk when the files are read. The figure covers all that the
    // logs hold, so a test that wants the entries of one step takes a count before it and compares
    // the difference.
    size_t LogCount(const std::string& piece) {
        TarnLog::FlushAll();
        size_t count = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator("logs")) {
            if (entry.is_regular_file()) count += vesk::test::Count(vesk::test::ReadFile(entry.path().string()), piece);
        }
        return count;
    }
};

TEST_F(VxiTalkTest, TalkItemKinds) {
    Start(1);
    std::filesystem::create_directories("prompts");
    // These 321 bytes are expected back as three wave elements in the rows below, so the size here
    // and those counts have to change together.
    vesk::test::WriteFile("prompts/x.ulaw", std::string(321, 'u'));
    VxiSession* session = InCall();
    // One prompt with the properties it is queued under and the item it has to become. An element
    // count of 0 also stands for an item with no wave data at all, as the check below treats the
    // two alike.
    struct Row {
        const wchar_t* text;
        bool speechServer;
        std::vector<std::pair<std::wstring, std::wstring>> properties;
        int kind;  // -1: refused
        size_t elements;
        const char* why;
    };
    // Several rows differ in one input only, to show what decides the kind. The same local:x.ulaw
    // is a file for the call handler without properties, and three elements of wave data once
    // server_speak is true. A new row needs its reason text, since that is all a failure prints to
    // tell the rows apart.
    const Row rows[] = {
        {L"hello", false, {}, VxiTalkItem::KIND_SPEECH, 0, "plain text becomes speech"},
        {L"<speak><audio src=\"x.ulaw\"/></speak>", false, {}, VxiTalkItem::KIND_FILE, 0,
         "no synthesizer: files go to the call handler"},
        {L"<speak><audio src=\"x.ulaw\"/></speak>", true, {{L"builtin_speak", L"false"}}, VxiTalkItem::KIND_SPEECH, 0,
         "a synthesizer that plays files itself"},
        {L"<speak><audio src=\"platform://x.ulaw\"/></speak>", true, {{L"builtin_speak", L"false"}},
         VxiTalkItem::KIND_FILE, 0, "platform files always go to the call handler"},
        {L"<speak><mark name=\"m\"/></speak>", false, {}, VxiTalkItem::KIND_WAVE, 0, "a mark: audio of the page"},
        {L"<speak><audio src=\"local:x.ulaw\"/></speak>", false, {{L"server_speak", L"true"}}, VxiTalkItem::KIND_WAVE,
         3, "local audio from the prompts folder"},
        {L"<speak><audio src=\"local:x.ulaw\"/></speak>", false, {}, VxiTalkItem::KIND_FILE, 0,
         "files for the call handler come first, local ones too"},
        {L"<speak><audio src=\"local:nothere.ulaw\"/></speak>", false, {{L"server_speak", L"true"}}, -1, 0,
         "missing local audio: no item"},
        {L"<speak><audio src=\"x.ulaw\"/></speak>", false, {{L"server_speak", L"true"}}, VxiTalkItem::KIND_WAVE, 3,
         "server speech asked for but no synthesizer: the file is loaded here"},
        {L"<speak><audio src=\"../x.ulaw\"/></speak>", false, {{L"server_speak", L"true"}}, -1, 0,
         "a name that leaves the prompts folder is refused"},
        {L"   ", false, {}, -1, 0, "nothing to say"},
    };
    for (const Row& row : rows) {
        // Both branches register under the same service and server names, and the rows rely on the
        // later call taking over from the earlier one: a row without a synthesizer follows
        // directly on one that had it. "Nothing" is an operation that no prompt asks for.
        if (row.speechServer) {
            AddSpeechService("tts", "Speak", "tts-a");
        } else {
            AddSpeechService("tts", "Nothing", "tts-a");
        }
        Properties properties(row.properties);
        // With the seventh argument false the item stays out of the queue's hands and belongs to
        // the caller, hence the unique_ptr. The tests further down pass true, leave the item to
        // the talk queue and only check the pointer for null.
        std::unique_ptr<VxiTalkItem> item(
            session->Talk().AddTalkItem(row.text, false, true, -1, -1, "", false, properties.map));
        if (row.kind < 0) {
            EXPECT_EQ(item, nullptr) << row.why;
            continue;
        }
        // Has to be an ASSERT, because the lines after it go through the pointer.
        ASSERT_NE(item, nullptr) << row.why;
        EXPECT_EQ(item->m_nKind, row.kind) << row.why;
        // Taking the wave data moves its ownership from the item to the caller. Items of the other
        // kinds hand back null, which the next line counts as zero elements.
        std::unique_ptr<VxiWaveData> wave(item->TakeWaveData());
        EXPECT_EQ(wave ? wave->GetCount() : 0u, row.elements) << row.why;
    }
}

// Where a prompt's audio may come from: a page from the network names what
// is on the network (its relative and rooted names against its own URL) and
// the platform's own prompts, never a file of the host; a local page names
// files in the prompt folders only. A refused name gives no item.
TEST_F(VxiTalkTest, PromptNamesStayWhereThePageMayReach) {
    Start(1);
    VxiSession* session = InCall();
    const std::string here = std::filesystem::current_path().string();
    const std::wstring web = L"http://127.0.0.1:1/app/page.vxml";
    const std::wstring local = L"vxml_scripts/page.vxml";
    // One audio name, the page it stands on and the name the call handler should be given for it.
    struct Row {
        std::wstring src;
        std::wstring base;
        bool speechServer;
        std::wstring played;  // "" : refused
    };
    // Two ways of joining show here. Against the web page, ../../c.ulaw first drops /app, then has
    // nothing left to drop and stays at the root, giving /c.ulaw with its query kept. Against the
    // local page the name is only set behind the page's folder, so vxml_scripts/../prompts/x.ulaw
    // keeps its dots; the check still has to see where it leads, since ../../etc/hostname is
    // refused.
    const Row rows[] = {
        {L"/path/a.ulaw", web, false, L"http://127.0.0.1:1/path/a.ulaw"},
        {L"b.ulaw", web, false, L"http://127.0.0.1:1/app/b.ulaw"},
        {L"../../c.ulaw?offset=10", web, false, L"http://127.0.0.1:1/c.ulaw?offset=10"},
        {L"http://other:2/x.ulaw", web, false, L"http://other:2/x.ulaw"},
        {L"file:///etc/hostname", web, false, L""},
        {L"FILE:///etc/hostname", web, false, L""},
        {L"file:/etc/hostname", web, false, L""},
        {L"platform:///etc/hostname", web, false, L""},
        {L"local:../../etc/hostname", web, false, L""},
        {L"platform://prompts/x.ulaw", web, false, L"platform://prompts/x.ulaw"},
        {L"file:///etc/hostname", web, true, L""},
        {L"x.ulaw", local, false, L"vxml_scripts/x.ulaw"},
        {L"../prompts/x.ulaw", local, false, L"vxml_scripts/../prompts/x.ulaw"},
        {L"file://" + TarnUtils::t2w(here) + L"/prompts/x.ulaw", local, false,
         L"platform://" + TarnUtils::t2w(here) + L"/prompts/x.ulaw"},
        {L"/etc/hostname", local, false, L""},
        {L"../../etc/hostname", local, false, L""},
        {L"file:///etc/hostname", local, false, L""},
        {L"platform://" + TarnUtils::t2w(here) + L"/class.xml", local, false, L""},
        {L"x.ulaw?/../../etc/hostname", L"", false, L""},
        {L"x.ulaw", L"", false, L"x.ulaw"},
    };
    for (const Row& row : rows) {
        const std::string why = TarnUtils::w2t(row.src + L" on " + row.base);
        if (row.speechServer) {
            AddSpeechService("tts", "Speak", "tts-a");
        } else {
            AddSpeechService("tts", "Nothing", "tts-a");
        }
        // The page's URL travels in the property map under the key " base", leading blank
        // included; without the blank it is another key. The last rows send it empty, for a prompt
        // that has no page to resolve against.
        Properties properties(std::vector<std::pair<std::wstring, std::wstring>>{
            {L" base", row.base}, {L"builtin_speak", row.speechServer ? L"false" : L"true"}});
        std::unique_ptr<VxiTalkItem> item(session->Talk().AddTalkItem(L"<speak><audio src=\"" + row.src + L"\"/></speak>",
                                                               false, true, -1, -1, "", false, properties.map));
        // A refused name must give no item at all. An item of another kind would fail here too, so
        // a refused file cannot slip through as speech or as wave data.
        if (row.played.empty()) {
            EXPECT_EQ(item, nullptr) << why;
            continue;
        }
        ASSERT_NE(item, nullptr) << why;
        EXPECT_EQ(item->m_nKind, VxiTalkItem::KIND_FILE) << why;
        std::wstring files, fail, end;
        // The item's text packs three parts, the files, the text for a failed play and the end.
        // Only the files are compared; the other two are taken because the parser fills them.
        ASSERT_TRUE(VxiTalk::ParseFileSpeakRequest(item->m_sText, files, fail, end)) << why;
        // Compared as narrow strings so that a failure prints both names readably.
        EXPECT_EQ(TarnUtils::w2t(files), TarnUtils::w2t(row.played)) << why;
    }
}

// Goes through the interpreter's queue call, where 0 means taken and 1 means failed, and reads the
// queue length after each call to see what was really left there.
TEST_F(VxiTalkTest, BeepsSplitPromptsAndAFailingPiece) {
    Start(1, "DefaultBeep=\"Native\"");
    std::filesystem::create_directories("prompts");
    vesk::test::WriteFile("prompts/a.ulaw", std::string(160, 'u'));
    VxiSession* session = InCall();
    Properties none;
    // The configured native beep: nothing queued, the flag set.
    EXPECT_EQ(VeskVxiPrompt::VeskQueue(Prompt(session), nullptr, L"Native", nullptr, none.map), 0);
    EXPECT_TRUE(session->IsNativeBeep());
    EXPECT_EQ(session->Talk().GetTalkQueueLength(), 0u);
    EXPECT_EQ(VeskVxiPrompt::VeskQueue(Prompt(session), nullptr, L"other.wav", nullptr, none.map), 1)
        << "a beep that is not the configured one";
    // Three audio elements, no mark: three items, each with the leading text.
    EXPECT_EQ(VeskVxiPrompt::VeskQueue(Prompt(session), L"application/synthesis+ssml", nullptr,
                                       L"<speak>a <audio src=\"1.ulaw\"/><audio src=\"2.ulaw\"/><audio "
                                       L"src=\"3.ulaw\"/></speak>",
                                       none.map),
              0);
    EXPECT_EQ(session->Talk().GetTalkQueueLength(), 3u);
    // The next call is judged by the queue length as well, so the three items have to go first.
    session->Talk().ClearTalkQueue();
    // The second piece has no audio: the call fails, the first stays.
    Properties server(std::vector<std::pair<std::wstring, std::wstring>>{{L"server_speak", L"true"}});
    // server_speak has local audio loaded while the prompt is being queued, so a missing file
    // shows up at once. a.ulaw was written above and b.ulaw was not: the first piece gives an
    // item, the second gives none, and the call returns 1 with a queue length of 1. Nothing is
    // rolled back.
    EXPECT_EQ(VeskVxiPrompt::VeskQueue(Prompt(session), L"application/synthesis+ssml", nullptr,
                                       L"<speak><audio src=\"local:a.ulaw\"/><audio src=\"local:b.ulaw\"/></speak>",
                                       server.map),
              1);
    EXPECT_EQ(session->Talk().GetTalkQueueLength(), 1u);
    // No prompt reaches a session out of its transaction.
    session->Talk().ClearTalkQueue();
    session->m_bInTransaction = false;
    // The return value is 0 although nothing is queued, so a caller cannot tell a dropped prompt
    // from a queued one by it.
    EXPECT_EQ(VeskVxiPrompt::VeskQueue(Prompt(session), nullptr, nullptr, L"hello", none.map), 0);
    EXPECT_EQ(session->Talk().GetTalkQueueLength(), 0u);
}

// Steps through the set-up of a synthesizer by hand. The play call sends one request, the RTP
// answer brings the second, and the synthesizer's 200 OK lets the queue go on. Each answer may
// only be given once the request it belongs to is out, which is what the waits between them are
// for.
TEST_F(VxiTalkTest, SpeechThenAFileStopsAtTheFile) {
    Start(1);
    AddSpeechService("tts", "Speak", "tts-a");
    VxiSession* session = InCall();
    Properties none;
    for (const wchar_t* text : {L"one", L"two", L"<speak><audio src=\"platform://f.ulaw\"/></speak>"}) {
        ASSERT_EQ(VeskVxiPrompt::VeskQueue(Prompt(session), nullptr, nullptr, text, none.map), 0);
    }
    ASSERT_EQ(VeskVxiPrompt::VeskPlay(Prompt(session)), 0);
    // The synthesizer is set up first.
    ASSERT_TRUE(WaitRequests(0, 1));
    Event(0, "CE_RTP_RESPONSE", {"ServerIn", "127.0.0.1:40000"});
    ASSERT_TRUE(WaitRequests(0, 2));
    Reply(0, CE_SYNTHESIZER_RESPONSE, "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n");
    // This entry marks the point where the player met the file and stopped. Waiting for it keeps
    // the checks below from looking while the queue is still being worked through.
    ASSERT_TRUE(WaitLog("StartTalking: interrupting"));
    // The list is stream, synthesizer, play three times over. No CCR_PLAY_ELEMENT is in it, so the
    // file has not been sent while speech may still be heard.
    EXPECT_EQ(Codes(0), (std::vector<int>{CCR_STREAM, CCR_SYNTHESIZER, CCR_PLAY, CCR_STREAM, CCR_SYNTHESIZER, CCR_PLAY,
                                          CCR_STREAM, CCR_SYNTHESIZER, CCR_PLAY}));
    EXPECT_EQ(session->Talk().GetTalkQueueLength(), 1u) << "the file waits for the speech to end";
}

TEST_F(VxiTalkTest, FillerWaitsForItsDelayOnTheProcessClock) {
    Start(1);
    VxiSession* session = InCall();
    Properties properties(std::vector<std::pair<std::wstring, std::wstring>>{
        {L"fetchaudiodelay", L"2s"}, {L" base", L"http://127.0.0.1:1/page.vxml"}});
    // The last argument is the filler's minimum play time in milliseconds. With a delay of 2 s the
    // filler starts at about 2000 on the process clock and may be barged some 1000 after that.
    ASSERT_EQ(VeskVxiPrompt::VeskPlayFiller(Prompt(session), nullptr, L"wait.ulaw", nullptr, properties.map, 1000), 0);
    // Timers count hundredths of a second and may fall due one early.
    Advance(1980);
    // Lets the channel finish what it has in hand, so that an empty request list means nothing was
    // sent and not that nothing has arrived yet.
    Channel(0)->Drain(10000);
    EXPECT_TRUE(Requests(0).empty()) << "nothing plays before the delay " << ::testing::PrintToString(Requests(0));
    // 1980 and 30 make 2010, past the delay of 2000 even with the timers' rounding to hundredths.
    Advance(30);
    ASSERT_TRUE(WaitRequests(0, 3));
    // The relative wait.ulaw has been resolved against the page's URL, as a prompt's name is.
    EXPECT_EQ(Requests(0)[1].items.at(0), "http://127.0.0.1:1/wait.ulaw");
    EXPECT_EQ(session->Talk().GetFillerState(), VxiTalk::FILLER_PLAYING);
    EXPECT_FALSE(session->Talk().IsBargeableNow()) << "not bargeable for its minimum play time";
    Advance(1000);
    // Moving the clock only makes the timer due. The flag changes a little later in real time, so
    // it is polled for.
    EXPECT_TRUE(vesk::test::Eventually([&] { return session->Talk().IsBargeableNow(); }));
}

// The page arrives at 500 of the 2000 ms the filler was to wait. Its queue entry and state go at
// once, but the timer is not taken back, so the timer's handler has to notice that there is no
// filler any more.
TEST_F(VxiTalkTest, FillerOvertakenByItsPageIsNeverPlayed) {
    Start(1);
    VxiSession* session = InCall();
    Properties properties(std::vector<std::pair<std::wstring, std::wstring>>{{L"fetchaudiodelay", L"2s"}});
    ASSERT_EQ(VeskVxiPrompt::VeskPlayFiller(Prompt(session), nullptr, L"wait.ulaw", nullptr, properties.map, 1000), 0);
    Advance(500);
    session->Talk().HandleSessionEvent(1);  // the page arrived
    EXPECT_EQ(session->Talk().GetTalkQueueLength(), 0u);
    EXPECT_EQ(session->Talk().GetFillerState(), VxiTalk::FILLER_NONE);
    // 500 and 2000 make 2500, past the delay, so the timer does fall due. The log entry shows that
    // its handler ran and declined; without it the empty request list could also mean that the
    // timer had not run yet.
    Advance(2000);
    EXPECT_TRUE(WaitLog("No longer playing filler"));
    EXPECT_TRUE(Requests(0).empty());
}

// Works through the guard that keeps a second barge-in from stopping a play twice. Talking and
// bargeable are set by hand, so no prompt is really queued and the stop requests are the only ones
// to expect.
TEST_F(VxiTalkTest, TwoBargeInsWithinTwoSecondsStopThePlayOnce) {
    Start(1);
    VxiSession* session = InCall();
    session->Talk().SetTalkingLocal(true);
    session->Talk().SetBargeableNow(true);
    session->Talk().KillSpeech("", false);
    Advance(1500);
    session->Talk().KillSpeech("", false);
    ASSERT_TRUE(WaitLog("Not killing speech - killed already"));
    Channel(0)->Drain(10000);
    // One kill is a pair of requests, the stop of the play and the stop of the media. Only two are
    // here after two kills, so the second kill sent nothing.
    EXPECT_EQ(Requests(0), (std::vector<Request>{{0, CCR_STOP_PLAY, {}, "", 0}, {0, CCR_STOP_MEDIA, {}, "", 2}}))
        << "a barge-in stops the media as a barge-in (2)";
    // Now 2500 ms have passed since the first kill but only 1000 since the second. The third kill
    // going out shows that the two seconds run from the kill that took effect, not from the one
    // that was ignored.
    Advance(1000);
    session->Talk().KillSpeech("", false);
    ASSERT_TRUE(WaitRequests(0, 4));
    // A prompt that may not be barged is not stopped.
    session->Talk().SetBargeableNow(false);
    // Well past the two seconds, so that only the bargeable flag can be what holds this kill back.
    Advance(3000);
    session->Talk().KillSpeech("", false);
    Channel(0)->Drain(10000);
    EXPECT_EQ(Requests(0).size(), 4u);
}

TEST_F(VxiTalkTest, DigitCollection) {
    Start(1);
    VxiSession* session = InCall();
    // A count, a time or a terminator of 0 means it is not set. The flags in complete go with the
    // codes one by one: entry i says whether the collection is complete after digit i.
    struct Row {
        int minimum, maximum, exact;
        char term;
        int termMs;
        std::vector<int> codes;  // 10 '*', 11 '#'
        std::vector<bool> complete;
        const char* buffered;
        const char* why;
    };
    // In the second row digit 1 is below the minimum of 2 and digit 2 reaches it, which starts the
    // 3000 ms wait for the terminator but completes nothing; '#' then completes. The terminator
    // stays in the buffer, so "12#" is expected and not "12".
    const Row rows[] = {
        {0, 0, 1, 0, 0, {11}, {true}, "#", "item 11 is '#'"},
        {2, 0, 0, '#', 3000, {1, 2, 11}, {false, false, true}, "12#", "at the minimum the terminator is waited for"},
        {0, 4, 0, 0, 0, {1, 2, 3, 4}, {false, false, false, true}, "1234", "the maximum completes at once"},
        {0, 0, 0, '#', 0, {5, 11}, {false, true}, "5#", "the terminator completes"},
    };
    for (const Row& row : rows) {
        session->Digits().ClearDigits();
        session->Digits().SetCollecting(true);
        session->Digits().SetCounts(row.minimum, row.maximum, row.exact);
        session->Digits().SetTimes(0, 0, row.termMs, row.term);
        // The logs still hold the entries of earlier rows, so the count before this row is needed
        // to see the one timer it adds.
        const size_t terminatorTimers = LogCount("Adding timeout type 10,");
        for (size_t i = 0; i < row.codes.size(); ++i) {
            // The latch stays released until it is cleaned. Without this the release by an earlier
            // digit would be read as this digit's.
            session->Endpoints().CompletionEvent().Clean();
            // The digit is put on the channel before the event that announces it, in the order of
            // a real call.
            Channel(0)->AddDigit(static_cast<unsigned char>(row.codes[i]));
            Event(0, "CE_DIGIT_AVAIL", {std::to_string(row.codes[i])});
            EXPECT_EQ(session->Endpoints().CompletionEvent().IsReleased(), row.complete[i]) << row.why << ", digit " << i;
        }
        EXPECT_EQ(session->Digits().GetAllDigits(), row.buffered) << row.why;
        if (row.termMs != 0) {
            EXPECT_EQ(LogCount("Adding timeout type 10,"), terminatorTimers + 1) << row.why;
        }
    }
    // While a prompt that may not be barged plays, digits are dropped.
    session->Digits().ClearDigits();
    // Both flags matter: a digit is dropped when something plays and that something may not be
    // barged.
    session->Talk().SetTalkingLocal(true);
    session->Talk().SetBargeableNow(false);
    Channel(0)->AddDigit(7);
    Event(0, "CE_DIGIT_AVAIL", {"7"});
    EXPECT_EQ(session->Digits().GetAllDigits(), "");
}

// Checks an order of writes inside StartTalking: whether the new prompt may be barged has to be in
// place before the session counts as talking. The other way round, a key handled in between would
// be judged by the prompt before.
TEST_F(VxiTalkTest, AKeyWhileThePlayRequestsAreOnTheirWayIsJudgedByThePromptThatPlays) {
    Start(1);
    VxiSession* session = InCall();
    struct Row {
        bool before;  // what the prompt before allowed
        bool bargeable;
        const char* why;
    };
    const Row rows[] = {
        {false, true, "a prompt that may be barged keeps the key (a menu's choice)"},
        {true, false, "a prompt that may not be barged drops it, whatever the one before allowed"},
    };
    for (const Row& row : rows) {
        // Whether the key's thread looks in the narrow gap depends on scheduling, so one pass
        // proves little and each row is tried twenty times.
        for (int attempt = 0; attempt < 20; ++attempt) {
            session->Talk().ClearTalkQueue();
            session->Talk().SetTalkingLocal(false);
            // Leaves the flag at the opposite of what the new prompt will set. A look that comes
            // too early then gives the wrong value instead of the right one by chance.
            session->Talk().SetBargeableNow(row.before);
            Properties none;
            ASSERT_NE(session->Talk().AddTalkItem(L"<speak><audio src=\"platform://menu.ulaw\"/></speak>", false,
                                           row.bargeable, -1, -1, "", true, none.map),
                      nullptr);
            session->Talk().ActivateQueue();
            // A key handled as soon as the session counts as talking (the
            // channel's thread, while the player still sends) reads what
            // the digit handler reads.
            std::atomic<bool> stop{false};
            std::atomic<bool> watching{false};
            bool seen = false;
            bool bargeable = false;
            // Spins until the session counts as talking and then reads the bargeable flag just
            // once, as a digit handler would. The stop flag is read before the look, so there is
            // always one full look after StartTalking has returned, and a quick play cannot be
            // missed. The plain bools are written here only and read after the join.
            std::thread key([&] {
                watching = true;
                for (bool last = false; !last;) {
                    last = stop.load();
                    if (session->Talk().IsTalkingLocal()) {
                        bargeable = session->Talk().IsBargeableNow();
                        seen = true;
                        return;
                    }
                }
            });
            while (!watching.load()) std::this_thread::yield();
            session->Talk().StartTalking();
            stop = true;
            key.join();
            ASSERT_TRUE(seen) << row.why;
            ASSERT_EQ(bargeable, row.bargeable) << row.why << ", attempt " << attempt;
        }
        // The plays of this row are let through before the next row changes what is expected.
        Channel(0)->Drain(10000);
    }
}

TEST_F(VxiTalkTest, ABargeInBeforeThePlayStartedEndsTheItemItCutShortOnce) {
    Start(1);
    VxiSession* session = InCall();
    Properties none;
    // Queues one file, makes it ready and starts it. An ASSERT in here leaves only the lambda, not
    // the test.
    auto play = [&](const wchar_t* text) {
        ASSERT_NE(session->Talk().AddTalkItem(text, false, true, -1, -1, "", true, none.map), nullptr);
        session->Talk().ActivateQueue();
        session->Talk().StartTalking();
        ASSERT_TRUE(session->Talk().IsTalkingLocal());
    };
    play(L"<speak><audio src=\"platform://welcome.ulaw\"/></speak>");
    // The number of the welcome file. It is kept because the call handler will name it again
    // later, in ends that belong to other prompts.
    const std::string before = std::to_string(session->Talk().GetLastFileItem());
    Event(0, "CE_PLAY_FILE_DONE", {"1", "End of Data", before});
    ASSERT_FALSE(session->Talk().IsTalkingLocal());
    play(L"<speak><audio src=\"platform://menu.ulaw\"/></speak>");
    // The menu's key: the prompt is killed before the call handler started
    // it, so the kill's end names the item before.
    session->Digits().SetCollecting(true);
    // An exact count of 1, so the single key completes the collection.
    session->Digits().SetCounts(0, 0, 1);
    Channel(0)->AddDigit(2);
    Event(0, "CE_DIGIT_AVAIL", {"2"});
    ASSERT_TRUE(session->Endpoints().CompletionEvent().IsReleased());
    // The stop has gone out as the last request, so a kill is pending when its end arrives below.
    ASSERT_EQ(Codes(0).back(), CCR_STOP_MEDIA);
    session->Digits().SetCollecting(false);
    // The end carries the number of the welcome file though the menu is what was cut short. A
    // comparison of numbers alone would ignore it and the session would count as talking for good,
    // so the pending kill has to make it count.
    Event(0, "CE_PLAY_DONE", {"1", "End of Data", before});
    EXPECT_FALSE(session->Talk().IsTalkingLocal()) << "the page goes on to the chosen branch";
    // The branch plays; a second end of the kill does not end it.
    play(L"<speak><audio src=\"platform://branch.ulaw\"/></speak>");
    // The same event as before, but no kill is pending now. The old number does not match the
    // branch's, so the prompt plays on; only the end with the branch's own number, below, finishes
    // it.
    Event(0, "CE_PLAY_DONE", {"1", "End of Data", before});
    EXPECT_TRUE(session->Talk().IsTalkingLocal());
    Event(0, "CE_PLAY_FILE_DONE", {"1", "End of Data", std::to_string(session->Talk().GetLastFileItem())});
    EXPECT_FALSE(session->Talk().IsTalkingLocal());
}

// A key that barges in skips what the page queued behind the prompt it
// stops; a queue holding a prompt that may not be barged keeps playing.
TEST_F(VxiTalkTest, AKeyThatBargesInEndsThePromptsQueuedBehindTheOneThatPlays) {
    Start(1);
    VxiSession* session = InCall();
    // What becomes of the second prompt, seen twice: in the queue right after the key, and in the
    // requests once the first prompt has ended.
    struct Row {
        bool queuedBargeable;
        size_t queuedAfterKey;
        bool queuedPlays;
        const char* why;
    };
    const Row rows[] = {
        {true, 0, false, "the queued prompt goes with the one the key stopped"},
        {false, 1, true, "a prompt that may not be barged keeps the whole queue playing"},
    };
    for (const Row& row : rows) {
        // The requests of the earlier row stay on record, so the search further down starts behind
        // them.
        const size_t before = Requests(0).size();
        session->Talk().ClearTalkQueue();
        session->Talk().SetTalkingLocal(false);
        Properties none;
        ASSERT_NE(session->Talk().AddTalkItem(L"<speak><audio src=\"platform://menu.ulaw\"/></speak>", false, true, -1,
                                              -1, "", true, none.map),
                  nullptr);
        // Text for a failed play holds the second prompt back until the first ends.
        ASSERT_NE(session->Talk().AddTalkItem(L"<speak><audio src=\"platform://more.ulaw\">more</audio></speak>", false,
                                              row.queuedBargeable, -1, -1, "", true, none.map),
                  nullptr);
        session->Talk().ActivateQueue();
        session->Talk().StartTalking();
        ASSERT_TRUE(session->Talk().IsTalkingLocal()) << row.why;
        // The first prompt left the queue when it started to play. The one left is the second, so
        // a length of 0 after the key can only mean that this one was dropped.
        ASSERT_EQ(session->Talk().GetTalkQueueLength(), 1u) << row.why;
        session->Talk().SetBargeableNow(true);
        session->Digits().SetCollecting(true);
        session->Digits().SetCounts(0, 0, 1);
        Channel(0)->AddDigit(2);
        Event(0, "CE_DIGIT_AVAIL", {"2"});
        EXPECT_EQ(session->Talk().GetTalkQueueLength(), row.queuedAfterKey) << row.why;
        session->Digits().SetCollecting(false);
        session->Digits().ClearDigits();
        // The end of the first prompt is what would start the next one. It has to be sent in both
        // rows, or a prompt that was wrongly kept would never show itself.
        Event(0, "CE_PLAY_FILE_DONE", {"1", "End of Data", std::to_string(session->Talk().GetLastFileItem())});
        // Needed for the row that expects no play: a request still on its way would otherwise be
        // missed.
        Channel(0)->Drain(10000);
        bool played = false;
        const std::vector<Request> requests = Requests(0);
        for (size_t i = before; i < requests.size(); ++i) {
            if (requests[i].code == CCR_PLAY_ELEMENT && !requests[i].items.empty() &&
                requests[i].items[0] == "platform://more.ulaw")
                played = true;
        }
        EXPECT_EQ(played, row.queuedPlays) << row.why << ": " << ::testing::PrintToString(Requests(0));
        Advance(3000);  // the next key is no second barge-in of the same play
    }
}

// The page's wait for its speech ends with the speech, and also when the
// next prompt it waits for never plays, once the bound passes on the
// process clock.
TEST_F(VxiTalkTest, AWaitForSpeechEndsWithTheSpeechOrItsBoundOnTheProcessClock) {
    Start(1);
    VxiSession* session = InCall();
    session->Talk().SetTalkingLocal(true);
    std::atomic<bool> done{false};
    // The wait blocks its caller, so it runs on a thread of its own, as the page's does, while the
    // test sends the event that ends it.
    std::thread page([&] {
        session->Talk().WaitForSpeechToEnd();
        done = true;
    });
    // The event may come only when the wait has really begun, or the test would pass without a
    // wait having been ended.
    ASSERT_TRUE(vesk::test::Eventually([&] { return session->Talk().SpeechEndEvent().IsWaiting(); }));
    // Talking was set by hand and no file was started, so the end carries -1 as its item number.
    Event(0, "CE_PLAY_FILE_DONE", {"1", "End of Data", "-1"});
    EXPECT_TRUE(vesk::test::Eventually([&] { return done.load(); })) << "the end of the speech ends the wait";
    page.join();

    // A ready prompt whose play never starts (the endpoints are changing):
    // the wait gives up after 300 s of the process clock.
    Properties none;
    ASSERT_NE(session->Talk().AddTalkItem(L"<speak><audio src=\"platform://never.ulaw\"/></speak>", false, true, -1, -1,
                                          "", true, none.map),
              nullptr);
    session->Talk().ActivateQueue();
    // The wait is first entered as if speech were still playing. Once talking is off and the latch
    // is pulsed below, it looks at the queue, finds the ready prompt and goes on waiting for that
    // one.
    session->Talk().SetTalkingLocal(true);
    done = false;
    std::thread stuck([&] {
        session->Talk().WaitForSpeechToEnd();
        done = true;
    });
    ASSERT_TRUE(vesk::test::Eventually([&] { return session->Talk().SpeechEndEvent().IsWaiting(); }));
    session->Talk().SetTalkingLocal(false);
    session->Talk().SpeechEndEvent().Pulse(1);
    ASSERT_TRUE(WaitLog("Next talk item ready"));
    // Each look at the queue waits on the clock: it moves while the page waits.
    int64_t moved = 0;
    // The clock moves only when the page's thread is done or back in its wait, so each look at the
    // queue sees its own step of 500 ms. The bound of 300000 ms takes at least 600 steps; the
    // limit of 100000 only ends the loop if the bound never comes.
    for (int step = 0; !done.load() && step < 100000; ++step) {
        ASSERT_TRUE(vesk::test::Eventually([&] { return done.load() || session->Talk().SpeechEndEvent().IsWaiting(); }));
        Advance(500);
        moved += 500;
    }
    EXPECT_TRUE(vesk::test::Eventually([&] { return done.load(); }));
    EXPECT_GE(moved, 300000) << "no sooner than the bound";
    stuck.join();
    EXPECT_TRUE(WaitLog("VeskWait: exceeded 300 sec"));
    session->Talk().ClearTalkQueue();
}

TEST_F(VxiTalkTest, AcceptableDigitsKeepTheOthersOut) {
    Start(1, "AcceptableDigits=\"12#\"");
    VxiSession* session = InCall();
    // Of the codes, 1 is in the list and 3 is not, 11 is '#' and is listed, 10 is '*' and is not.
    // That leaves "1#".
    for (int code : {1, 3, 11, 10}) {
        Channel(0)->AddDigit(static_cast<unsigned char>(code));
        Event(0, "CE_DIGIT_AVAIL", {std::to_string(code)});
    }
    EXPECT_EQ(session->Digits().GetAllDigits(), "1#");
}

TEST_F(VxiTalkTest, RecognizerResponses) {
    Start(1);
    VxiSession* session = InCall();
    // No recognition was started in this test. The flag is set by hand so that the last response
    // has something to end.
    session->Recognition().SetRecognizing(true);
    // The status line says COMPLETE and a completion cause follows, yet the 402 decides: the
    // collection must go on waiting. The IN-PROGRESS answer after it releases nothing either.
    Reply(0, CE_RECOGNIZER_RESPONSE,
          "ANNOUNCE rtsp://h/recognizer RTSP/1.0\r\n\r\nMRCP/1.0 105 402 COMPLETE\r\nCompletion-Cause: 000 x\r\n");
    EXPECT_FALSE(session->Endpoints().CompletionEvent().IsReleased()) << "402 releases nothing";
    EXPECT_FALSE(session->Endpoints().RecogIdleEvent().IsReleased());
    Reply(0, CE_RECOGNIZER_RESPONSE, "ANNOUNCE rtsp://h/recognizer RTSP/1.0\r\n\r\nMRCP/1.0 105 200 IN-PROGRESS\r\n");
    EXPECT_FALSE(session->Endpoints().CompletionEvent().IsReleased());
    // Here the message is the recognizer's own event and not an answer to a request. It releases
    // the page's wait and the idle latch and ends the recognizing state, all three.
    Reply(0, CE_RECOGNIZER_RESPONSE,
          "ANNOUNCE rtsp://h/recognizer RTSP/1.0\r\n\r\nRECOGNITION-COMPLETE 105 COMPLETE MRCP/1.0\r\n"
          "Completion-Cause: 000 success\r\n");
    EXPECT_TRUE(session->Endpoints().CompletionEvent().IsReleased());
    EXPECT_TRUE(session->Endpoints().RecogIdleEvent().IsReleased());
    EXPECT_FALSE(session->Recognition().IsRecognizing());
}

// Digits keyed before an MRCP recognition goes on go to the recognizer one
// by one, spaced on the process clock; the line's end stops the rest.
TEST_F(VxiTalkTest, KeyedDigitsGoToTheRecognizerOnClockTimeAndStopAtTheLinesEnd) {
    Start(1);
    VxiSession* session = InCall();
    session->Recognition().SetRecognizing(true);
    // This buffer takes characters, whereas the channel's AddDigit in the tests above takes codes.
    for (char digit : std::string("123")) session->Digits().AddDigit(digit);
    // The digits sent to the recognizer so far, in order, taken from the dial requests of the
    // channel.
    auto dialed = [&] {
        std::vector<std::string> digits;
        for (const Request& request : Requests(0))
            if (request.code == CCR_DIAL) digits.push_back(request.items.at(0));
        return digits;
    };
    // The handler waits on the process clock between digits and so does not return by itself. It
    // needs its own thread, since the test's thread has to move that clock.
    std::thread reply([&] {
        Reply(0, CE_RECOGNIZER_RESPONSE, "ANNOUNCE rtsp://h/recognizer RTSP/1.0\r\n\r\nMRCP/1.0 105 200 IN-PROGRESS\r\n");
    });
    // The requests reach the channel when the handler is done; the digits
    // left show how far it got.
    ASSERT_TRUE(vesk::test::Eventually([&] { return session->Digits().GetAllDigits() == "23"; }));
    // Small steps, and a look after each, so that the clock stops soon after the second digit has
    // gone and the third is still waiting for its turn.
    ASSERT_TRUE(vesk::test::Eventually([&] {
        Advance(10);
        return session->Digits().GetAllDigits() == "3";
    }));
    // From here the clock stands still, so the handler can only come back because the end of the
    // transaction breaks its wait. The join would hang otherwise.
    session->RequestEndTrans();
    reply.join();
    EXPECT_EQ(dialed(), (std::vector<std::string>{"1", "2"})) << "the line's end stops the rest";
    EXPECT_EQ(session->Digits().GetAllDigits(), "3");
}

TEST_F(VxiTalkTest, BargeInCauseClearsTheQueueOnlyForANormalRequest) {
    Start(1);
    VxiSession* session = InCall();
    for (bool barge : {false, true}) {
        session->Talk().ClearTalkQueue();
        session->Talk().SetSpeakingMrcp(true);
        // 110 is the number of the normal speak request and 111 that of the barge-in one. The two
        // replies below differ in nothing but this number.
        session->Talk().SetSpeakSeqs(110, 111);
        // Gives the queue something to lose. The property map is null here: a prompt needs no
        // properties.
        session->Talk().AddTalkItem(L"<speak><audio src=\"platform://next.ulaw\"/></speak>", false, true, -1, -1, "", true,
                             nullptr);
        const std::string id = barge ? "111" : "110";
        Reply(0, CE_SYNTHESIZER_RESPONSE,
              "ANNOUNCE rtsp://h/synthesizer RTSP/1.0\r\n\r\nSPEAK-COMPLETE " + id +
                  " COMPLETE MRCP/1.0\r\nCompletion-Cause: 001 barge-in\r\n");
        EXPECT_FALSE(session->Talk().IsSpeakingMrcp());
        // The queue is cleared on a normal reply; on the barge reply it plays on.
        EXPECT_EQ(session->Talk().GetTalkQueueLength(), barge ? 1u : 0u) << (barge ? "barge reply" : "normal reply");
    }
}

// Runs each transfer against the answers a call handler would give and checks the request that
// went out and the status the page gets back.
TEST_F(VxiTalkTest, TransferResults) {
    Start(1, "", "ExtendedTransfers=\"127.0.0.1\"");
    VxiSession* session = InCall();
    // Makes one transfer and returns its request with its status. The transfer call blocks until
    // an answer settles it, so it runs on a second thread while this one waits for the request and
    // then sends the answers in order. The status is -1 when there is no result or no status in
    // it.
    auto transfer = [&](bool bridged, const wchar_t* destination, std::vector<std::pair<std::string, std::string>> answers,
                        std::vector<std::pair<std::wstring, std::wstring>> properties) {
        // Empties the record of the transfer before, so that the wait for one request and the
        // first entry read at the end both belong to this one.
        vxitest::Recorder::Get().Clear();
        Properties props(properties);
        VXIMap* result = nullptr;
        std::thread caller([&] {
            if (bridged) {
                VeskVxiTel::VeskTransferBridge(Tel(session), props.map, destination, &result);
            } else {
                VeskVxiTel::VeskTransferConsultation(Tel(session), props.map, destination, &result);
            }
        });
        EXPECT_TRUE(WaitRequests(0, 1));
        for (const auto& [code, text] : answers) Event(0, "CE_TRANSFER_RESULT", {code, text});
        caller.join();
        // The status points into the result map, so its number is taken out before the map is
        // destroyed.
        const VXIValue* status = result != nullptr ? VXIMapGetProperty(result, L"vxi.tel.transfer.status") : nullptr;
        const int value = status != nullptr ? VXIIntegerValue(reinterpret_cast<const VXIInteger*>(status)) : -1;
        VXIMapDestroy(&result);
        return std::make_pair(Requests(0).at(0), value);
    };
    // ExtendedTransfers names this host (its address as configured here).
    TarnUtils::m_sMyIpAddress = "127.0.0.1";
    // Connected alone does not end a bridged transfer; the call returns on the second answer. In
    // the request the tel: and the plus are gone from the number, and the connect timeout and the
    // longest time are joined as 5000:60000.
    const auto connected = transfer(true, L"tel:+123", {{"1", "Connected"}, {"1", "far_end_disconnect"}},
                                    {{L"vxi.tel.connecttimeout", L"5000"}, {L"vxi.tel.maxtime", L"60000"}});
    EXPECT_EQ(connected.first, (Request{0, CCR_TRANSFER, {"TransferBridge", "123", "xx", "", "5000:60000"}, ""}));
    EXPECT_EQ(connected.second, 4) << "connected, then the far end hung up";
    const auto refused = transfer(true, L"sip:x@y", {{"0", "603"}}, {});
    EXPECT_EQ(refused.second, 9) << "a refusal ends the wait";
    const auto consulted = transfer(false, L"sip:x@y", {{"1", "busy"}}, {});
    EXPECT_EQ(consulted.first.items.at(0), "TransferBlind");
    EXPECT_EQ(consulted.second, 0);
}

// The console's "external" asks a session for an external transfer: only
// one naming the session's transaction and a destination is carried out.
TEST_F(VxiTalkTest, ExternalTransferFromTheConsole) {
    Start(1);
    VxiSession* session = InCall();
    const auto printed = CollectPrinted();
    // The id is made when the call comes in, so the rows have to be built with it at run time.
    const std::string transaction = session->GetTransactionId();
    struct Row {
        std::string line;
        const char* printed;
        const char* logged;  // nullptr: the transfer goes out
    };
    // Only the last row is carried out. The others each miss one condition: an item too many,
    // another transaction's id, an operation that is not Transfer, and channel 9, where only one
    // was started, which is turned down with the usage line before any session is asked.
    const Row rows[] = {
        {"external vxi 0 Transfer " + transaction + "|sip:agent@example.com|x", "vxi 0 EXTERNAL Transfer 0",
         "Wrong number of items in external transfer request - 3"},
        {"external vxi 0 Transfer other-id|sip:agent@example.com", "vxi 0 EXTERNAL Transfer 0",
         "Trans id mismatch, external transfer for 'other-id'"},
        {"external vxi 0 Dial " + transaction + "|12", "vxi 0 EXTERNAL Dial 0", nullptr},
        {"external vxi 9 Transfer x|y", "error: external <service> <chan> <operation> [item|item...]", nullptr},
        {"external vxi 0 Transfer " + transaction + "|sip:agent@example.com", "vxi 0 EXTERNAL Transfer 1", nullptr},
    };
    for (const Row& row : rows) {
        printed->Clear();
        m_pProcess->ScreenCommandHandler(row.line);
        EXPECT_EQ(printed->Lines(), std::vector<std::string>{row.printed}) << row.line;
        // A row without a log text only skips this check. Whether the transfer was taken is shown
        // by the 1 or 0 at the end of the printed line.
        if (row.logged != nullptr) {
            EXPECT_TRUE(WaitLog(row.logged)) << row.line;
        }
    }
    ASSERT_TRUE(WaitRequests(0, 1));
    // Compares the whole list, so it also shows that the four rows before sent nothing to the
    // channel.
    EXPECT_EQ(Requests(0), (std::vector<Request>{
                               {0, CCR_TRANSFER, {"TransferBlind", "sip:agent@example.com", "vesk@", "aai", "5:10"}, ""}}));
    EXPECT_EQ(session->Transfer().GetPostTransferDigits(), "994*650#");
}

TEST_F(VxiTalkTest, BridgedTransferWithoutExtendedTransfersGoesBlind) {
    Start(1);
    VxiSession* session = InCall();
    Properties props(std::vector<std::pair<std::wstring, std::wstring>>{{L"vxi.tel.connecttimeout", L"5000"}});
    VXIMap* result = nullptr;
    // Called on the test's own thread: without extended transfers the call does not wait for a
    // result, so no answer has to be sent. It also carries 0:0 for the times although a connect
    // timeout of 5000 was given.
    VeskVxiTel::VeskTransferBridge(Tel(session), props.map, L"tel:+123", &result);
    ASSERT_TRUE(WaitRequests(0, 1));
    EXPECT_EQ(Requests(0).at(0), (Request{0, CCR_TRANSFER, {"TransferBlind", "123", "xx", "", "0:0"}, ""}));
    const VXIValue* status = VXIMapGetProperty(result, L"vxi.tel.transfer.status");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(VXIIntegerValue(reinterpret_cast<const VXIInteger*>(status)), 1);
    VXIMapDestroy(&result);
}

TEST_F(VxiTalkTest, TransactionEndTwiceDropsAndClearsOnce) {
    Start(1);
    VxiSession* session = InCall();
    session->SetInPage(false);
    // The two flags put the session where a finished page leaves it, with its end already asked
    // for, so that TransactionEnd can be called directly.
    session->m_bEndRequested = true;
    session->TransactionEnd();
    session->TransactionEnd();
    // The clearing happens on the channel's side, so it is waited for before the requests and the
    // log are counted.
    ASSERT_TRUE(Cleared(0));
    // One hangup for two calls: the second TransactionEnd has to find the work done and send
    // nothing.
    EXPECT_EQ(Requests(0), (std::vector<Request>{{0, CCR_HANGUP, {}, ""}}));
    EXPECT_EQ(LogCount("Sent CCRUser"), 1u);
}

TEST_F(VxiTalkTest, RequestEndTransReleasesEveryWait) {
    Start(1);
    VxiSession* session = InCall();
    // Each latch a page or a handler can be blocked on when the line ends. A latch that
    // RequestEndTrans left out would keep its waiter here for good, as nothing moves the clock to
    // time it out.
    std::vector<VxiLatch*> latches = {&session->ObjectService().ObjectEvent(), &session->Transfer().TransferEvent(),
                                      &session->Endpoints().CompletionEvent(), &session->Endpoints().RecogIdleEvent(),
                                      &session->Talk().SpeechEndEvent(), &session->Recording().RecordingEvent(),
                                      &session->Endpoints().EndpointEvent()};
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (VxiLatch* latch : latches) {
        // The latch pointer is captured by value because the loop variable changes while the
        // threads start; the counter is shared by reference.
        waiters.emplace_back([&, latch] {
            if (latch->Wait(100000)) ++released;
        });
    }
    // All have to be inside their waits first, so that the end is seen to wake sleeping threads
    // and not just to leave latches open for late ones.
    ASSERT_TRUE(vesk::test::Eventually([&] {
        for (VxiLatch* latch : latches)
            if (!latch->IsWaiting()) return false;
        return true;
    }));
    session->RequestEndTrans();
    for (std::thread& waiter : waiters) waiter.join();
    // Released, not timed out: the clock never moved.
    EXPECT_EQ(released.load(), static_cast<int>(latches.size()));
    EXPECT_TRUE(session->IsHangup());
}

// The session log's flag string shows, for the speech-end, DTMF and
// recognizer latches, whether each is released, waited on and held.
TEST_F(VxiTalkTest, FlagStringShowsEachLatchState) {
    Start(1);
    VxiSession* session = InCall();
    // Three characters per latch, with one between the groups: 15 to 17, 19 to 21 and 23 to 25. A
    // change to the layout of the flag string means new positions here.
    struct Row {
        const char* name;
        VxiLatch* latch;
        size_t at;  // its three bits: released, waiting, held
    };
    const Row rows[] = {
        {"speech end", &session->Talk().SpeechEndEvent(), 15},
        {"DTMF", &session->Endpoints().CompletionEvent(), 19},
        {"recognizer", &session->Endpoints().RecogIdleEvent(), 23},
    };
    const std::string idle = session->FlagString();
    for (const Row& row : rows) EXPECT_EQ(idle.substr(row.at, 3), "000") << row.name << " " << idle;
    for (const Row& row : rows) {
        std::string held;
        {
            // The flag string is built on the very thread that holds the mutex, so it must be able
            // to tell that a latch is held without blocking on it. The inner block lets go of the
            // mutex again before the waiter below needs it.
            std::lock_guard<std::mutex> hold(VxiLatchTestAccess::Mutex(*row.latch));
            held = session->FlagString();
        }
        // Only the held latch may read 001. The others at 000 show that each group reports its own
        // latch.
        for (const Row& other : rows) {
            EXPECT_EQ(held.substr(other.at, 3), other.latch == row.latch ? "001" : "000") << row.name << " " << held;
        }
        std::thread waiter([&] { row.latch->Wait(100000); });
        // Counted as waiting while it still holds the latch's mutex; then it sleeps.
        ASSERT_TRUE(vesk::test::Eventually([&] { return row.latch->IsWaiting() && !row.latch->IsHeld(); }));
        EXPECT_EQ(session->FlagString().substr(row.at, 3), "010") << row.name;
        row.latch->Pulse(1);
        waiter.join();
        // The pulse leaves the latch released after its waiter has gone, so the first bit stays up
        // and the other two are down.
        EXPECT_EQ(session->FlagString().substr(row.at, 3), "100") << row.name;
        // Takes the release back, since the next row expects this latch at 000 again.
        row.latch->Clean(2);
    }
}

TEST_F(VxiTalkTest, SpeakPortsAlternateWithTheCallCount) {
    Start(4);
    VxiSession* session = InCall(3);
    for (unsigned count : {1u, 2u}) {
        // The call counter is shared by the whole client, so it is set directly; that makes its
        // parity known whatever calls came before.
        VxiClient::m_nCallCtr = count;
        VxiClient::HandleStartRtpIn(session, 0);
    }
    ASSERT_TRUE(WaitRequests(3, 2));
    const std::vector<Request> requests = Requests(3);
    ASSERT_EQ(requests.size(), 2u);
    // The fourth item of the stream request is the port. One channel gets 54006 at count 1 and
    // 53006 at count 2, so two calls in a row on it do not use the same port.
    EXPECT_EQ(requests[0].items.at(3), "54006") << "odd count";
    EXPECT_EQ(requests[1].items.at(3), "53006") << "even count";
}

}  // namespace
