// The worker's active-channel queue: queued work is scanned on the round
// that finds it, also within the scan's period, in the order posted.
#include <gtest/gtest.h>

#include <string>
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

class WorkerQueueTest : public rig::ScriptRig {
protected:
    void SetUp() override {
        ScriptRig::SetUp();
        RegisterCommandFactory("NOTE", &MakeCommand<Note>);
        Note::Seen().clear();
    }
};

TEST_F(WorkerQueueTest, QueuedWorkIsScannedOnTheRoundThatFindsIt) {
    Script({{"NOTE", {{"Label", "BROXStartCall"}}}, {"NOTE", {{"Label", "BROXEndCall"}}}});
    ThreadABC* worker = AddWorker(3);
    for (BroxChannel* channel : worker->GetChannels()) {
        channel->SetCurrentThread(channel->GetMainThread());
        channel->GetMainThread()->SetCurrentCommand(CommandABC::GetCommand(1u));
    }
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

}  // namespace
