// The call pacer: exact call counts, starts spread by the rate whichever
// channel asks, calls at once, the pause after a failed call; and channels
// of a run that wait at their call's start for their moment, stop once
// every call has started, and place no call once the run is stopping.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "CallPacer.h"
#include "ScriptRig.h"

namespace {

using rig::Cmd;
using rig::RecordingApp;
using Verdict = CallPacer::Verdict;

// Checks the pacer at two levels. The plain tests pass invented times in microseconds to Admit and
// CallEnded and compare the verdicts and due times; PacedRunTest lets channels run a caller script
// on a driven clock and counts the MAKECALLs that reach their applications. The pacer's limits and
// counts are static, so each test configures it first and turns it off at the end, or the next
// test would inherit them.
constexpr int64_t kSecond = 1000000;

// A zero switches that limit off, so a test can look at one limit alone: Limits(3, 0, 0, 0) bounds
// the number of calls and nothing else.
CallPacer::Limits Limits(long calls, double rate, int atOnce, double pauseSeconds) {
    CallPacer::Limits limits;
    limits.calls = calls;
    limits.rate = rate;
    limits.atOnce = atOnce;
    // The pause is given in seconds and may be a fraction: 1.5 becomes 1500000 microseconds.
    limits.failedPauseMicros = static_cast<int64_t>(pauseSeconds * kSecond);
    return limits;
}

TEST(CallPacerTest, TheLastOfNCallsIsTheLastToStart) {
    CallPacer::Configure(Limits(3, 0, 0, 0));
    int64_t due = 0;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(CallPacer::Admit(0, 0, due), Verdict::Go) << i;
    EXPECT_EQ(CallPacer::Admit(0, 0, due), Verdict::NoMore);
    // An end frees a place among the calls at once, but the count of starts only grows here: it
    // stays 3.
    CallPacer::CallEnded(0, false);
    EXPECT_EQ(CallPacer::Admit(0, 0, due), Verdict::NoMore) << "an ended call does not give its start back";
    EXPECT_EQ(CallPacer::GetStarted(), 3);
    // Empty limits turn the pacer off, and IsOn() then says so.
    CallPacer::Configure({});
    EXPECT_FALSE(CallPacer::IsOn());
}

TEST(CallPacerTest, StartsAreSpreadByTheRateWhicheverChannelAsks) {
    CallPacer::Configure(Limits(0, 20, 0, 0));
    std::vector<int64_t> dues;
    int64_t due = 0;
    // Four channels ask at once, a fifth a second later.
    for (int i = 0; i < 4; ++i) {
        // The verdict is Go even when the start lies ahead: the start is reserved, and due says
        // when it may happen. At 20 calls a second the four starts are 50000 microseconds apart.
        ASSERT_EQ(CallPacer::Admit(10 * kSecond, 0, due), Verdict::Go);
        dues.push_back(due);
    }
    // The next free start would be at 10.2 s, which has passed at 11 s, so the call is due now.
    // Unused starts are not saved up.
    ASSERT_EQ(CallPacer::Admit(11 * kSecond, 0, due), Verdict::Go);
    dues.push_back(due);
    const std::vector<int64_t> expected = {10 * kSecond, 10 * kSecond + 50000, 10 * kSecond + 100000,
                                           10 * kSecond + 150000, 11 * kSecond};
    EXPECT_EQ(dues, expected) << "no burst to catch up after a quiet second";
    CallPacer::Configure({});
}

TEST(CallPacerTest, CallsAtOnceAndThePauseAfterAFailedCall) {
    CallPacer::Configure(Limits(0, 0, 2, 1.5));
    int64_t due = 0;
    EXPECT_EQ(CallPacer::Admit(0, 0, due), Verdict::Go);
    EXPECT_EQ(CallPacer::Admit(0, 0, due), Verdict::Go);
    EXPECT_EQ(CallPacer::Admit(0, 0, due), Verdict::Wait) << "two at once already";
    // A refused channel also gets a time, later than the 0 at which it asked, to try again.
    EXPECT_GT(due, 0);
    EXPECT_EQ(CallPacer::CallEnded(kSecond, false), 0) << "a call that was done: no pause";
    // This end frees the second place too, so the Wait below can come only from the pause.
    const int64_t notBefore = CallPacer::CallEnded(kSecond, true);
    EXPECT_EQ(notBefore, kSecond + 1500000);
    // Asked at 2 s, while the pause runs from 1 s to 2.5 s; due gives its end back. At exactly 2.5
    // s the call may go.
    EXPECT_EQ(CallPacer::Admit(2 * kSecond, notBefore, due), Verdict::Wait);
    EXPECT_EQ(due, notBefore);
    EXPECT_EQ(CallPacer::Admit(notBefore, notBefore, due), Verdict::Go);
    // With a slow rate the pause is the rate's interval at least.
    CallPacer::Configure(Limits(0, 0.25, 0, 1));
    // A rate of 0.25 means one call in 4 s, which is longer than the pause of 1 s, so the longer
    // one counts.
    EXPECT_EQ(CallPacer::CallEnded(0, true), 4 * kSecond);
    CallPacer::Configure({});
}

TEST(CallPacerTest, TheEnvironmentSetsTheLimitsAndBadValuesAreNamed) {
    std::string message;
    // The environment belongs to the whole process, so both variables are removed again below.
    setenv("VESK_CALLS", "8", 1);
    setenv("VESK_RATE", "2.5", 1);
    EXPECT_TRUE(CallPacer::ConfigureFromEnvironment(message)) << message;
    EXPECT_TRUE(CallPacer::IsOn());
    EXPECT_EQ(CallPacer::GetLimits().calls, 8);
    EXPECT_DOUBLE_EQ(CallPacer::GetLimits().rate, 2.5);
    setenv("VESK_RATE", "fast", 1);
    EXPECT_FALSE(CallPacer::ConfigureFromEnvironment(message));
    // The message names the variable, its range and the value as it was written.
    EXPECT_EQ(message, "VESK_RATE needs a number from 0.001 to 100000, not 'fast'");
    unsetenv("VESK_CALLS");
    unsetenv("VESK_RATE");
    // Without the variables there is no limit to set: that is a success, and the pacer is off.
    EXPECT_TRUE(CallPacer::ConfigureFromEnvironment(message));
    EXPECT_FALSE(CallPacer::IsOn());
}

// Channels running a caller script with the pacer on.
class PacedRunTest : public rig::ScriptRig {
protected:
    void SetUp() override {
        ScriptRig::SetUp();
        // Set before Build makes the channels, so that their applications are RecordingApps.
        BroxChannel::SetFactory(&MakeApp);
    }
    void TearDown() override {
        // The limits and the stop flag are static and outlive the fixture, so both are put back
        // for the tests that follow.
        CallPacer::Configure({});
        Globals::m_bNoMoreCalls = false;
        ScriptRig::TearDown();
    }
    static AppBaseABC* MakeApp(BroxChannel* channel, bool) { return new RecordingApp(channel); }

    // Each call: MAKECALL, then the test answers (or refuses) it.
    void Build(int channels) {
        // A hang-up and an error both lead to BROXEndCall. It is a NOOP and not a STOP, so the
        // channel goes on to its next call and meets the pacer again at the start.
        Script({{"NOOP", {{"Label", "BROXStartCall"}}},
                {"MAKECALL", {{"Dnis", "sip:service@127.0.0.1:5062"}}},
                {"WAITEVENT", {}},
                {"GOTO", {{"DestLabel", "BROXEndCall"}}},
                {"GOTO", {{"Label", "BROXHangup"}, {"DestLabel", "BROXEndCall"}}},
                {"GOTO", {{"Label", "BROXError"}, {"DestLabel", "BROXEndCall"}}},
                {"NOOP", {{"Label", "BROXEndCall"}}}});
        AddWorker(channels);
        for (int i = 0; i < channels; ++i) {
            // The channels are made Ready and started one after the other, so the first ones ask
            // the pacer first.
            Channel(0, i)->SetStatus(BroxChannel::Ready);
            StartChannel(Channel(0, i));
        }
    }
    // MAKECALLs asked of channel i's application so far.
    int Calls(int i) {
        // The cast holds because MakeApp gives each channel a RecordingApp.
        const std::string calls = static_cast<RecordingApp*>(Channel(0, i)->GetPrimary())->Calls();
        int count = 0;
        // Each search begins one character after the last match, or it would find the same call
        // for ever.
        for (size_t at = calls.find("MakeCall("); at != std::string::npos; at = calls.find("MakeCall(", at + 1)) {
            ++count;
        }
        return count;
    }
    int AllCalls(int channels) {
        int all = 0;
        for (int i = 0; i < channels; ++i) all += Calls(i);
        return all;
    }
    // The far end ends every call in progress.
    void EndCalls(int channels) {
        for (int i = 0; i < channels; ++i) {
            BroxChannel* channel = Channel(0, i);
            // A channel that waits for its start or has stopped has no call in progress, so no
            // disconnect is sent to it.
            if (channel->IsWaitingToStart() || channel->GetStatus() != BroxChannel::Running) continue;
            channel->GetCurrentCommand()->Event(EventAbstr::E_DISCONNECT, channel, "");
        }
        // Build adds a single worker, so pumping the first one handles the events of every
        // channel.
        Pump(m_Workers.front().get());
    }
};

TEST_F(PacedRunTest, ExactlyNCallsAtTheRateThenTheChannelsStop) {
    CallPacer::Configure(Limits(5, 10, 0, 0));
    Build(3);
    EXPECT_EQ(AllCalls(3), 1) << "the rate lets one call go now, the next ones 0.1 s apart";
    for (int step = 1; step <= 20; ++step) {
        Advance(100);
        EndCalls(3);
        // One start at once and one for each 100 ms passed: at most 3 after step 2, and never more
        // than 5. This is only the upper bound; the exact number is checked after the loop.
        EXPECT_LE(AllCalls(3), std::min(step + 1, 5)) << "step " << step;
    }
    EXPECT_EQ(AllCalls(3), 5);
    // A channel that is told there are no more calls ends its run and goes back to Ready.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Channel(0, i)->GetStatus(), BroxChannel::Ready) << i;
    EXPECT_NE(WorkerLog().find("Every call of the run has started (5)"), std::string::npos);
}

TEST_F(PacedRunTest, AFailedCallsChannelWaitsBeforeItsNextCall) {
    CallPacer::Configure(Limits(0, 0, 0, 1));
    Build(1);
    ASSERT_EQ(Calls(0), 1);
    BroxChannel* channel = Channel(0, 0);
    channel->GetCurrentCommand()->Event(EventAbstr::E_DISCONNECT, channel, "");  // refused: no answer came
    Pump(m_Workers.front().get());
    EXPECT_TRUE(channel->IsWaitingToStart());
    EXPECT_EQ(Calls(0), 1) << "no call at once after a failed one";
    // 900 ms is still inside the pause of 1 s; the 200 ms that follow bring it to 1100 ms and past
    // the end.
    Advance(900);
    EXPECT_EQ(Calls(0), 1);
    Advance(200);
    EXPECT_EQ(Calls(0), 2) << "the next call after the pause";
}

TEST_F(PacedRunTest, AStoppedRunPlacesNoMoreCalls) {
    CallPacer::Configure(Limits(0, 1, 0, 0));
    Build(2);
    ASSERT_EQ(AllCalls(2), 1) << "one call now, the other channel waits a second";
    // The test does not depend on which of the two channels got the first start.
    BroxChannel* waiting = Channel(0, 0)->IsWaitingToStart() ? Channel(0, 0) : Channel(0, 1);
    ASSERT_TRUE(waiting->IsWaitingToStart());
    for (int i = 0; i < 2; ++i) Channel(0, i)->Stop();
    // Passes the moment at 1 s for which the waiting channel had its start reserved.
    Advance(1100);
    EXPECT_EQ(AllCalls(2), 1) << "the waiting channel starts no call";
    EXPECT_EQ(waiting->GetStatus(), BroxChannel::Ready);
    // Both channels had a start reserved, which made 2; the one that never called returns its own.
    EXPECT_EQ(CallPacer::GetStarted(), 1) << "its reserved start is given back";
}

// A call whose start came before the stop, and whose MAKECALL comes after
// it (a pause first), is not placed.
TEST_F(PacedRunTest, AStoppingChannelSendsNoNewInvite) {
    // The pacer is not configured here, so the refusal comes from the stop alone.
    Script({{"NOOP", {{"Label", "BROXStartCall"}}},
            {"DELAY", {{"Duration", "10"}}},
            {"MAKECALL", {{"Dnis", "sip:service@127.0.0.1:5062"}}},
            {"NOOP", {{"Label", "BROXEndCall"}}}});
    AddWorker(1);
    BroxChannel* channel = Channel(0, 0);
    channel->SetStatus(BroxChannel::Ready);
    StartChannel(channel);
    // The script is in its DELAY now: the call has started, but MAKECALL has not run yet.
    channel->Stop();
    // The duration of 10 is one second, so 1100 ms takes the script past the DELAY to its
    // MAKECALL.
    Advance(1100);
    EXPECT_EQ(Calls(0), 0);
    EXPECT_EQ(channel->GetStatus(), BroxChannel::Ready);
    EXPECT_NE(WorkerLog().find("The run is stopping: the call is not placed"), std::string::npos);
}

}  // namespace
