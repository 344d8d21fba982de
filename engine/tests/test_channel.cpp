// Channels: the application plug-in (loaded once, secondary applications),
// status names, stop, the channel log line, script-thread launches and
// contexts, label jumps, call ends, error limits and received messages.
#include <gtest/gtest.h>

#include <string>

#include "BroxMessage.h"
#include "ExecutionThread.h"
#include "ScriptRig.h"

namespace {

using rig::Cmd;
using rig::Probe;

// Fixture for tests that drive a channel by hand. Scripts are made of PROBE commands, At() puts
// the channel on a chosen one, and Current() tells by number where it has come to.
class ChannelTest : public rig::ScriptRig {
protected:
    void SetUp() override {
        // The base set-up runs first, and the two test keywords are registered on top of it.
        ScriptRig::SetUp();
        RegisterCommandFactory("PROBE", &MakeCommand<Probe>);
        // A waiting command of a kind that takes arrived messages.
        RegisterCommandFactory("MSG-GET", &MakeCommand<Probe>);
    }
    static Cmd P(const std::string& label, CommandABC::OptionMap more = {}) {
        Cmd cmd{"PROBE", std::move(more)};
        // Written after the caller's options are moved in, so the label argument wins over a
        // "Label" among them.
        cmd.options["Label"] = label;
        return cmd;
    }
    // Sets the main thread on command number `at` without running that command. The script and the
    // worker must already exist, and `at` must be a number from that script.
    BroxChannel* At(int at) {
        BroxChannel* channel = Channel();
        channel->SetStatus(BroxChannel::Running);
        channel->SetCurrentThread(channel->GetMainThread());
        // The cast picks the lookup by number, as GetCommand also takes a label.
        channel->GetMainThread()->SetCurrentCommand(CommandABC::GetCommand(static_cast<unsigned>(at)));
        channel->SetVariable("$trail", "");
        return channel;
    }
    static int Current(BroxChannel* channel) {
        // Looks at the channel's current thread, which need not be main. With no command it gives
        // -99, which cannot be mistaken for a command number.
        return channel->GetCurrentCommand() != nullptr ? channel->GetCurrentCommand()->GetNumber() : -99;
    }
};

// ---------------------------------------------------------------------------
// Construction and the plug-in

class PluginTest : public ChannelTest {
protected:
    std::string Properties() const override {
        // Names a real architecture and a secondary application, so that channels get both from
        // the plug-in, and asks for two channels to show that one load serves several.
        return "<Instance Name=\"rig\"/><UseArchitecture Value=\"sim\"/><NumberOfChannels Value=\"2\"/>"
               "<SecondaryIs Value=\"Sim\"/><LogLevel Value=\"info\"/>";
    }
};

TEST_F(PluginTest, LibraryIsLoadedOnceAndMakesTheApplications) {
    // Removes the test factory, so that the applications have to come from the library.
    BroxChannel::SetFactory(nullptr);
    const struct {
        const char* sender;
        bool secondary;
    } rows[] = {{"0", true}, {"1", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.sender);
        Reset();
        // The order counts: Reset clears the rig, then the setting is made, and only then does
        // AddWorker create the channels that depend on it.
        g_pGlobals->SetConf("BROXSender", row.sender);
        AddWorker(2);
        AppFactory factory = BroxChannel::GetObjectPtr("sim", "CreateObject");
        ASSERT_NE(factory, nullptr);
        // A second request must give the same factory.
        EXPECT_EQ(BroxChannel::GetObjectPtr("sim", "CreateObject"), factory);
        for (BroxChannel* channel : m_Workers[0]->GetChannels()) {
            ASSERT_NE(channel->GetPrimary(), nullptr);
            EXPECT_NE(channel->GetPrimary()->GetKind(), 0) << "the simulated line arms time-outs";
            EXPECT_EQ(channel->GetSecondary() != nullptr, row.secondary) << "a sender has no secondary application";
            EXPECT_EQ(channel->GetVariable("$BROXChannelNumber"), std::to_string(channel->GetNumber()));
            ASSERT_EQ(channel->GetScriptThreads().size(), 1u);
            EXPECT_EQ(channel->GetCurrentThread()->GetName(), "main");
        }
    }
    const std::string log = vesk::test::ReadFile(g_pGlobals->GetLog()->GetFileName());
    size_t loads = 0;
    // Counts the log line by searching again one character past each hit. At most one is allowed
    // and zero passes too, so the test does not depend on whether the library was loaded earlier
    // in the process.
    for (size_t at = log.find("Successfully loaded"); at != std::string::npos; at = log.find("Successfully loaded", at + 1)) {
        ++loads;
    }
    EXPECT_LE(loads, 1u) << log;
    // Gives the test applications back to the tests that follow.
    BroxChannel::SetFactory(&rig::CreateTestApp);
}

TEST_F(ChannelTest, StatusNamesAndStop) {
    const struct {
        int status;
        const char* name;
    } rows[] = {{0, "Unused"},  {1, "Unusable"}, {2, "NotReady"}, {3, "Ready"},
                {4, "Running"}, {5, "Stopping"}, {6, "Starting"}, {7, "*** Status Retrieval Error ***"},
                {-1, "*** Status Retrieval Error ***"}};
    // With no channel the number passed is the one named. Values outside 0 to 6, here 7 and -1,
    // give the error text.
    for (const auto& row : rows) EXPECT_EQ(BroxChannel::GetStatusName(nullptr, row.status), row.name);

    AddWorker(1);
    BroxChannel* channel = Channel();
    // With a channel the number is ignored: 7 would be an error, but the new channel's own status
    // is NotReady.
    EXPECT_EQ(BroxChannel::GetStatusName(channel, 7), "NotReady") << "a channel names its own status";
    channel->SetStatus(BroxChannel::Ready);
    // Stop acts only on a running channel. A Ready one stays as it is, and a Running one becomes
    // Stopping, not stopped at once.
    channel->Stop();
    EXPECT_EQ(channel->GetStatus(), BroxChannel::Ready);
    channel->SetStatus(BroxChannel::Running);
    channel->Stop();
    EXPECT_EQ(channel->GetStatus(), BroxChannel::Stopping);
}

TEST_F(ChannelTest, LogLineFormatsPrefixAndTextApart) {
    AddWorker(1);
    BroxChannel* channel = Channel();
    channel->GetPrimary()->SetLocalStateValue(static_cast<AppBaseABC::LocalState>(7));
    // The argument itself holds a "%d". It must come out unchanged, which shows that the finished
    // text is not used as a format a second time.
    channel->log(VruLog::V_INFO, "rate %s and %d\n", "100%d", 5);
    // The prefix is the channel number in four digits, then the channel status (2, NotReady), a 3,
    // and the local state set above.
    EXPECT_NE(WorkerLog().find("0001 2 3 7 rate 100%d and 5"), std::string::npos) << WorkerLog();
    // The message's own text is cut at 999 bytes, the prefix not counted.
    channel->SetStatus(BroxChannel::Running);
    channel->GetPrimary()->SetLocalStateValue(static_cast<AppBaseABC::LocalState>(12));
    // At more than 1500 characters this goes well past the limit, so the closing "|" is cut away
    // as well.
    channel->log(VruLog::V_INFO, "long %s|\n", std::string(1500, 'y').c_str());
    const std::string log = WorkerLog();
    const size_t at = log.find("0001 4 3 12 long y");
    ASSERT_NE(at, std::string::npos) << log;
    const size_t ys = at + std::string("0001 4 3 12 long ").size();
    // "long " takes 5 of the 999 bytes, which leaves 994 for the y's. Had the prefix been counted
    // in the limit, fewer would remain.
    EXPECT_EQ(log.find_first_not_of('y', ys) - ys, 994u);
    // Raising the channel's level to errors makes it drop information lines.
    channel->SetLogLevel(VruLog::V_ERROR);
    channel->log(VruLog::V_INFO, "dropped line\n");
    EXPECT_EQ(WorkerLog().find("dropped line"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Script threads

TEST_F(ChannelTest, StartThreads) {
    struct Row {
        const char* name;
        CommandABC::OptionMap options;
        // Launching is all or nothing here: a missing BranchOn, an unknown event or label, or a
        // malformed pair leaves the channel with only its main thread.
        bool launched;
        // One time-out is armed whenever a Timeout is given, whether or not BranchOn handles
        // E_TIMEOUT_EXP. Only the log text tells a guard from a handled time-out.
        size_t timeouts;
        const char* logged;
    } rows[] = {
        {"no BranchOn", {}, false, 0, ""},
        {"unknown event", {{"BranchOn", "E_NOTHING:H"}}, false, 0, "Thread start event 'E_NOTHING' not defined"},
        {"unknown label", {{"BranchOn", "E_RING:Nowhere"}}, false, 0, "Thread start label 'Nowhere' not found"},
        {"malformed", {{"BranchOn", "E_RING"}}, false, 0, "Malformed event descriptor 'E_RING'"},
        {"guard", {{"BranchOn", "E_RING:H,E_PLAY_DONE:H"}, {"Timeout", "20"}}, true, 1, "Adding guard timeout"},
        {"time-out handler", {{"BranchOn", "E_TIMEOUT_EXP:H,E_RING:H"}, {"Timeout", "20"}}, true, 1,
         "Adding timeout at"},
        {"no timeout", {{"BranchOn", "E_RING:H"}}, true, 0, "Created new thread 'L' launch in 1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Reset();
        Script({P("BROXStartCall"), P("L", row.options), P("H"), P("BROXEndCall")});
        AddWorker(1);
        // The commands are numbered 0 to 3, so this stands on L, the command that carries the
        // options under test.
        BroxChannel* channel = At(1);
        EXPECT_EQ(channel->StartThreads(CommandABC::GetCommand(1u)), row.launched);
        EXPECT_EQ(channel->IsLaunched(), row.launched);
        EXPECT_EQ(channel->GetScriptThreads().size(), row.launched ? 2u : 1u);
        EXPECT_EQ(channel->GetWorker()->GetTimeoutCount(), row.timeouts);
        EXPECT_NE(WorkerLog().find(row.logged), std::string::npos) << row.logged;
        if (row.launched) {
            EXPECT_EQ(channel->GetCurrentThread()->GetName(), "L");
            // The new thread takes its name from the launching command's label and becomes current
            // at once. An E_RING is now led to it by its handler table.
            EXPECT_EQ(channel->GetExecThread(EventAbstr::E_RING), channel->GetCurrentThread());
        }
    }
}

TEST_F(ChannelTest, LaunchedThreadTakesItsEventAndTimeouts) {
    // A guard time-out ends the call; a time-out handler continues at its label.
    const struct {
        const char* branchOn;
        // The number of the command reached when the time runs out: 3 is BROXEndCall, for the
        // guard, and 2 is H, for the handler.
        int afterExpiry;
    } rows[] = {{"E_RING:H", 3}, {"E_TIMEOUT_EXP:H", 2}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.branchOn);
        Reset();
        Script({P("BROXStartCall"), P("L", {{"BranchOn", row.branchOn}, {"Timeout", "20"}}), P("H"), P("BROXEndCall"),
                P("Next")});
        AddWorker(1);
        BroxChannel* channel = At(0);
        // Completes the start command by hand. The script moves on to L, which launches the
        // thread, and main continues with H without waiting for it.
        CommandABC::GetCommand(0u)->Event(EventAbstr::E_ARTIFICIAL, channel, "");
        EXPECT_EQ(channel->GetMainThread()->GetCurrentCommand()->GetNumber(), 2) << "main went on";
        // Moves the clock on far enough for the Timeout of 20 to expire.
        Advance(2000);
        EXPECT_EQ(Current(channel), row.afterExpiry);
        channel->FreeRetiredCommands();
    }
}

TEST_F(ChannelTest, ContextOfAnEvent) {
    Script({P("BROXStartCall"), P("L", {{"BranchOn", "E_RING:H"}}), P("H"), P("BROXEndCall")});
    AddWorker(1);
    BroxChannel* channel = At(0);
    CommandABC::GetCommand(0u)->Event(EventAbstr::E_ARTIFICIAL, channel, "");
    // Entry 0 is main and entry 1 the launched thread. The channel owns it, so this pointer only
    // borrows it.
    ExecutionThread* launched = channel->GetScriptThreads().at(1).get();

    bool found = true;
    channel->SetCurrentThread(launched);
    EXPECT_TRUE(channel->SetCurrentContext(EventAbstr::E_ARTIFICIAL, found));
    EXPECT_EQ(channel->GetCurrentThread(), launched) << "event 1 changes nothing";

    // An event without a handler still returns true. Only `found` tells that nobody asked for it,
    // so a caller has to look at both.
    EXPECT_TRUE(channel->SetCurrentContext(EventAbstr::E_PLAY_DONE, found));
    EXPECT_FALSE(found);
    EXPECT_EQ(channel->GetCurrentThread(), channel->GetMainThread()) << "no handler: main";

    EXPECT_TRUE(channel->SetCurrentContext(EventAbstr::E_RING, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(channel->GetCurrentThread(), launched);
    // Choosing the context only notes the handler, 2 for H. The thread stays on L until that
    // command gets the event, which is the step made at the end of this test.
    EXPECT_EQ(launched->GetPendingHandler(), 2);
    EXPECT_EQ(Current(channel), 1) << "the launching command completes the event";
    EXPECT_FALSE(launched->HasEvent(EventAbstr::E_RING)) << "a handler is used once";
    CommandABC::GetCommand(1u)->Event(EventAbstr::E_RING, channel, "");
    EXPECT_EQ(Current(channel), 2);
}

TEST_F(ChannelTest, DeletingTheCurrentScriptThreadMakesMainCurrent) {
    Script({P("BROXStartCall"), P("L", {{"BranchOn", "E_RING:H"}}), P("H"), P("BROXEndCall")});
    AddWorker(1);
    BroxChannel* channel = At(0);
    CommandABC::GetCommand(0u)->Event(EventAbstr::E_ARTIFICIAL, channel, "");
    ExecutionThread* launched = channel->GetScriptThreads().at(1).get();
    channel->SetCurrentThread(launched);
    // The main thread cannot be deleted; the call refuses and changes nothing.
    EXPECT_FALSE(channel->DeleteScriptThread(channel->GetMainThread()));
    // After this `launched` must not be used any more. Its event handlers go with it, so E_RING
    // finds no thread below.
    EXPECT_TRUE(channel->DeleteScriptThread(launched));
    EXPECT_EQ(channel->GetCurrentThread(), channel->GetMainThread());
    EXPECT_EQ(channel->GetExecThread(EventAbstr::E_RING), nullptr);
    EXPECT_EQ(channel->GetScriptThreads().size(), 1u);
}

// ---------------------------------------------------------------------------
// Jumps, call ends and errors

TEST_F(ChannelTest, JumpToUnknownLabelEndsTheCall) {
    Script({P("BROXStartCall"), P("A"), P("BROXEndCall")});
    AddWorker(1);
    BroxChannel* channel = At(1);
    // Returns true although the label does not exist, because a jump was still made, to
    // BROXEndCall.
    EXPECT_TRUE(channel->TransferInternal("Nowhere"));
    EXPECT_EQ(Current(channel), 2);
    EXPECT_EQ(channel->GetCalls(), 1);
    EXPECT_NE(WorkerLog().find("Attempt to go to nonexistant label 'Nowhere' ignored. Will go to 'BROXEndCall'"),
              std::string::npos);
    // The jump works through a temporary command, which is taken out of the script again
    // afterwards.
    EXPECT_NE(WorkerLog().find("Deleted temporary command at"), std::string::npos);
    channel->FreeRetiredCommands();
}

TEST_F(ChannelTest, ErrorEndsTheCallAtBROXError) {
    Script({P("BROXStartCall"), P("A"), P("BROXError"), P("BROXEndCall")});
    AddWorker(1);
    BroxChannel* channel = At(1);
    // Jumps to the BROXError label, command 2. The call is counted as ended there, before
    // BROXEndCall is reached.
    channel->ResetCallError("test");
    EXPECT_EQ(Current(channel), 2);
    EXPECT_EQ(channel->GetCalls(), 1);
    EXPECT_EQ(channel->GetErrorCount(), 1) << "the BROXError command counts the error";
    channel->FreeRetiredCommands();
}

TEST_F(ChannelTest, ChannelErrorLimit) {
    Script({P("BROXStartCall"), P("BROXEndCall")});
    AddWorker(1);
    BroxChannel* channel = At(1);
    // The limit is reached by the second error, not passed by a third: the first leaves the
    // channel Running, the second makes it Unusable.
    g_pGlobals->SetConf("MaxErrorsAllowedPerChan", "2");
    channel->IncrementErrorCount();
    EXPECT_EQ(channel->GetStatus(), BroxChannel::Running);
    channel->IncrementErrorCount();
    EXPECT_EQ(channel->GetStatus(), BroxChannel::Unusable);
}

TEST_F(ChannelTest, EngineErrorLimitEndsTheEngine) {
    Script({P("BROXStartCall"), P("BROXEndCall")});
    AddWorker(1);
    BroxChannel* channel = At(1);
    g_pGlobals->SetConf("MaxErrorsAllowed", "");  // missing: the first error stops the engine
    // The exit takes place in the child process of the death test, so the count in this process
    // stays untouched.
    EXPECT_EXIT(channel->IncrementErrorCount(), ::testing::ExitedWithCode(155), "");
}

// ---------------------------------------------------------------------------
// Messages

class CountingMessage : public BroxMessage {
public:
    CountingMessage(PM_Type type, long long transmission, int* uses) : BroxMessage(type, transmission), m_pUses(uses) {}
    // Counts the use and reports success. Both processing paths share one counter, so a test sees
    // that a message was used, whichever type it had.
    bool ProcessBroxInternal(const CommandABC*) override { return ++*m_pUses > 0; }
    bool ProcessMgcp(const CommandABC*) override { return ++*m_pUses > 0; }
    // Borrowed from the test, so the integer has to outlive the messages that point to it.
    int* m_pUses;
};

TEST_F(ChannelTest, MessagesQueueAndAreTakenByTheWaitingCommand) {
    Script({P("BROXStartCall"), {"MSG-GET", {{"Label", "Get"}}}, P("After"), P("BROXEndCall")});
    ThreadABC* worker = AddWorker(1);
    BroxChannel* channel = At(0);

    channel->ProcessQueuedMessage(CommandABC::GetCommand(1u));
    EXPECT_NE(WorkerLog().find("No message in the queue"), std::string::npos) << "an empty queue only logs";

    int uses = 0;
    // Arriving while a command that does not take messages runs: it stays queued.
    channel->AppendMessage(new CountingMessage(BroxMessage::PM_BROX, 41, &uses),
                           ActiveChannelInfo(channel, EventAbstr::E_MSG_ARRIVED), nullptr);
    // Appending does two things: it stores the message on the channel and puts an announcement in
    // the worker's queue.
    EXPECT_EQ(worker->GetActiveQueueSize(), 1u);
    // Handles the announcement. Command 0 is a PROBE, which takes no messages, so message 41 stays
    // stored and the script does not move.
    Pump(worker);
    EXPECT_EQ(channel->GetMessageCount(), 1u);
    EXPECT_EQ(Current(channel), 0);

    // The waiting MSG-GET gets the next arrival as its event.
    At(1);
    ActiveChannelInfo info(channel, EventAbstr::E_MSG_ARRIVED);
    // The announcement carries the message's own transmission number, which is how it can be found
    // and removed later.
    info.m_nTransmission = 42;
    channel->AppendMessage(new CountingMessage(BroxMessage::PM_MGCP, 42, &uses), info, nullptr);
    Pump(worker);
    // The arrival completed MSG-GET as an event, but message 42 itself is still stored, which is
    // why the count below comes to three.
    EXPECT_EQ(Current(channel), 2);

    // Taking a message removes its announcement, if still queued.
    ActiveChannelInfo again(channel, EventAbstr::E_MSG_ARRIVED);
    again.m_nTransmission = 43;
    // The worker is not pumped after this, so the announcement of 43 is still waiting when the
    // message is taken.
    channel->AppendMessage(new CountingMessage(BroxMessage::PM_BROX, 43, &uses), again, nullptr);
    EXPECT_EQ(channel->GetMessageCount(), 3u);
    for (int i = 0; i < 3; ++i) channel->ProcessQueuedMessage(CommandABC::GetCommand(1u));  // oldest first
    // Three uses for the messages 41, 42 and 43; the second is of the other type and went through
    // ProcessMgcp.
    EXPECT_EQ(uses, 3);
    EXPECT_EQ(channel->GetMessageCount(), 0u);
    EXPECT_EQ(worker->GetActiveQueueSize(), 0u);
    EXPECT_NE(WorkerLog().find("Removed active channel element for transm #43"), std::string::npos);

    auto* buffer = new BroxChannel::PlayBuffer();
    // The message and its buffer are both handed over; the test frees neither.
    channel->AppendMessage(new BroxMessage(BroxMessage::PM_STREAM, 44), ActiveChannelInfo(channel, EventAbstr::E_BUFFER_ARRIVED),
                           buffer);
    EXPECT_EQ(channel->GetPlayListSize(), 1u);
    EXPECT_EQ(channel->GetMessageCount(), 0u) << "a stream block goes to the play list";
}

// Messages that no script takes are kept up to a limit per channel; the
// rest are dropped (and freed) with a log line.
TEST_F(ChannelTest, AChannelKeepsAtMostItsLimitOfUntakenMessages) {
    Script({P("BROXStartCall"), P("BROXEndCall")});
    ThreadABC* worker = AddWorker(1);
    BroxChannel* channel = At(0);
    int uses = 0;
    size_t kept = 0;
    for (size_t i = 0; i < BroxChannel::kMaxQueuedMessages + 5; ++i) {
        ActiveChannelInfo info(channel, EventAbstr::E_MSG_ARRIVED);
        info.m_nTransmission = static_cast<long long>(i);
        // The result is true for a message that was kept, so adding it up counts the kept ones:
        // 1000 of 1005.
        kept += channel->AppendMessage(new CountingMessage(BroxMessage::PM_BROX, static_cast<long long>(i), &uses), info,
                                       nullptr);
    }
    EXPECT_EQ(kept, BroxChannel::kMaxQueuedMessages);
    EXPECT_EQ(channel->GetMessageCount(), BroxChannel::kMaxQueuedMessages);
    // Dropped messages are not announced either, otherwise the worker would hold more
    // announcements than there are messages.
    EXPECT_EQ(worker->GetActiveQueueSize(), BroxChannel::kMaxQueuedMessages);
    // The limit is spelled out as 1000 here, while the other checks use the constant, so a change
    // of kMaxQueuedMessages has to be made in this text too.
    EXPECT_NE(WorkerLog().find("Message queue of channel " + std::to_string(channel->GetNumber()) +
                               " full (1000 messages), 1 dropped so far"),
              std::string::npos);
    for (size_t i = 0; i < BroxChannel::kMaxQueuedMessages + 5; ++i) {
        channel->AppendMessage(new BroxMessage(BroxMessage::PM_STREAM, 1),
                               ActiveChannelInfo(channel, EventAbstr::E_BUFFER_ARRIVED), new BroxChannel::PlayBuffer());
    }
    // The play list has a limit of its own with the same value: it fills up although the message
    // queue is already full.
    EXPECT_EQ(channel->GetPlayListSize(), BroxChannel::kMaxQueuedMessages);
    // Taken messages make room again.
    channel->ProcessQueuedMessage(CommandABC::GetCommand(1u));
    // One message was taken just before, which leaves 999 and room for exactly this one.
    EXPECT_TRUE(channel->AppendMessage(new CountingMessage(BroxMessage::PM_BROX, 9999, &uses),
                                       ActiveChannelInfo(channel, EventAbstr::E_MSG_ARRIVED), nullptr));
}

TEST_F(ChannelTest, VariablesAndLoops) {
    AddWorker(1);
    BroxChannel* channel = Channel();
    channel->SetVariable("$a", "1");
    std::map<std::string, std::string> copy = channel->GetVariables();
    copy["$b"] = "2";
    // The map was a copy, so "$b" reaches the channel only through this call.
    channel->SetVariables(copy);
    EXPECT_EQ(channel->GetVariable("$b"), "2");
    EXPECT_EQ(channel->GetVariable("$none"), "");
    Loop* loop = channel->AddLoop("l", "dest", 3);
    // The second call gives back the existing loop, and its other destination and count do not
    // make a new one.
    EXPECT_EQ(channel->AddLoop("l", "other", 9), loop) << "a loop is made once";
    channel->RemoveLoop("l");
    // Removing a loop that is already gone does no more than write the log line checked below.
    channel->RemoveLoop("l");
    EXPECT_NE(WorkerLog().find("Unable to finish loop l"), std::string::npos);
    channel->AddTimer("b", 10, 0, 100);
    channel->AddTimer("a", 10, 0, 100);
    EXPECT_EQ(channel->GetTimerCount(), 2);
    // Timers are listed by name, not in the order they were added: "a" came second but has index
    // 0. An index past the end gives an empty name.
    EXPECT_EQ(channel->GetTimerName(0), "a");
    EXPECT_EQ(channel->GetTimerName(5), "");
}

}  // namespace
