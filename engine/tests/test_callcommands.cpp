// The call-control and media commands on a channel whose applications note
// what they are asked: the arguments each command passes (a table), the
// choice of application, the status they set, and what follows the
// operation's answer: its event, a refusal, a disconnect, asynchronous
// mode. CLEANUP's restart label, KILL's kind, the CONFERENCE kinds and the
// VXML operations have their own cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandCall.h"
#include "CommandCleanup.h"
#include "CommandConference.h"
#include "CommandDial.h"
#include "CommandFax.h"
#include "CommandFaxReceive.h"
#include "CommandFaxSend.h"
#include "CommandGoOffhook.h"
#include "CommandHangup.h"
#include "CommandKill.h"
#include "CommandNoop.h"
#include "CommandPlay.h"
#include "CommandRecognize.h"
#include "CommandRecord.h"
#include "CommandRoute.h"
#include "CommandTransferCall.h"
#include "CommandVxml.h"
#include "CommandWaitRing.h"
#include "CommandWaitTouchtone.h"
#include "ExecutionThread.h"
#include "ScriptRig.h"

namespace {

using rig::Append;
using rig::Cmd;
using rig::RecordingApp;

// Fixture for scripts that hold one command under test. The script records the branch it reaches
// in $t, and the recording applications note what they were asked. A test therefore checks both
// sides: Calls() for what went out to the application, and $t for where the script went
// afterwards.
class CallCommandTest : public rig::ScriptRig {
protected:
    // The command between the call's start and "after"; a hang-up goes to
    // "hangup", an error to "error", a restart label to "restart". Every
    // branch ends at a STOP.
    static std::vector<Cmd> Around(const Cmd& command) {
        // The positions matter to the tests. The start NOOP is command 0, the command under test
        // is 1, "after" is 2, "restart" is 4 and BROXEndCall is 10. Tests fetch command 1 by
        // number, cut off the first two entries, or append commands that then become 11 and 12.
        return {{"NOOP", {{"Label", "BROXStartCall"}}},
                command,
                Append("after"),
                {"STOP", {}},
                Append("restart", "Restart"),
                {"STOP", {}},
                Append("hangup", "BROXHangup"),
                {"STOP", {}},
                Append("error", "BROXError"),
                {"STOP", {}},
                {"NOOP", {{"Label", "BROXEndCall"}}}};
    }

    // One channel whose applications are recording ones (the secondary
    // only when asked), running the script registered before.
    BroxChannel* MakeChannel(bool secondary) {
        // The worker has to exist before Channel() can hand out its channel. The recording
        // applications go in before the test starts the channel, so they see the first request.
        AddWorker(1);
        BroxChannel* channel = Channel();
        channel->SetPrimary(std::make_unique<RecordingApp>(channel));
        if (secondary) channel->SetSecondary(std::make_unique<RecordingApp>(channel));
        return channel;
    }

    // An unchecked cast: it holds only for applications installed by MakeChannel, which puts a
    // RecordingApp in each place it fills.
    static RecordingApp* Rec(AppBaseABC* app) { return static_cast<RecordingApp*>(app); }
    // A missing application gives "-", which keeps it apart from one that is present but was asked
    // nothing.
    static std::string Calls(AppBaseABC* app) { return app == nullptr ? "-" : Rec(app)->Calls(); }

    // Delivers an application's event to the waiting command.
    static void Deliver(BroxChannel* channel, EventAbstr::Event event) {
        // The event is marked as coming from the primary before the command sees it, even where a
        // row's request went to the secondary. Pumping the worker afterwards lets the script run
        // on, so $t can be read as soon as this returns.
        channel->SetEventSource(channel->GetPrimary());
        channel->GetCurrentCommand()->Event(event, channel, "");
        Pump(channel->GetWorker());
    }
};

// ---------------------------------------------------------------------------
// The keyword table

template <class T>
bool Is(const CommandABC* command) {
    // A pointer dynamic_cast gives null on a mismatch instead of throwing. It also accepts classes
    // derived from T, so this checks "is a", not the exact class.
    return dynamic_cast<const T*>(command) != nullptr;
}

TEST_F(CallCommandTest, KeywordsMakeTheirClassesWithTheirTitles) {
    struct Row {
        const char* keyword;
        const char* title;
        // A function pointer lets each row carry its own instantiation of Is, so a single loop can
        // check a different class per keyword.
        bool (*isClass)(const CommandABC*);
    } rows[] = {
        {"MAKECALL", "Call command: ", &Is<CommandCall>},
        {"ANSWER", "Go offhook: ", &Is<CommandGoOffhook>},
        {"HANGUP", "Hangup command: ", &Is<CommandHangup>},
        {"TRANSFER-CALL", "TransferCall command: ", &Is<CommandTransferCall>},
        {"WAITCALL", "Wait ring command: ", &Is<CommandWaitRing>},
        {"ROUTE", "Route command: ", &Is<CommandRoute>},
        {"KILL", "Kill command: ", &Is<CommandKill>},
        {"CLEANUP", "Cleanup command: ", &Is<CommandCleanup>},
        {"CONFERENCE", "Conference command: ", &Is<CommandConference>},
        {"PLAY-MESSAGE", "Play command: ", &Is<CommandPlay>},
        {"PLAY-DTMF", "Dial command: ", &Is<CommandDial>},
        {"HEAR", "Wait touchtone command: ", &Is<CommandWaitTouchtone>},
        {"RECORD", "Record command: ", &Is<CommandRecord>},
        {"RECORD-MESSAGE", "Record command: ", &Is<CommandRecord>},
        {"RECOGNIZE", "Recognize command: ", &Is<CommandRecognize>},
        {"VXML", "Vxml command: ", &Is<CommandVxml>},
        {"FAX-SEND", "Send Fax: ", &Is<CommandFaxSend>},
        {"FAX-RECEIVE", "Receive Fax: ", &Is<CommandFaxReceive>},
    };
    for (const Row& row : rows) {
        // No options are given, so a keyword must be able to make its command without any.
        auto made = Script({{row.keyword, {}}});
        // An ASSERT, because the checks below index made[0] and would read past the end of an
        // empty result.
        ASSERT_EQ(made.size(), 1u) << row.keyword;
        EXPECT_TRUE(row.isClass(made[0])) << row.keyword;
        // rfind with position 0 can match only at the very start, so this is a prefix test. The
        // rest of the command's text is left open.
        EXPECT_EQ(made[0]->GetAsString().rfind(row.title, 0), 0u) << made[0]->GetAsString();
        // Parsed commands complete on any event (subject to the hang-up rule).
        EXPECT_EQ(made[0]->GetExpectedEvents(), nullptr) << row.keyword;
        // Script adds to the commands already registered, a behaviour FaxDialIgnoresARefusal
        // relies on, so each row starts again from a cleared rig.
        Reset();
    }
    // CommandFax has no row in the table, so it is built directly, with its keyword passed as the
    // "commandname" option. Its title is the same as that of FAX-SEND.
    CommandFax fax(CommandABC::OptionMap{{"commandname", "FAX"}});
    EXPECT_EQ(fax.GetAsString().rfind("Send Fax: ", 0), 0u);

    // Commands made in code expect their own completion.
    CommandPlay play;
    // A null list means that any event completes the command, while a list names the events that
    // do. The null check must stop the test here, since the next line dereferences the pointer.
    ASSERT_NE(play.GetExpectedEvents(), nullptr);
    EXPECT_EQ(*play.GetExpectedEvents(), std::vector<EventAbstr::Event>{EventAbstr::E_PLAY_DONE});
    CommandWaitTouchtone hear;
    ASSERT_NE(hear.GetExpectedEvents(), nullptr);
    EXPECT_EQ(*hear.GetExpectedEvents(), std::vector<EventAbstr::Event>{EventAbstr::E_DIGIT_AVAIL});

    // KILL and CLEANUP have their raw labels checked with the script.
    auto labelled = Script({{"KILL", {{"Target", "$later"}}}, {"CLEANUP", {{"Goto", "Restart"}}}});
    // The label comes back as written, with the variable name not replaced by a value. KILL takes
    // it from Target and CLEANUP from Goto.
    EXPECT_EQ(labelled[0]->GetDestLabel(), "$later");
    EXPECT_EQ(labelled[1]->GetDestLabel(), "Restart");
}

// ---------------------------------------------------------------------------
// Arguments

TEST_F(CallCommandTest, EachCommandPassesItsArgumentsToTheChosenApplication) {
    // Status 3 is OnHook (as Start leaves it), 5 Operation.
    struct Row {
        // An option left out usually reaches the application as its own name, as in
        // MakeCall(Ani|Dnis), while a missing number arrives as 0. RECORD takes 20 off its
        // Timeout: 300 becomes 280, and no Timeout at all becomes -20, without a lower bound.
        Cmd command;
        // SendTo counts only for some commands. MAKECALL, WAITCALL, PLAY-DTMF and VXML follow it
        // to the secondary, but the ROUTE and PLAY-MESSAGE rows name the secondary and still reach
        // the primary.
        bool secondary;       // the channel has a secondary application
        // Written as Name(arguments)@status, with the arguments split by "|". Option values are
        // case-sensitive: ClearDTMF "True" gives 1 but "true" gives 0, and CONFERENCE "add" is
        // asked as kind 0 where "Add" is 3. Method and FaxFormat are lower-cased on the way, so
        // BRIDGE arrives as bridge and PDF as pdf.
        const char* primary;  // the primary's noted calls
        // CONFERENCE Establish passes its Dsp (4), while the other kinds pass the Channel (9) even
        // when a Dsp is given. For the fax commands StreamFax "True" turns the last argument to 0,
        // and anything else leaves it at 1.
        const char* second;   // the secondary's ("-": none)
    } rows[] = {
        {{"MAKECALL", {{"Ani", "100"}, {"Dnis", "200"}}}, false, "MakeCall(100|200)@3", "-"},
        {{"MAKECALL", {}}, false, "MakeCall(Ani|Dnis)@3", "-"},
        {{"MAKECALL", {{"SendTo", "Secondary"}, {"Ani", "7"}}}, true, "", "MakeCall(7|Dnis)@3"},
        {{"MAKECALL", {{"SendTo", "Secondary"}}}, false, "", "-"},
        {{"ANSWER", {}}, false, "Answer()@3", "-"},
        {{"HANGUP", {{"SendToType", "Normal"}}}, false, "Hangup(Normal)@3", "-"},
        {{"TRANSFER-CALL", {{"Dnis", "555"}}}, false, "TransferCall(555)@3", "-"},
        {{"WAITCALL", {}}, true, "WaitCall()@3", ""},
        {{"WAITCALL", {{"SendTo", "Both"}}}, true, "WaitCall()@3", "WaitCall()@3"},
        {{"WAITCALL", {{"SendTo", "Both"}}}, false, "WaitCall()@3", "-"},
        {{"WAITCALL", {{"SendTo", "Secondary"}}}, true, "", "WaitCall()@3"},
        {{"WAITCALL", {{"SendTo", "Other"}}}, true, "", ""},
        {{"ROUTE",
          {{"Listener", "1"},
           {"ListenTo", "2"},
           {"ListenerType", "a"},
           {"ListenToType", "b"},
           {"ListenMode", "FullDuplex"},
           {"TimeSlot", "7"},
           {"SendTo", "Secondary"}}},
         true,
         "Route(1|2|FullDuplex|a|b|7)@3",
         ""},
        {{"KILL", {{"Target", "Nowhere"}}}, false, "Kill(1)@3", "-"},
        {{"CONFERENCE",
          {{"Operation", "Establish"},
           {"Dsp", "4"},
           {"Channel", "9"},
           {"Method", "BRIDGE"},
           {"Name", "n"},
           {"MinCallers", "2"},
           {"MaxCallers", "5"}}},
         false,
         "Conference(1|4|bridge|n|2|5)@3",
         "-"},
        {{"CONFERENCE", {{"Operation", "Close"}, {"Dsp", "4"}, {"Channel", "9"}}},
         false,
         "Conference(2|9|method|Name|0|0)@3",
         "-"},
        {{"CONFERENCE", {{"Operation", "Add"}, {"Channel", "9"}}}, false, "Conference(3|9|method|Name|0|0)@3", "-"},
        {{"CONFERENCE", {{"Operation", "Remove"}, {"Channel", "9"}}}, false, "Conference(4|9|method|Name|0|0)@3", "-"},
        {{"CONFERENCE", {{"Operation", "add"}, {"Dsp", "4"}, {"Channel", "9"}}},
         false,
         "Conference(0|9|method|Name|0|0)@3",
         "-"},
        {{"PLAY-MESSAGE", {{"Message", "a,b"}, {"Timeout", "50"}, {"SendTo", "Secondary"}}},
         true,
         "PlayPrompts(a,b|50)@5",
         ""},
        {{"PLAY-MESSAGE", {}}, false, "PlayPrompts(Message|0)@5", "-"},
        {{"PLAY-DTMF", {{"DTMFString", "12#"}}}, false, "Dial(12#)@5", "-"},
        {{"PLAY-DTMF", {{"DTMFString", "9"}, {"SendTo", "Secondary"}}}, true, "", "Dial(9)@5"},
        {{"HEAR", {{"NumberOfChars", "4"}, {"Timeout", "30"}, {"ClearDTMF", "True"}}},
         false,
         "GetDigits(4|30|1)@3",
         "-"},
        {{"HEAR", {{"NumberOfChars", "$n"}, {"ClearDTMF", "true"}}}, false, "GetDigits(0|0|0)@3", "-"},
        {{"RECORD", {{"Message", "m"}, {"Terminate", "#"}, {"Timeout", "300"}}}, false, "Record(m|#|280)@5", "-"},
        {{"RECORD-MESSAGE", {}}, false, "Record(Message|Terminate|-20)@5", "-"},
        {{"RECOGNIZE", {{"Grammar", "g"}, {"Format", "f"}}}, false, "Recognize(g|f)@5", "-"},
        {{"VXML", {{"Operation", "Start"}, {"Ani", "a"}, {"Dnis", "d"}, {"Uui", "u"}, {"Page", "p"}}},
         false,
         "HandleVxml(1|a|d|u|p)@3",
         "-"},
        {{"VXML", {{"Operation", "Stop"}, {"SendTo", "Secondary"}}}, true, "", "HandleVxml(2|Ani|Dnis|Uui|Page)@3"},
        {{"FAX-SEND", {}}, false, "SendFax(FaxFile|tiff|NumberOfPages|Low|1)@5", "-"},
        {{"FAX-SEND",
          {{"FaxFile", "f.tif"},
           {"FaxFormat", "PDF"},
           {"NumberOfPages", "3"},
           {"FaxResolution", "High"},
           {"StreamFax", "True"}}},
         false,
         "SendFax(f.tif|pdf|3|High|0)@5",
         "-"},
        {{"FAX-SEND", {{"FaxResolution", "high"}, {"StreamFax", "true"}}},
         false,
         "SendFax(FaxFile|tiff|NumberOfPages|Low|1)@5",
         "-"},
        {{"FAX-RECEIVE", {{"FaxFile", "in.tif"}, {"StreamFax", "True"}}}, false, "ReceiveFax(in.tif|tiff|0)@5", "-"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command.keyword + " " + row.primary + " / " + row.second);
        Script(Around(row.command));
        BroxChannel* channel = MakeChannel(row.secondary);
        // No event is delivered in this test, so the notes compared below hold only what the
        // command asked when it was started.
        StartChannel(channel);
        EXPECT_EQ(Calls(channel->GetPrimary()), row.primary);
        EXPECT_EQ(Calls(channel->GetSecondary()), row.second);
        // A secondary application that the channel lacks: nothing starts.
        const bool missing = row.second == std::string("-") && row.command.options.count("SendTo") != 0 &&
                             row.command.options.at("SendTo") == "Secondary";
        // Comparing two truth values checks the log both ways: the line must appear for a missing
        // secondary and must be absent otherwise. WAITCALL with SendTo "Both" on a channel without
        // a secondary belongs to the second group, as the primary is still asked. In the
        // condition, count() comes before at() because at() throws on an absent key.
        EXPECT_EQ(WorkerLog().find("Request for action on secondary app, which is not defined") != std::string::npos,
                  missing);
        Reset();
    }
}

TEST_F(CallCommandTest, KillNamesAStreamRecordingByItsTarget) {
    // RECORD-STREAM belongs to the stream commands; a stand-in keyword
    // gives the target its command name here.
    const CommandABC::Factory saved = FindCommandFactory("RECORD-STREAM");
    // KILL tells a stream recording by the command its Target names, so the target must bear this
    // keyword. A NOOP behind it is enough, because the target is never run.
    RegisterCommandFactory("RECORD-STREAM", &MakeCommand<CommandNoop>);
    struct Row {
        const char* target;
        // The expected kind: 2 when the label belongs to a RECORD-STREAM command, 1 for another
        // command or for a label that is not found.
        const char* call;
        // The log names the target by command number. A label that is not found is logged as #0
        // and still leads to a Kill request.
        const char* line;
    } rows[] = {
        {"Rs", "Kill(2)@3", "type stream targ cmd #11"},
        {"Other", "Kill(1)@3", "type voice targ cmd #12"},
        {"Missing", "Kill(1)@3", "type voice targ cmd #0"},
    };
    for (const Row& row : rows) {
        // Around fills numbers 0 to 10, so the two commands appended here become #11 and #12, the
        // numbers expected in the log. Another entry in Around would shift them.
        std::vector<Cmd> script = Around({"KILL", {{"Target", row.target}}});
        script.push_back({"RECORD-STREAM", {{"Label", "Rs"}}});
        script.push_back({"NOOP", {{"Label", "Other"}}});
        Script(script);
        BroxChannel* channel = MakeChannel(false);
        StartChannel(channel);
        EXPECT_EQ(Calls(channel->GetPrimary()), row.call) << row.target;
        EXPECT_NE(WorkerLog().find(std::string("Kill command on SendTo ") + row.line), std::string::npos) << row.target;
        // E_RESET is the application's answer to a kill. Once it arrives the script goes on as
        // usual, whichever kind was asked.
        Deliver(channel, EventAbstr::E_RESET);
        EXPECT_EQ(channel->GetVariable("$t"), "after");
        Reset();
    }
    RegisterCommandFactory("RECORD-STREAM", saved);
}

// ---------------------------------------------------------------------------
// What follows the operation

TEST_F(CallCommandTest, AnsweredOperationsGoOnRefusedOnesEndTheCall) {
    struct Row {
        // The same event can lead to different branches. E_DISCONNECT sends ANSWER, PLAY-MESSAGE
        // and WAITCALL to "hangup", but for HANGUP it is the expected answer and the script
        // reaches "after".
        Cmd command;
        EventAbstr::Event event;  // the application's answer
        const char* accepted;     // $t after the answer
        const char* refused;      // $t at once when the operation is refused
    } rows[] = {
        {{"MAKECALL", {}}, EventAbstr::E_CONNECT, "after", "error"},
        {{"ANSWER", {}}, EventAbstr::E_ANSWERED, "after", "error"},
        {{"ANSWER", {}}, EventAbstr::E_DISCONNECT, "hangup", "error"},
        {{"HANGUP", {}}, EventAbstr::E_DISCONNECT, "after", "error"},
        {{"TRANSFER-CALL", {}}, EventAbstr::E_DIALED, "after", "error"},
        {{"KILL", {}}, EventAbstr::E_RESET, "after", "error"},
        {{"CONFERENCE", {{"Operation", "Add"}}}, EventAbstr::E_CONFERENCE_ADDED, "after", "error"},
        {{"PLAY-MESSAGE", {}}, EventAbstr::E_PLAY_DONE, "after", "error"},
        {{"PLAY-MESSAGE", {}}, EventAbstr::E_RING, "after", "error"},  // any event completes it
        {{"PLAY-MESSAGE", {}}, EventAbstr::E_DISCONNECT, "hangup", "error"},
        {{"PLAY-DTMF", {}}, EventAbstr::E_DIALED, "after", "error"},
        {{"HEAR", {}}, EventAbstr::E_DIGIT_AVAIL, "after", "error"},
        {{"RECORD", {}}, EventAbstr::E_RECORD_DONE, "after", "error"},
        {{"RECOGNIZE", {}}, EventAbstr::E_RECOGNITION_DONE, "after", "error"},
        {{"VXML", {{"Operation", "Start"}}}, EventAbstr::E_VXML_DONE, "after", "error"},
        {{"FAX-SEND", {}}, EventAbstr::E_FAX_SEND_DONE, "after", "error"},
        {{"FAX-RECEIVE", {}}, EventAbstr::E_FAX_RECV_DONE, "after", "error"},
        // A refused route or wait does not fail the call.
        {{"ROUTE", {}}, EventAbstr::E_CONNECT, "after", "after"},
        {{"WAITCALL", {}}, EventAbstr::E_RING, "after", ""},
        {{"WAITCALL", {}}, EventAbstr::E_DISCONNECT, "hangup", ""},
    };
    for (const Row& row : rows) {
        // Each row runs twice on a fresh channel, once accepted and once refused.
        for (const bool refuse : {false, true}) {
            SCOPED_TRACE(row.command.keyword + " " + EventAbstr::GetEventName(row.event) + (refuse ? " refused" : ""));
            Script(Around(row.command));
            BroxChannel* channel = MakeChannel(false);
            // Must be set before StartChannel, which already runs the command and gets the
            // application's answer.
            Rec(channel->GetPrimary())->m_bResult = !refuse;
            StartChannel(channel);
            if (refuse) {
                // No event is delivered on this path: the refusal alone has to move the script. A
                // refused WAITCALL reaches no branch at all, as the command goes on waiting.
                EXPECT_EQ(channel->GetVariable("$t"), row.refused);
            } else {
                // Checked before the event, since otherwise a command that does not wait would
                // also end at "after" and pass the check below.
                EXPECT_EQ(channel->GetVariable("$t"), "") << "waits for the application";
                Deliver(channel, row.event);
                EXPECT_EQ(channel->GetVariable("$t"), row.accepted);
            }
            Reset();
        }
    }
}

TEST_F(CallCommandTest, CommandsThatGoOnAtOnce) {
    struct Row {
        Cmd command;
        // Set to false only in the Close row, where the application reports the operation as
        // finished at once and no event will follow.
        bool conferenceWaits;
        // The WAITCALL row names a SendTo that matches no application, so nothing is asked, yet
        // asynchronous mode still carries the script on.
        const char* calls;
    } rows[] = {
        // Asynchronous mode: the script does not wait for the answer.
        {{"MAKECALL", {{"Mode", "Asynchronous"}}}, true, "MakeCall(Ani|Dnis)@3"},
        {{"WAITCALL", {{"SendTo", "Other"}, {"Mode", "Asynchronous"}}}, true, ""},
        // A conference operation the application finished at once.
        {{"CONFERENCE", {{"Operation", "Close"}}}, false, "Conference(2|0|method|Name|0|0)@3"},
        // No operation named: nothing is asked.
        {{"CONFERENCE", {}}, true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command.keyword);
        Script(Around(row.command));
        BroxChannel* channel = MakeChannel(false);
        Rec(channel->GetPrimary())->m_bConferenceWaits = row.conferenceWaits;
        StartChannel(channel);
        EXPECT_EQ(Calls(channel->GetPrimary()), row.calls);
        // Reached without any Deliver call, which shows that the command did not wait.
        EXPECT_EQ(channel->GetVariable("$t"), "after");
        // The complaint must appear for the bare CONFERENCE and for no other row, including the
        // CONFERENCE that names an operation.
        EXPECT_EQ(WorkerLog().find("Conferencing operation has to be specified") != std::string::npos,
                  row.command.keyword == "CONFERENCE" && row.command.options.empty());
        Reset();
    }
}

TEST_F(CallCommandTest, FaxDialIgnoresARefusal) {
    // The script is put together in three steps because the command under test is made in code:
    // the start label as command 0, the CommandFax as 1, then the branches.
    Script({{"NOOP", {{"Label", "BROXStartCall"}}}});
    // The command is created with new and handed over to the command table; the test does not
    // delete it.
    CommandABC::AddCommand(new CommandFax(CommandABC::OptionMap{{"commandname", "FAX"}, {"DTMFString", "5"}}));
    std::vector<Cmd> rest = Around({"NOOP", {}});
    // Drops the start NOOP and the placeholder from Around's list, so that "after" comes directly
    // behind the CommandFax and the branches keep their usual numbers.
    rest.erase(rest.begin(), rest.begin() + 2);
    Script(rest);
    BroxChannel* channel = MakeChannel(false);
    Rec(channel->GetPrimary())->m_bResult = false;
    StartChannel(channel);
    EXPECT_EQ(Calls(channel->GetPrimary()), "Dial(5)@5");
    // Neither "error" nor "after" has been reached: despite the refusal the command still waits
    // for its event, unlike PLAY-DTMF, which goes to "error" when refused.
    EXPECT_EQ(channel->GetVariable("$t"), "");
    Deliver(channel, EventAbstr::E_DIALED);
    EXPECT_EQ(channel->GetVariable("$t"), "after");
}

TEST_F(CallCommandTest, HearLogsItsWaitEvenOnAStoppedChannel) {
    Script(Around({"HEAR", {{"NumberOfChars", "3"}, {"Timeout", "40"}}}));
    BroxChannel* channel = MakeChannel(false);
    channel->SetStatus(BroxChannel::Ready);  // not running
    // State is called directly on command 1, the HEAR, because StartChannel would set the channel
    // running and the case would be lost.
    CommandABC::GetCommand(1u)->State(channel);
    EXPECT_EQ(Calls(channel->GetPrimary()), "");
    // The Timeout is logged as given, over ten: 40 stands for 40/10, that is 4 seconds.
    EXPECT_NE(WorkerLog().find("Waiting 40/10 sec for 3 touchtones"), std::string::npos);
}

// ---------------------------------------------------------------------------
// CLEANUP

TEST_F(CallCommandTest, CleanupRestartsAtItsLabel) {
    Script(Around({"CLEANUP", {{"Goto", "Restart"}, {"Delay", "30"}}}));
    BroxChannel* channel = MakeChannel(false);
    StartChannel(channel);
    EXPECT_EQ(Calls(channel->GetPrimary()), "Cleanup()@3");
    EXPECT_EQ(channel->GetRecoveryLabel(), "Restart");
    EXPECT_EQ(channel->GetRecoveryDelay(), 30);
    // The label is resolved when the command runs and kept on the thread as a command number, here
    // 4. The jump itself has to wait for the application's event.
    EXPECT_EQ(channel->GetCurrentThread()->GetPendingHandler(), CommandABC::GetCommand("Restart")->GetNumber());
    Deliver(channel, EventAbstr::E_DROPPED);
    // The pending handler wins over the next command, so "after" is passed over.
    EXPECT_EQ(channel->GetVariable("$t"), "restart");
}

TEST_F(CallCommandTest, CleanupWithoutAUsableLabel) {
    // No Goto: no label (not the option's name), nothing starts.
    Script(Around({"CLEANUP", {}}));
    BroxChannel* channel = MakeChannel(false);
    StartChannel(channel);
    // Without a label the application is not even asked to clean up.
    EXPECT_EQ(Calls(channel->GetPrimary()), "");
    EXPECT_EQ(channel->GetRecoveryLabel(), "");
    EXPECT_NE(WorkerLog().find("Recovery start label is not specified, channel abandoned"), std::string::npos);
    Reset();

    // A label no command bears: the script goes on with the next command.
    Script(Around({"CLEANUP", {{"Goto", "$where"}}}));
    // Reset has cleared the rig, so the earlier channel pointer must not be used again and a new
    // channel takes its place.
    channel = MakeChannel(false);
    // The variable has to be set before the start, as the label is worked out when CLEANUP runs:
    // "$where" becomes "Nowhere".
    channel->SetVariable("$where", "Nowhere");
    StartChannel(channel);
    EXPECT_EQ(Calls(channel->GetPrimary()), "Cleanup()@3");
    EXPECT_EQ(channel->GetRecoveryLabel(), "Nowhere");
    // -1 means that no handler is pending. With none, the event below moves the script to the next
    // command, even though the recovery label was stored.
    EXPECT_EQ(channel->GetCurrentThread()->GetPendingHandler(), -1);
    Deliver(channel, EventAbstr::E_DROPPED);
    EXPECT_EQ(channel->GetVariable("$t"), "after");
}

// ---------------------------------------------------------------------------
// VXML

using CallCommandDeathTest = CallCommandTest;

// The operation name is case-sensitive, so "start" is unknown although "Start" is valid. The exit
// happens in the child process of the death test, and the empty pattern accepts any error output.
TEST_F(CallCommandDeathTest, UnknownVxmlOperationEndsTheEngine) {
    Script(Around({"VXML", {{"Operation", "start"}}}));
    BroxChannel* channel = MakeChannel(false);
    EXPECT_EXIT(StartChannel(channel), ::testing::ExitedWithCode(155), "");
}

}  // namespace
