// Worker threads: the time-out queue (order, one pass, recovery, removal),
// the action items' periods and the worker's wake-up time, status checks,
// console start/stop through the worker's queue, channel look-up, and real
// worker threads that start, idle and stop.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BroxMessage.h"
#include "ExecutionThread.h"
#include "ScriptRig.h"
#include "UserCommand.h"
#include "WorkerListUse.h"

namespace {

using rig::Cmd;
using rig::Probe;

class WorkerTest : public rig::ScriptRig {
protected:
    void SetUp() override {
        ScriptRig::SetUp();
        RegisterCommandFactory("PROBE", &MakeCommand<Probe>);
        ThreadABC::m_nFullStartTime = 0;
    }
    void TearDown() override {
        Globals::SetGlobalStatus(Globals::Unused);
        ScriptRig::TearDown();
    }
    std::string Properties() const override {
        return "<Instance Name=\"rig\"/><UseArchitecture Value=\"test\"/><NumberOfThreads Value=\"2\"/><BROXSender Value=\"1\"/>"
               "<NumberOfChannels Value=\"2\"/><TimeoutGranularity Value=\"1\"/>"
               "<MaxErrorsAllowed Value=\"1000\"/><MaxErrorsAllowedPerChan Value=\"1000\"/><LogLevel Value=\"info\"/>";
    }
    static Cmd P(const std::string& label) { return {"PROBE", {{"Label", label}}}; }

    // Every channel of the workers waits at command `at`.
    void AllAt(int at) {
        for (auto& worker : m_Workers) {
            for (BroxChannel* channel : worker->GetChannels()) {
                channel->SetStatus(BroxChannel::Running);
                channel->SetCurrentThread(channel->GetMainThread());
                channel->GetMainThread()->SetCurrentCommand(CommandABC::GetCommand(static_cast<unsigned>(at)));
            }
        }
    }
    // A time-out `ms` from now for the channel's current script thread.
    static void AddIn(BroxChannel* channel, long tenths, bool backstop = false) {
        auto* due = new OurTime();
        OurTime().Add(tenths, *due);
        channel->GetWorker()->AddTimeout(channel, due, channel->GetCurrentThread(), backstop);
    }
};

// ---------------------------------------------------------------------------
// The time-out queue

TEST_F(WorkerTest, EqualDueTimesFireNewestFirst) {
    Script({P("BROXStartCall"), P("Wait"), P("Next"), P("BROXEndCall")});
    ThreadABC* worker = AddWorker(2);
    AllAt(1);
    BroxChannel* first = Channel(0, 0);
    BroxChannel* second = Channel(0, 1);
    // Time-outs added and removed first: the adds below reuse their room.
    for (int round = 0; round < 3; ++round) {
        AddIn(first, 1);
        AddIn(second, 9);
        worker->RemoveBroxChannelTimeouts(9, second, nullptr, -1, true);
        worker->RemoveBroxChannelTimeouts(9, first, nullptr, -1, true);
    }
    ASSERT_EQ(worker->GetTimeoutCount(), 0u);
    AddIn(first, 5);
    AddIn(second, 5);
    AddIn(first, 3);  // an earlier one goes in front of both
    const std::vector<int64_t> serials = worker->GetTimeoutSerials();
    ASSERT_EQ(serials.size(), 3u);
    EXPECT_GT(serials[0], serials[1]);
    EXPECT_GT(serials[1], serials[2]) << "equal due times: the newest comes first";

    Advance(300);
    EXPECT_EQ(Probe::Order(), std::vector<int>{1});
    Advance(200);
    EXPECT_EQ(Probe::Order(), (std::vector<int>{1, 2})) << "channel 1 had no time-out left";
    EXPECT_EQ(worker->GetTimeoutCount(), 0u);
}

TEST_F(WorkerTest, OnePassHandlesOnlyTheEntriesPresentAtItsStart) {
    // Each DELAY of 0 ticks queues a time-out that is due at once.
    Script({P("BROXStartCall"), {"DELAY", {{"Duration", "0"}}}, {"DELAY", {{"Duration", "0"}}}, P("Done"),
            P("BROXEndCall")});
    ThreadABC* worker = AddWorker(1);
    BroxChannel* channel = Channel();
    AllAt(0);
    CommandABC::GetCommand(0u)->Event(EventAbstr::E_ARTIFICIAL, channel, "");
    ASSERT_EQ(worker->GetTimeoutCount(), 1u);
    m_Clock.AdvanceMillis(1);
    ThreadABC::ProcessTimeouts(worker);
    // The first DELAY completed; the second one's time-out, due already,
    // waits for the next pass.
    EXPECT_EQ(channel->GetCurrentCommand()->GetNumber(), 2);
    EXPECT_EQ(worker->GetTimeoutCount(), 1u);
    m_Clock.AdvanceMillis(1);
    ThreadABC::ProcessTimeouts(worker);
    EXPECT_EQ(channel->GetCurrentCommand()->GetNumber(), 3);
    EXPECT_EQ(worker->GetTimeoutCount(), 0u);
}

TEST_F(WorkerTest, RecoveryLabel) {
    Script({P("BROXStartCall"), P("Wait"), P("Again"), P("BROXEndCall")});
    ThreadABC* worker = AddWorker(1);
    BroxChannel* channel = Channel();
    struct Row {
        const char* label;
        int current;  // after the time-out fired
        int appStatus;
        bool labelKept;
        const char* logged;
    } rows[] = {
        {"Gone", 1, AppBaseABC::OnHook, true, "Recovery start label 'Gone' not found - abandoning channel"},
        {"Again", 2, AppBaseABC::OnHook, false, "Recovery complete, starting new run with 'Again' #2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        AllAt(1);
        channel->SetStatus(BroxChannel::Stopping);
        channel->GetPrimary()->SetStatus(AppBaseABC::OffHook);
        channel->SetRecoveryLabel(row.label);
        channel->SetRecoveryDelay(7);
        AddIn(channel, 1);
        AddIn(channel, 100);
        Advance(100);
        EXPECT_EQ(channel->GetCurrentCommand()->GetNumber(), row.current);
        EXPECT_EQ(channel->GetPrimary()->GetStatus(), row.appStatus);
        EXPECT_EQ(channel->GetRecoveryLabel().empty(), !row.labelKept);
        EXPECT_NE(WorkerLog().find(row.logged), std::string::npos) << row.logged;
        if (row.labelKept) {
            EXPECT_EQ(channel->GetStatus(), BroxChannel::Stopping) << "an abandoned channel is left as it was";
            EXPECT_EQ(channel->GetRecoveryDelay(), 7);
            EXPECT_EQ(worker->GetTimeoutCount(), 1u);
        } else {
            EXPECT_EQ(channel->GetStatus(), BroxChannel::Running);
            EXPECT_EQ(channel->GetRecoveryDelay(), 0);
            EXPECT_EQ(worker->GetTimeoutCount(), 0u) << "a recovery removes the channel's time-outs";
        }
        worker->RemoveBroxChannelTimeouts(9, channel, nullptr, -1, true);
    }
}

TEST_F(WorkerTest, Removal) {
    Script({P("BROXStartCall"), P("Wait"), P("BROXEndCall")});
    ThreadABC* worker = AddWorker(2);
    AllAt(1);
    BroxChannel* first = Channel(0, 0);
    BroxChannel* second = Channel(0, 1);
    AddIn(first, 10);
    AddIn(second, 10);
    ExecutionThread* other = first->AddScriptThread("other");
    first->SetCurrentThread(other);
    AddIn(first, 10);
    first->SetCurrentThread(first->GetMainThread());
    ASSERT_EQ(worker->GetTimeoutCount(), 3u);

    // Equal due times, newest first: the last entry is channel 1's on "main".
    // By serial alone: nothing is logged per entry.
    const int64_t serial = worker->GetTimeoutSerials().back();
    worker->RemoveBroxChannelTimeouts(7, nullptr, nullptr, serial, true);
    EXPECT_EQ(worker->GetTimeoutCount(), 2u);
    EXPECT_EQ(WorkerLog().find("Removed timeout #" + std::to_string(serial)), std::string::npos);

    // By channel and thread: only that thread's.
    worker->RemoveBroxChannelTimeouts(8, first, other, -1, true);
    EXPECT_EQ(worker->GetTimeoutCount(), 1u);
    worker->RemoveBroxChannelTimeouts(8, first, nullptr, -1, true);
    EXPECT_EQ(worker->GetTimeoutCount(), 1u);
    worker->RemoveBroxChannelTimeouts(8, second, nullptr, -1, true);
    EXPECT_EQ(worker->GetTimeoutCount(), 0u);
    EXPECT_NE(WorkerLog().find("in call 8."), std::string::npos);
}

TEST_F(WorkerTest, ChannelGoingAwayTakesItsTimeouts) {
    Script({P("BROXStartCall"), P("Wait"), P("BROXEndCall")});
    ThreadABC* worker = AddWorker(0);
    auto* kept = new BroxChannel(1, worker);
    worker->AdoptChannel(kept);
    auto leaving = std::make_unique<BroxChannel>(2, worker);
    AllAt(1);
    leaving->SetCurrentThread(leaving->GetMainThread());
    AddIn(kept, 10);
    AddIn(leaving.get(), 10);
    AddIn(leaving.get(), 20);
    ASSERT_EQ(worker->GetTimeoutCount(), 3u);
    leaving.reset();
    // Only the kept channel's time-out is left, and it still fires for it.
    EXPECT_EQ(worker->GetTimeoutCount(), 1u);
    Advance(2000);
    EXPECT_EQ(worker->GetTimeoutCount(), 0u);
    EXPECT_EQ(Probe::Order(), std::vector<int>{1});
}

TEST_F(WorkerTest, TimeoutsPeriod) {
    const struct {
        const char* granularity;
        double period;
    } rows[] = {{"1", 0.1}, {"5", 0.5}, {"0.1", 0.5}, {"60", 0.5}, {"", 0.5}, {"50", 5.0}, {"0.2", 0.02}};
    for (const auto& row : rows) {
        EXPECT_DOUBLE_EQ(ThreadABC::TimeoutPeriod(row.granularity), row.period) << row.granularity;
    }
}

// ---------------------------------------------------------------------------
// Action items and waking up

std::atomic<int> g_HookRuns{0};
std::atomic<bool> g_HookStops{false};
bool Hook(ThreadABC*) {
    ++g_HookRuns;
    return g_HookStops.load();
}

TEST_F(WorkerTest, ActionItemsRunWhenTheirPeriodHasPassed) {
    g_HookRuns = 0;
    g_HookStops = false;
    m_Workers.push_back(std::make_unique<ThreadABC>(1, &Hook, 0));
    ThreadABC* worker = m_Workers.back().get();
    EXPECT_FALSE(worker->PerformActions());
    EXPECT_EQ(g_HookRuns.load(), 1) << "items start due";
    EXPECT_FALSE(worker->PerformActions());
    m_Clock.AdvanceMillis(1000);
    EXPECT_FALSE(worker->PerformActions());
    EXPECT_EQ(g_HookRuns.load(), 1) << "a period must be passed, not just reached";
    m_Clock.AdvanceMillis(1);
    EXPECT_FALSE(worker->PerformActions());
    EXPECT_EQ(g_HookRuns.load(), 2);
    g_HookStops = true;
    m_Clock.AdvanceMillis(1001);
    EXPECT_TRUE(worker->PerformActions()) << "an item's true ends the application's loop";
}

TEST_F(WorkerTest, IdleWorkerSleepsUntilItsNextItem) {
    Script({P("BROXStartCall"), P("Wait"), P("BROXEndCall")});
    ThreadABC* worker = AddWorker(1);
    worker->PerformActions();
    const int64_t now = tarn::plat::Clock::MonoMicros();
    // Nothing queued: the 20 ms scan and the time-out pass need no look;
    // the next item is the one-second status check.
    EXPECT_GT(worker->NextDueMicros() - now, 900000);

    AllAt(1);
    AddIn(Channel(), 50);
    EXPECT_LE(worker->NextDueMicros() - now, 100001) << "time-outs are looked at every TimeoutGranularity/10";
    worker->RemoveBroxChannelTimeouts(1, Channel(), nullptr, -1, true);

    worker->PostChannelEvent(Channel(), EventAbstr::E_ARTIFICIAL);
    EXPECT_LE(worker->NextDueMicros() - now, 20001) << "queued work is scanned within 20 ms";
    // Posting woke the worker: this wait returns at once.
    worker->WaitForWork(0, 60000);
    Pump(worker);
}

// ---------------------------------------------------------------------------
// Statuses and the console

TEST_F(WorkerTest, StatusCheckMovesTheWorker) {
    Script({P("BROXStartCall"), P("BROXEndCall")});
    ThreadABC* worker = AddWorker(2);
    EXPECT_FALSE(ThreadABC::RunTimeStatusCheck(worker));
    EXPECT_EQ(worker->GetStatus(), ThreadABC::Created) << "channels not ready yet";
    worker->SetAllStatus(BroxChannel::Ready);
    EXPECT_FALSE(ThreadABC::RunTimeStatusCheck(worker));
    EXPECT_EQ(worker->GetStatus(), ThreadABC::Ready);

    Globals::SetGlobalStatus(Globals::Stopping);
    worker->SetStatus(ThreadABC::Stopping);
    Channel(0, 1)->SetStatus(BroxChannel::Stopping);
    EXPECT_FALSE(ThreadABC::RunTimeStatusCheck(worker)) << "a channel is still finishing its call";
    Channel(0, 1)->SetStatus(BroxChannel::Ready);
    EXPECT_TRUE(ThreadABC::RunTimeStatusCheck(worker)) << "the worker's loop ends";
    EXPECT_EQ(worker->GetStatus(), ThreadABC::Ended);
    EXPECT_TRUE(ThreadABC::CheckShutdown());

    worker->SetAllStatus(BroxChannel::Unusable);
    EXPECT_FALSE(worker->AllStatus(AppBaseABC::Unused, BroxChannel::Unusable, 0)) << "unusable channels are skipped";
}

// When the last running worker's channels have all stopped making calls,
// the engine says so once; a channel started again takes that back.
TEST_F(WorkerTest, TheEngineSaysOnceWhenEveryChannelHasStopped) {
    Script({P("BROXStartCall"), P("BROXEndCall")});
    ThreadABC* one = AddWorker(2);
    ThreadABC* two = AddWorker(2);
    Globals::SetGlobalStatus(Globals::Running);
    const std::string line = "All channels have stopped\n";
    auto check = [&] {
        vesk::test::StdoutCapture console;
        for (ThreadABC* worker : {one, two}) ThreadABC::RunTimeStatusCheck(worker);
        const std::string shown = console.Take();
        size_t count = 0;
        for (size_t at = shown.find(line); at != std::string::npos; at = shown.find(line, at + 1)) ++count;
        return count;
    };
    for (ThreadABC* worker : {one, two}) {
        worker->SetStatus(ThreadABC::Running);
        worker->SetAllStatus(BroxChannel::Running);
    }
    EXPECT_EQ(check(), 0u);
    one->SetAllStatus(BroxChannel::Ready);  // STOP makes a channel Ready
    EXPECT_EQ(check(), 0u) << "the other worker's channels still run";
    two->SetAllStatus(BroxChannel::Ready);
    EXPECT_EQ(check(), 1u);
    EXPECT_EQ(check(), 0u) << "said once";
    UserCommand("start 3").Process();
    PumpAll();
    EXPECT_EQ(check(), 0u);
    Channel(1, 0)->SetStatus(BroxChannel::Ready);
    EXPECT_EQ(check(), 1u) << "stopped again";
}

TEST_F(WorkerTest, ConsoleStartRunsOnTheWorker) {
    Script({P("BROXStartCall"), P("Wait"), P("BROXEndCall")});
    ThreadABC* one = AddWorker(2);
    ThreadABC* two = AddWorker(2);
    for (ThreadABC* worker : {one, two}) worker->SetAllStatus(BroxChannel::Ready);

    UserCommand("start 2-3").Process();
    EXPECT_EQ(Channel(0, 1)->GetStatus(), BroxChannel::Starting);
    EXPECT_EQ(Channel(1, 0)->GetStatus(), BroxChannel::Starting);
    EXPECT_EQ(Channel(0, 0)->GetStatus(), BroxChannel::Ready);
    EXPECT_EQ(Channel(0, 1)->GetVariable("$trail"), "") << "the console thread runs no script";
    EXPECT_EQ(ThreadABC::m_nFullStartTime.load(), 0) << "a start with a channel list keeps no full-start time";
    PumpAll();
    EXPECT_EQ(Channel(0, 1)->GetStatus(), BroxChannel::Running);
    EXPECT_EQ(Channel(1, 0)->GetStatus(), BroxChannel::Running);
    EXPECT_EQ(Channel(0, 1)->GetVariable("$trail"), "0;");
    EXPECT_EQ(one->GetStatus(), ThreadABC::Running);

    UserCommand("start").Process();
    EXPECT_NE(ThreadABC::m_nFullStartTime.load(), 0);
    EXPECT_NE(WorkerLog(0).find("Attempt to start BroxChannel in state 'Running' ignored"), std::string::npos);
    // Stopped before its start was delivered: back to Ready, never run.
    UserCommand("stop").Process();
    PumpAll();
    EXPECT_EQ(Channel(0, 0)->GetStatus(), BroxChannel::Ready);
    EXPECT_EQ(Channel(0, 0)->GetVariable("$trail"), "");
    EXPECT_EQ(Channel(0, 1)->GetStatus(), BroxChannel::Stopping);
    EXPECT_EQ(one->GetStatus(), ThreadABC::Stopping);
    EXPECT_EQ(Globals::m_Status.load(), Globals::Stopping);
}

TEST_F(WorkerTest, GetChan) {
    AddWorker(2);
    AddWorker(2);
    const struct {
        int number;
        int worker, position;  // -1: none
    } rows[] = {{1, 0, 0}, {2, 0, 1}, {3, 1, 0}, {4, 1, 1}, {5, -1, -1}, {0, -1, -1}, {-3, -1, -1}};
    for (const auto& row : rows) {
        BroxChannel* expected = row.worker < 0 ? nullptr : Channel(row.worker, row.position);
        EXPECT_EQ(ThreadABC::GetChan(row.number), expected) << row.number;
    }
    g_pGlobals->SetConf("NumberOfChannels", "0");
    EXPECT_EQ(ThreadABC::GetChan(1), nullptr);
}

TEST_F(WorkerTest, ChannelLists) {
    AddWorker(2);
    AddWorker(2);
    const struct {
        const char* list;
        std::vector<int> numbers;
    } rows[] = {{"all", {1, 2, 3, 4}}, {"1,3-4", {1, 3, 4}}, {"2-3,7", {2, 3}}, {"5-3", {}}, {"2", {2}},
                  // Only existing channels, however large the range.
                  {"0-4000000000", {1, 2, 3, 4}}, {"0,5", {}}};
    for (const auto& row : rows) EXPECT_EQ(UserCommand::GetBroxChannels(row.list), row.numbers) << row.list;
}

// ---------------------------------------------------------------------------
// Real worker threads

class LoopApp : public rig::TestApp {
public:
    explicit LoopApp(BroxChannel* channel) : TestApp(channel) {}
    bool Run(ThreadABC* worker) override {
        for (BroxChannel* channel : worker->GetChannels()) channel->SetStatus(BroxChannel::Ready);
        while (!worker->PerformActions()) worker->WaitForWork();
        return true;
    }
};
AppBaseABC* CreateLoopApp(BroxChannel* channel, bool) { return new LoopApp(channel); }

TEST_F(WorkerTest, ThreadsStartBecomeReadyAndAreJoined) {
    Script({P("BROXStartCall"), P("BROXEndCall")});
    BroxChannel::SetFactory(&CreateLoopApp);
    // As the engine does: the list is complete before any worker runs (workers read it).
    for (int i = 1; i <= 2; ++i) g_threads->push_back(new ThreadABC(i));  // owned by g_threads
    for (ThreadABC* worker : *g_threads) ASSERT_TRUE(worker->StartThread());
    // The status check needs a second of the test's clock.
    ASSERT_TRUE(vesk::test::Eventually([&] {
        m_Clock.AdvanceMillis(600);
        for (ThreadABC* worker : *g_threads) worker->Wake();
        return (*g_threads)[0]->GetStatus() == ThreadABC::Ready && (*g_threads)[1]->GetStatus() == ThreadABC::Ready;
    }));
    ThreadABC::CheckInitialization(false);
    EXPECT_EQ(Globals::m_Status.load(), Globals::Running);
    EXPECT_TRUE(ThreadABC::StopAllWorkers(5000));
    EXPECT_TRUE(g_threads->empty());
}

// An application that says when it is stopped for the whole process.
class FullStopApp : public rig::TestApp {
public:
    using TestApp::TestApp;
    void FullStop() override {
        printf("the first application stops what it runs\n");
        fflush(stdout);
    }
};

// The engine's end says what is still open and lets the first channel's
// application stop what it runs for the process, once the workers ended.
TEST_F(WorkerTest, TheEngineEndSaysWhatIsStillOpenAndStopsTheFirstApplication) {
    BroxChannel::SetFactory([](BroxChannel* channel, bool) -> AppBaseABC* { return new FullStopApp(channel); });
    AddWorker(2);
    BroxMessage::MgcpSetChannelTrans(Channel(0, 1), "4711");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            Globals::brox_user_exit(3);
        },
        ::testing::ExitedWithCode(155),
        "Warning: 1 mgcp transactions in progress\nUser exit after [0-9]+ calls - closing threads\\.\\.\\.\n"
        "Deleting 1\n(.|\n)*the first application stops what it runs\n(.|\n)*Exiting\n");
    BroxMessage::ClearMgcpTransactions();
}

}  // namespace

// The message exchangers and status pages hold the worker list while they
// use it: a reload's clean-up waits for them before it frees the workers,
// and no use starts once it closed the list.
TEST(WorkerListUseTest, ClosingWaitsForUsesInProgressAndRefusesNewOnes) {
    WorkerListUse::Open();
    auto held = std::make_unique<WorkerListUse>();
    ASSERT_TRUE(*held);
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        WorkerListUse::Close();
        closed = true;
    });
    // Refused once the closer has begun: it waits for the held use then.
    for (;;) {
        const WorkerListUse probe;
        if (!probe) break;
        std::this_thread::yield();
    }
    EXPECT_FALSE(closed.load());
    held.reset();
    closer.join();
    EXPECT_TRUE(closed.load());
    const WorkerListUse after;
    EXPECT_FALSE(after);
}
