// The "log-scan" thread: parsing of log lines for the listener, the line
// ring, and the whole road from a TarnLog write to the listener plug-in.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TarnGlobals.h"
#include "TarnLog.h"
#include "TarnLogListener.h"
#include "TarnLogScanner.h"
#include "TestSupport.h"

#ifndef VESK_TEST_LOGLISTENER
#error "VESK_TEST_LOGLISTENER must name the built test log listener"
#endif

using vesk::test::ReadLines;
using vesk::test::StdoutCapture;

namespace {

// Filled once by ScannerEnvironment::SetUp and read much later by
// StartupLoadsListenerAndScanThread, because the library starts a single time for the whole
// program and its console text cannot be had again.
std::string g_startupConsole;

// The listener plug-in is put where the start-up looks for it (the working
// folder) before the library starts.
class ScannerEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // The plug-in has to be in place before InitStatic looks for it. overwrite_existing lets
        // the program run again in a folder that still holds the copy from an earlier run; without
        // it copy_file would throw.
        std::filesystem::copy_file(VESK_TEST_LOGLISTENER, "LogListener.so",
                                   std::filesystem::copy_options::overwrite_existing);
        StdoutCapture console;
        TarnGlobals::InitStatic();
        g_startupConsole = console.Take();
    }
};
// Registered while the globals are initialised, so SetUp runs before the first test. GoogleTest
// takes ownership of the environment and deletes it.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ScannerEnvironment);

struct Record {
    std::string time, session, source;
    int number = 0;
    bool isError = false;
    std::string text;
};

// Keeps its own copies of what the scanner hands over, since Record turns each pointer into a
// std::string. The mutex is needed because a running scanner calls Line while the test thread
// calls Take and Size.
class CaptureListener : public TarnLogListener {
public:
    void GetName(std::string& name) override { name = "capture"; }
    void Line(const char* time, const char* session, const char* source, int number, bool isError,
              const char* text) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_records.push_back(Record{time, session, source, number, isError, text});
    }
    // Leaves the list empty, so each record is returned once. A test that calls this repeatedly
    // while a scanner runs has to add up the results itself.
    std::vector<Record> Take() {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<Record> out;
        out.swap(m_records);
        return out;
    }
    size_t Size() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_records.size();
    }

private:
    std::mutex m_mutex;
    std::vector<Record> m_records;
};

// A line as TarnLog writes it.
std::string LogLine(const std::string& mark, const std::string& message) {
    // The time takes 18 characters; the space, the dash, a one-character mark and the second dash
    // take 4 more, so the message then starts at offset 22. The test on cut lines and the one on
    // the listener's file rely on these widths.
    return "01/02 03:04:05.678 -" + mark + "-" + message + "\r\n";
}

// A scanner whose thread is not started: the test drives the ring itself.
class ScannerTest : public ::testing::Test {
protected:
    void SetUp() override { m_scanner.SetListener(&m_listener); }
    // Declared before the scanner, so it is destroyed after it: the scanner was given a pointer to
    // it.
    CaptureListener m_listener;
    TarnLogScanner m_scanner{"test-scan"};
};

TEST_F(ScannerTest, ProcessLineTable) {
    struct Case {
        const char* mark;
        const char* message;
        bool passed;
        const char* source;
        // The number as the listener gets it. 102001 becomes 1 and 103005 becomes 1005 (both less
        // 102000), while 101001 becomes 1001 and 150000 becomes 50000 (less 100000). Rows with the
        // source vesk keep their number, even 100000.
        int number;
        // True in the rows where a '!' opens the message text. That '!' is cut off together with a
        // space before it, whereas a text without it keeps its leading space, as in " hello".
        bool isError;
        const char* session;
        const char* text;
    };
    const std::string longSession = "9:" + std::string(44, 's') + "@host";  // 51 characters
    // The rows that are not passed show the limits: the message must open with a number above 0,
    // and its colon may follow at most seven digits, so 1234567 passes and 12345678 does not. A
    // line with the mark !ERROR! is held back although its message is well formed.
    const Case cases[] = {
        {" ", "102001: hello", true, "swi.SBjsi", 1, false, "", " hello"},
        {" ", "102999:x", true, "swi.SBjsi", 999, false, "", "x"},
        {" ", "101001: !word", true, "swi.SBcache", 1001, true, "", "word"},
        {"!", "101999:!bang", true, "swi.SBcache", 1999, true, "", "bang"},
        {" ", "103005:net", true, "swi.SBinet", 1005, false, "", "net"},
        {" ", "150000:vxi", true, "swi.VXI", 50000, false, "", "vxi"},
        {" ", "100000:edge", true, "vesk", 100000, false, "", "edge"},
        {" ", "5: five", true, "vesk", 5, false, "", " five"},
        {" ", "1234567:seven digits", true, "swi.VXI", 1134567, false, "", "seven digits"},
        {" ", "42:call@example.org rest", true, "vesk", 42, false, "42:call@example.org", " rest"},
        {" ", "42:call@example.org !bad", true, "vesk", 42, true, "42:call@example.org", "bad"},
        {" ", "42:a@b.c rest", true, "vesk", 42, false, "", "a@b.c rest"},          // session too short
        {" ", "42:callexampleorg rest", true, "vesk", 42, false, "", "callexampleorg rest"},  // no at sign
        {" ", "no number: here", false, "", 0, false, "", ""},
        {" ", "0: zero", false, "", 0, false, "", ""},
        {" ", "!101001: marked", false, "", 0, false, "", ""},
        {"!ERROR!", "5: failed", false, "", 0, false, "", ""},
        {" ", "12345678:too far", false, "", 0, false, "", ""},
        {" ", "7 and then: far", false, "", 0, false, "", ""},
        {" ", "7 no colon", false, "", 0, false, "", ""},
        {" ", "", false, "", 0, false, "", ""},
    };
    for (const Case& c : cases) {
        m_scanner.ProcessLine(LogLine(c.mark, c.message).c_str());
        const std::vector<Record> got = m_listener.Take();
        // This has to stop the test on a mismatch, because got[0] is read below. ProcessLine calls
        // the listener before it returns, so no waiting is needed here.
        ASSERT_EQ(got.size(), c.passed ? 1u : 0u) << c.message;
        if (!c.passed) continue;
        EXPECT_EQ(got[0].time, "01/02 03:04:05.678");
        EXPECT_EQ(got[0].source, c.source) << c.message;
        EXPECT_EQ(got[0].number, c.number) << c.message;
        EXPECT_EQ(got[0].isError, c.isError) << c.message;
        EXPECT_EQ(got[0].session, c.session) << c.message;
        EXPECT_EQ(got[0].text, c.text) << c.message;
    }
    m_scanner.ProcessLine(LogLine(" ", longSession + " rest").c_str());
    const std::vector<Record> got = m_listener.Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].session, "");  // 50 characters or more is no session
    m_scanner.ProcessLine("short");
    m_scanner.ProcessLine(nullptr);
    EXPECT_EQ(m_listener.Size(), 0u);
}

TEST_F(ScannerTest, RingWrapsAroundInOrder) {
    ASSERT_TRUE(m_scanner.HasRing());
    // The constructor was given a name only, so these are the default dimensions. The counts in
    // the ring tests (191, 109 and 1023) are derived from them and have to change with them.
    ASSERT_EQ(m_scanner.GetLines(), 192u);
    ASSERT_EQ(m_scanner.GetLength(), 1024u);
    int next = 1;
    for (int round = 0; round < 3; ++round) {  // 3 x 150 lines pass the end of the ring twice
        for (int i = 0; i < 150; ++i, ++next) m_scanner.AppendToLogArea(LogLine(" ", std::to_string(next) + ":x").c_str());
        // Emptying the ring after each 150 lines keeps it under the 191 lines it can hold, so
        // nothing is dropped and the numbers must run from 1 to 450 without a gap.
        EXPECT_EQ(m_scanner.ScanRing(), 150u);
    }
    const std::vector<Record> got = m_listener.Take();
    ASSERT_EQ(got.size(), 450u);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].number, static_cast<int>(i + 1));
    EXPECT_EQ(m_scanner.ScanRing(), 0u);
}

TEST_F(ScannerTest, FullRingReportsWhatItMissed) {
    for (int i = 1; i <= 300; ++i) m_scanner.AppendToLogArea(LogLine(" ", std::to_string(i) + ":x").c_str());
    // One of the 192 slots stays unused, so 191 lines wait and the 109 that came last are dropped.
    // The result counts lines from the ring only; the report of the missed ones reaches the
    // listener as one record more, hence 192 below.
    EXPECT_EQ(m_scanner.ScanRing(), 191u);
    std::vector<Record> got = m_listener.Take();
    ASSERT_EQ(got.size(), 192u);
    EXPECT_EQ(got[0].number, 1);
    EXPECT_EQ(got[190].number, 191);  // the oldest lines survive
    EXPECT_EQ(got[191].text, "Log listener missed 109 lines");
    EXPECT_TRUE(got[191].isError);
    EXPECT_EQ(got[191].source, "vesk");
    // And the ring takes lines again.
    m_scanner.AppendToLogArea(LogLine(" ", "77:after").c_str());
    // The missed count was cleared when it was reported, so this scan delivers the new line and no
    // second report.
    EXPECT_EQ(m_scanner.ScanRing(), 1u);
    got = m_listener.Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "after");
}

TEST_F(ScannerTest, LongLineIsCutToTheSlot) {
    const std::string line = LogLine(" ", "8:" + std::string(3000, 'y'));
    m_scanner.AppendToLogArea(line.c_str());
    m_scanner.ScanRing();
    const std::vector<Record> got = m_listener.Take();
    ASSERT_EQ(got.size(), 1u);
    // A slot of 1024 bytes holds 1023 characters and a NUL. The time and mark use 22 of them and
    // "8:" uses 2, which leaves 999 of the 3000; the line end is cut off as well.
    EXPECT_EQ(got[0].text, std::string(1023 - 24, 'y'));
}

TEST(ScannerDimensions, ParseTable) {
    struct Case {
        const char* text;
        bool clean;
        unsigned lines, length;
        const char* console;
    };
    // Lines are accepted from 100 and lengths up to 10000. With exactly one 'x' each value falls
    // back to 1024 by itself, so "99x500" keeps its 500 and "ax" gives two messages; with none or
    // two of them both values fall back under one message.
    const Case cases[] = {
        {"192x1024", true, 192, 1024, ""},
        {"100x10000", true, 100, 10000, ""},
        {"192", false, 1024, 1024, "Log area dimensions are not spcified correctly, 1024x1024 assumed\n"},
        {"1x2x3", false, 1024, 1024, "Log area dimensions are not spcified correctly, 1024x1024 assumed\n"},
        {"99x500", false, 1024, 500, "Wrong number of lines in log area, 1024 assumed\n"},
        {"200x10001", false, 200, 1024, "Wrong length of the line in log area, 1024 assumed\n"},
        {"ax", false, 1024, 1024,
         "Wrong number of lines in log area, 1024 assumed\nWrong length of the line in log area, 1024 assumed\n"},
    };
    for (const Case& c : cases) {
        unsigned lines = 0, length = 0;
        StdoutCapture console;
        EXPECT_EQ(TarnLogScanner::ParseDimensions(c.text, lines, length), c.clean) << c.text;
        EXPECT_EQ(console.Take(), c.console) << c.text;
        EXPECT_EQ(lines, c.lines) << c.text;
        EXPECT_EQ(length, c.length) << c.text;
    }
}

// A running scanner fed by several threads: every line arrives, or is
// counted as missed; none goes silently.
TEST(ScannerThread, EveryLineArrivesOrIsReported) {
    constexpr int kThreads = 4;
    constexpr int kLines = 400;
    CaptureListener listener;
    auto scanner = std::make_unique<TarnLogScanner>("busy-scan");
    scanner->SetListener(&listener);
    scanner->Run();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                // The added 1 keeps every number above 0, since a line numbered 0 is not passed
                // on. The largest is 30400, below the range where numbers are changed, so a record
                // with number 0 can only be a report of missed lines.
                scanner->AppendToLogArea(LogLine(" ", std::to_string(t * 10000 + i + 1) + ":x").c_str());
            }
        });
    }
    for (auto& thread : threads) thread.join();
    size_t delivered = 0, missed = 0;
    std::vector<Record> all;
    // The condition is tried again and again, and Take empties the listener each time, so the sums
    // live outside the lambda.
    const bool done = vesk::test::Eventually([&] {
        for (Record& r : listener.Take()) {
            if (r.number == 0) {
                // stoul stops at the first character that is no digit: from "109 lines" it reads
                // 109.
                missed += std::stoul(r.text.substr(strlen("Log listener missed ")));
            } else {
                ++delivered;
            }
        }
        // Equality is meant strictly: a line both delivered and counted as missed would push the
        // sum past 1600 and the wait would fail.
        return delivered + missed == static_cast<size_t>(kThreads * kLines);
    });
    EXPECT_TRUE(done) << delivered << " delivered, " << missed << " missed";
    scanner.reset();  // stops and joins the loop
    EXPECT_EQ(listener.Size(), 0u);
}

// ---- Through the library start-up and the listener plug-in -------------------

TEST(ScannerEndToEnd, StartupLoadsListenerAndScanThread) {
    EXPECT_NE(g_startupConsole.find("Using log listener 'file-listener'\n"), std::string::npos) << g_startupConsole;
    ASSERT_NE(TarnLog::m_pListener, nullptr);
    ASSERT_NE(TarnLog::m_pScanner, nullptr);
    EXPECT_EQ(TarnLog::m_pScanner->GetName(), "log-scan");
    EXPECT_TRUE(TarnLog::m_pScanner->IsRunning());
}

TEST(ScannerEndToEnd, LogLinesReachTheListenerFile) {
    ASSERT_NE(g_pLog, nullptr);
    TarnLog engine("e2e-engine", 1, LOG_INFO, true);
    StdoutCapture console;  // warnings and errors are echoed
    g_pLog->log(LOG_INFO, "102001: from the process log\n");
    engine.log(LOG_WARNING, "101001: !cache trouble\n");
    engine.log(LOG_ERROR, "5: errors are not passed\n");
    engine.log(LOG_INFO, "not numbered\n");
    engine.log(LOG_INFO, "7:call-1@example.org engine done\n");
    // The fields are time, session, source, number, error flag and text, split by '|'. The time
    // varies and is left out here, so each piece starts with the '|' after it.
    const std::vector<std::string> expected = {
        "||swi.SBjsi|1|0| from the process log",
        "||swi.SBcache|1001|1|cache trouble",
        "|7:call-1@example.org|vesk|7|0| engine done",
    };
    std::vector<std::string> lines;
    // Waiting for the line logged last is enough, as the lines before it are expected to come out
    // in the order they were written.
    const bool done = vesk::test::Eventually([&] {
        lines = ReadLines("loglistener.txt");
        return !lines.empty() && lines.back().find("engine done") != std::string::npos;
    });
    console.Take();
    ASSERT_TRUE(done);
    std::vector<std::string> ours;
    for (const std::string& line : lines) {
        // Guards the read of line[18] and covers every line in the file, including those other
        // parts of the program logged.
        ASSERT_GT(line.size(), 19u);
        EXPECT_EQ(line[18], '|') << line;  // the time text comes first
        if (line.find("errors are not passed") != std::string::npos) ADD_FAILURE() << line;
        if (line.find("not numbered") != std::string::npos) ADD_FAILURE() << line;
        for (const std::string& piece : expected) {
            // Both conditions together mean that the line is the 18 characters of time followed by
            // this piece and nothing else. Lines that match no piece are passed over, so the final
            // comparison checks the order and number of this test's own lines.
            if (line.size() >= piece.size() && line.compare(line.size() - piece.size(), piece.size(), piece) == 0 &&
                line.find(piece) == 18) {
                ours.push_back(piece);
            }
        }
    }
    EXPECT_EQ(ours, expected);
}

}  // namespace
