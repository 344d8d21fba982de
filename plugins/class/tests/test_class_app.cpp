// The channel-layer application on a rig: layer events become channel
// variables and engine events delivered on the worker, digits are handed
// over when enough are buffered, Kill picks its stop request from the play
// and record states, PlayStream cuts a file into blocks, and a receiving
// engine sends its criteria once the channels are ready.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "ClassApp.h"
#include "ClassChannel.h"
#include "ClassGlobals.h"
#include "ClassPlayElement.h"
#include "PlatformBaseCc.h"
#include "ScriptRig.h"
#include "SmallDisk.h"
#include "TarnLog.h"

namespace {

AppBaseABC* CreateClassApp(BroxChannel* channel, bool primary) {
    bool ok = false;
    auto* app = new ClassApp(channel, primary, ok);
    if (ok) return app;
    delete app;
    return nullptr;
}

// Notes every event it receives in "$events" and stays the current command.
class Collect : public CommandABC {
public:
    explicit Collect(const OptionMap& options) : CommandABC(options) {}
    void State(BroxChannel* channel) const override { PrepareState(channel); }
    void Event(EventAbstr::Event event, BroxChannel* channel, const std::string&) const override {
        channel->SetVariable("$events", channel->GetVariable("$events") + EventAbstr::GetEventName(event) + ";");
    }
};

class ClassAppTest : public rig::ScriptRig {
protected:
    void SetUp() override {
        ScriptRig::SetUp();
        vesk::test::WriteFile("class.xml",
                              "<ClassConfig><Configuration Name=\"apptest\">"
                              "<Application Crit=\"default|c=crit critid=9 custom=1\"/>"
                              "<Cli Cnid=\"7\" ChannelOffset=\"10\"/>"
                              "<Services><Lines Instance=\"lines\" CallControl=\"classrecording\"/></Services>"
                              "</Configuration></ClassConfig>\n");
        BroxChannel::SetFactory(&CreateClassApp);
        RegisterCommandFactory("COLLECT", &MakeCommand<Collect>);
    }
    void TearDown() override {
        Reset();
        ScriptRig::TearDown();
    }
    std::string Properties() const override {
        return "<Instance Name=\"rig\"/><UseArchitecture Value=\"class\"/><NumberOfThreads Value=\"1\"/>"
               "<NumberOfChannels Value=\"2\"/><TimeoutGranularity Value=\"1\"/><LogLevel Value=\"info\"/>"
               "<MaxErrorsAllowed Value=\"1000\"/><MaxErrorsAllowedPerChan Value=\"1000\"/>"
               "<PathPrompts Value=\"prompts\"/><Class Configuration=\"apptest\"/>" +
               m_sExtra;
    }

    // Two channels collecting their events, the layer ready.
    void Build(const std::vector<rig::Cmd>& more = {}) {
        std::vector<rig::Cmd> script = {{"NOOP", {{"Label", "BROXStartCall"}}}, {"COLLECT", {}}, {"NOOP", {{"Label", "BROXEndCall"}}}};
        script.insert(script.end(), more.begin(), more.end());
        Script(script);
        AddWorker(2);
        for (int i = 0; i < 2; ++i) {
            ASSERT_NE(App(i), nullptr);
            ASSERT_TRUE(vesk::test::Eventually([&] { return Channel(0, i)->GetStatus() == BroxChannel::Ready; }, 5))
                << "channel " << i << " status " << Channel(0, i)->GetStatus() << "\n"
                << LayerLog(i);
            StartChannel(Channel(0, i));
        }
    }
    ClassApp* App(int position) { return dynamic_cast<ClassApp*>(Channel(0, position)->GetPrimary()); }
    ClassChannel* Layer(int position = 0) { return App(position)->GetLayerChannel(); }
    // Lets the layer and then the worker finish what they have.
    void Settle(int position = 0) {
        ASSERT_TRUE(Layer(position)->Drain(5000));
        Pump(m_Workers.front().get());
    }
    std::string Events(int position = 0) { return Channel(0, position)->GetVariable("$events"); }
    std::string Notes(int position = 0) { return Layer(position)->GetCallControl()->GetStats(); }
    std::string LayerLog(int position = 0) {
        Layer(position)->GetLog()->Flush(Layer(position)->GetLog());
        return vesk::test::ReadFile(Layer(position)->GetLog()->GetFilename());
    }
    void Raise(ClassEvent event, const std::vector<std::string>& items = {}, int position = 0) {
        Layer(position)->ProcessEvent(event, &items);
        Settle(position);
    }

    std::string m_sExtra;
};

TEST_F(ClassAppTest, LayerEventsBecomeVariablesAndEngineEvents) {
    Build();
    // The status pages show the layer's I/O figures.
    EXPECT_EQ(Globals::GetIo().rfind("IO: In 0, Out 0, ", 0), 0u) << Globals::GetIo();
    struct Case {
        ClassEvent event;
        std::vector<std::string> items;
        std::string engineEvent;  // "" none
    };
    const Case cases[] = {
        {CE_CONNECTED, {"<connect_data connect_result=\"ok\" dest=\"200\"/>"}, "E_CONNECT;"},
        {CE_TONES_SENT, {}, "E_DIALED;"},
        {CE_PLAY_DONE, {"1", "End of Data", "-1"}, "E_PLAY_STREAM_FINISHED;"},
        {CE_STREAM_PLAY_DONE, {}, "E_PLAY_STREAM_FINISHED;"},
        {CE_STREAM_DATA, {}, "E_STREAM_DATA;"},
        {CE_RECORD_STOPPED, {}, "E_STREAM_DONE;"},
        {CE_STREAM_DONE, {}, "E_STREAM_DONE;"},
        {CE_PLAY_FILE_DONE, {}, "E_PLAY_DONE;"},
        {CE_PLAY_ENDED, {}, "E_PLAY_DONE;"},
        {CE_VOICE_KILLED, {}, "E_RECORD_DONE;"},
        {CE_RECORD_DONE, {"recordings/m-000.wav", "max time"}, "E_RECORD_DONE;"},
        {CE_CALL_PROGRESS, {}, ""},
        {CE_TRANSFER_RESULT, {}, ""},
    };
    for (const Case& c : cases) {
        Channel()->SetVariable("$events", "");
        if (c.event == CE_VOICE_KILLED || c.event == CE_RECORD_DONE) {
            App(0)->Record("m", "", "");  // each its own recording
            Settle();
        }
        Raise(c.event, c.items);
        EXPECT_EQ(Events(), c.engineEvent) << c.event;
        // The application is the source of the channel's event.
        if (!c.engineEvent.empty()) {
            EXPECT_EQ(Channel()->GetEventSource(), App(0)) << c.event;
        }
    }
    EXPECT_EQ(Channel()->GetVariable("$BROXconnect_result"), "ok");
    EXPECT_EQ(Channel()->GetVariable("$BROXdest"), "200");

    // An offered call: its numbers, and the layer is asked to answer.
    Raise(CE_RING, {"<calldata ani=\"5550001\" dnis=\"5550002\"/>"});
    EXPECT_EQ(Channel()->GetVariable("$BROXANI"), "5550001");
    EXPECT_EQ(Channel()->GetVariable("$BROXDNIS"), "5550002");
    EXPECT_NE(Notes().find("AnswerCall(-)"), std::string::npos);

    // The call's end goes to the script once.
    Channel()->SetVariable("$events", "");
    Raise(CE_CALL_GONE, {"486"});
    Raise(CE_CALL_GONE, {"487"});
    EXPECT_EQ(Events(), "E_DISCONNECT;");
    EXPECT_EQ(Channel()->GetVariable("$BROXDisconnectCode"), "486");
    EXPECT_NE(LayerLog().find("Disconnect already sent, doing nothing"), std::string::npos);
    // The end of a play or recording the call had running reaches no
    // command once the script heard of the call's end, nor while it waits
    // for the next call.
    Raise(CE_PLAY_FILE_DONE, {"0", "No Data"});
    Raise(CE_RECORD_DONE, {"recordings/m-000.wav", "call ended"});
    EXPECT_EQ(Events(), "E_DISCONNECT;");
    // A recording killed at the call's end whose event the layer delivers
    // after the script asked to wait for the next call (before the layer
    // took that request) reaches no command either.
    std::promise<void> hold;
    std::shared_future<void> held = hold.get_future().share();
    Layer()->Post([held] { held.wait(); });
    const std::vector<std::string> none;
    Layer()->ProcessEvent(CE_VOICE_KILLED, &none);
    App(0)->WaitCall();
    hold.set_value();
    Settle();
    EXPECT_EQ(Events(), "E_DISCONNECT;");
    // A new call arms it again.
    App(0)->WaitCall();
    Settle();
    Raise(CE_PLAY_ENDED, {});
    Raise(CE_CALL_GONE, {});
    EXPECT_EQ(Events(), "E_DISCONNECT;E_DISCONNECT;");
    // The next call's plays end as before.
    Raise(CE_RING, {"<calldata ani=\"1\" dnis=\"2\"/>"});
    Raise(CE_PLAY_FILE_DONE, {});
    EXPECT_EQ(Events(), "E_DISCONNECT;E_DISCONNECT;E_PLAY_DONE;");
}

// Notes that the call reached the error handler in "$events".
class NoteError : public CommandABC {
public:
    explicit NoteError(const OptionMap& options) : CommandABC(options) {}
    void State(BroxChannel* channel) const override {
        if (!PrepareState(channel)) return;
        channel->SetVariable("$events", channel->GetVariable("$events") + "BROXError;");
    }
};

TEST_F(ClassAppTest, APlayThatPlayedNothingGoesToTheErrorHandler) {
    RegisterCommandFactory("NOTEERROR", &MakeCommand<NoteError>);
    struct Case {
        ClassEvent event;
        std::vector<std::string> items;
        std::string events;  // what the script saw
        std::string cause;   // the call's cause ("" while it is done)
    };
    const Case cases[] = {
        // A prompt file that is missing or empty (file and stream plays).
        {CE_PLAY_FILE_DONE, {"0", "No Data"}, "BROXError;", "prompt 'missing.wav' not played: No Data"},
        {CE_PLAY_ENDED, {"0", "No Data"}, "BROXError;", "prompt 'missing.wav' not played: No Data"},
        {CE_PLAY_DONE, {"0", "No Data", "3"}, "BROXError;", "prompt 'missing.wav' not played: No Data"},
        // Played, or stopped on the script's request: the play's waiter hears of it.
        {CE_PLAY_FILE_DONE, {"1", "End of Data", "3"}, "E_PLAY_DONE;", ""},
        {CE_PLAY_FILE_DONE, {"0", "Download cancelled"}, "E_PLAY_DONE;", ""},
        {CE_PLAY_FILE_DONE, {}, "E_PLAY_DONE;", ""},
    };
    Build({{"NOTEERROR", {{"Label", "BROXError"}}}});
    for (const Case& c : cases) {
        // A new call at the play's waiter.
        Channel()->TransferInternal("BROXStartCall");
        Pump(m_Workers.front().get());
        Channel()->SetVariable("$events", "");
        ASSERT_TRUE(App(0)->PlayPrompts("missing.wav", 0));
        Settle();
        Raise(c.event, c.items);
        EXPECT_EQ(Events(), c.events) << c.event << " " << c.items.size();
        EXPECT_EQ(Channel()->GetCallRecord().GetCause(), c.cause) << c.event << " " << c.items.size();
    }
    EXPECT_NE(LayerLog().find("prompt 'missing.wav' not played: No Data, going to BROXError"), std::string::npos);
}

// A recording the disk cannot take (none made, or cut short) sends the call
// to the error handler, and the call's record names the cause in words.
TEST_F(ClassAppTest, ARecordingTheDiskCannotTakeNamesItsCauseInTheCallsRecord) {
    vesk::test::SmallDisk disk("recordings", 8);
    if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs of our own (mounting needs root)";
    RegisterCommandFactory("NOTEERROR", &MakeCommand<NoteError>);
    Build({{"NOTEERROR", {{"Label", "BROXError"}}}});
    const std::string audio(400, '\x21');
    struct Case {
        size_t room;     // bytes left on the disk
        size_t written;  // audio the recording is given
        const char* cause;
    } cases[] = {
        {0, 0, "recording 'recordings/full-000.wav' not made: No space left on device"},
        {4096, 2 * 16384, "recording 'recordings/cut-000.wav' not written whole: No space left on device"},
    };
    for (const Case& c : cases) {
        const std::string name = c.room == 0 ? "full" : "cut";
        SCOPED_TRACE(name);
        ASSERT_TRUE(disk.Fill(c.room));
        Channel()->TransferInternal("BROXStartCall");
        Pump(m_Workers.front().get());
        Channel()->SetVariable("$events", "");
        ASSERT_TRUE(App(0)->Record(name, "", ""));
        Settle();
        for (size_t at = 0; at < c.written; at += audio.size())
            Layer()->AddRecordElement(audio.data(), static_cast<int>(audio.size()), false, L"");
        // The file is made with the first block, or at the end: the end
        // tells.
        Layer()->SubmitClientRequest(CCR_STOP_MEDIA, 4);
        Settle();
        Settle();
        EXPECT_EQ(Events(), "BROXError;");
        EXPECT_EQ(Channel()->GetCallRecord().GetCause(), c.cause);
        std::remove(("recordings/" + name + "-000.wav").c_str());
    }
}

TEST_F(ClassAppTest, DigitsAreHandedOverWhenEnoughAreBuffered) {
    Build();
    ClassChannel* layer = Layer();
    App(0)->GetDigits(3, 50, false);
    for (unsigned char code : {1, 10}) {
        layer->AddDigit(code);
        Raise(CE_DIGIT_AVAIL);
    }
    EXPECT_EQ(Events(), "");
    layer->AddDigit(11);
    Raise(CE_DIGIT_AVAIL);
    EXPECT_EQ(Events(), "E_DIGIT_AVAIL;");
    EXPECT_EQ(Channel()->GetVariable("$BROXOutputValue"), "1*#");
    // A later digit with no request waiting goes to nobody.
    layer->AddDigit(5);
    Raise(CE_DIGIT_AVAIL);
    EXPECT_EQ(Events(), "E_DIGIT_AVAIL;");
    // Digits typed ahead: the next request takes them at once, the rest wait.
    layer->AddDigit(6);
    layer->AddDigit(7);
    App(0)->GetDigits(2, 50, false);
    Settle();
    EXPECT_EQ(Events(), "E_DIGIT_AVAIL;E_DIGIT_AVAIL;");
    EXPECT_EQ(Channel()->GetVariable("$BROXOutputValue"), "56");
    EXPECT_EQ(layer->GetDigitCount(), 1u);
    // Clearing first forgets them.
    App(0)->GetDigits(1, 50, true);
    Settle();
    EXPECT_EQ(layer->GetDigitCount(), 0u);
    EXPECT_EQ(Events(), "E_DIGIT_AVAIL;E_DIGIT_AVAIL;");
}

// A digit request still waiting when its call ended takes nothing of the
// next call: that call's digits wait for a request of their own, whether
// the next call is offered or placed.
TEST_F(ClassAppTest, ADigitRequestEndsWithItsCall) {
    Build();
    ClassChannel* layer = Layer();
    for (const bool placed : {false, true}) {
        SCOPED_TRACE(placed ? "placed" : "offered");
        Channel()->SetVariable("$events", "");
        App(0)->GetDigits(1, 50, false);
        Raise(CE_CALL_GONE, {});
        if (placed) {
            App(0)->MakeCall("0", "sip:a@b");
        } else {
            // A command had marked an operation when the call ended: waiting
            // for the next call puts the channel on hook (a stop waits for that).
            App(0)->SetStatus(AppBaseABC::Operation);
            App(0)->WaitCall();
            EXPECT_EQ(App(0)->GetStatus(), AppBaseABC::OnHook);
            Settle();
            Raise(CE_RING, {"<calldata ani=\"1\" dnis=\"2\"/>"});
        }
        Settle();
        for (unsigned char code : {1, 2, 3, 11}) {
            layer->AddDigit(code);
            Raise(CE_DIGIT_AVAIL);
        }
        EXPECT_EQ(Events(), "E_DISCONNECT;");
        App(0)->GetDigits(4, 50, false);
        Settle();
        EXPECT_EQ(Events(), "E_DISCONNECT;E_DIGIT_AVAIL;");
        EXPECT_EQ(Channel()->GetVariable("$BROXOutputValue"), "123#");
    }
}

// A killed recording is reported by the layer twice (the kill, and the end
// of its file, in either order): its RECORD gets one end, and the command
// after it is not completed by the second one.
TEST_F(ClassAppTest, AKilledRecordingEndsOnce) {
    Build();
    const std::vector<std::vector<ClassEvent>> orders = {{CE_VOICE_KILLED, CE_RECORD_DONE},
                                                         {CE_RECORD_DONE, CE_VOICE_KILLED}};
    for (const auto& order : orders) {
        Channel()->SetVariable("$events", "");
        App(0)->Record("killed", "", "");
        Settle();
        for (ClassEvent event : order) Raise(event, {"recordings/killed-000.wav", "stopped"});
        EXPECT_EQ(Events(), "E_RECORD_DONE;") << order.front();
        Raise(CE_TONES_SENT);  // what the next command waits for
        EXPECT_EQ(Events(), "E_RECORD_DONE;E_DIALED;");
    }
    EXPECT_NE(LayerLog().find("the recording's end went to the script already"), std::string::npos);
}

TEST_F(ClassAppTest, KillStopsWhatPlaysOrRecords) {
    Build();
    struct Case {
        int play;
        int record;
        AppBaseABC::KillType type;
        std::string note;  // "" no request
    };
    const Case cases[] = {
        {1, 1, AppBaseABC::KILL_VOICE, ""},  {2, 1, AppBaseABC::KILL_VOICE, "Kill(1)"},
        {3, 1, AppBaseABC::KILL_STREAM, "Kill(2)"}, {1, 2, AppBaseABC::KILL_VOICE, "Kill(3)"},
        {1, 3, AppBaseABC::KILL_STREAM, "Kill(4)"}, {2, 2, AppBaseABC::KILL_VOICE, "Kill(3)"},
        {2, 1, AppBaseABC::KILL_STREAM, ""},
    };
    for (const Case& c : cases) {
        const std::string before = Notes();
        Layer()->SetPlayState(c.play);
        Layer()->SetRecordState(c.record);
        EXPECT_TRUE(App(0)->Kill(c.type));
        Settle();
        const std::string added = Notes().substr(before.size());
        EXPECT_EQ(added.empty() ? "" : added.substr(added.find_first_not_of(' ')), c.note)
            << c.play << "/" << c.record << "/" << c.type;
    }
}

TEST_F(ClassAppTest, PlayStreamCutsTheFileIntoBlocks) {
    Build();
    std::filesystem::create_directories("prompts");
    vesk::test::WriteFile("prompts/long.raw", std::string(2500, 'x'));
    ASSERT_TRUE(App(0)->PlayStream(0, "long.raw"));
    Settle();
    EXPECT_NE(Notes().find("StartPlay(StartEmpty|3)"), std::string::npos);
    std::vector<int> sizes;
    std::vector<std::string> tags;
    std::vector<bool> lasts;
    while (ClassPlayElement* element = Layer()->GetPlayElement(true)) {
        sizes.push_back(element->GetLength());
        tags.push_back(element->GetOrigin());
        lasts.push_back(element->IsLast());
        ClassPlayElement::Delete(element, 0);
    }
    EXPECT_EQ(sizes, (std::vector<int>{1024, 1024, 452}));
    EXPECT_EQ(tags, (std::vector<std::string>{"", "c=play+str=1", ""}));
    EXPECT_EQ(lasts, (std::vector<bool>{false, false, true}));
    // A file that cannot be read is refused.
    EXPECT_FALSE(App(0)->PlayStream(512, "missing.raw"));
    // Named prompts: one element without data, then the play.
    ASSERT_TRUE(App(0)->PlayPrompts("hello,world", 0));
    Settle();
    EXPECT_NE(Notes().find("StartPlay(StartEmpty|1)"), std::string::npos);
}

TEST_F(ClassAppTest, AReceivingEngineSendsItsCriteriaOnce) {
    Build();
    // The last channel's readiness sends them, on that channel's thread.
    const std::string custom = "Application message 'c=crit critid=9 custom=1'";
    EXPECT_TRUE(vesk::test::Eventually([&] { return LayerLog(0).find(custom) != std::string::npos; }, 5));
    const std::string log = LayerLog(0);
    EXPECT_NE(log.find("Application message 'c=crit critid=1 priority=10 sn=7 limit=100 update=1 rr=10-12'"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(custom), log.rfind(custom));  // once
}

TEST_F(ClassAppTest, ASendingEngineSendsNoCriteria) {
    m_sExtra = "<BROXSender Value=\"1\"/>";
    LoadProperties(Properties());
    Build();
    EXPECT_EQ(LayerLog(0).find("Application message"), std::string::npos);
}

}  // namespace
