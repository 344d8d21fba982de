// The per-call results: what a call's record says (done, failed, error and
// why, its setup time, its OUTPUT lines) for calls run by a channel on a
// driven clock, and the results files: one record per ended call, XML that
// is well-formed after every record (not only at the end) and CSV fields
// that survive commas, quotes and line ends.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "CallRecord.h"
#include "CallResults.h"
#include "ScriptRig.h"
#include "TarnXercesHelper.h"
#include "UserCommand.h"

namespace {

using rig::Cmd;
using rig::RecordingApp;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool WellFormed(const std::string& path) {
    const std::string text = vesk::test::ReadFile(path);
    std::string error;
    xercesc::DOMDocument* document = TarnXercesHelper::ParseUntrusted(text.data(), text.size(), &error);
    if (document == nullptr) return false;
    document->release();
    return true;
}

class CallResultsTest : public rig::ScriptRig {
protected:
    void TearDown() override {
        CallResults::Stop();
        rig::ScriptRig::TearDown();
    }

    // A caller: MAKECALL, an OUTPUT, HANGUP; a hang-up and an error each
    // write their line and end the call. The channel stops at the end.
    static std::vector<Cmd> Caller() {
        return {{"NOOP", {{"Label", "BROXStartCall"}}},
                {"MAKECALL", {{"Dnis", "sip:service@127.0.0.1:5062"}}},
                {"OUTPUT", {{"Format", "connected"}}},
                {"HANGUP", {}},
                {"GOTO", {{"DestLabel", "BROXEndCall"}}},
                {"OUTPUT", {{"Label", "BROXHangup"}, {"Format", "hung up"}}},
                {"GOTO", {{"DestLabel", "BROXEndCall"}}},
                {"OUTPUT", {{"Label", "BROXError"}, {"Format", "error, \"quoted\""}}},
                {"GOTO", {{"DestLabel", "BROXEndCall"}}},
                {"STOP", {{"Label", "BROXEndCall"}}}};
    }

    BroxChannel* MakeChannel() {
        AddWorker(1);
        BroxChannel* channel = Channel();
        channel->SetPrimary(std::make_unique<RecordingApp>(channel));
        return channel;
    }

    static void Deliver(BroxChannel* channel, EventAbstr::Event event) {
        channel->SetEventSource(channel->GetPrimary());
        channel->GetCurrentCommand()->Event(event, channel, "");
        Pump(channel->GetWorker());
    }

    // The CSV records written so far (the header left out).
    static std::vector<std::string> Records() {
        CallResults::Flush();
        std::vector<std::string> lines = Lines(vesk::test::ReadFile("out/res.csv"));
        EXPECT_FALSE(lines.empty());
        EXPECT_EQ(lines.empty() ? "" : lines[0] + "\n", CallResults::CsvHeader());
        if (!lines.empty()) lines.erase(lines.begin());
        return lines;
    }

    // The numbers of the progress line, in its order.
    static std::vector<long> Counts() {
        std::vector<long> numbers;
        std::istringstream words(CallResults::ProgressLine());
        for (std::string word; words >> word;) {
            if (!word.empty() && isdigit(static_cast<unsigned char>(word[0]))) numbers.push_back(std::stol(word));
        }
        EXPECT_EQ(numbers.size(), 6u);
        numbers.resize(6);
        return numbers;
    }

    // The fields of a record after its times (setup, result, cause, output).
    static std::string Verdict(const std::string& record) {
        size_t at = 0;
        for (int comma = 0; comma < 6; ++comma) at = record.find(',', at) + 1;
        return record.substr(at);
    }
    // Field n (from 0) of a record without quoted fields before it.
    static std::string Field(const std::string& record, int n) {
        size_t at = 0;
        for (int comma = 0; comma < n; ++comma) at = record.find(',', at) + 1;
        return record.substr(at, record.find(',', at) - at);
    }
    // Milliseconds of the day of a time field ("...THH:MM:SS.mmm+zzzz").
    static long DayMillis(const std::string& time) {
        const size_t t = time.find('T');
        if (t == std::string::npos || time.size() < t + 13) return -1;
        return std::stol(time.substr(t + 1, 2)) * 3600000 + std::stol(time.substr(t + 4, 2)) * 60000 +
               std::stol(time.substr(t + 7, 2)) * 1000 + std::stol(time.substr(t + 10, 3));
    }
};

// The three ends of a call on one channel, each one record.
TEST_F(CallResultsTest, EachEndedCallIsOneRecordWithItsVerdict) {
    struct Row {
        const char* name;
        bool refuse;                   // the application refuses MAKECALL
        EventAbstr::Event answer;      // else its answer, 250 ms after the call began
        const char* disconnectCode;    // what the layer left in $BROXDisconnectCode
        const char* verdict;           // setup, result, cause, output
    } rows[] = {
        {"connected", false, EventAbstr::E_CONNECT, "", "0.250,done,,connected"},
        {"refused by the far end", false, EventAbstr::E_DISCONNECT, "486", ",failed,disconnect code 486,hung up"},
        {"far end silent", false, EventAbstr::E_DISCONNECT, "", ",failed,not connected,hung up"},
        // The error handler's lines belong to the call: one record.
        {"refused by the application", true, EventAbstr::E_UNUSED, "",
         ",failed,MAKECALL was refused,\"error, \"\"quoted\"\"\""},
    };
    ASSERT_TRUE(CallResults::Start("out", "out/res.csv"));
    const std::vector<long> before = Counts();
    size_t expected = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Script(Caller());
        BroxChannel* channel = MakeChannel();
        static_cast<RecordingApp*>(channel->GetPrimary())->m_bResult = !row.refuse;
        channel->SetVariable("$BROXDisconnectCode", row.disconnectCode);
        StartChannel(channel);
        if (!row.refuse) {
            m_Clock.AdvanceMillis(250);
            Deliver(channel, row.answer);
            if (row.answer == EventAbstr::E_CONNECT) Deliver(channel, EventAbstr::E_DISCONNECT);  // HANGUP done
        }
        const std::vector<std::string> records = Records();
        ASSERT_EQ(records.size(), ++expected);
        EXPECT_EQ(records.back().rfind("1,", 0), 0u) << records.back();  // channel 1
        EXPECT_EQ(Verdict(records.back()), row.verdict);
        EXPECT_TRUE(WellFormed("out/brox-results.xml"));
        Reset();
    }
    // placed, connected, done, failed, error, active
    const std::vector<long> after = Counts();
    const std::vector<long> added = {4, 1, 1, 3, 0, 0};
    for (size_t i = 0; i < added.size(); ++i) EXPECT_EQ(after[i] - before[i], added[i]) << CallResults::ProgressLine();
    CallResults::Stop();
    EXPECT_TRUE(WellFormed("out/brox-results.xml"));
    const std::string xml = vesk::test::ReadFile("out/brox-results.xml");
    EXPECT_NE(xml.find("result=\"failed\" cause=\"disconnect code 486\">\n    <output>hung up</output>\n  </call>"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<output>error, \"quoted\"</output>"), std::string::npos) << xml;
}

// A call's record has the moment of its INVITE and of the answer besides
// its start: a pause before the call is placed is no setup time.
TEST_F(CallResultsTest, TheRecordHoldsTheInviteAndTheAnswer) {
    ASSERT_TRUE(CallResults::Start("out", "out/res.csv"));
    std::vector<Cmd> script = Caller();
    script.insert(script.begin() + 1, Cmd{"DELAY", {{"Duration", "20"}}});
    Script(script);
    BroxChannel* channel = MakeChannel();
    StartChannel(channel);
    m_Clock.AdvanceMillis(2000);
    ThreadABC::ProcessTimeouts(channel->GetWorker());
    Pump(channel->GetWorker());
    m_Clock.AdvanceMillis(250);
    Deliver(channel, EventAbstr::E_CONNECT);
    Deliver(channel, EventAbstr::E_DISCONNECT);  // HANGUP done
    const std::vector<std::string> records = Records();
    ASSERT_EQ(records.size(), 1u);
    const std::string& record = records[0];
    const long start = DayMillis(Field(record, 2));
    const long invite = DayMillis(Field(record, 4));
    const long answer = DayMillis(Field(record, 5));
    EXPECT_EQ(invite - start, 2000) << record;
    EXPECT_EQ(answer - invite, 250) << record;
    EXPECT_EQ(Field(record, 6), "0.250") << record;
    CallResults::Stop();
    const std::string xml = vesk::test::ReadFile("out/brox-results.xml");
    EXPECT_NE(xml.find("invite=\"" + Field(record, 4) + "\" answer=\"" + Field(record, 5) + "\""), std::string::npos)
        << xml;
}

// A channel stopped while it waits for a call has no call to report; a
// script that jumps to BROXError itself ends its call in error.
TEST_F(CallResultsTest, IdleEndsAreNoCallsAndScriptErrorsAreErrors) {
    ASSERT_TRUE(CallResults::Start("out", "out/res.csv"));
    Script({{"NOOP", {{"Label", "BROXStartCall"}}},
            {"WAITCALL", {}},
            {"OUTPUT", {{"Format", "answered"}}},
            {"GOTO", {{"DestLabel", "BROXError"}}},
            {"GOTO", {{"Label", "BROXHangup"}, {"DestLabel", "BROXEndCall"}}},
            {"GOTO", {{"Label", "BROXError"}, {"DestLabel", "BROXEndCall"}}},
            {"NOOP", {{"Label", "BROXEndCall"}}}});
    BroxChannel* channel = MakeChannel();
    StartChannel(channel);
    Deliver(channel, EventAbstr::E_DISCONNECT);  // the wait ends without a call
    EXPECT_TRUE(Records().empty());
    Deliver(channel, EventAbstr::E_CONNECT);  // the next wait: a call, which the script calls an error
    const std::vector<std::string> records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Verdict(records[0]), ",error,the script went to BROXError,answered");
}

// The console word: "set XMLStats On" makes brox-results.xml in the working
// folder (a second On keeps it), "Off" closes it whole.
TEST_F(CallResultsTest, TheConsoleTurnsTheFileOnAndOff) {
    vesk::test::StdoutCapture console;
    UserCommand("set XMLStats On").Process();
    EXPECT_TRUE(CallResults::IsOn());
    EXPECT_TRUE(WellFormed(CallResults::kXmlName));
    UserCommand("set xmlstats on").Process();
    EXPECT_TRUE(CallResults::IsOn());
    UserCommand("set XMLStats Off").Process();
    EXPECT_FALSE(CallResults::IsOn());
    EXPECT_TRUE(WellFormed(CallResults::kXmlName));
    const std::string said = console.Take();
    EXPECT_NE(said.find("XML config info is  being written"), std::string::npos) << said;
    EXPECT_NE(said.find("XML config info is not being written"), std::string::npos) << said;
}

TEST(CallRecordTest, VerdictsAndCauses) {
    struct Row {
        const char* name;
        bool setup, connected;
        const char* error;  // nullptr: none
        const char* cause;  // a cause the application left, "" none
        bool recorded;
        const char* result;
        const char* said;
    } rows[] = {
        {"answered call", true, true, nullptr, "", true, "done", ""},
        {"incoming call", false, true, nullptr, "", true, "done", ""},
        {"no answer", true, false, nullptr, "", true, "failed", "not connected"},
        {"busy", true, false, nullptr, "486 Busy Here", true, "failed", "486 Busy Here"},
        {"timed out before the answer", true, false, "Timeout expired (MAKECALL)", "", true, "failed",
         "Timeout expired (MAKECALL)"},
        {"timed out later", true, true, "Timeout expired (HEAR)", "", true, "error", "Timeout expired (HEAR)"},
        {"error without a call", false, false, "the script went to BROXError", "", true, "error",
         "the script went to BROXError"},
        {"waited, never called", false, false, nullptr, "", false, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CallRecord record;
        record.Begin(4, 17);
        if (row.setup) record.SetupStarted();
        if (row.connected) record.Connected();
        if (row.error != nullptr) record.Error(row.error);
        if (row.error != nullptr) record.Error("a later reason is not kept");
        record.SetCause(row.cause);
        ASSERT_EQ(record.End(), row.recorded);
        EXPECT_FALSE(record.IsOpen());
        if (!row.recorded) continue;
        EXPECT_STREQ(CallRecord::ResultName(record.GetResult()), row.result);
        EXPECT_EQ(record.GetCause(), row.said);
    }

    // A held record survives one end; lines past the limit are counted.
    CallRecord held;
    held.Begin(1, 1);
    held.Error("refused");
    held.HoldOpen();
    EXPECT_FALSE(held.End());
    EXPECT_TRUE(held.IsOpen());
    for (int i = 0; i < 103; ++i) held.AddOutput("line " + std::to_string(i));
    EXPECT_TRUE(held.End());
    ASSERT_EQ(held.GetOutput().size(), 101u);
    EXPECT_EQ(held.GetOutput().back(), "(and 3 more lines)");
    EXPECT_EQ(CallResults::CsvRecord(held).find('\n'), CallResults::CsvRecord(held).size() - 1);
}

}  // namespace
