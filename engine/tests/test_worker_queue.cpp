// The worker's active-channel queue: queued work is scanned on the round
// that finds it, also within the scan's period, in the order posted.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ExecutionThread.h"
#include "ScriptRig.h"

namespace {

// Notes each channel whose event reaches it.
class Note : public CommandABC {
public:
    explicit Note(const OptionMap& options) : CommandABC(options) {}
    void State(BroxChannel*) const override {}
    void Event(EventAbstr::Event, BroxChannel* channel, const std::string&) const override {
        Seen().push_back(channel->GetNumber());
    }
    static std::vector<int>& Seen() {
        static std::vector<int> seen;
        return seen;
    }
};

// Counts the events reaching it (read on another thread).
class Count : public CommandABC {
public:
    explicit Count(const OptionMap& options) : CommandABC(options) {}
    void State(BroxChannel*) const override {}
    void Event(EventAbstr::Event, BroxChannel*, const std::string&) const override { ++Hits(); }
    static std::atomic<int>& Hits() {
        static std::atomic<int> hits{0};
        return hits;
    }
};

class WorkerQueueTest : public rig::ScriptRig {
protected:
    void SetUp() override {
        ScriptRig::SetUp();
        RegisterCommandFactory("NOTE", &MakeCommand<Note>);
        RegisterCommandFactory("COUNT", &MakeCommand<Count>);
        Note::Seen().clear();
        Count::Hits() = 0;
    }
    // Every channel of the worker waits at the script's first command.
    static void AtFirst(ThreadABC* worker) {
        for (BroxChannel* channel : worker->GetChannels()) {
            channel->SetCurrentThread(channel->GetMainThread());
            channel->GetMainThread()->SetCurrentCommand(CommandABC::GetCommand(1u));
        }
    }
};

TEST_F(WorkerQueueTest, QueuedWorkIsScannedOnTheRoundThatFindsIt) {
    Script({{"NOTE", {{"Label", "BROXStartCall"}}}, {"NOTE", {{"Label", "BROXEndCall"}}}});
    ThreadABC* worker = AddWorker(3);
    AtFirst(worker);
    worker->PerformActions();  // every item starts due: the scan has just run
    const int64_t now = tarn::plat::Clock::MonoMicros();
    EXPECT_GT(worker->NextDueMicros(), now) << "nothing queued: nothing due";

    // The clock stands still: only the queued work can make the scan run.
    for (int round = 0; round < 2; ++round) {
        for (int position : {2, 0, 1}) worker->PostChannelEvent(Channel(0, position), EventAbstr::E_ARTIFICIAL);
        EXPECT_EQ(worker->NextDueMicros(), 0) << "queued work is due at once";
        EXPECT_FALSE(worker->PerformActions());
        EXPECT_EQ(worker->GetActiveQueueSize(), 0u);
    }
    EXPECT_EQ(Note::Seen(), (std::vector<int>{3, 1, 2, 3, 1, 2}));
}

// A worker on its own thread: every post, and a time-out added from
// another thread, reaches it whether it was parked, about to park or
// running (the thread sanitizer run checks the hand-over).
TEST_F(WorkerQueueTest, AParkedWorkerIsWokenByEveryPostAndTimeout) {
    Script({{"COUNT", {{"Label", "BROXStartCall"}}}, {"COUNT", {{"Label", "BROXEndCall"}}}});
    ThreadABC* worker = AddWorker(1);
    AtFirst(worker);
    BroxChannel* channel = Channel(0, 0);
    std::thread loop([worker] {
        while (!worker->PerformActions()) worker->WaitForWork(0, 60000);
    });
    int expected = 0;
    for (int round = 0; round < 200 && !HasFailure(); ++round) {
        worker->PostChannelEvent(channel, EventAbstr::E_ARTIFICIAL);
        ++expected;
        EXPECT_TRUE(vesk::test::Eventually([&] { return Count::Hits() == expected; })) << "post " << round;
    }
    // The time-out pass is due once its period has passed; the time-out is
    // due at once: adding it must wake the worker.
    m_Clock.AdvanceMillis(1000);
    if (!HasFailure()) {
        worker->AddTimeout(channel, new OurTime(), channel->GetMainThread(), false);
        ++expected;
        EXPECT_TRUE(vesk::test::Eventually([&] { return Count::Hits() == expected; })) << "time-out";
    }
    worker->RequestStop();
    loop.join();
}

}  // namespace
