// VARIABLE and OUTPUT on real channels: every VARIABLE operation (a table,
// with the refused cases giving an empty value and a warning), global
// variables updated by channels of two workers at once, and OUTPUT's
// template, log line and statistics record.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ScriptRig.h"

namespace {

using rig::Cmd;

class VariableTest : public rig::ScriptRig {
protected:
    // Runs one VARIABLE command on a fresh channel whose variable $v holds
    // `current`; returns the channel.
    BroxChannel* RunVariable(const CommandABC::OptionMap& options, const std::string& current,
                             const std::string& name = "$v") {
        // Clears what the previous run left, so that a test can call this in a loop and each run
        // gets a fresh worker and channel.
        Reset();
        CommandABC::OptionMap all = options;
        // Set after the copy, so the name parameter wins over a VariableName in the options.
        all["VariableName"] = name;
        Script({{"VARIABLE", all}, {"STOP", {}}, {"NOOP", {{"Label", "BROXEndCall"}}}});
        AddWorker(1);
        BroxChannel* channel = Channel();
        // $v is filled even when the command works on another name. $ten and $other are there for
        // the rows whose Value or current value is itself a reference.
        channel->SetVariable("$v", current);
        channel->SetVariable("$ten", "10");
        channel->SetVariable("$other", "x");
        StartChannel(channel);
        return channel;
    }
};

// ---------------------------------------------------------------------------
// Every operation

TEST_F(VariableTest, Operations) {
    std::filesystem::create_directories("db/files");
    // Fill finds its file by bare name under db/files, relative to the working directory. The file
    // missing.txt is deliberately not made: its row expects an empty value.
    vesk::test::WriteFile("db/files/greeting.txt", "hello\nworld");
    struct Row {
        // Operation names are matched with regard to case: "Set" works, "set" is refused like an
        // unknown name.
        const char* operation;
        // The right-hand operand, resolved before use: "$ten" gives 10, so "$ten/4" in Expr gives
        // 2.5. Expr keeps the fraction, while the "/" operation works on integers.
        const char* value;
        // For Convert, the format must hold exactly one plain conversion that suits ValueType;
        // "%%" does not count as one. For Substring, From counts from 0 and may equal the length:
        // on "abcdefg" 7 gives an empty value and 8 is refused. A Length past the end is cut, so
        // From 5 with Length 10 gives "fg".
        CommandABC::OptionMap extra;
        // The left-hand operand: 5 with "-" and 7 gives -2, and "ab" with Concat and "cd" gives
        // "abcd". Division drops the fraction towards zero, so -7 / 2 is -3, and Mod fits that: -7
        // = -2 * 3 - 1 gives -1.
        const char* current;
        // An empty result alone does not tell a refusal from a valid empty value, such as
        // Substring from 7; the warning column makes the difference. Most refused rows start from
        // "old" to show that the former value is cleared.
        const char* result;
        const char* warning;  // a line the refusal logs, or ""
    } rows[] = {
        {"Set", "abc", {}, "old", "abc", ""},
        {"Set", "$ten", {}, "", "10", ""},
        {"set", "abc", {}, "old", "", "Operation 'set' is not supported"},
        {"Nope", "abc", {}, "old", "", "Operation 'Nope' is not supported"},
        {"Expr", "2+3*4", {}, "", "14", ""},
        {"Expr", "$ten/4", {}, "", "2.5", ""},
        // A format that begins with "%" is quoted: bare, it reads as a configuration reference.
        {"Convert", "42", {{"Format", "'%05d'"}, {"ValueType", "Integer"}}, "", "00042", ""},
        {"Convert", "42abc", {{"Format", "'%05d'"}}, "", "00042", ""},
        {"Convert", "3.9", {{"Format", "'%05d'"}, {"ValueType", "Float"}}, "", "00003", ""},
        {"Convert", "hi", {{"Format", "[%-4s]"}, {"ValueType", "String"}}, "", "[hi  ]", ""},
        {"Convert", "7", {{"Format", "100%% of %x"}}, "", "100% of 7", ""},
        {"Convert", "42", {{"Format", "'%d'"}, {"ValueType", "Other"}}, "", "0", ""},
        {"Convert", "42", {{"Format", "'%s'"}, {"ValueType", "Integer"}}, "old", "", "does not fit"},
        {"Convert", "hi", {{"Format", "'%d'"}, {"ValueType", "String"}}, "old", "", "does not fit"},
        {"Convert", "42", {{"Format", "'%d-%d'"}}, "old", "", "does not fit"},
        {"Convert", "42", {{"Format", "'%n'"}}, "old", "", "does not fit"},
        {"Convert", "42", {{"Format", "'%f'"}}, "old", "", "does not fit"},
        {"Convert", "42", {{"Format", "'%*d'"}}, "old", "", "does not fit"},
        {"Convert", "42", {{"Format", "'%ld'"}}, "old", "", "does not fit"},
        {"Convert", "42", {{"Format", "no conversion"}}, "old", "", "does not fit"},
        {"Substring", "abcdefg", {{"From", "2"}, {"Length", "3"}}, "", "cde", ""},
        {"Substring", "abcdefg", {{"From", "5"}, {"Length", "10"}}, "", "fg", ""},
        {"Substring", "abcdefg", {{"From", "7"}, {"Length", "1"}}, "", "", ""},
        {"Substring", "abcdefg", {{"From", "8"}, {"Length", "1"}}, "old", "", "is outside"},
        {"Substring", "abcdefg", {{"From", "-1"}, {"Length", "2"}}, "old", "", "is outside"},
        {"Substring", "abcdefg", {{"From", "1"}, {"Length", "-2"}}, "old", "", "is outside"},
        {"+", "1", {}, "5", "6", ""},
        {"+", "1", {}, "abc", "1", ""},  // not a number counts as 0
        {"+", "1", {}, "$ten", "11", ""},  // the current value is resolved once more
        {"-", "7", {}, "5", "-2", ""},
        {"*", "-3", {}, "4", "-12", ""},
        {"/", "2", {}, "7", "3", ""},
        {"/", "2", {}, "-7", "-3", ""},
        {"/", "0", {}, "7", "", "Division by zero"},
        {"+", "1", {}, "9223372036854775807", "", "overflows"},
        {"Concat", "cd", {}, "ab", "abcd", ""},
        {"Concat", "y", {}, "$other", "xy", ""},
        {"Mod", "3", {}, "7", "1", ""},
        {"Mod", "3", {}, "-7", "-1", ""},  // the sign of the current value
        {"Mod", "-1", {}, "-9223372036854775807", "0", ""},
        {"Mod", "0", {}, "7", "", "Mod by zero"},
        {"Fill", "greeting.txt", {}, "old", "hello\nworld", ""},
        {"Fill", "missing.txt", {}, "old", "", ""},
        {"Random", "", {{"MinValue", "5"}, {"MaxValue", "5"}}, "", "5", ""},
        {"Random", "", {{"MinValue", "6"}, {"MaxValue", "5"}}, "old", "", "is empty"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.operation) + " '" + row.value + "' on '" + row.current + "'");
        CommandABC::OptionMap options = row.extra;
        options["Operation"] = row.operation;
        options["Value"] = row.value;
        // The capture must begin before the command runs and is taken before the checks, so it
        // holds what the run printed.
        vesk::test::StdoutCapture console;
        BroxChannel* channel = RunVariable(options, row.current);
        const std::string printed = console.Take();
        EXPECT_EQ(channel->GetVariable("$v"), row.result);
        EXPECT_EQ(channel->GetStatus(), BroxChannel::Ready);  // the script went on
        if (*row.warning != '\0') {
            // The warning may stand in the worker's log or on the console, so both are searched as
            // one text.
            EXPECT_NE((WorkerLog() + printed).find(row.warning), std::string::npos) << printed;
        }
    }
}

TEST_F(VariableTest, ConvertOutputIsBounded) {
    BroxChannel* channel = RunVariable({{"Operation", "Convert"}, {"Value", "1"}, {"Format", "'%0150d'"}}, "");
    // The format asks for 150 digits and the result stops at 99 characters. All of them are
    // padding zeros, because the digit 1 would be the 150th.
    EXPECT_EQ(channel->GetVariable("$v"), std::string(98, '0') + "0");
}

TEST_F(VariableTest, FindSetsThePositionAndKeepsTheValue) {
    struct Row {
        const char* from;
        const char* position;
    } rows[] = {{"0", "3"}, {"3", "3"}, {"4", "-1"}, {"99", "-1"}, {"-5", "-1"}};
    // "lo" starts at position 3 of "hello", so a search from 0 or from 3 finds it and one from 4
    // does not. A start beyond the end or below zero gives -1 as well; a negative one is not
    // treated as 0.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.from);
        BroxChannel* channel = RunVariable({{"Operation", "Find"}, {"Value", "lo"}, {"From", row.from}}, "hello");
        EXPECT_EQ(channel->GetVariable("$v"), "hello");
        EXPECT_EQ(channel->GetVariable("$BROXOutputValue"), row.position);
    }
}

TEST_F(VariableTest, RandomStaysInItsRange) {
    for (int i = 0; i < 20; ++i) {
        // Both limits belong to the range, so the six values from -2 to 3 are allowed. The draws
        // are random, so only the limits are checked, not that each value turns up.
        BroxChannel* channel = RunVariable({{"Operation", "Random"}, {"MinValue", "-2"}, {"MaxValue", "3"}}, "");
        const int value = atoi(channel->GetVariable("$v").c_str());
        EXPECT_GE(value, -2);
        EXPECT_LE(value, 3);
    }
}

TEST_F(VariableTest, VariableNameIsTakenRaw) {
    // "$alias" names the variable itself, not the one it holds.
    Reset();
    Script({{"VARIABLE", {{"VariableName", "$alias"}, {"Operation", "Set"}, {"Value", "new"}}},
            {"STOP", {}},
            {"NOOP", {{"Label", "BROXEndCall"}}}});
    AddWorker(1);
    BroxChannel* channel = Channel();
    // Were the name resolved like a value, the command would write to $target. The checks below
    // look at both variables to show that only $alias has changed.
    channel->SetVariable("$alias", "$target");
    StartChannel(channel);
    EXPECT_EQ(channel->GetVariable("$alias"), "new");
    EXPECT_EQ(channel->GetVariable("$target"), "");
}

TEST_F(VariableTest, GlobalVariables) {
    // The "@" sends the variable to the globals, and the channel has no copy of its own under that
    // name.
    BroxChannel* channel = RunVariable({{"Operation", "Set"}, {"Value", "g1"}}, "", "@g");
    EXPECT_EQ(g_pGlobals->GetVariable("@g"), "g1");
    EXPECT_EQ(channel->GetVariable("@g"), "");
    // This second run resets the rig first, yet Concat still finds "g1". Global variables
    // therefore outlive Reset, and a test that needs a clean one must use a name of its own.
    RunVariable({{"Operation", "Concat"}, {"Value", "+"}}, "", "@g");
    EXPECT_EQ(g_pGlobals->GetVariable("@g"), "g1+");
}

// "+" on one global variable from channels of two workers, each worker on
// its own thread: no update is lost.
TEST_F(VariableTest, GlobalCounterAcrossWorkers) {
    constexpr int kPasses = 300;
    Reset();
    Script({{"VARIABLE", {{"Label", "a"}, {"VariableName", "@count"}, {"Operation", "+"}, {"Value", "1"}}},
            {"LOOP", {{"DestLabel", "a"}, {"LoopCount", std::to_string(kPasses)}}},
            {"STOP", {}},
            {"NOOP", {{"Label", "BROXEndCall"}}}});
    // Two workers with two channels each make four channels that run the same loop on @count, both
    // within one worker and across threads.
    ThreadABC* first = AddWorker(2);
    ThreadABC* second = AddWorker(2);
    // Channels are started and pumped on the same thread, so each worker is driven by one thread
    // only and @count is what the two threads contend for.
    auto run = [](ThreadABC* worker) {
        for (BroxChannel* channel : worker->GetChannels()) channel->Start();
        Pump(worker);
    };
    std::thread a(run, first);
    std::thread b(run, second);
    a.join();
    b.join();
    // Read only after both joins, when no update can be under way. LoopCount includes the first
    // pass, so each channel adds 300 and the four together 1200.
    EXPECT_EQ(g_pGlobals->GetVariable("@count"), std::to_string(4 * kPasses));
}

// ---------------------------------------------------------------------------
// OUTPUT

class OutputTest : public rig::ScriptRig {
protected:
    void SetUp() override {
        // The socket is bound before the base SetUp because Properties() writes its port into the
        // configuration. The port in the address is zero, so the system picks a free one and
        // getsockname reads it back.
        m_nSocket = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(m_nSocket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        getsockname(m_nSocket, reinterpret_cast<sockaddr*>(&address), &length);
        m_nPort = ntohs(address.sin_port);
        rig::ScriptRig::SetUp();
    }
    void TearDown() override {
        // The rig goes down first, so the receiving socket is still open while the engine stops.
        rig::ScriptRig::TearDown();
        close(m_nSocket);
    }
    std::string Properties() const override {
        return rig::ScriptRig::Properties() + "<StatsDb Host=\"127.0.0.1\" Port=\"" + std::to_string(m_nPort) +
               "\" OutputChan=\"" + m_sOutputChan + "\"/>";
    }

    // Runs OUTPUT on channel 2 of a worker with two channels; returns what
    // the console showed.
    std::string RunOutput(const std::string& format, const std::string& values) {
        // The properties are loaded again on each run, since a test may change m_sOutputChan after
        // SetUp; without this the change would have no effect.
        LoadProperties(Properties());
        Reset();
        Script({{"OUTPUT", {{"Format", format}, {"Values", values}}},
                {"STOP", {}},
                {"NOOP", {{"Label", "BROXEndCall"}}}});
        AddWorker(2);
        // The second channel has number 2, which is what OutputChan is compared with.
        BroxChannel* channel = Channel(0, 1);
        channel->SetVariable("$x", "7");
        channel->SetVariable("$BROXOutputValue", "ov");
        vesk::test::StdoutCapture console;
        StartChannel(channel);
        return console.Take();
    }

    // The fields of the next statistics record, "" when none comes.
    std::vector<std::string> Record(int waitMs) {
        pollfd one{m_nSocket, POLLIN, 0};
        // A wait that ends without a datagram gives an empty list, which lets a test check that no
        // record was sent. One call takes one record.
        if (poll(&one, 1, waitMs) != 1) return {};
        char buffer[4096];
        const ssize_t length = recv(m_nSocket, buffer, sizeof buffer, 0);
        std::vector<std::string> fields;
        std::string field;
        // A field is stored when its closing \x01 arrives, so text after the last separator is not
        // returned.
        for (ssize_t i = 0; i < length; ++i) {
            if (buffer[i] == '\x01') {
                fields.push_back(field);
                field.clear();
            } else {
                field += buffer[i];
            }
        }
        return fields;
    }

    int m_nSocket = -1;
    int m_nPort = 0;
    std::string m_sOutputChan = "0";
};

TEST_F(OutputTest, FillsTheTemplate) {
    struct Row {
        const char* format;
        // Items are separated by ":" and each fills the first "*" still left. For "*:2:3" on "a=*
        // b=*" the first item puts back a "*", 2 then gives "a=2 b=*" and 3 gives "a=2 b=3".
        // Places without an item keep their "*".
        const char* values;
        const char* line;
    } rows[] = {
        {"a=* b=*", "1:$x", "a=1 b=7"},
        {"a=* b=*", "*:2:3", "a=2 b=3"},  // an item holding "*" is the place the next one fills
        {"only *", "1:2:3", "only 1"},     // extra items are ignored
        {"* and * and *", "1", "1 and * and *"},
        {"none", "1", "none"},
        {"[*]", "$unset", "[]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.format);
        const std::string printed = RunOutput(row.format, row.values);
        EXPECT_NE(printed.find(std::string("'") + row.line + "'"), std::string::npos) << printed;
        const std::vector<std::string> fields = Record(5000);
        // Must be an ASSERT, because the checks below index up to field 15 and would read past the
        // end of a shorter record.
        ASSERT_GE(fields.size(), 16u);
        EXPECT_EQ(fields[10], "4");
        EXPECT_EQ(fields[13], "output");
        EXPECT_EQ(fields[14], "2");  // OutputChan 0: every channel, with its number
        EXPECT_EQ(fields[15], std::string(row.line) + " ");
    }
}

TEST_F(OutputTest, OnlyTheConfiguredChannelSendsItsRecord) {
    // The command runs on channel 2, so a setting of "1" must keep its record back.
    m_sOutputChan = "1";
    RunOutput("x=*", "1");
    EXPECT_TRUE(Record(0).empty());  // the record is sent before Start returns

    m_sOutputChan = "2";
    RunOutput("x=*", "1");
    const std::vector<std::string> fields = Record(5000);
    ASSERT_GE(fields.size(), 16u);
    // When one channel is configured, this field carries the value of $BROXOutputValue and a
    // blank, where the setting "0" puts the channel number.
    EXPECT_EQ(fields[14], "ov ");
    EXPECT_EQ(fields[15], "x=1 ");
}

}  // namespace
