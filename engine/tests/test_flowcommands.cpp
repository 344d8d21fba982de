// The flow-control commands on real channels and workers: the keyword
// table, COMPARE, LOOP, GOTO (subroutines, unknown labels), DELAY and TIMER
// on a manual clock, STOP, SYNC across workers (one thread per worker),
// WAITEVENT with and without a time-out, and ENDTHREAD.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "CommandCompare.h"
#include "CommandDelay.h"
#include "CommandEndthread.h"
#include "CommandGoto.h"
#include "CommandLoop.h"
#include "CommandNoop.h"
#include "CommandOutput.h"
#include "CommandStop.h"
#include "CommandSync.h"
#include "CommandTimer.h"
#include "CommandVariable.h"
#include "CommandWaitEvent.h"
#include "ExecutionThread.h"
#include "ScriptRig.h"

namespace {

using rig::Append;
using rig::Cmd;
using rig::TestApp;

// Building blocks for scripts. A script here begins with the label BROXStartCall and carries
// BROXEndCall for the end of a call; its commands are numbered from 0 in the order they are
// listed, which the SYNC tests rely on.
class FlowTest : public rig::ScriptRig {
protected:
    static Cmd Start() { return {"NOOP", {{"Label", "BROXStartCall"}}}; }
    static Cmd Stop(const std::string& label = "") {
        Cmd cmd{"STOP", {}};
        // Without a label the option is left out altogether, not set to an empty text.
        if (!label.empty()) cmd.options["Label"] = label;
        return cmd;
    }
    static Cmd EndCall() { return {"NOOP", {{"Label", "BROXEndCall"}}}; }
};

// ---------------------------------------------------------------------------
// The keyword table and the command objects

TEST_F(FlowTest, KeywordTableMakesEachCommandClass) {
    // The commands come back in script order, so the index into this list matches the index into
    // the expected table below.
    auto commands = Script({{"GOTO", {{"DestLabel", "x"}}},
                            {"LOOP", {}},
                            {"COMPARE", {{"MatchLabel", "m"}, {"LessLabel", "l"}, {"DestLabel", "d"}}},
                            {"DELAY", {}},
                            {"NOOP", {}},
                            {"STOP", {}},
                            {"SYNC", {}},
                            {"ENDTHREAD", {}},
                            {"TIMER", {}},
                            {"WAITEVENT", {}},
                            {"VARIABLE", {}},
                            {"OUTPUT", {}}});
    ASSERT_EQ(commands.size(), 12u);
    struct Expect {
        // Filled by a dynamic_cast when the table is built, so a wrong class shows up as false at
        // its index.
        bool isClass;
        const char* title;
    } expected[] = {
        {dynamic_cast<const CommandGoto*>(commands[0]) != nullptr, "Goto command: "},
        {dynamic_cast<const CommandLoop*>(commands[1]) != nullptr, "Loop command: "},
        {dynamic_cast<const CommandCompare*>(commands[2]) != nullptr, "Compare command: "},
        {dynamic_cast<const CommandDelay*>(commands[3]) != nullptr, "Delay: "},
        {dynamic_cast<const CommandNoop*>(commands[4]) != nullptr, "Noop command: "},
        {dynamic_cast<const CommandStop*>(commands[5]) != nullptr, "Stop command: "},
        {dynamic_cast<const CommandSync*>(commands[6]) != nullptr, "Sync command: "},
        {dynamic_cast<const CommandEndthread*>(commands[7]) != nullptr, "Endthread command: "},
        {dynamic_cast<const CommandTimer*>(commands[8]) != nullptr, "Timer command: "},
        {dynamic_cast<const CommandWaitEvent*>(commands[9]) != nullptr, "Wait event command: "},
        {dynamic_cast<const CommandVariable*>(commands[10]) != nullptr, "Variable command: "},
        {dynamic_cast<const CommandOutput*>(commands[11]) != nullptr, "Output command: "},
    };
    for (size_t i = 0; i < commands.size(); ++i) {
        EXPECT_TRUE(expected[i].isClass) << i;
        // rfind with position 0 can match at the very start alone, which makes this a prefix test.
        EXPECT_EQ(commands[i]->GetAsString().rfind(expected[i].title, 0), 0u) << commands[i]->GetAsString();
        // Only the commands that see their own time-out take it as event 2.
        EXPECT_EQ(commands[i]->HandlesTimeoutEvent(), i == 3 || i == 9) << i;
    }
    // COMPARE's branch labels join the labels the script check verifies.
    EXPECT_EQ(commands[2]->GetDestLabel(), "d:m:l");
    // Keywords are exact.
    EXPECT_EQ(FindCommandFactory("goto"), nullptr);
}

// Commands built directly, outside a script, carry the number -1 and stay out of the command list.
TEST_F(FlowTest, TemporaryCommands) {
    CommandGoto jump("Somewhere");
    EXPECT_EQ(jump.GetNumber(), -1);
    EXPECT_EQ(jump.GetOption("DestLabel"), "Somewhere");
    CommandDelay delay(25);
    EXPECT_EQ(delay.GetNumber(), -1);
    // The number given to the constructor is kept as option text, the same form a script would
    // supply.
    EXPECT_EQ(delay.GetOption("Duration"), "25");
    EXPECT_EQ(delay.GetCommandName(), "Delay");
    EXPECT_EQ(CommandABC::GetCommandsSize(), 0);  // neither is registered
}

// ---------------------------------------------------------------------------
// COMPARE

TEST_F(FlowTest, CompareChoosesItsBranch) {
    // The four flags say which label options the COMPARE gets. Each branch appends its own letter
    // to $t, so reached is simply the value of $t after the run.
    struct Row {
        const char* left;
        const char* right;
        bool withMatch, withLess, withGreater, withNoMatch;
        const char* reached;  // "M", "L", "G", "N" or "next"
    } rows[] = {
        {"10", "9", true, true, true, true, "G"},        // numeric: 10 > 9 (text would say less)
        {"abc", "abd", true, true, true, true, "L"},     // text
        {"0", "abc", true, true, true, true, "L"},       // both 0: text path, "0" sorts first
        {"5", "5", true, true, true, true, "M"},
        {"5", "5", false, true, true, true, "next"},     // a match without MatchLabel goes on
        {"3", "4", true, false, true, true, "N"},        // less without LessLabel: no match
        {"x", "y", false, false, false, true, "N"},
        {"$v", "7", true, true, true, true, "M"},        // operands are resolved
        {"-2", "1", true, true, true, true, "L"},
    };
    for (const Row& row : rows) {
        // Each row builds its own script, worker and channel and must not see those of the row
        // before.
        Reset();
        Cmd compare{"COMPARE", {{"CompareFieldName", row.left}, {"CompareWith", row.right}}};
        if (row.withMatch) compare.options["MatchLabel"] = "M";
        if (row.withLess) compare.options["LessLabel"] = "L";
        if (row.withGreater) compare.options["GreaterLabel"] = "G";
        if (row.withNoMatch) compare.options["NoMatchLabel"] = "N";
        // A STOP closes every branch. Without it a jump to "M" would run on through "L", "G" and
        // "N", and $t would no longer name a single branch.
        Script({Start(), compare, Append("next"), Stop(), Append("M", "M"), Stop(), Append("L", "L"), Stop(),
                Append("G", "G"), Stop(), Append("N", "N"), Stop(), EndCall()});
        AddWorker(1);
        BroxChannel* channel = Channel();
        channel->SetVariable("$v", "7");
        // A marker value: COMPARE must leave the output variable as it found it.
        channel->SetVariable("$BROXOutputValue", "kept");
        StartChannel(channel);
        EXPECT_EQ(channel->GetVariable("$t"), row.reached) << row.left << " vs " << row.right;
        EXPECT_EQ(channel->GetVariable("$BROXOutputValue"), "kept");
        EXPECT_EQ(channel->GetStatus(), BroxChannel::Ready);
        // The log line must appear exactly when the script falls through to "next". A match
        // without MatchLabel does that even though NoMatchLabel is set, whereas a "less" without
        // LessLabel goes to the no-match branch.
        const bool noAction = WorkerLog().find("No comparison action specified, continuing") != std::string::npos;
        EXPECT_EQ(noAction, std::string(row.reached) == "next");
    }
}

// ---------------------------------------------------------------------------
// LOOP

TEST_F(FlowTest, LoopRunsItsBlockCountTimes) {
    // LOOP stands behind its block, so the first pass has already run when it is reached. A
    // LoopCount of 3 therefore means two jumps back and $n = 3, and a LoopCount of 1 means no jump
    // at all.
    Script({Start(),
            {"VARIABLE", {{"Label", "a"}, {"VariableName", "$n"}, {"Operation", "+"}, {"Value", "1"}}},
            {"LOOP", {{"DestLabel", "a"}, {"LoopCount", "3"}}},
            {"VARIABLE", {{"Label", "b"}, {"VariableName", "$m"}, {"Operation", "+"}, {"Value", "1"}}},
            {"LOOP", {{"DestLabel", "b"}, {"LoopCount", "2"}}},  // no LoopName: its own counter
            {"VARIABLE", {{"Label", "c"}, {"VariableName", "$k"}, {"Operation", "+"}, {"Value", "1"}}},
            {"LOOP", {{"DestLabel", "c"}, {"LoopCount", "1"}, {"LoopName", "once"}}},
            Stop(), EndCall()});
    AddWorker(1);
    BroxChannel* channel = Channel();
    StartChannel(channel);
    EXPECT_EQ(channel->GetVariable("$n"), "3");
    EXPECT_EQ(channel->GetVariable("$m"), "2");
    EXPECT_EQ(channel->GetVariable("$k"), "1");
    // Finished loops are gone: a second run counts afresh.
    StartChannel(channel);
    // The channel keeps its variables between the two runs, so $n goes from 3 to 6 when the loop
    // again makes its full three passes.
    EXPECT_EQ(channel->GetVariable("$n"), "6");
    EXPECT_EQ(channel->GetVariable("$m"), "4");
    EXPECT_EQ(channel->GetVariable("$k"), "2");
}

// The block and its LOOP are three commands, so 5000 passes make about 15000 steps. If each
// command called the next from inside its own call, the stack would grow with every step.
TEST_F(FlowTest, LongLoopDoesNotExhaustTheStack) {
    Script({Start(),
            {"VARIABLE", {{"Label", "a"}, {"VariableName", "$n"}, {"Operation", "+"}, {"Value", "1"}}},
            {"NOOP", {}},
            {"LOOP", {{"DestLabel", "a"}, {"LoopCount", "5000"}}},
            Stop(), EndCall()});
    AddWorker(1);
    StartChannel(Channel());
    // The test neither pumps nor advances the clock, so the whole loop must finish within the
    // start of the channel.
    EXPECT_EQ(Channel()->GetVariable("$n"), "5000");
}

// ---------------------------------------------------------------------------
// GOTO

TEST_F(FlowTest, GotoSubroutineAndReturn) {
    // Return goes to the command behind the GOTO that made the call. The first call gives "a",
    // then "b"; the second gives "a", then "c"; the Return with nothing to return to goes on to
    // "d". The STOP after "d" keeps the main path from running into the subroutine.
    Script({Start(),
            {"GOTO", {{"Type", "Subroutine"}, {"DestLabel", "sub"}}},
            Append("b"),
            {"GOTO", {{"Type", "Subroutine"}, {"DestLabel", "sub"}}},
            Append("c"),
            {"GOTO", {{"Type", "Return"}}},  // empty stack: goes on
            Append("d"),
            Stop(),
            Append("a", "sub"),
            {"GOTO", {{"Type", "Return"}}},
            EndCall()});
    AddWorker(1);
    StartChannel(Channel());
    EXPECT_EQ(Channel()->GetVariable("$t"), "abacd");
}

// The label comes from a variable, so it is known to be missing just when the GOTO runs. Control
// must then go to BROXEndCall, which sets $t to "end", and must not go on to the command that
// appends "wrong".
TEST_F(FlowTest, GotoToAnUnknownLabelEndsTheCall) {
    Script({Start(),
            {"GOTO", {{"DestLabel", "$where"}}},
            Append("wrong"),
            Stop(),
            {"VARIABLE", {{"Label", "BROXEndCall"}, {"VariableName", "$t"}, {"Operation", "Set"}, {"Value", "end"}}},
            Stop()});
    AddWorker(1);
    BroxChannel* channel = Channel();
    channel->SetVariable("$where", "nowhere");
    StartChannel(channel);
    EXPECT_EQ(channel->GetVariable("$t"), "end");
    // Ending this way still counts as one call.
    EXPECT_EQ(channel->GetCalls(), 1);
    EXPECT_NE(WorkerLog().find("Attempt to go to nonexistant label 'nowhere' ignored"), std::string::npos);
}

using FlowDeathTest = FlowTest;

// gtest runs suites whose names end in DeathTest ahead of the others, which is why the same
// fixture has a second name here.
TEST_F(FlowDeathTest, GotoWithoutDestinationEndsTheEngine) {
    // The threadsafe style starts the test program afresh for the child instead of going on from a
    // bare fork, so threads already running in the parent do no harm. The child repeats this test
    // from its start up to the death statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Script({Start(), {"GOTO", {}}, Stop(), EndCall()});
    AddWorker(1);
    // The engine must end by an orderly exit with status 155, not by a signal.
    EXPECT_EXIT(StartChannel(Channel()), ::testing::ExitedWithCode(155), "");
}

// ---------------------------------------------------------------------------
// DELAY and TIMER on the manual clock

TEST_F(FlowTest, DelayWaitsItsTicksOnTheClock) {
    // One tick of Duration is 100 units of the manual clock, so 5 ticks end at 500: nothing may
    // happen at 499, and one more unit finishes the wait.
    Script({Start(), {"DELAY", {{"Duration", "5"}}}, Append("done"), Stop(), EndCall()});
    ThreadABC* worker = AddWorker(1);
    BroxChannel* channel = Channel();
    StartChannel(channel);
    EXPECT_EQ(channel->GetVariable("$t"), "");
    // The waiting DELAY is one entry in the worker's time-out queue, and that entry must be gone
    // once it has expired.
    EXPECT_EQ(worker->GetTimeoutCount(), 1u);

    Advance(499);
    EXPECT_EQ(channel->GetVariable("$t"), "");
    Advance(1);
    EXPECT_EQ(channel->GetVariable("$t"), "done");
    EXPECT_EQ(worker->GetTimeoutCount(), 0u);
    // The expiry arrives as a time-out event, yet for DELAY it is the normal end and must not
    // count as an error.
    EXPECT_EQ(channel->GetErrorCount(), 0);
    EXPECT_EQ(channel->GetStatus(), BroxChannel::Ready);
}

TEST_F(FlowTest, DelayTimeoutOptionIsNoBackstop) {
    // The Timeout of 10 falls due at 1000 units, well before the Duration of 50 at 5000. Going to
    // BROXError would leave "error" in $t.
    Script({Start(), {"DELAY", {{"Duration", "50"}, {"Timeout", "10"}}}, Append("done"), Stop(), EndCall(),
            Append("error", "BROXError"), Stop()});
    ThreadABC* worker = AddWorker(1);
    BroxChannel* channel = Channel();
    StartChannel(channel);
    Advance(1000);  // the Timeout comes first and ends the DELAY like its own expiry
    EXPECT_EQ(channel->GetVariable("$t"), "done");
    EXPECT_EQ(channel->GetErrorCount(), 0);
    // Nothing may stay queued, or the later Duration would still strike a channel that has moved
    // on.
    EXPECT_EQ(worker->GetTimeoutCount(), 0u);
}

TEST_F(FlowTest, TimerMeasuresInTenths) {
    // The Stop of t1 leaves its result in $BROXOutputValue, which is copied to $measured at once
    // because the second Stop overwrites it with -1.
    Script({Start(),
            {"TIMER", {{"TimerType", "Start"}, {"TimerName", "t1"}}},
            {"DELAY", {{"Duration", "25"}}},
            {"TIMER", {{"TimerType", "Stop"}, {"TimerName", "t1"}}},
            {"VARIABLE", {{"VariableName", "$measured"}, {"Operation", "Set"}, {"Value", "$BROXOutputValue"}}},
            {"TIMER", {{"TimerType", "Stop"}, {"TimerName", "never"}}},
            Stop(), EndCall()});
    AddWorker(1);
    BroxChannel* channel = Channel();
    StartChannel(channel);
    // 25 ticks of 100 units each, which the timer must give back as 25.
    Advance(2500);
    EXPECT_EQ(channel->GetVariable("$measured"), "25");
    EXPECT_EQ(channel->GetVariable("$BROXOutputValue"), "-1");  // a timer never started
    // The script names two timers, t1 and never. Both are in the count, although one has been
    // stopped and the other was not started.
    EXPECT_EQ(channel->GetTimerCount(), 2);
}

TEST_F(FlowDeathTest, TimerWithoutTypeOrWithABadTypeEndsTheEngine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* type : {"", "Pause"}) {
        Reset();
        Cmd timer{"TIMER", {{"TimerName", "t"}}};
        // The empty row leaves TimerType out entirely, while "Pause" is present but not a known
        // type. Both must end the engine in the same way.
        if (*type != '\0') timer.options["TimerType"] = type;
        Script({Start(), timer, Stop(), EndCall()});
        AddWorker(1);
        EXPECT_EXIT(StartChannel(Channel()), ::testing::ExitedWithCode(155), "") << type;
    }
}

// ---------------------------------------------------------------------------
// STOP

TEST_F(FlowTest, StopLeavesTheChannelIdle) {
    Script({Start(), Append("a"), Stop(), Append("never"), EndCall()});
    ThreadABC* worker = AddWorker(1);
    BroxChannel* channel = Channel();
    StartChannel(channel);
    EXPECT_EQ(channel->GetStatus(), BroxChannel::Ready);
    EXPECT_EQ(channel->GetVariable("$t"), "a");
    // Moving the clock far ahead and pumping the worker shows that STOP left nothing behind that
    // could wake the channel and reach "never".
    Advance(10000);
    Pump(worker);
    EXPECT_EQ(channel->GetVariable("$t"), "a");
}

// ---------------------------------------------------------------------------
// SYNC

class SyncTest : public FlowTest {
protected:
    // Runs one worker's channels on their own thread until all are idle.
    static void RunWorker(ThreadABC* worker, std::atomic<int>* ready) {
        // Each thread reports itself and spins until both have done so, which makes the two
        // workers run at the same time. The number 2 must match the number of threads the test
        // starts.
        ready->fetch_add(1);
        while (ready->load() < 2) std::this_thread::yield();
        // Channels are started on their own worker's thread, as in the rest of this function, so
        // each worker's channels are run by one thread.
        for (BroxChannel* channel : worker->GetChannels()) channel->Start();
        auto allIdle = [worker] {
            for (BroxChannel* channel : worker->GetChannels()) {
                if (channel->GetStatus() != BroxChannel::Ready) return false;
            }
            return true;
        };
        // The bound turns a lost release into failed checks afterwards; without it the test would
        // hang in join.
        for (int round = 0; round < 2000000 && !allIdle(); ++round) {
            if (worker->GetActiveQueueSize() > 0) {
                // A channel that goes on after its SYNC is run from the worker's active queue, so
                // this thread must keep scanning it.
                ThreadABC::ActiveChannelsScan(worker);
            } else {
                std::this_thread::yield();
            }
        }
    }
};

TEST_F(SyncTest, ChannelsOfTwoWorkersAreReleasedOncePerRound) {
    // 40 rounds with 4 channels give 160 arrivals in all. kChannels must equal the sum of the two
    // AddWorker calls below.
    constexpr int kRounds = 40;
    constexpr int kChannels = 4;
    // Each pass records how many arrivals the barrier had seen: never fewer
    // than every channel's arrivals of that round.
    Script({Start(),
            {"VARIABLE", {{"Label", "s"}, {"VariableName", "@arrived"}, {"Operation", "+"}, {"Value", "1"}}},
            {"SYNC", {}},
            {"VARIABLE", {{"VariableName", "$seen"}, {"Operation", "Concat"}, {"Value", "@arrived"}}},
            {"VARIABLE", {{"VariableName", "$seen"}, {"Operation", "Concat"}, {"Value", ","}}},
            {"VARIABLE", {{"VariableName", "$passed"}, {"Operation", "+"}, {"Value", "1"}}},
            {"LOOP", {{"DestLabel", "s"}, {"LoopCount", std::to_string(kRounds)}}},
            Stop(), EndCall()});
    ThreadABC* first = AddWorker(2);
    ThreadABC* second = AddWorker(2);
    // Every channel is marked Running before a thread starts. Otherwise the first one to reach
    // SYNC could find no other running channel and release itself, and the rounds would drift
    // apart.
    for (auto& worker : m_Workers) {
        for (BroxChannel* channel : worker->GetChannels()) channel->SetStatus(BroxChannel::Running);
    }

    std::atomic<int> ready{0};
    std::thread a(RunWorker, first, &ready);
    std::thread b(RunWorker, second, &ready);
    a.join();
    b.join();

    // Read after both joins, so no channel is still adding to the shared counter.
    EXPECT_EQ(g_pGlobals->GetVariable("@arrived"), std::to_string(kRounds * kChannels));
    for (auto& worker : m_Workers) {
        EXPECT_EQ(worker->GetActiveQueueSize(), 0u);
        for (BroxChannel* channel : worker->GetChannels()) {
            SCOPED_TRACE(channel->GetNumber());
            EXPECT_EQ(channel->GetStatus(), BroxChannel::Ready);
            EXPECT_EQ(channel->GetVariable("$passed"), std::to_string(kRounds));
            // -1 means that the channel is not waiting at a SYNC.
            EXPECT_EQ(channel->GetSyncCommand(), -1);
            const std::vector<std::string> seen = CommandABC::Split(channel->GetVariable("$seen"), ',');
            // The list ends in a comma, and Split must not make an extra entry of it. The size has
            // to be right before the loop below indexes into it.
            ASSERT_EQ(seen.size(), static_cast<size_t>(kRounds));
            for (int round = 1; round <= kRounds; ++round) {
                // In round 3 at least 12 arrivals must have been counted. The number may be
                // higher, because a faster channel can already have arrived for the next round
                // before this one reads the counter.
                EXPECT_GE(atoi(seen[round - 1].c_str()), round * kChannels) << "round " << round;
            }
        }
    }
    EXPECT_EQ(WorkerLog(0).find("Dropped stale"), std::string::npos);
    EXPECT_EQ(WorkerLog(1).find("Dropped stale"), std::string::npos);
}

TEST_F(SyncTest, SingleRunningChannelReleasesItself) {
    Script({Start(), {"SYNC", {}}, Append("passed"), Stop(), EndCall()});
    // The second channel is not marked Running, so the barrier does not wait for it.
    AddWorker(2);  // the second channel never runs
    StartChannel(Channel());
    EXPECT_EQ(Channel()->GetVariable("$t"), "passed");
    EXPECT_EQ(Channel()->GetSyncCommand(), -1);
}

TEST_F(SyncTest, ChannelThatStopsNoLongerHoldsTheBarrier) {
    // The channel numbered 1 jumps past the SYNC to "quit"; the other one goes on to the barrier.
    Script({Start(),
            {"COMPARE", {{"CompareFieldName", "$BROXChannelNumber"}, {"CompareWith", "1"}, {"MatchLabel", "quit"}}},
            {"SYNC", {}},
            Append("passed"),
            Stop(),
            Stop("quit"),
            EndCall()});
    AddWorker(2);
    BroxChannel* waiter = Channel(0, 1);
    BroxChannel* quitter = Channel(0, 0);
    // The quitter has to count as running before the waiter arrives, or the waiter would be alone
    // and pass at once.
    quitter->SetStatus(BroxChannel::Running);
    StartChannel(waiter);
    EXPECT_EQ(waiter->GetVariable("$t"), "");
    // The SYNC is command 2, behind the NOOP and the COMPARE.
    EXPECT_EQ(waiter->GetSyncCommand(), 2);
    // The quitter does not touch the SYNC. Its STOP makes it Ready, and that alone must let the
    // waiter through.
    StartChannel(quitter);
    EXPECT_EQ(quitter->GetStatus(), BroxChannel::Ready);
    EXPECT_EQ(waiter->GetVariable("$t"), "passed");
}

TEST_F(SyncTest, StartingChannelHoldsTheBarrier) {
    Script({Start(), {"SYNC", {}}, Append("passed"), Stop(), EndCall()});
    AddWorker(2);
    // A channel on its way into a call counts for the barrier just like a running one.
    Channel(0, 1)->SetStatus(BroxChannel::Starting);
    StartChannel(Channel(0, 0));
    EXPECT_EQ(Channel(0, 0)->GetVariable("$t"), "");
    EXPECT_FALSE(CommandSync::CheckChannels(-1));
    // Setting the status by hand does not release anybody here, so the test asks for the check
    // itself on the next line.
    Channel(0, 1)->SetStatus(BroxChannel::Ready);
    EXPECT_TRUE(CommandSync::CheckAndRelease());
    EXPECT_FALSE(CommandSync::ReleaseChannels());  // nobody is left waiting
    // The release makes the channel ready to go on; its script moves when the worker is pumped.
    PumpAll();
    EXPECT_EQ(Channel(0, 0)->GetVariable("$t"), "passed");
}

TEST_F(SyncTest, ChannelThatLeavesItsSyncNoLongerCountsAsWaiting) {
    Script({Start(), {"SYNC", {}}, Append("passed"), Stop(), EndCall()});
    AddWorker(2);
    // The second channel holds the barrier without running a script, so the first one stays at its
    // SYNC, command 1.
    Channel(0, 1)->SetStatus(BroxChannel::Running);
    StartChannel(Channel(0, 0));
    ASSERT_EQ(Channel(0, 0)->GetSyncCommand(), 1);
    CommandSync::CancelWait(Channel(0, 0));
    EXPECT_EQ(Channel(0, 0)->GetSyncCommand(), -1);
    // Setting the mark by hand stands for an arrival at command 1.
    Channel(0, 1)->SetSyncCommand(1);  // the other one arrives
    // The first channel is still Running but no longer waiting, so the barrier must hold. Had its
    // old mark stayed, both would seem to be waiting and the round would be released.
    EXPECT_FALSE(CommandSync::CheckAndRelease());
}

TEST_F(SyncTest, CallThatEndsAtItsSyncNoLongerCountsAsWaiting) {
    Script({Start(), {"SYNC", {}}, Append("passed"), Stop(), EndCall()});
    AddWorker(2);
    Channel(0, 1)->SetStatus(BroxChannel::Running);
    StartChannel(Channel(0, 0));
    ASSERT_EQ(Channel(0, 0)->GetSyncCommand(), 1);
    Channel(0, 0)->ResetCall();  // the call ends while it waits (a time-out, an error)
    EXPECT_EQ(Channel(0, 0)->GetSyncCommand(), -1);
    // As in the test before, the other channel arrives; the ended call must not complete the round
    // with a stale mark.
    Channel(0, 1)->SetSyncCommand(1);
    EXPECT_FALSE(CommandSync::CheckAndRelease());
}

// ---------------------------------------------------------------------------
// WAITEVENT

class WaitEventTest : public FlowTest {
protected:
    // Builds a script whose second command is the WAITEVENT under test, and gives the channel a
    // secondary application so that events can come from either side. The channel is returned
    // before it is started, which leaves the caller time to set variables.
    BroxChannel* Prepare(const CommandABC::OptionMap& options) {
        Script({Start(), {"WAITEVENT", options}, Append("after"), Stop(), EndCall()});
        AddWorker(1);
        BroxChannel* channel = Channel();
        channel->SetSecondary(std::make_unique<TestApp>(channel));
        return channel;
    }
    // The cast is unchecked and relies on both applications of the channel being TestApp objects.
    static TestApp* App(AppBaseABC* app) { return static_cast<TestApp*>(app); }
};

TEST_F(WaitEventTest, EventOfEitherApplicationCompletesIt) {
    // SendTo chooses which application is told to wait, but not whose event counts: two rows
    // address the primary alone, and in one of them the event of the secondary completes the
    // command.
    struct Row {
        const char* sendTo;  // "" for none
        int primaryWaits, secondaryWaits;
        bool fromSecondary;
        EventAbstr::Event event;
        const char* name;
        const char* output;
    } rows[] = {
        {"", 1, 0, false, EventAbstr::E_PLAY_DONE, "E_PLAY_DONE", "before"},
        {"Both", 1, 1, false, EventAbstr::E_DISCONNECT, "E_DISCONNECT", "DisconnectPrimaryMain"},
        {"Secondary", 0, 1, true, EventAbstr::E_DISCONNECT, "E_DISCONNECT_S", "DisconnectSecondaryMain"},
        {"Primary", 1, 0, true, EventAbstr::E_CONFERENCE_ENDED, "E_CONFERENCE_ENDED_S",
         "DisconnectSecondaryTransferred"},
        {"Primary", 1, 0, false, EventAbstr::E_CONFERENCE_ENDED, "E_CONFERENCE_ENDED", "DisconnectPrimaryTransferred"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Reset();
        CommandABC::OptionMap options;
        // With no SendTo option the primary alone is told to wait.
        if (*row.sendTo != '\0') options["SendTo"] = row.sendTo;
        BroxChannel* channel = Prepare(options);
        // A marker: E_PLAY_DONE must leave the output as it is, while the disconnect and
        // conference events replace it.
        channel->SetVariable("$BROXOutputValue", "before");
        StartChannel(channel);
        EXPECT_EQ(App(channel->GetPrimary())->m_nWaits, row.primaryWaits);
        EXPECT_EQ(App(channel->GetSecondary())->m_nWaits, row.secondaryWaits);
        // The mark is 2 while the command waits and 1 once an event has completed it.
        EXPECT_EQ(channel->GetWaitEventMark(), 2);
        EXPECT_EQ(channel->GetVariable("$t"), "");

        // An application's completion, on the channel's worker thread.
        channel->SetEventSource(row.fromSecondary ? channel->GetSecondary() : channel->GetPrimary());
        channel->GetCurrentCommand()->Event(row.event, channel, "");
        // The script goes on to "after" when the worker is pumped, after the event has been taken.
        Pump(channel->GetWorker());
        EXPECT_EQ(channel->GetWaitEventMark(), 1);
        EXPECT_EQ(channel->GetVariable("$BROXEvent"), row.name);
        EXPECT_EQ(channel->GetVariable("$BROXOutputValue"), row.output);
        // A disconnect is expected here: the script goes on, not to BROXHangup.
        EXPECT_EQ(channel->GetVariable("$t"), "after");
    }
}

TEST_F(WaitEventTest, EventOfUnknownOwnerLeavesItWaiting) {
    BroxChannel* channel = Prepare({});
    StartChannel(channel);
    // Without a source the event belongs to neither application. It must be logged and dropped,
    // with $BROXEvent left empty and the script still waiting.
    channel->SetEventSource(nullptr);
    channel->GetCurrentCommand()->Event(EventAbstr::E_PLAY_DONE, channel, "");
    EXPECT_EQ(channel->GetVariable("$t"), "");
    EXPECT_EQ(channel->GetVariable("$BROXEvent"), "");
    EXPECT_NE(WorkerLog().find("Event owner error - primary 0, sec 0"), std::string::npos);
}

TEST_F(WaitEventTest, TimeoutCompletesItWithoutAnError) {
    // 20 ticks of 100 units fall due at 2000, so 1999 must not be enough.
    BroxChannel* channel = Prepare({{"Timeout", "20"}});
    ThreadABC* worker = channel->GetWorker();
    StartChannel(channel);
    EXPECT_EQ(worker->GetTimeoutCount(), 1u);
    Advance(1999);
    EXPECT_EQ(channel->GetVariable("$t"), "");
    Advance(1);
    // The script sees the time-out as an ordinary event name and goes on to the next command; no
    // error is counted.
    EXPECT_EQ(channel->GetVariable("$BROXEvent"), "E_TIMEOUT_EXP");
    EXPECT_EQ(channel->GetVariable("$t"), "after");
    EXPECT_EQ(channel->GetErrorCount(), 0);
    EXPECT_EQ(worker->GetTimeoutCount(), 0u);
}

TEST_F(WaitEventTest, WithoutTimeoutItWaits) {
    BroxChannel* channel = Prepare({});
    ThreadABC* worker = channel->GetWorker();
    StartChannel(channel);
    // Without the option no time-out is queued, so even a very long stretch of clock time changes
    // nothing.
    EXPECT_EQ(worker->GetTimeoutCount(), 0u);
    Advance(600000);
    EXPECT_EQ(channel->GetVariable("$t"), "");
    EXPECT_EQ(channel->GetWaitEventMark(), 2);
}

// ---------------------------------------------------------------------------
// ENDTHREAD

class EndthreadTest : public FlowTest {
protected:
    // A channel standing at the ENDTHREAD on a launched script thread "T1"
    // that handles E_DIGIT_AVAIL and has a time-out queued.
    void Prepare(const CommandABC::OptionMap& options) {
        // Index 2 is the ENDTHREAD, behind the NOOP and the handler's command.
        auto commands = Script({Start(), Append("x", "handler"), {"ENDTHREAD", options}, Stop(), EndCall()});
        m_pCommand = commands[2];
        AddWorker(1);
        m_pChannel = Channel();
        // The channel is put into its state by hand and not started, so the tests can call State
        // on the ENDTHREAD directly and see the effect of that one command.
        m_pChannel->SetStatus(BroxChannel::Running);
        m_pThread = m_pChannel->AddScriptThread("T1");
        m_pThread->SetCurrentCommand(m_pCommand);
        m_pThread->Register(EventAbstr::E_DIGIT_AVAIL, "handler", m_pChannel);
        m_pChannel->SetCurrentThread(m_pThread);
        // The time-out is tied to the script thread, so removing the thread has to take it out of
        // the worker's queue as well.
        m_pChannel->GetWorker()->AddTimeout(m_pChannel, new OurTime(), m_pThread, false);
    }
    // Compares addresses without looking into the thread, so it may be asked about one that has
    // already been deleted.
    bool Listed(const ExecutionThread* thread) const {
        for (const auto& one : m_pChannel->GetScriptThreads()) {
            if (one.get() == thread) return true;
        }
        return false;
    }

    const CommandABC* m_pCommand = nullptr;
    BroxChannel* m_pChannel = nullptr;
    // The channel's thread list owns this object. After an ENDTHREAD with CancelHandlers it must
    // not be dereferenced.
    ExecutionThread* m_pThread = nullptr;
};

TEST_F(EndthreadTest, CancelHandlersRemovesTheThreadAndMainBecomesCurrent) {
    Prepare({{"CancelHandlers", "True"}});
    m_pCommand->State(m_pChannel);
    EXPECT_FALSE(Listed(m_pThread));
    // The current thread must move to main, or the channel would keep pointing at a deleted
    // object.
    EXPECT_EQ(m_pChannel->GetCurrentThread(), m_pChannel->GetMainThread());
    // The event registration has to go too, since a later digit would otherwise be sent to the
    // deleted thread.
    EXPECT_EQ(m_pChannel->GetExecThread(EventAbstr::E_DIGIT_AVAIL), nullptr);
    EXPECT_EQ(m_pChannel->GetWorker()->GetTimeoutCount(), 0u);
    // Nothing runs on: the deleted thread was the one that advanced.
    EXPECT_EQ(m_pChannel->GetVariable("$t"), "");
    EXPECT_NE(WorkerLog().find("Terminated thread 'T1'"), std::string::npos);
}

// Without the option the thread stays in the list, stays current and remains at the ENDTHREAD. Its
// handler is still registered, so E_DIGIT_AVAIL still finds it.
TEST_F(EndthreadTest, WithoutCancelHandlersTheThreadJustStops) {
    Prepare({});
    m_pCommand->State(m_pChannel);
    EXPECT_TRUE(Listed(m_pThread));
    EXPECT_EQ(m_pChannel->GetCurrentThread(), m_pThread);
    EXPECT_EQ(m_pThread->GetCurrentCommand(), m_pCommand);
    EXPECT_EQ(m_pChannel->GetExecThread(EventAbstr::E_DIGIT_AVAIL), m_pThread);
    EXPECT_EQ(m_pChannel->GetVariable("$t"), "");
}

TEST_F(EndthreadTest, MainThreadIsNeverCancelled) {
    Prepare({{"CancelHandlers", "True"}});
    ExecutionThread* main = m_pChannel->GetMainThread();
    // Main is made to stand at the ENDTHREAD itself, in place of T1 from Prepare.
    main->SetCurrentCommand(m_pCommand);
    m_pChannel->SetCurrentThread(main);
    m_pCommand->State(m_pChannel);
    // The two threads are main and T1: the refused cancel must remove neither of them.
    EXPECT_EQ(m_pChannel->GetScriptThreads().size(), 2u);
    EXPECT_EQ(m_pChannel->GetCurrentThread(), main);
    EXPECT_NE(WorkerLog().find("Cannot cancel handlers on 'main' thread"), std::string::npos);
}

}  // namespace
