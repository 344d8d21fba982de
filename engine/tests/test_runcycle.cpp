// The command run cycle: the choice of the next command (label, pending
// handler, next number, wrap to 0, hang-ups to BROXHangup, unknown labels
// to BROXEndCall), the time-outs PrepareState arms, asynchronous mode, the
// end of calls once no more calls are wanted, and long chains of commands
// that complete at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "ExecutionThread.h"
#include "ScriptRig.h"

namespace {

using rig::Cmd;
using rig::Probe;

// A probe whose own Event takes its time-out.
class TimedProbe : public Probe {
public:
    using Probe::Probe;
    // With this true, the expiry in TimeoutsThatPrepareStateArms goes through the command's own
    // Event and on to the next command (2); a plain Probe with the same Timeout ends at BROXError
    // (3).
    bool HandlesTimeoutEvent() const override { return true; }
};

// An application of kind 0. The time-out test puts it on the channel and expects no time-out for a
// PROBE, while an MGCP command still gets one.
class SimulatedApp : public rig::TestApp {
public:
    explicit SimulatedApp(BroxChannel* channel) : TestApp(channel) { m_nKind = 0; }
};

class RunCycleTest : public rig::ScriptRig {
protected:
    // The base set-up runs first, then the keywords are bound to probes. This has to happen before
    // a test calls Script, which names its commands by these keywords.
    void SetUp() override {
        ScriptRig::SetUp();
        RegisterCommandFactory("PROBE", &MakeCommand<Probe>);
        RegisterCommandFactory("TPROBE", &MakeCommand<TimedProbe>);
        // A probe that the run cycle takes for a HANGUP command.
        RegisterCommandFactory("HANGUP", &MakeCommand<Probe>);
        // Same class as PROBE; only the keyword differs, and that alone makes the time-out be
        // armed on a simulated application.
        RegisterCommandFactory("MGCP", &MakeCommand<Probe>);
    }
    void TearDown() override {
        // The flag is static and outlives the fixture. Left set, it would make the channels of
        // later tests go idle at the end of their first call instead of starting the next one.
        Globals::m_bNoMoreCalls.store(false);
        ScriptRig::TearDown();
    }

    // Builds a PROBE command. A non-empty label overwrites any "Label" in `more`; an empty one
    // leaves the options as they were given.
    static Cmd P(const std::string& label, CommandABC::OptionMap more = {}) {
        Cmd cmd{"PROBE", std::move(more)};
        if (!label.empty()) cmd.options["Label"] = label;
        return cmd;
    }

    // Puts the channel's main thread at command `at` (running) with a
    // pending handler, and clears the trail.
    BroxChannel* At(int at, int pending = -1) {
        // `at` must be the number of a command in the loaded script, so Script comes before this.
        // A pending handler of -1 means none. The trail is cleared last, so that it shows only the
        // States that run after this call.
        BroxChannel* channel = Channel();
        channel->SetStatus(BroxChannel::Running);
        ExecutionThread* main = channel->GetMainThread();
        channel->SetCurrentThread(main);
        main->SetCurrentCommand(CommandABC::GetCommand(static_cast<unsigned>(at)));
        main->SetPendingHandler(pending);
        channel->SetVariable("$trail", "");
        return channel;
    }
    // Gives -99 when there is no current command, a value no test expects, so a lost command shows
    // up as a failed comparison and not as a crash.
    static int Current(BroxChannel* channel) {
        const CommandABC* command = channel->GetCurrentCommand();
        return command != nullptr ? command->GetNumber() : -99;
    }
};

TEST_F(RunCycleTest, ChoiceOfTheNextCommand) {
    // Commands are numbered from 0 in this order: A is 1, B 2, BROXHangup 3, H 4, Hang 5,
    // BROXEndCall 6 and Last 7. The `at`, `pending` and `next` columns below use these numbers, so
    // inserting a command here shifts them all.
    Script({P("BROXStartCall"), P("A"), P("B"), P("BROXHangup"), P("H"), {"HANGUP", {{"Label", "Hang"}}},
            P("BROXEndCall"), P("Last")});
    AddWorker(1);
    // With eight commands this is 7. The next number, 8, does not exist, which is what sends the
    // "wrap to 0" row back to the first command.
    const int last = CommandABC::GetCommandsSize() - 1;
    struct Row {
        const char* name;
        int at, pending;
        EventAbstr::Event event;
        const char* label;
        int next;
        const char* logged;  // a line the choice leaves, or ""
    } rows[] = {
        {"next number", 1, -1, EventAbstr::E_PLAY_DONE, "", 2, ""},
        {"label", 1, -1, EventAbstr::E_ARTIFICIAL, "H", 4, ""},
        {"pending handler", 1, 4, EventAbstr::E_ARTIFICIAL, "", 4, "Continuing with event handler at cmd #4"},
        {"pending handler over label", 1, 4, EventAbstr::E_ARTIFICIAL, "B", 4, "Continuing with event handler"},
        {"wrap to 0", last, -1, EventAbstr::E_ARTIFICIAL, "", 0, "Next command does not exist, going to the first"},
        {"unexpected hang-up", 1, -1, EventAbstr::E_DISCONNECT, "", 3, "Unexpected hangup (11-cmd #1)"},
        {"expected hang-up", 5, -1, EventAbstr::E_DISCONNECT, "", 6, "Expected hangup, will continue to the next"},
        {"unknown label", 1, -1, EventAbstr::E_ARTIFICIAL, "Nowhere", 6,
         "Attempt to go to nonexistant label 'Nowhere' ignored. Will go to 'BROXEndCall'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BroxChannel* channel = At(row.at, row.pending);
        // The row's label is the one the Event asks for. A pending handler beats it: with handler
        // 4 and label B (command 2) the channel goes to 4.
        CommandABC::GetCommand(static_cast<unsigned>(row.at))->Event(row.event, channel, row.label);
        EXPECT_EQ(Current(channel), row.next);
        EXPECT_EQ(channel->GetVariable("$trail"), std::to_string(row.next) + ";") << "the next command's State ran once";
        // The handler is used up by the choice, so a later Event on this thread does not jump to
        // it again.
        EXPECT_EQ(channel->GetMainThread()->GetPendingHandler(), -1);
        EXPECT_NE(WorkerLog().find(row.logged), std::string::npos) << row.logged;
        channel->FreeRetiredCommands();
    }
}

TEST_F(RunCycleTest, AChainThatNeverWaitsHandsItsWorkerBackAndEndsAtAStop) {
    // Command 1 jumps to its own label, so the chain has no end of its own. The asynchronous mode
    // of command 0 lets its State lead into the chain without an Event from the test.
    Script({P("BROXStartCall", {{"Mode", "Asynchronous"}}), {"GOTO", {{"Label", "L"}, {"DestLabel", "L"}}},
            P("BROXEndCall")});
    ThreadABC* worker = AddWorker(1);
    worker->GetLog()->SetLevel(VruLog::V_WARNING);  // no line for each GOTO
    BroxChannel* channel = At(0);
    channel->GetCurrentCommand()->State(channel);
    // Every pass of the worker's queue runs one piece of the chain and
    // returns, the next piece queued behind what the worker has to do.
    const struct {
        // An upper limit: the loop below stops earlier once the worker's queue is empty, as it is
        // after the stop.
        int passes;
        BroxChannel::Status status;
        size_t queued;
        size_t chainLines;
        size_t stopLines;
    } steps[] = {
        {1, BroxChannel::Running, 1, 0, 0},
        {400, BroxChannel::Running, 1, 1, 0},   // long enough to be logged, once
        {400, BroxChannel::Running, 1, 1, 0},
        {400, BroxChannel::Stopping, 0, 1, 1},  // a stop ends the call
    };
    // Text is added up over the steps, so the line counts in the table are totals. The 1 in the
    // third step means that 400 further passes did not log the chain again.
    std::string log;  // the channel's warnings, as the console shows them
    for (const auto& step : steps) {
        SCOPED_TRACE(step.passes);
        vesk::test::StdoutCapture console;
        // Stop is called while the console is captured and before the passes, so the warning it
        // leads to falls into this step's text.
        if (step.status == BroxChannel::Stopping) channel->Stop();
        for (int pass = 0; pass < step.passes && worker->GetActiveQueueSize() > 0; ++pass) {
            ThreadABC::ActiveChannelsScan(worker);
        }
        log += console.Take();
        EXPECT_EQ(worker->GetActiveQueueSize(), step.queued);
        EXPECT_EQ(vesk::test::Count(log, "commands in a row without waiting"), step.chainLines);
        EXPECT_EQ(vesk::test::Count(log, "Stopping: the chain ends, going to the end of the call"), step.stopLines);
    }
    EXPECT_EQ(channel->GetStatus(), BroxChannel::Ready) << "the end of the call leaves a stopped channel idle";
}

// With no BROXHangup label, a hang-up at command 1 goes to BROXEndCall (3) and skips B (2). The
// call is counted on reaching that command, before any Event for it.
TEST_F(RunCycleTest, HangupWithoutHangupLabelEndsTheCall) {
    Script({P("BROXStartCall"), P("A"), P("B"), P("BROXEndCall")});
    AddWorker(1);
    BroxChannel* channel = At(1);
    CommandABC::GetCommand(1u)->Event(EventAbstr::E_DISCONNECT, channel, "");
    EXPECT_EQ(Current(channel), 3);
    EXPECT_EQ(channel->GetCalls(), 1);
    channel->FreeRetiredCommands();
}

TEST_F(RunCycleTest, EndOfCallCountsTheCallAndKeepsMain) {
    Script({P("BROXStartCall"), P("Branch", {{"BranchOn", "E_RING:H"}}), P("H"), P("BROXEndCall")});
    AddWorker(1);
    BroxChannel* channel = At(0);
    // One Event takes "main" from 0 through 1 to 2, since the branching command launches its
    // thread and does not wait for E_RING.
    CommandABC::GetCommand(0u)->Event(EventAbstr::E_ARTIFICIAL, channel, "");
    // The launch left a second script thread; "main" went on to command 2.
    ASSERT_EQ(channel->GetScriptThreads().size(), 2u);
    EXPECT_EQ(channel->GetCurrentThread(), channel->GetMainThread());
    EXPECT_EQ(Current(channel), 2);
    // Moves "main" from 2 to BROXEndCall, where the launched thread is dropped and the call is
    // counted both on the channel and on its worker.
    CommandABC::GetCommand(2u)->Event(EventAbstr::E_ARTIFICIAL, channel, "");
    EXPECT_EQ(Current(channel), 3);
    EXPECT_EQ(channel->GetScriptThreads().size(), 1u) << "the call's end removes launched threads";
    EXPECT_EQ(channel->GetScriptThreads()[0]->GetName(), "main");
    EXPECT_EQ(channel->GetCalls(), 1);
    EXPECT_EQ(channel->GetWorker()->GetCalls(), 1);
}

TEST_F(RunCycleTest, TimeoutsThatPrepareStateArms) {
    // The tested command is always number 1, followed by Next (2), BROXError (3) and BROXEndCall
    // (4). `afterExpiry` thus tells who took the time-out: 1 nobody, 2 the command itself, 3 the
    // backstop.
    struct Row {
        const char* name;
        Cmd command;
        bool simulated;
        size_t queued;
        int afterExpiry;  // the command current after the time-out fired
    } rows[] = {
        {"no Timeout", P("T"), false, 0, 1},
        {"Timeout 0", P("T", {{"Timeout", "0"}}), false, 0, 1},
        {"backstop", P("T", {{"Timeout", "5"}}), false, 1, 3},                                   // BROXError
        {"own time-out", {"TPROBE", {{"Label", "T"}, {"Timeout", "5"}}}, false, 1, 2},           // next command
        {"simulated application", P("T", {{"Timeout", "5"}}), true, 0, 1},
        {"MGCP on a simulated application", {"MGCP", {{"Label", "T"}, {"Timeout", "5"}}}, true, 1, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row loads a script of its own, so the previous row's script, worker and channel
        // have to go first.
        Reset();
        Script({P("BROXStartCall"), row.command, P("Next"), P("BROXError"), P("BROXEndCall")});
        AddWorker(1);
        BroxChannel* channel = Channel();
        // The application must be in place before command 0's Event, because entering command 1 is
        // what decides whether a time-out is armed.
        if (row.simulated) channel->SetPrimary(std::make_unique<SimulatedApp>(channel));
        At(0);
        CommandABC::GetCommand(0u)->Event(EventAbstr::E_ARTIFICIAL, channel, "");
        ASSERT_EQ(Current(channel), 1);
        EXPECT_EQ(channel->GetWorker()->GetTimeoutCount(), row.queued);
        // A Timeout of 5 falls due between 499 and 501 on the rig's clock: the first step must
        // leave command 1 current, and the 2 more must fire it.
        Advance(499);
        EXPECT_EQ(Current(channel), 1) << "not due yet";
        Advance(2);
        EXPECT_EQ(Current(channel), row.afterExpiry);
        channel->FreeRetiredCommands();
    }
}

TEST_F(RunCycleTest, CompletionRemovesTheCommandsTimeout) {
    Script({P("BROXStartCall"), P("T", {{"Timeout", "5"}}), P("Next"), P("BROXEndCall")});
    AddWorker(1);
    BroxChannel* channel = At(0);
    CommandABC::GetCommand(0u)->Event(EventAbstr::E_ARTIFICIAL, channel, "");
    ASSERT_EQ(channel->GetWorker()->GetTimeoutCount(), 1u);
    // The command completes before its time-out is due. Next has no Timeout, so the count must
    // drop to 0, and advancing well past the old due time must not move the channel off command 2.
    CommandABC::GetCommand(1u)->Event(EventAbstr::E_PLAY_DONE, channel, "");
    EXPECT_EQ(channel->GetWorker()->GetTimeoutCount(), 0u);
    Advance(1000);
    EXPECT_EQ(Current(channel), 2);
}

TEST_F(RunCycleTest, AsynchronousModeGoesOnAtOnce) {
    Script({P("BROXStartCall"), P("A", {{"Mode", "Asynchronous"}}), P("B"), P("BROXEndCall")});
    AddWorker(1);
    BroxChannel* channel = At(0);
    CommandABC::GetCommand(0u)->Event(EventAbstr::E_ARTIFICIAL, channel, "");
    // Both States ran within the single Event sent to command 0. B has no Mode option, so the
    // channel waits there.
    EXPECT_EQ(channel->GetVariable("$trail"), "1;2;");
    EXPECT_EQ(Current(channel), 2);
}

TEST_F(RunCycleTest, NoMoreCallsLeavesTheChannelIdleAtTheEnd) {
    Script({P("BROXStartCall"), P("A"), P("BROXEndCall"), P("After")});
    AddWorker(1);
    BroxChannel* channel = At(1);
    // Set before the Event that leads to the end command, since the flag is looked at on the way
    // there. Command 2 becomes current, but its State does not run.
    Globals::m_bNoMoreCalls.store(true);
    CommandABC::GetCommand(1u)->Event(EventAbstr::E_ARTIFICIAL, channel, "");
    EXPECT_EQ(channel->GetStatus(), BroxChannel::Ready);
    EXPECT_EQ(channel->GetVariable("$trail"), "") << "the end command does not run";
    EXPECT_NE(WorkerLog().find("Channel is now idle, no more calls"), std::string::npos);
    // Events for an idle channel change nothing.
    CommandABC::GetCommand(2u)->Event(EventAbstr::E_ARTIFICIAL, channel, "");
    EXPECT_EQ(Current(channel), 2);
    EXPECT_NE(WorkerLog().find("Channel not running, status 3"), std::string::npos);
}

TEST_F(RunCycleTest, StoppingChannelFinishesItsCall) {
    Script({P("BROXStartCall"), P("A"), P("BROXEndCall")});
    AddWorker(1);
    BroxChannel* channel = At(0);
    // Stopping a channel that waits at a command changes only its status. It takes the Events of
    // commands 0 and 1 to reach the end of the call, and only then does it become Ready.
    channel->Stop();
    EXPECT_EQ(channel->GetStatus(), BroxChannel::Stopping);
    CommandABC::GetCommand(0u)->Event(EventAbstr::E_ARTIFICIAL, channel, "");
    EXPECT_EQ(Current(channel), 1) << "a stopping channel goes on to the end of its call";
    CommandABC::GetCommand(1u)->Event(EventAbstr::E_ARTIFICIAL, channel, "");
    EXPECT_EQ(channel->GetStatus(), BroxChannel::Ready);
}

// The first call of a run sets its time, starts the CPU measure and says
// so; a reload clears them, so the next run's first call does it again.
TEST_F(RunCycleTest, TheFirstCallOfEachRunIsNotedAgainAfterAReload) {
    // Starts at the end command (2), whose Event leads to command 0 and so begins a call. It loads
    // the script and adds a worker itself, because the test uses it again after Reset.
    const auto firstCall = [this] {
        Script({P("BROXStartCall"), P("A"), P("BROXEndCall")});
        AddWorker(1);
        BroxChannel* channel = At(2);
        CommandABC::GetCommand(2u)->Event(EventAbstr::E_ARTIFICIAL, channel, "");
        EXPECT_EQ(channel->GetVariable("$trail"), "0;") << "the call began";
    };
    // These are static and may hold values from earlier tests; a time other than 0 would keep the
    // call below from counting as the first.
    ThreadABC::m_nFirstCallTime = 0;
    ThreadABC::m_nFullStartTime = 0;
    firstCall();
    EXPECT_NE(ThreadABC::m_nFirstCallTime.load(), 0);
    EXPECT_NE(g_pGlobals->GetCpuMeasureTime(), 0);
    EXPECT_NE(WorkerLog().find("Time of the first call is set"), std::string::npos);
    // Any value but 0 will do: it makes the check after CleanForReload prove that the reload
    // cleared it.
    ThreadABC::m_nFullStartTime = 7;

    Reset();  // the rig owns its workers: the reload finds none
    Globals::CleanForReload();
    EXPECT_EQ(ThreadABC::m_nFirstCallTime.load(), 0);
    EXPECT_EQ(ThreadABC::m_nFullStartTime.load(), 0);
    EXPECT_EQ(g_pGlobals->GetCpuMeasureTime(), 0);

    // The reload comes after Reset, so properties and a log are supplied again before the second
    // run loads its script.
    LoadProperties(Properties());
    g_pGlobals->SetLog(new VruLog(0, "rig"));
    // Time passes between the runs, so that the second first-call time is not the same as the
    // first one.
    m_Clock.AdvanceMillis(5000);
    firstCall();
    EXPECT_EQ(ThreadABC::m_nFirstCallTime.load(), tarn::plat::Clock::WallSeconds());
    EXPECT_NE(g_pGlobals->GetCpuMeasureTime(), 0);
    EXPECT_NE(WorkerLog().find("Time of the first call is set"), std::string::npos) << "the next run's first call";
    ThreadABC::m_nFirstCallTime = 0;
}

TEST_F(RunCycleTest, LongChainsOfImmediateCommandsDoNotExhaustTheStack) {
    std::vector<Cmd> script = {{"NOOP", {{"Label", "BROXStartCall"}}}};
    // These become commands 1 to 2000, which puts STOP at 2001 and BROXEndCall at 2002. The
    // channel must come to rest on STOP.
    for (int i = 0; i < 2000; ++i) script.push_back({"NOOP", {}});
    script.push_back({"STOP", {}});
    script.push_back({"NOOP", {{"Label", "BROXEndCall"}}});
    Script(script);
    AddWorker(1);
    BroxChannel* channel = Channel();
    channel->SetStatus(BroxChannel::Ready);
    StartChannel(channel);  // runs the queued continuations too
    EXPECT_EQ(Current(channel), 2001);
    EXPECT_EQ(channel->GetStatus(), BroxChannel::Ready);
    // Back at 0, the depth shows that each nested State has returned, even after 2001 commands
    // that completed at once.
    EXPECT_EQ(channel->StateDepth(), 0);
}

}  // namespace
