// TCP-SEND and TCP-GET: the replacement of quoted channel variables, the
// line that reaches the worker's control link (a socket pair stands in for
// it), the targets that send nothing, the local states each command sets,
// and how TCP-GET ends (reply, time-out, disconnect).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "CommandTcpGet.h"
#include "CommandTcpSend.h"
#include "ScriptRig.h"

namespace {

using rig::Append;
using rig::Cmd;
using rig::RecordingApp;

// A worker context whose control link is a given socket.
class LinkContext : public ThreadContext {
public:
    // The context only borrows the descriptor; the fixture that made the pair closes it.
    LinkContext(ThreadABC* worker, int socket) : ThreadContext(worker), m_nSocket(socket) {}
    int GetControlSocket() const override { return m_nSocket; }

private:
    int m_nSocket;
};

// Gives the worker m_Pair[0] as its control link and keeps m_Pair[1] as the far end for the test
// to read. The pair lasts for the whole test, also across Reset, so a test with several rows must
// read each line before the next row runs.
class TcpCommandTest : public rig::ScriptRig {
protected:
    void SetUp() override {
        ScriptRig::SetUp();
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, m_Pair), 0);
    }
    void TearDown() override {
        for (int end : m_Pair) {
            // A test that closes an end itself sets it to -1. Closing the number twice could hit a
            // descriptor that has been given out again in the meantime.
            if (end >= 0) ::close(end);
        }
        ScriptRig::TearDown();
    }

    // The command, then "after"; a hang-up goes to "hangup".
    BroxChannel* Run(const Cmd& command, int kind = CommandTcpSend::kCliKind) {
        // The variable $t shows where the script went: it stays empty while the command waits,
        // becomes "after" when the command lets the script go on, and "hangup" when a disconnect
        // leads to the BROXHangup label.
        Script({{"NOOP", {{"Label", "BROXStartCall"}}},
                command,
                Append("after"),
                {"STOP", {}},
                Append("hangup", "BROXHangup"),
                {"STOP", {}},
                {"NOOP", {{"Label", "BROXEndCall"}}}});
        ThreadABC* worker = AddWorker(1);
        // The context, the application and $v have to be set before StartChannel, because the
        // command under test already runs inside that call.
        worker->SetContext(new LinkContext(worker, m_Pair[0]));
        BroxChannel* channel = Channel();
        // The kind decides whether the CLI target is accepted; a test passes another value to see
        // the refusal. States() relies on this application being a RecordingApp.
        channel->SetPrimary(std::make_unique<RecordingApp>(channel, kind));
        channel->SetVariable("$v", "42");
        StartChannel(channel);
        return channel;
    }

    static std::vector<int> States(BroxChannel* channel) {
        return static_cast<RecordingApp*>(channel->GetPrimary())->m_States;
    }

    // What has reached the far end of the link so far.
    std::string Received() {
        std::string text;
        char buffer[512];
        // Reads without blocking until nothing is left or the link is closed, so a line longer
        // than the buffer is still collected whole. No waiting is needed, since data written to a
        // local socket pair can be read at once.
        for (;;) {
            const ssize_t got = ::recv(m_Pair[1], buffer, sizeof buffer, MSG_DONTWAIT);
            if (got <= 0) break;
            text.append(buffer, static_cast<size_t>(got));
        }
        return text;
    }

    // Starting at -1 keeps TearDown from closing descriptors that were never opened if socketpair
    // fails.
    int m_Pair[2] = {-1, -1};
};

// ---------------------------------------------------------------------------
// The replacement of quoted variables

TEST_F(TcpCommandTest, QuotedVariablesAreReplacedOnce) {
    rig::MapVariables vars;
    // Two values are chosen to provoke a second search: $loop holds a reference to itself and
    // $dollar holds a bare "$". A replacement that looked at inserted text again would never
    // finish on the first and could misread the second.
    vars.values = {{"$a", "1"}, {"$b", "two"}, {"$loop", "'$loop'"}, {"$dollar", "$"}};
    struct Row {
        const char* data;
        const char* sent;
        bool complete;
    } rows[] = {
        {"c=x v='$a'", "c=x v=1", true},
        {"x='$a' y='$b' z", "x=1 y=two z", true},
        {"'$a'", "1", true},
        {"$a' rest", "1 rest", true},                 // "$" first: nothing before it to drop
        {"v='$unset' w", "v= w", true},               // unset: empty
        {"v='$loop' w='$a'", "v='$loop' w=1", true},  // a value is never searched again
        {"v='$dollar''$a'", "v=$1", true},
        {"a='$a' b='$b", "a=1 b='$b", false},  // no closing quote: the rest as it is
        {"no references", "no references", true},
        {"", "", true},
    };
    for (const Row& row : rows) {
        std::string text = row.data;
        // Substitute changes the text in place and returns false only when a closing quote is
        // missing. For "a='$a' b='$b" the first reference has already become 1 by then, so the
        // result is partly replaced: "a=1 b='$b".
        EXPECT_EQ(CommandTcpSend::Substitute(text, vars), row.complete) << row.data;
        EXPECT_EQ(text, row.sent) << row.data;
    }
}

// ---------------------------------------------------------------------------
// TCP-SEND

TEST_F(TcpCommandTest, SendWritesTheLineOnTheControlLink) {
    // $v holds 42 and $none was never set, so the second reference shrinks to nothing. The newline
    // that ends the line on the link is added by the command and does not appear in the log text.
    BroxChannel* channel = Run({"TCP-SEND", {{"Target", "CLI"}, {"Data", "c=custom v='$v' ch='$none'"}}});
    EXPECT_EQ(Received(), "c=custom v=42 ch=\n");
    EXPECT_EQ(channel->GetVariable("$t"), "after") << "goes on at once";
    // Without a LocalState option the only state set is 200.
    EXPECT_EQ(States(channel), std::vector<int>{200});
    EXPECT_NE(WorkerLog().find("Sent 'c=custom v=42 ch=' to " + std::to_string(m_Pair[0])), std::string::npos);
}

TEST_F(TcpCommandTest, SendWithAnUnterminatedReferenceSendsTheRestUnchanged) {
    BroxChannel* channel = Run({"TCP-SEND", {{"Target", "CLI"}, {"Data", "a='$v' b='$v"}}});
    // The broken reference does not hold the line back: the first one is replaced, the second goes
    // out with its opening quote, and the newline still follows.
    EXPECT_EQ(Received(), "a=42 b='$v\n");
    EXPECT_EQ(channel->GetVariable("$t"), "after");
    EXPECT_NE(WorkerLog().find("Unable to find a terminating quote after variable, transmission may be incorrect"),
              std::string::npos);
}

TEST_F(TcpCommandTest, SendOnAClosedLinkIsReportedAndTheScriptGoesOn) {
    ::close(m_Pair[1]);
    // Marks the end as closed, so that TearDown skips it.
    m_Pair[1] = -1;
    BroxChannel* channel = Run({"TCP-SEND", {{"Target", "CLI"}, {"Data", "x"}}});
    EXPECT_EQ(channel->GetVariable("$t"), "after");
    // The failure is looked for in the global log, whereas the "Sent" line would stand in the
    // worker's log; that is why two different logs are read here.
    EXPECT_NE(vesk::test::ReadFile(g_pGlobals->GetLog()->GetFileName()).find("Unable to send to remote host"),
              std::string::npos);
    EXPECT_EQ(WorkerLog().find("Sent 'x'"), std::string::npos);
}

TEST_F(TcpCommandTest, SendToAnotherTargetOrApplicationSendsNothing) {
    struct Row {
        const char* target;  // "" for none
        int kind;
        const char* line;
    } rows[] = {
        {"Other", CommandTcpSend::kCliKind, "TCP Send target 'Other' is not implemented. Command Ignored."},
        {"", CommandTcpSend::kCliKind, "TCP Send target 'Target' is not implemented. Command Ignored."},
        {"CLI", 1, "Not running CLI, cannot send via TCP with CLI target. Command Ignored."},
    };
    for (const Row& row : rows) {
        CommandABC::OptionMap options{{"Data", "x"}, {"LocalState", "5"}};
        // The option is left out altogether for the row without a target, which is not the same as
        // passing an empty one. The refusal then quotes the option's own name, 'Target'.
        if (*row.target != '\0') options["Target"] = row.target;
        BroxChannel* channel = Run({"TCP-SEND", options}, row.kind);
        EXPECT_EQ(Received(), "") << row.target;
        EXPECT_EQ(channel->GetVariable("$t"), "after") << row.target;
        // The local states are set all the same.
        EXPECT_EQ(States(channel), (std::vector<int>{5, 200})) << row.target;
        EXPECT_NE(WorkerLog().find(row.line), std::string::npos) << row.target;
        Reset();
    }
}

TEST_F(TcpCommandTest, SendKeepsTheStatesThatWaitForAReply) {
    struct Row {
        const char* localState;  // "" for none
        std::vector<int> states;
    } rows[] = {
        {"", {200}}, {"7", {7, 200}}, {"9", {9}}, {"36", {36}}, {"0", {200}},
    };
    // The state 200 comes after the given one, except for 9 and 36, which must stay in force.
    // LocalState 0 counts as none, so that row yields only 200.
    for (const Row& row : rows) {
        CommandABC::OptionMap options{{"Target", "CLI"}, {"Data", "x"}};
        if (*row.localState != '\0') options["LocalState"] = row.localState;
        BroxChannel* channel = Run({"TCP-SEND", options});
        EXPECT_EQ(States(channel), row.states) << row.localState;
        // The line is sent whatever the states are. Reading it here also empties the link for the
        // next row.
        EXPECT_EQ(Received(), "x\n");
        Reset();
    }
}

// ---------------------------------------------------------------------------
// TCP-GET

TEST_F(TcpCommandTest, KeywordsAndTheReplyElements) {
    // Script returns the parsed commands in order, so the indexes below match the list: two
    // TCP-GET commands, then TCP-SEND.
    auto made = Script({{"TCP-GET", {{"Elements", "a,b,,c1"}}}, {"TCP-GET", {}}, {"TCP-SEND", {}}});
    EXPECT_NE(dynamic_cast<const CommandTcpSend*>(made[2]), nullptr);
    // rfind with start position 0 can match only at the beginning, so this checks the prefix
    // without searching the rest.
    EXPECT_EQ(made[2]->GetAsString().rfind("Tcp Send command: ", 0), 0u);
    const auto* get = dynamic_cast<const CommandTcpGet*>(made[0]);
    ASSERT_NE(get, nullptr);
    EXPECT_EQ(get->GetAsString().rfind("Tcp Get command: ", 0), 0u);
    // The list "a,b,,c1" is compared by whole elements and with regard to case: "c" does not match
    // "c1", and "A" does not match "a". The gap between the two commas makes no empty element, so
    // "" is refused.
    for (const char* yes : {"a", "b", "c1"}) EXPECT_TRUE(get->VerifyElement(yes)) << yes;
    for (const char* no : {"c", "A", "", "a,b"}) EXPECT_FALSE(get->VerifyElement(no)) << no;
    EXPECT_FALSE(dynamic_cast<const CommandTcpGet*>(made[1])->VerifyElement(""));
    EXPECT_EQ(made[1]->GetAsString().rfind("Tcp Get command: ", 0), 0u);
}

TEST_F(TcpCommandTest, GetSetsItsLocalStatesAndWaits) {
    struct Row {
        CommandABC::OptionMap options;
        std::vector<int> states;
    } rows[] = {
        {{{"PreviousTcpSend", "GetId"}}, {100}},
        {{{"PreviousTcpSend", "None"}, {"LocalState", "7"}}, {7, 200}},
        {{{"LocalState", "7"}}, {7}},
        {{{"PreviousTcpSend", "none"}}, {}},
    };
    // PreviousTcpSend decides the state that follows LocalState: "GetId" sets 100, "None" sets
    // 200, and leaving it out sets nothing more. The value is case-sensitive, so "none" sets no
    // state at all.
    for (const Row& row : rows) {
        BroxChannel* channel = Run({"TCP-GET", row.options});
        EXPECT_EQ(States(channel), row.states);
        EXPECT_EQ(channel->GetVariable("$t"), "") << "waits for the reply";
        // Only the row with "None" and a LocalState ends with two states, so the size singles out
        // the case that logs the 200.
        if (row.states.size() == 2) {
            EXPECT_NE(WorkerLog().find("Setting local state to 200 in TcpGet"), std::string::npos);
        }
        Reset();
    }
}

TEST_F(TcpCommandTest, GetEndsOnTheReplyATimeoutOrAHangup) {
    struct Row {
        EventAbstr::Event event;  // E_TIMEOUT_EXP: the command's time-out fires
        const char* reached;
        bool continuingLine;
    } rows[] = {
        {EventAbstr::E_TCP_MSG_ARRIVED, "after", false},
        {EventAbstr::E_PLAY_DONE, "after", true},
        {EventAbstr::E_TIMEOUT_EXP, "after", true},
        {EventAbstr::E_DISCONNECT, "hangup", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(EventAbstr::GetEventName(row.event));
        BroxChannel* channel = Run({"TCP-GET", {{"Timeout", "20"}}});
        if (row.event == EventAbstr::E_TIMEOUT_EXP) {
            // The clock has to move past the command's time-out of 20. No event is passed by hand
            // here, so the time-out itself must move the script on.
            Advance(2100);
        } else {
            // The event goes straight to the current command, so the channel's event source has to
            // be set first. Pump then lets the worker carry the script on.
            channel->SetEventSource(channel->GetPrimary());
            channel->GetCurrentCommand()->Event(row.event, channel, "");
            Pump(channel->GetWorker());
        }
        EXPECT_EQ(channel->GetVariable("$t"), row.reached);
        const std::string line = "TCP-GET with event '" + EventAbstr::GetEventName(row.event) + "', just continuing";
        // The reply and the disconnect are outcomes the command expects and log no such line. The
        // time-out and the unrelated event do, although they reach "after" just as the reply does.
        EXPECT_EQ(WorkerLog().find(line) != std::string::npos, row.continuingLine);
        Reset();
    }
}

}  // namespace
