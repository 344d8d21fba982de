// The simulated application: each operation completes after SimDelay on
// the worker, as an event that the channel's waiting command receives;
// a later operation supersedes a pending one; clean-up voids it.
#include <gtest/gtest.h>

#include "ExecutionThread.h"
#include "ScriptRig.h"
#include "SimApp.h"

namespace {

using rig::Cmd;

// Matches the signature BroxChannel::SetFactory() takes, so channels made after SetUp() get a
// SimApp as their application.
AppBaseABC* CreateSim(BroxChannel* channel, bool primary) { return new SimApp(channel, primary); }

// Starts the application's operation named by "Op" and waits for its
// completion; the completion's event is noted in "$events".
class Operate : public CommandABC {
public:
    explicit Operate(const OptionMap& options) : CommandABC(options) {}
    // Only starts the operation: the command then stays current until the completion comes back
    // through Event(). When PrepareState() refuses, or "Op" is none of the three names, nothing is
    // started.
    void State(BroxChannel* channel) const override {
        if (!PrepareState(channel)) return;
        AppBaseABC* app = channel->GetPrimary();
        const std::string op = GetOption("Op");
        if (op == "play") app->PlayPrompts("hello", 0);
        if (op == "wait") app->WaitCall();
        if (op == "event") app->WaitEvent();
    }
    // Notes the event before the base class handles it, because that handling moves the script on
    // and may start the next operation at once. Names are appended with a semicolon, so "$events"
    // shows order and repeats, as in "E_RING;E_PLAY_DONE;".
    void Event(EventAbstr::Event event, BroxChannel* channel, const std::string& label) const override {
        channel->SetVariable("$events", channel->GetVariable("$events") + EventAbstr::GetEventName(event) + ";");
        CommandABC::Event(event, channel, label);
    }
};

class SimTest : public rig::ScriptRig {
protected:
    // The factory and OPERATE must be in place before a test loads its script and adds workers,
    // since AddWorker() makes the channels and, with them, their applications.
    void SetUp() override {
        ScriptRig::SetUp();
        BroxChannel::SetFactory(&CreateSim);
        RegisterCommandFactory("OPERATE", &MakeCommand<Operate>);
    }
    // SimDelay is 30 and not the default of 20, so a test that sees 30 knows the key was read. The
    // high error limits keep a few errors from ending a test early.
    std::string Properties() const override {
        return "<Instance Name=\"rig\"/><UseArchitecture Value=\"sim\"/><NumberOfChannels Value=\"1\"/>"
               "<SimDelay Value=\"30\"/><TimeoutGranularity Value=\"1\"/><LogLevel Value=\"info\"/>"
               "<MaxErrorsAllowed Value=\"100\"/><MaxErrorsAllowedPerChan Value=\"100\"/>";
    }
    // The tests call FireDue() on this context by hand after moving the clock, so completions
    // arrive at exact, repeatable times.
    static SimContext* Context(BroxChannel* channel) { return SimContext::Of(channel->GetWorker()); }
};

// Three operations run one after the other, each started by the completion before it: the wait is
// due at 30 ms, the play at 60 and the event wait at 90.
TEST_F(SimTest, OperationsCompleteAfterTheDelay) {
    Script({{"NOOP", {{"Label", "BROXStartCall"}}},
            {"OPERATE", {{"Op", "wait"}}},
            {"OPERATE", {{"Op", "play"}, {"Timeout", "10"}}},
            {"OPERATE", {{"Op", "event"}}},
            {"STOP", {}},
            {"NOOP", {{"Label", "BROXEndCall"}}}});
    AddWorker(1);
    BroxChannel* channel = Channel();
    auto* app = dynamic_cast<SimApp*>(channel->GetPrimary());
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->GetDelayMs(), 30);
    EXPECT_NE(app->GetKind(), 0);
    channel->SetStatus(BroxChannel::Ready);
    StartChannel(channel);
    SimContext* context = Context(channel);
    // The script stops at its first OPERATE, so one completion is owed, however many commands
    // follow.
    ASSERT_EQ(context->Pending(), 1u);

    // Checks the edge of the delay: nothing is delivered at 29 ms, while at 30 ms a completion due
    // exactly now counts as due.
    m_Clock.AdvanceMillis(29);
    EXPECT_EQ(context->FireDue(), 0);
    m_Clock.AdvanceMillis(1);
    // Delivering E_RING also starts the play command within this call. Its completion is due 30 ms
    // later, so the count stays 1.
    EXPECT_EQ(context->FireDue(), 1);
    EXPECT_EQ(channel->GetVariable("$events"), "E_RING;");
    EXPECT_EQ(app->GetStatus(), AppBaseABC::OffHook);
    EXPECT_EQ(channel->GetEventSource(), app) << "the channel knows which application raised the event";
    // The play command armed its time-out; the completion comes first and removes it.
    EXPECT_EQ(channel->GetWorker()->GetTimeoutCount(), 1u);
    m_Clock.AdvanceMillis(30);
    EXPECT_EQ(context->FireDue(), 1);
    EXPECT_EQ(channel->GetWorker()->GetTimeoutCount(), 0u);
    m_Clock.AdvanceMillis(30);
    EXPECT_EQ(context->FireDue(), 1);
    // WaitEvent() completes with E_RING just as WaitCall() does, hence the second one at the end.
    EXPECT_EQ(channel->GetVariable("$events"), "E_RING;E_PLAY_DONE;E_RING;");
    EXPECT_EQ(channel->GetStatus(), BroxChannel::Ready) << "the script reached STOP";
    EXPECT_EQ(app->GetOperations(), 3u);
}

// Each case appends a second SimDelay to the one in Properties(), and the later value counts: "45"
// gives 45, not 30. A refused value falls back to the default of 20, not to the earlier 30.
TEST_F(SimTest, DelaysThatAreNoNumberInBoundsAreRefused) {
    const struct {
        const char* value;
        int delay;
        bool refused;
    } cases[] = {{"45", 45, false}, {"0", 0, false}, {"soon", SimApp::kDefaultDelayMs, true},
                 {"-5", SimApp::kDefaultDelayMs, true}, {"99999999999", SimApp::kDefaultDelayMs, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        LoadProperties(Properties() + "<SimDelay Value=\"" + c.value + "\"/>");
        // Set before AddWorker(), so a refusal said while the applications are made lands in the
        // log that is read below.
        g_pGlobals->SetLog(new VruLog(0, "simdelay"));
        // Two channels mean two applications reading the same bad value, which the check for a
        // single log line needs.
        AddWorker(2);
        // Workers of earlier cases stay in the list, so the last index picks the one just added,
        // with this case's delay.
        EXPECT_EQ(dynamic_cast<SimApp*>(Channel(m_Workers.size() - 1, 0)->GetPrimary())->GetDelayMs(), c.delay);
        EXPECT_EQ(dynamic_cast<SimApp*>(Channel(m_Workers.size() - 1, 1)->GetPrimary())->GetDelayMs(), c.delay);
        const std::string log = vesk::test::ReadFile(g_pGlobals->GetLog()->GetFileName());
        const std::string line = std::string("SimDelay '") + c.value + "' refused: not a number from 0 to 3600000";
        const size_t first = log.find(line);
        EXPECT_EQ(first != std::string::npos, c.refused) << log;
        if (c.refused) {
            EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "said once, not per channel";
        }
    }
}

TEST_F(SimTest, OnlyTheLatestOperationCompletes) {
    Script({{"NOOP", {{"Label", "BROXStartCall"}}}, {"OPERATE", {{"Op", "wait"}}}, {"STOP", {}},
            {"NOOP", {{"Label", "BROXEndCall"}}}});
    AddWorker(1);
    BroxChannel* channel = Channel();
    channel->SetStatus(BroxChannel::Ready);
    StartChannel(channel);
    AppBaseABC* app = channel->GetPrimary();
    // Both operations start at the same clock time and are due at 30 ms. Going to 40 passes both,
    // yet only the play, the later one, may reach the channel.
    app->PlayPrompts("again", 0);  // supersedes the pending wait
    m_Clock.AdvanceMillis(40);
    Context(channel)->FireDue();
    EXPECT_EQ(channel->GetVariable("$events"), "E_PLAY_DONE;");

    // The script has reached STOP by now. Running status and a current command are put back so
    // that a stray completion would be noted in "$events"; without them the unchanged text would
    // prove nothing.
    channel->SetStatus(BroxChannel::Running);
    channel->GetMainThread()->SetCurrentCommand(CommandABC::GetCommand(1u));
    app->WaitCall();
    app->Cleanup();  // the engine's clean-up voids what is pending
    m_Clock.AdvanceMillis(40);
    Context(channel)->FireDue();
    EXPECT_EQ(channel->GetVariable("$events"), "E_PLAY_DONE;");
    // A wait that completes leaves the application OffHook, as the first test shows, so OnHook
    // confirms that the voided wait changed no status either.
    EXPECT_EQ(app->GetStatus(), AppBaseABC::OnHook);
}

// Every call-control and media command of a script gets its completion
// from the simulated line, and the script runs through without an error.
TEST_F(SimTest, CallAndMediaCommandsComplete) {
    Script({{"NOOP", {{"Label", "BROXStartCall"}}},
            {"MAKECALL", {{"Dnis", "100"}}},
            {"ANSWER", {}},
            {"PLAY-MESSAGE", {{"Message", "hello"}, {"Timeout", "50"}}},
            {"PLAY-DTMF", {{"DTMFString", "12"}}},
            {"HEAR", {{"NumberOfChars", "2"}, {"Timeout", "50"}}},
            {"RECORD", {{"Message", "r"}, {"Timeout", "50"}}},
            {"RECOGNIZE", {}},
            {"FAX-SEND", {}},
            {"FAX-RECEIVE", {}},
            {"VXML", {{"Operation", "Start"}}},
            {"ROUTE", {}},
            {"TRANSFER-CALL", {}},
            {"KILL", {}},
            {"CONFERENCE", {{"Operation", "Establish"}}},
            {"CONFERENCE", {{"Operation", "Add"}}},
            {"CONFERENCE", {{"Operation", "Remove"}}},
            {"CONFERENCE", {{"Operation", "Close"}}},
            {"WAITCALL", {}},
            {"HANGUP", {}},
            {"CLEANUP", {{"Goto", "Done"}}},
            rig::Append("skipped", "Skipped"),
            rig::Append("done", "Done"),
            {"STOP", {}},
            rig::Append("error", "BROXError"),
            {"STOP", {}},
            {"NOOP", {{"Label", "BROXEndCall"}}}});
    AddWorker(1);
    BroxChannel* channel = Channel();
    channel->SetStatus(BroxChannel::Ready);
    StartChannel(channel);
    // One step of 30 ms makes one pending completion due, and Pump() lets the worker handle what
    // follows. The limit of 100 rounds makes a script that hangs fail the checks below instead of
    // looping forever.
    for (int round = 0; round < 100 && channel->GetStatus() == BroxChannel::Running; ++round) {
        m_Clock.AdvanceMillis(30);
        Context(channel)->FireDue();
        Pump(channel->GetWorker());
    }
    // "done" alone shows that the Goto of CLEANUP jumped over "skipped" and that the error label
    // was not entered.
    EXPECT_EQ(channel->GetVariable("$t"), "done");
    EXPECT_EQ(channel->GetErrorCount(), 0);
    // The script has twenty commands from MAKECALL to CLEANUP, and the number of operations
    // matches.
    EXPECT_EQ(static_cast<SimApp*>(channel->GetPrimary())->GetOperations(), 20u);
    EXPECT_EQ(channel->GetWorker()->GetTimeoutCount(), 0u) << "every completion came before its time-out";
}

TEST_F(SimTest, CompletionsOfAGoneApplicationAreForgotten) {
    Script({{"NOOP", {{"Label", "BROXStartCall"}}}, {"NOOP", {{"Label", "BROXEndCall"}}}});
    AddWorker(1);
    BroxChannel* channel = Channel();
    // Started without a running script: the completion is owed to the application, whether or not
    // a command waits for it.
    channel->GetPrimary()->PlayPrompts("x", 0);
    ASSERT_EQ(Context(channel)->Pending(), 1u);
    // Replacing the primary destroys the old application. The context holds plain pointers, so an
    // entry left behind would make FireDue() call a deleted object.
    channel->SetPrimary(std::make_unique<SimApp>(channel, true));
    EXPECT_EQ(Context(channel)->Pending(), 0u);
    m_Clock.AdvanceMillis(100);
    EXPECT_EQ(Context(channel)->FireDue(), 0);
}

}  // namespace
