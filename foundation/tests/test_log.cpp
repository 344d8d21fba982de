// The rotating file log: levels, line format, rotation, the "set log"
// command, shared files, concurrent writers and the screen-output copy.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TarnCounter.h"
#include "TarnGlobals.h"
#include "TarnLineMask.h"
#include "TarnLog.h"
#include "TarnLogCensus.h"
#include "TarnLogWriter.h"
#include "TarnParameters.h"
#include "TarnUtils.h"
#include "TarnXercesHelper.h"
#include "TestSupport.h"
#include "platform/Clock.h"

using vesk::test::OpenDescriptors;
using vesk::test::ReadFile;
using vesk::test::ReadLines;
using vesk::test::ReadToEnd;
using vesk::test::StdoutCapture;

namespace {

using vesk::test::Count;

class LogEnvironment : public ::testing::Environment {
public:
    void SetUp() override { TarnGlobals::InitStatic(); }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

bool Contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// "MM/DD HH:MM:SS.mmm" at the given place.
bool IsStamp(const std::string& text, size_t at) {
    const char* shape = "99/99 99:99:99.999";
    if (text.size() < at + strlen(shape)) return false;
    for (size_t i = 0; shape[i]; ++i) {
        const char c = text[at + i];
        if (shape[i] == '9' ? !isdigit(static_cast<unsigned char>(c)) : c != shape[i]) return false;
    }
    return true;
}

// "VESK Version 2.1.34, Feb  6 2008-08:09:39"
bool IsVersionLine(const std::string& line, const std::string& version) {
    const std::string head = "VESK Version " + version + ", ";
    if (line.rfind(head, 0) != 0 || line.size() != head.size() + 11 + 1 + 8) return false;
    return line[head.size() + 11] == '-' && line[head.size() + 14] == ':' && line[head.size() + 17] == ':';
}

// The wide write takes a gathered argument list.
void WideLog(TarnLog& log, LogLevel level, const wchar_t* prefix, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    log.log(level, prefix, format, args);
    va_end(args);
}

// Restores the process-wide settings a test changes.
class LogTest : public ::testing::Test {
protected:
    void TearDown() override {
        TarnLog::m_nMaxFileSize = m_savedMax;
        TarnLog::m_WarningHandler = nullptr;
        TarnUtils::vesk_config = m_savedConfig;
        TarnUtils::snManifestVersion = m_savedVersion;
        tarn::plat::Clock::SetSource(nullptr);
    }

    // Made after a test's clock: the process clock is the system's again
    // before the test's clock goes (the log's writer thread reads it).
    struct ClockRestore {
        ~ClockRestore() { tarn::plat::Clock::SetSource(nullptr); }
    };

    // A wall time whose local calendar time the test knows.
    void FixClock(tarn::plat::ManualClock& clock, struct tm& local, int& millis) {
        tarn::plat::Clock::SetSource(&clock);
        const int64_t micros = clock.WallMicros();
        const time_t seconds = static_cast<time_t>(micros / 1000000);
        localtime_r(&seconds, &local);
        millis = static_cast<int>((micros / 1000) % 1000);
    }

    unsigned m_savedMax = TarnLog::m_nMaxFileSize.load();
    std::string m_savedConfig = TarnUtils::vesk_config;
    int m_savedVersion = TarnUtils::snManifestVersion;
};

// ---- Levels ------------------------------------------------------------------

// Each byte value at the start, inside and at the end of lines around the
// 16-byte blocks the mask works in (and its tail).
TEST(TarnLineMask, EveryByteAtEveryPlaceOfALine) {
    for (const bool keep : {false, true}) {
        for (const size_t length : {1, 2, 15, 16, 17, 31, 32, 33, 47, 300}) {
            for (int value = 0; value < 256; ++value) {
                const unsigned char c = static_cast<unsigned char>(value);
                const bool plain = (c >= 32 && c <= 126) || (keep && (c == '\t' || c == '\r' || c == '\n'));
                for (const size_t place : {size_t{0}, length / 2, length - 1}) {
                    std::string text(length, 'a');
                    text[place] = static_cast<char>(c);
                    std::string expected = text;
                    expected[place] = plain ? static_cast<char>(c) : '^';
                    TarnLineMask::Apply(text.data(), text.size(), keep);
                    ASSERT_EQ(text, expected) << "keep " << keep << " length " << length << " byte " << value
                                              << " at " << place;
                }
            }
        }
    }
    // Nothing at all, and a line of nothing but bytes to mask.
    TarnLineMask::Apply(nullptr, 0, false);
    std::string controls(40, '\x01');
    TarnLineMask::Apply(controls.data(), controls.size(), true);
    EXPECT_EQ(controls, std::string(40, '^'));
}

TEST_F(LogTest, LevelNamesAndValues) {
    struct Case {
        const char* text;
        LogLevel value;
    };
    const Case cases[] = {{"error", LOG_ERROR},     {"WARNING", LOG_WARNING}, {"Info", LOG_INFO},
                          {"verbose", LOG_VERBOSE}, {"any", LOG_ANY},         {"null", LOG_NULL},
                          {"loud", LOG_NULL},       {"", LOG_NULL}};
    for (const Case& c : cases) EXPECT_EQ(TarnLog::GetLevelValue(c.text), c.value) << c.text;
    const char* names[] = {"NULL", "ERROR", "WARNING", "INFO", "VERBOSE", "ANY"};
    for (int v = 0; v <= 5; ++v) EXPECT_EQ(TarnLog::GetLevelName(static_cast<LogLevel>(v)), names[v]);
    EXPECT_EQ(TarnLog::GetLevelName(static_cast<LogLevel>(9)), "");
}

TEST_F(LogTest, FilterTable) {
    struct Case {
        LogLevel logLevel;
        LogLevel messageLevel;
        bool written;
        const char* mark;
    };
    const Case cases[] = {
        {LOG_INFO, LOG_VERBOSE, false, ""},  {LOG_INFO, LOG_INFO, true, "- -"},
        {LOG_INFO, LOG_WARNING, true, "-!-"}, {LOG_INFO, LOG_ERROR, true, "-!ERROR!-"},
        {LOG_INFO, LOG_ANY, true, "- -"},     {LOG_INFO, LOG_NULL, true, "- -"},
        {LOG_ERROR, LOG_WARNING, false, ""},  {LOG_ERROR, LOG_ANY, true, "- -"},
        {LOG_VERBOSE, LOG_VERBOSE, true, "- -"},
    };
    TarnLog log("filter", 1, LOG_INFO, true);
    StdoutCapture console;  // errors and warnings are echoed
    int serial = 0;
    for (const Case& c : cases) {
        log.SetLevel(c.logLevel);
        const std::string token = "token-" + std::to_string(++serial);
        log.log(c.messageLevel, "%s\n", token.c_str());
        const std::string text = ReadFile(log.GetFilename());
        EXPECT_EQ(Contains(text, token), c.written) << TarnLog::GetLevelName(c.logLevel) << " gets "
                                                    << TarnLog::GetLevelName(c.messageLevel);
        if (c.written) {
            EXPECT_TRUE(Contains(text, std::string(c.mark) + token + "\r\n")) << token;
        }
    }
}

TEST_F(LogTest, CensusCountsLogsThatPassVerboseLines) {
    // Other logs of this process may pass verbose lines: compare with them.
    const bool before = TarnLogCensus::AnyVerbose();
    {
        TarnLog first("census-a", 1, LOG_VERBOSE, true);
        TarnLog second("census-b", 1, LOG_WARNING, true);
        EXPECT_TRUE(TarnLogCensus::AnyVerbose());
        second.SetLevel("ANY");
        first.SetLevel(LOG_INFO);
        EXPECT_TRUE(TarnLogCensus::AnyVerbose());  // second passes them now
        second.SetLevel(LOG_ERROR);
        EXPECT_EQ(TarnLogCensus::AnyVerbose(), before);
        first.SetLevel(LOG_VERBOSE);
        first.SetLevel(LOG_VERBOSE);  // counted once
        first.SetLevel(LOG_WARNING);
        EXPECT_EQ(TarnLogCensus::AnyVerbose(), before);
        second.SetLevel(LOG_VERBOSE);
    }
    EXPECT_EQ(TarnLogCensus::AnyVerbose(), before);  // a verbose log that goes leaves the count
}

TEST_F(LogTest, NullLevelPrintsErrorsToConsoleOnly) {
    TarnLog log("nulllevel", 1, LOG_INFO, true);
    log.SetLevel("no-such-level");
    ASSERT_EQ(log.GetLevel(), LOG_NULL);
    const size_t before = ReadFile(log.GetFilename()).size();
    StdoutCapture console;
    log.log(LOG_ERROR, "broken %d\n", 42);
    log.log(LOG_WARNING, "bent %s\n", "pipe");
    log.log(LOG_INFO, "quiet\n");
    EXPECT_EQ(console.Take(), "broken 42\nbent pipe\n");  // no time stamp
    EXPECT_EQ(ReadFile(log.GetFilename()).size(), before);
}

TEST_F(LogTest, CreationCorrectsZeroFilesAndNullLevel) {
    StdoutCapture console;
    TarnLog log("zeroes", 0, LOG_NULL, false);
    const std::string text = console.Take();
    EXPECT_TRUE(Contains(text, "Requested to create 0 log files, 1 assumed\n"));
    EXPECT_TRUE(Contains(text, "Requested to create log level LOG_NULL, LOG_WARNING assumed\n"));
    EXPECT_EQ(log.GetLevel(), LOG_WARNING);
    EXPECT_EQ(log.GetNumberOfFiles(), 1u);
    EXPECT_EQ(log.GetAsString(), "logs/zeroes_%02d.txt WARNING 0");
}

TEST_F(LogTest, SettingsFromConfiguration) {
    struct Case {
        const char* attributes;
        unsigned files;
        LogLevel level;
        bool flush;
        bool complaint;
    };
    const Case cases[] = {
        {R"(NumberOfFiles="4" Level="verbose" Flush="True")", 4, LOG_VERBOSE, true, false},
        {R"(NumberOfFiles="2" Level="loud" Flush="true")", 2, LOG_INFO, false, false},
        // No NumberOfFiles: the one file meant, without a word on the console
        // (each of a program's many logs said it).
        {R"(Level="error")", 1, LOG_ERROR, false, false},
        {R"(NumberOfFiles="0")", 1, LOG_INFO, false, true},
        {R"(NumberOfFiles="none")", 1, LOG_INFO, false, true},
    };
    int serial = 0;
    for (const Case& c : cases) {
        const std::string file = "config" + std::to_string(++serial) + ".xml";
        vesk::test::WriteFile(file, std::string("<VeskConfig><Configuration Name=\"t\"><Log ") + c.attributes +
                                        "/></Configuration></VeskConfig>\n");
        TarnXercesHelper config(file, "t");
        StdoutCapture console;
        TarnLog log("configured" + std::to_string(serial), &config);
        EXPECT_EQ(Contains(console.Take(), "Requested to create 0 log files, 1 assumed"), c.complaint) << c.attributes;
        EXPECT_EQ(log.GetNumberOfFiles(), c.files) << c.attributes;
        EXPECT_EQ(log.GetLevel(), c.level) << c.attributes;
        EXPECT_EQ(log.GetFlush(), c.flush) << c.attributes;
    }
    TarnLog plain("unconfigured", nullptr);
    EXPECT_EQ(plain.GetNumberOfFiles(), 3u);
    EXPECT_EQ(plain.GetLevel(), LOG_INFO);
    EXPECT_TRUE(plain.GetFlush());
}

// ---- Line format ---------------------------------------------------------------

TEST_F(LogTest, LineStampMarkAndConsoleEcho) {
    // Times whose every field has one digit, two digits, and the last
    // moment of a year.
    for (const int64_t micros : {1'700'000'123'456'789LL, 1'767'323'045'006'789LL, 1'767'225'599'999'999LL}) {
        tarn::plat::ManualClock clock(micros);
        ClockRestore restore;
        struct tm local {};
        int millis = 0;
        FixClock(clock, local, millis);
        char stamp[64];
        snprintf(stamp, sizeof(stamp), "%02d/%02d %02d:%02d:%02d.%03d", local.tm_mon + 1, local.tm_mday,
                 local.tm_hour, local.tm_min, local.tm_sec, millis);
        char echo[64];
        snprintf(echo, sizeof(echo), "%02d:%02d:%02d.%03d ", local.tm_hour, local.tm_min, local.tm_sec, millis);

        const std::string name = "stamp-" + std::to_string(micros);
        TarnLog log(name, 1, LOG_VERBOSE, true);
        StdoutCapture console;
        log.log(LOG_INFO, "plain %d\n", 1);
        log.log(LOG_ERROR, "failed %s\n", "badly");
        log.log(LOG_WARNING, "careful\n");
        EXPECT_EQ(console.Take(), std::string(echo) + "failed badly\n" + echo + "careful\n");

        const std::vector<std::string> lines = ReadLines(log.GetFilename());
        ASSERT_EQ(lines.size(), 6u);
        EXPECT_EQ(lines[0].rfind("VESK Version ", 0), 0u);
        EXPECT_EQ(lines[1], std::string(stamp) + " - -plain 1\r");
        EXPECT_EQ(lines[2], "");  // errors and warnings stand apart
        EXPECT_EQ(lines[3], std::string(stamp) + " -!ERROR!-failed badly\r");
        EXPECT_EQ(lines[4], "");
        EXPECT_EQ(lines[5], std::string(stamp) + " -!-careful\r");
    }
}

TEST_F(LogTest, OneLineEndAndCaretsForUnprintables) {
    TarnLog log("printable", 1, LOG_INFO, true);
    log.log(LOG_INFO, "bell\x07 high\xC8 tab\tend\n");
    log.log(LOG_INFO, "no line feed");
    log.log(LOG_INFO, "windows end\r\n");
    log.log(LOG_INFO, "two feeds\n\n");
    log.log(LOG_INFO, "cut%cat the NUL\n", 0);
    const std::string text = ReadFile(log.GetFilename());
    EXPECT_TRUE(Contains(text, "-bell^ high^ tab\tend\r\n"));
    EXPECT_TRUE(Contains(text, "-no line feed\r\n"));
    EXPECT_TRUE(Contains(text, "-windows end\r\n"));
    EXPECT_TRUE(Contains(text, "-two feeds\n\r\n"));  // only one trailing feed is ours
    EXPECT_TRUE(Contains(text, "-cut\r\n"));  // a message ends at its first NUL
    EXPECT_FALSE(Contains(text, "at the NUL"));
    EXPECT_EQ(Count(text, "\r\n"), 5u);
    EXPECT_EQ(Count(text, "\r\r"), 0u);
}

TEST_F(LogTest, LongMessageIsCut) {
    TarnLog log("long", 1, LOG_INFO, true);
    const std::string big(20000, 'x');
    log.log(LOG_INFO, "%s\n", big.c_str());
    const std::vector<std::string> lines = ReadLines(log.GetFilename());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].size(), 9999u + 1u);  // cut at the buffer, then CR (LF taken by getline)
    EXPECT_EQ(lines[1].back(), '\r');
}

// ---- Files and rotation ---------------------------------------------------------

TEST_F(LogTest, RotatesThroughNumberOfFiles) {
    TarnUtils::snManifestVersion = 210034;
    TarnLog::m_nMaxFileSize = 300;
    TarnLog log("rotate", 3, LOG_INFO, true);
    EXPECT_EQ(log.GetFilename(), "logs/rotate_01.txt");
    const std::string filler(80, 'r');
    std::vector<unsigned> numbers{log.GetFileNumber()};
    for (int i = 0; i < 40 && numbers.size() < 4; ++i) {
        log.log(LOG_INFO, "line %02d %s\n", i, filler.c_str());
        if (log.GetFileNumber() != numbers.back()) numbers.push_back(log.GetFileNumber());
    }
    EXPECT_EQ(numbers, (std::vector<unsigned>{1, 2, 3, 1}));
    EXPECT_EQ(log.GetFilename(), "logs/rotate_01.txt");

    for (const char* name : {"logs/rotate_01.txt", "logs/rotate_02.txt", "logs/rotate_03.txt"}) {
        const std::vector<std::string> lines = ReadLines(name);
        ASSERT_FALSE(lines.empty()) << name;
        EXPECT_TRUE(IsVersionLine(lines[0], "2.1.34")) << lines[0];
    }
    // The reused first file was truncated: it starts again after the version.
    EXPECT_EQ(ReadLines("logs/rotate_01.txt").size(), 1u);
    const std::string second = ReadFile("logs/rotate_02.txt");
    EXPECT_TRUE(Contains(second, "line 03 ")) << second;
    EXPECT_FALSE(Contains(second, "line 00 "));
}

// A log that neither flushes per line nor writes in blocks is rotated by
// the shared writer: the thread that puts the line that fills the file
// never waits for the next file to open. Here the next file is a FIFO no
// one reads yet (its open blocks until a reader comes). Every line lands
// once, in order, in the old file or the new one.
TEST_F(LogTest, ABufferedLogIsRotatedByTheWriterNotTheThreadThatFilledIt) {
    TarnLog::m_nMaxFileSize = 300;
    TarnLog::MakeDir("logs");
    std::filesystem::remove("logs/stallrot_02.txt");
    ASSERT_EQ(mkfifo("logs/stallrot_02.txt", 0644), 0);
    auto log = std::make_unique<TarnLog>("stallrot", 2, LOG_INFO, false);
    // About 3 fill a file. The second file must not fill too: its rotation
    // would start the first file again (two files), and whether the writer
    // gets to it in time is up to the scheduler.
    constexpr int kLines = 5;
    auto putter = std::async(std::launch::async, [&] {
        for (int i = 0; i < kLines; ++i) log->log(LOG_INFO, "line %02d %s\n", i, std::string(80, 'q').c_str());
    });
    // The writer's turn comes while the lines are put, or here.
    std::thread writer([] { TarnLogWriter::Instance().WriteAll(); });
    const bool putting = putter.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    const int reader = ::open("logs/stallrot_02.txt", O_RDONLY);
    ASSERT_NE(reader, -1);
    putter.wait();
    writer.join();
    EXPECT_TRUE(putting) << "a line waited for the next file to open";
    log.reset();
    const std::string fifo = ReadToEnd(reader);

    EXPECT_EQ(fifo.rfind("VESK Version ", 0), 0u) << fifo;
    const std::string all = ReadFile("logs/stallrot_01.txt") + fifo;
    size_t at = 0;
    for (int i = 0; i < kLines; ++i) {
        const std::string line = "line " + std::string(i < 10 ? "0" : "") + std::to_string(i) + " ";
        at = all.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << all;
        EXPECT_EQ(all.find(line, at + 1), std::string::npos) << line;
    }
}

TEST_F(LogTest, FolderFollowsConfigurationName) {
    struct Case {
        const char* config;
        const char* name;
        const char* pattern;
        const char* file;
    };
    const Case cases[] = {
        {"", "engine", "logs/engine_%02d.txt", "logs/engine_01.txt"},
        {".", "engine2", "logs/engine2_%02d.txt", "logs/engine2_01.txt"},
        {"prod", "engine", "logs/prod/engine_%02d.txt", "logs/prod/engine_01.txt"},
        {"", "100%full", "logs/100%%full_%02d.txt", "logs/100%full_01.txt"},
        // A configuration named by a script stays one folder inside logs/.
        {"../../up", "engine", "logs/_._.._up/engine_%02d.txt", "logs/_._.._up/engine_01.txt"},
        {"/tmp", "engine", "logs/_tmp/engine_%02d.txt", "logs/_tmp/engine_01.txt"},
    };
    for (const Case& c : cases) {
        TarnUtils::vesk_config = c.config;
        TarnLog log(c.name, 2, LOG_INFO, true);
        EXPECT_EQ(log.GetPattern(), c.pattern);
        EXPECT_EQ(log.GetFilename(), c.file);
        EXPECT_TRUE(std::filesystem::exists(c.file)) << c.file;
    }
    EXPECT_TRUE(std::filesystem::is_directory("logs/prod/vxi"));
    EXPECT_TRUE(std::filesystem::is_directory("logs/vxi"));
}

TEST_F(LogTest, UnwritableFolderReportsAndKeepsErrorsOnConsole) {
    TarnLog::GetScreenOutputLog(true);  // made here, not in the blocked folder
    TarnLog::MakeDir("blocked");
    vesk::test::WriteFile("blocked/logs", "a file where the folder should be");
    const std::filesystem::path home = std::filesystem::current_path();
    std::filesystem::current_path("blocked");
    StdoutCapture console;
    {
        TarnLog log("nowhere", 1, LOG_INFO, true);
        EXPECT_EQ(log.GetFilename(), "");
        log.log(LOG_ERROR, "still seen\n");
    }
    const std::string text = console.Take();
    std::filesystem::current_path(home);
    EXPECT_TRUE(Contains(text, "Unable to create log directory 'logs'\n")) << text;
    EXPECT_TRUE(Contains(text, "Unable to open log file 'logs/nowhere_01.txt', error ")) << text;
    EXPECT_TRUE(Contains(text, " still seen\n")) << text;
}

// ---- One file, many logs, many threads ----------------------------------------

// A log that writes in blocks: the file is made and headed as always and
// never held open; lines wait in memory and reach the file, in order, when
// the shared writer's lag has passed on the process clock, when a block
// fills, when the log is flushed, rotated or closed.
TEST_F(LogTest, ALogWritingInBlocksHoldsNoDescriptorAndKeepsEveryLineInOrder) {
    // Outlives the test: the writer may still read it as the test ends.
    static tarn::plat::ManualClock clock;
    tarn::plat::Clock::SetSource(&clock);
    vesk::test::WriteFile("logs/blocks_01.txt", "a line of an earlier run\n");
    auto log = std::make_unique<TarnLog>("blocks", 2, LOG_INFO, false);
    log->WriteInBlocks();
    const std::string path = log->GetFilename();
    EXPECT_EQ(path, "logs/blocks_01.txt");
    EXPECT_FALSE(Contains(ReadFile(path), "earlier run"));
    EXPECT_EQ(Count(ReadFile(path), "VESK Version"), 1u);
    log->log(LOG_VERBOSE, "filtered\n");
    log->log(LOG_INFO, "first line\n");
    log->log(LOG_INFO, "second line\n");
    EXPECT_EQ(OpenDescriptors(path), 0);
    EXPECT_FALSE(Contains(ReadFile(path), "first line"));  // the clock has not moved
    clock.AdvanceMillis(TarnLogWriter::kLagMillis);
    EXPECT_TRUE(vesk::test::Eventually([&] { return Contains(ReadFile(path), "second line"); }));

    // A full block is written at once, without the writer.
    const std::string filler(100, 'x');
    for (int i = 0; i < 180; ++i) log->log(LOG_INFO, "filler %d %s\n", i, filler.c_str());
    EXPECT_TRUE(Contains(ReadFile(path), "filler 100 "));
    log->log(LOG_INFO, "flushed line\n");
    TarnLog::Flush(log.get());
    EXPECT_TRUE(Contains(ReadFile(path), "flushed line"));
    // Opened again with its own pattern: the file is not made afresh.
    log->Open("");
    log->log(LOG_INFO, "after open\n");
    log->log(LOG_WARNING, "last line\n");
    EXPECT_EQ(OpenDescriptors(path), 0);
    log.reset();

    const std::string text = ReadFile(path);
    EXPECT_EQ(Count(text, "VESK Version"), 1u);
    EXPECT_FALSE(Contains(text, "filtered"));
    size_t at = 0;
    for (const char* line : {"first line", "second line", "filler 0 ", "filler 179 ", "flushed line", "after open",
                             "last line"}) {
        at = text.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << " in " << text;
    }
}

// A block enrolled after another but due before it (the process clock was
// replaced by one that is behind) is written when it falls due, without
// waiting for the other.
TEST_F(LogTest, ABlockDueSoonerIsWrittenFirstWhateverItsTurnToEnrol) {
    // Outlive the test: the writer may still read them as the test ends.
    static tarn::plat::ManualClock ahead(1'700'000'000'000'000LL, 50'000'000);
    static tarn::plat::ManualClock behind(1'700'000'000'000'000LL, 49'500'000);
    tarn::plat::Clock::SetSource(&ahead);
    TarnLog later("dueorder-later", 1, LOG_INFO, false);
    later.WriteInBlocks();
    later.log(LOG_INFO, "due later\n");  // due at 51.0 s
    tarn::plat::Clock::SetSource(&behind);
    TarnLog sooner("dueorder-sooner", 1, LOG_INFO, false);
    sooner.WriteInBlocks();
    sooner.log(LOG_INFO, "due sooner\n");  // due at 50.5 s

    behind.AdvanceMillis(TarnLogWriter::kLagMillis);
    EXPECT_TRUE(vesk::test::Eventually([&] { return Contains(ReadFile(sooner.GetFilename()), "due sooner"); }));
    EXPECT_FALSE(Contains(ReadFile(later.GetFilename()), "due later"));
    behind.AdvanceMillis(500);
    EXPECT_TRUE(vesk::test::Eventually([&] { return Contains(ReadFile(later.GetFilename()), "due later"); }));
}

// Rotation and many threads: each file starts with its head, every line is
// found once, whole, and each thread's lines stay in order.
TEST_F(LogTest, BlocksRotateAndKeepEveryThreadsLinesInOrder) {
    constexpr int kThreads = 4;
    constexpr int kLines = 400;
    TarnLog::m_nMaxFileSize = 20000;
    TarnLog log("blockcrowd", 99, LOG_INFO, false);
    log.WriteInBlocks();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&log, t] {
            for (int i = 0; i < kLines; ++i) log.log(LOG_INFO, "thread %d line %04d\n", t, i);
        });
    }
    for (std::thread& thread : threads) thread.join();
    TarnLog::Flush(&log);
    std::string all;
    for (unsigned n = 1; n <= log.GetFileNumber(); ++n) {
        const std::string text = ReadFile("logs/blockcrowd_" + std::string(n < 10 ? "0" : "") + std::to_string(n) + ".txt");
        EXPECT_EQ(text.rfind("VESK Version ", 0), 0u) << n;
        all += text;
    }
    EXPECT_GT(log.GetFileNumber(), 3u);
    for (int t = 0; t < kThreads; ++t) {
        size_t at = 0;
        for (int i = 0; i < kLines; ++i) {
            char line[64];
            snprintf(line, sizeof(line), "thread %d line %04d\r\n", t, i);
            at = all.find(line, at);
            ASSERT_NE(at, std::string::npos) << line;
            EXPECT_EQ(all.find(line, at + 1), std::string::npos) << line;
        }
    }
}

// Lines still waiting when the process ends are written by its exit.
TEST(LogExitTest, BlocksWaitingAtExitAreWritten) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a child of its own, not a copy of this one's threads
    TarnLog::MakeDir("logs");
    std::filesystem::remove("logs/atexit_01.txt");
    EXPECT_EXIT(
        {
            static TarnLog* kept = new TarnLog("atexit", 1, LOG_INFO, false);
            kept->WriteInBlocks();
            kept->log(LOG_INFO, "last words\n");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(Contains(ReadFile("logs/atexit_01.txt"), "last words"));
}

// Every byte of a log file, for a fixed set of lines at a fixed time, with
// the file flushed per line and without (the log closed before reading).
TEST_F(LogTest, FileBytesAreExactlyTheLinesWritten) {
    TarnUtils::snManifestVersion = 210034;
    tarn::plat::ManualClock clock(1'767'323'045'006'789LL);
    ClockRestore restore;
    struct tm local {};
    int millis = 0;
    FixClock(clock, local, millis);
    char stamp[64];
    snprintf(stamp, sizeof(stamp), "%02d/%02d %02d:%02d:%02d.%03d", local.tm_mon + 1, local.tm_mday, local.tm_hour,
             local.tm_min, local.tm_sec, millis);
    const std::string s(stamp);
    const std::string expected = s + " - -INVITE sip:4321@127.0.0.1:5062 channel 7\r\n" +
                                 "\n" + s + " -!-no channel free for call 9@host, 486\r\n" +
                                 "\n" + s + " -!ERROR!-socket 12 failed: 100% gone\r\n" +
                                 s + " - -bell^ tab\tend\r\n" +
                                 s + " - -no line feed\r\n" +
                                 s + " - -windows end\r\n" +
                                 s + " - -two feeds\n\r\n";
    for (const bool flush : {true, false}) {
        const std::string name = flush ? "bytes-flushed" : "bytes-waiting";
        std::string file;
        {
            StdoutCapture console;
            TarnLog log(name, 1, LOG_INFO, flush);
            file = log.GetFilename();
            log.log(LOG_INFO, "INVITE sip:%s@127.0.0.1:%d channel %d\n", "4321", 5062, 7);
            log.log(LOG_VERBOSE, "not at this level\n");
            log.log(LOG_WARNING, "no channel free for call %s, %d\n", "9@host", 486);
            log.log(LOG_ERROR, "socket %d failed: 100%% gone\n", 12);
            log.log(LOG_INFO, "bell\x07 tab\tend\n");
            log.log(LOG_INFO, "no line feed");
            log.log(LOG_INFO, "windows end\r\n");
            log.log(LOG_INFO, "two feeds\n\n");
        }
        const std::string text = ReadFile(file);
        const size_t firstEnd = text.find('\n');
        ASSERT_NE(firstEnd, std::string::npos) << name;
        EXPECT_TRUE(IsVersionLine(text.substr(0, firstEnd), "2.1.34")) << name;
        EXPECT_EQ(text.substr(firstEnd + 1), expected) << name;
    }
}

// A warning of a log that does not flush per line reaches its file by
// itself, soon: nothing else is written, the log stays open.
TEST_F(LogTest, AWarningReachesTheFileWithoutFlushPerLine) {
    StdoutCapture console;
    TarnLog log("warning-soon", 1, LOG_INFO, false);
    log.log(LOG_WARNING, "retransmission limit for call %d\n", 42);
    EXPECT_TRUE(vesk::test::Eventually(
        [&] { return Contains(ReadFile(log.GetFilename()), "-!-retransmission limit for call 42\r\n"); }));
}

// Lines of a log that does not flush per line, written just before the
// process ends by exit, by abort or by a fault, are in the file.
TEST(LogExitTest, LinesWrittenJustBeforeExitAbortOrAFaultAreInTheFile) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TarnLog::MakeDir("logs");
    enum class End { Exit, Abort, Fault };
    struct Case {
        const char* name;
        End end;
    };
    for (const Case& c : {Case{"endexit", End::Exit}, Case{"endabort", End::Abort}, Case{"endfault", End::Fault}}) {
        const std::string file = std::string("logs/") + c.name + "_01.txt";
        std::filesystem::remove(file);
        auto body = [&] {
            // The fault ends the process as the system does (no sanitizer's
            // report turning it into an abort).
            if (c.end == End::Fault) signal(SIGSEGV, SIG_DFL);
            static TarnLog* kept = new TarnLog(c.name, 1, LOG_INFO, false);
            kept->log(LOG_INFO, "info before the end\n");
            kept->log(LOG_WARNING, "warning before the end\n");
            if (c.end == End::Abort) std::abort();
            if (c.end == End::Fault) {
                // A page nothing may touch: a real fault, not one a
                // sanitizer's check reports before it happens.
                void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                *static_cast<volatile int*>(page) = 1;
            }
            std::exit(0);
        };
        switch (c.end) {
            case End::Exit: EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), ""); break;
            case End::Abort: EXPECT_EXIT(body(), ::testing::KilledBySignal(SIGABRT), ""); break;
            case End::Fault: EXPECT_EXIT(body(), ::testing::KilledBySignal(SIGSEGV), ""); break;
        }
        const std::string text = ReadFile(file);
        EXPECT_TRUE(Contains(text, "- -info before the end\r\n")) << c.name;
        EXPECT_TRUE(Contains(text, "-!-warning before the end\r\n")) << c.name;
    }
}

TEST_F(LogTest, LogsOfOneNameShareTheFile) {
    auto first = std::make_unique<TarnLog>("shared", 2, LOG_INFO, true);
    first->log(LOG_INFO, "first before\n");
    auto second = std::make_unique<TarnLog>("shared", 2, LOG_INFO, false);
    EXPECT_EQ(second->GetFilename(), first->GetFilename());
    second->log(LOG_INFO, "second one\n");
    first->log(LOG_INFO, "first after\n");
    second.reset();
    first->log(LOG_INFO, "first alone\n");
    const std::string text = ReadFile(first->GetFilename());
    EXPECT_EQ(Count(text, "VESK Version"), 1u);
    for (const char* piece : {"first before", "second one", "first after", "first alone"}) {
        EXPECT_TRUE(Contains(text, piece)) << piece;
    }
    EXPECT_LT(text.find("first before"), text.find("second one"));
    EXPECT_LT(text.find("first after"), text.find("first alone"));
    first.reset();
    // A new run of the name starts the file afresh.
    TarnLog again("shared", 2, LOG_INFO, true);
    EXPECT_FALSE(Contains(ReadFile(again.GetFilename()), "first before"));
}

// Several threads, two logs of one name, rotation on the way: every line is
// found exactly once, whole.
TEST_F(LogTest, ConcurrentWritersLoseNoLines) {
    constexpr int kThreads = 6;
    constexpr int kLines = 300;
    TarnLog::m_nMaxFileSize = 6000;
    TarnLog a("crowd", 99, LOG_INFO, false);
    TarnLog b("crowd", 99, LOG_INFO, true);
    StdoutCapture console;  // the warnings' echo
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            TarnLog& log = t % 2 ? a : b;
            for (int i = 0; i < kLines; ++i) {
                log.log(i % 10 ? LOG_INFO : LOG_WARNING, "T%d L%d payload-%d-%d\n", t, i, t, i);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    TarnLog::Flush(&a);
    ASSERT_LT(a.GetFileNumber(), 99u);  // no file was reused
    EXPECT_GT(a.GetFileNumber(), 3u);   // and the log did rotate

    std::set<std::pair<int, int>> seen;
    for (unsigned n = 1; n <= a.GetFileNumber(); ++n) {
        char name[64];
        snprintf(name, sizeof(name), "logs/crowd_%02u.txt", n);
        for (const std::string& line : ReadLines(name)) {
            if (line.empty() || line.rfind("VESK Version", 0) == 0 || line.find("Flushed") != std::string::npos) {
                continue;
            }
            int t = -1, i = -1, t2 = -2, i2 = -2, end = 0;
            char mark = 0;
            const bool parsed = IsStamp(line, 0) &&
                                sscanf(line.c_str() + 18, " -%c-T%d L%d payload-%d-%d\r%n", &mark, &t, &i, &t2, &i2,
                                       &end) == 5 &&
                                static_cast<size_t>(18 + end) == line.size() && (mark == ' ' || mark == '!');
            ASSERT_TRUE(parsed) << name << ": '" << line << "'";
            EXPECT_EQ(t, t2);
            EXPECT_EQ(i, i2);
            EXPECT_TRUE(seen.insert({t, i}).second) << line;
        }
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

// ---- set log ------------------------------------------------------------------

TEST_F(LogTest, SetLogRejectsBadCommands) {
    struct Case {
        std::vector<std::string> words;
        const char* console;
    };
    const Case cases[] = {
        {{"set"}, ""},
        {{"set", "logs", "level", "error"}, ""},
        {{"set", "log"}, "No argument. Format: set log level/flush value [instance]\n"},
        {{"set", "log", "level"}, "No argument. Format: set log level/flush value [instance]\n"},
        {{"set", "log", "level", "loud"}, "Illegal log level 'loud'\n"},
        {{"set", "log", "level", "null"}, "Illegal log level 'null'\n"},
        {{"set", "log", "flush", "maybe"}, "Illegal log flush value 'maybe', should be true or false\n"},
    };
    TarnLog log("untouched", 1, LOG_INFO, true);
    for (const Case& c : cases) {
        StdoutCapture console;
        TarnLog::SetLogCommandHandler(c.words);
        EXPECT_EQ(console.Take(), c.console);
        EXPECT_EQ(log.GetLevel(), LOG_INFO);
        EXPECT_TRUE(log.GetFlush());
    }
    EXPECT_FALSE(Contains(ReadFile(log.GetFilename()), "Set log"));
}

TEST_F(LogTest, SetLogWithInstanceChangesOnlyMatchingLogs) {
    TarnLog callwire("callwire", 1, LOG_INFO, true);
    TarnLog other("mediawire", 1, LOG_INFO, true);
    TarnCounter::CounterDescriptor* bags = TarnCounter::GetDescriptor("TarnParameters", true);
    ASSERT_NE(bags, nullptr);
    const int64_t liveBags = bags->m_nLive;

    TarnLog::SetLogCommandHandler({"set", "log", "level", "verbose", "callwire"});
    EXPECT_EQ(callwire.GetLevel(), LOG_VERBOSE);
    EXPECT_EQ(other.GetLevel(), LOG_INFO);
    const std::string text = ReadFile(callwire.GetFilename());
    EXPECT_TRUE(Contains(text, "-!-Set log 'logs/callwire_%02d.txt' level to 'verbose'\r\n")) << text;
    EXPECT_FALSE(Contains(ReadFile(other.GetFilename()), "Set log"));
    EXPECT_TRUE(Contains(ReadFile(g_pLog->GetFilename()), "Setting log level to 'verbose'"));
    EXPECT_EQ(bags->m_nLive, liveBags);  // the command's bag is freed

    TarnLog::SetLogCommandHandler({"set", "log", "flush", "false", "mediawire"});
    EXPECT_FALSE(other.GetFlush());
    EXPECT_TRUE(callwire.GetFlush());
    TarnLog::Flush(&other);
    EXPECT_TRUE(Contains(ReadFile(other.GetFilename()), "-!-Set log 'logs/mediawire_%02d.txt' flush to 'false'"));
}

TEST_F(LogTest, SetLogWithoutInstanceChangesEveryLog) {
    TarnLog one("every-one", 1, LOG_INFO, true);
    TarnLog two("every-two", 1, LOG_WARNING, true);
    // The walk reaches the logs that outlive the test too: they get their
    // flushing back, so the tests after this one find them as made.
    TarnLog* screen = TarnLog::GetScreenOutputLog(false);
    const bool screenFlush = screen != nullptr && screen->GetFlush();
    const bool mainFlush = g_pLog->GetFlush();
    struct Restore {
        std::function<void()> undo;
        ~Restore() { undo(); }
    } restore{[&] {
        if (screen != nullptr) screen->SetFlush(screenFlush);
        g_pLog->SetFlush(mainFlush);
    }};
    TarnLog::SetLogCommandHandler({"set", "log", "flush", "false"});
    EXPECT_FALSE(one.GetFlush());
    EXPECT_FALSE(two.GetFlush());
    EXPECT_FALSE(g_pLog->GetFlush());
    TarnLog::SetLogCommandHandler({"set", "log", "flush", "true"});
    EXPECT_TRUE(one.GetFlush());
    EXPECT_TRUE(g_pLog->GetFlush());
    // Without an instance the line is INFO: a WARNING log does not keep it.
    EXPECT_TRUE(Contains(ReadFile(one.GetFilename()), "- -Set log 'logs/every-one_%02d.txt' flush to 'true'\r\n"));
    EXPECT_FALSE(Contains(ReadFile(two.GetFilename()), "Set log"));

    TarnLog::SetLogCommandHandler({"set", "log", "level", "error", "every-"});
    EXPECT_EQ(one.GetLevel(), LOG_ERROR);
    EXPECT_EQ(two.GetLevel(), LOG_ERROR);
    EXPECT_EQ(g_pLog->GetLevel(), LOG_INFO);
}

TEST_F(LogTest, FlushAllReachesEveryLog) {
    TarnLog one("flushed-one", 1, LOG_INFO, false);
    TarnLog two("flushed-two", 1, LOG_INFO, false);
    one.log(LOG_INFO, "pending\n");
    TarnLog::FlushAll();
    const std::string text = ReadFile(one.GetFilename());
    EXPECT_TRUE(Contains(text, "pending"));
    EXPECT_TRUE(Contains(text, "- -Flushed\r\n"));
    EXPECT_TRUE(Contains(ReadFile(two.GetFilename()), "- -Flushed\r\n"));
    EXPECT_TRUE(Contains(ReadFile(g_pLog->GetFilename()), "All logs flushed"));
}

// ---- Copies: screen output, warning handler, wide writes, warnings files -------

std::atomic<int> g_handled{0};
std::string g_lastHandled;  // written by the test's own thread only
void CountWarning(const char* line) {
    ++g_handled;
    g_lastHandled = line;
}

TEST_F(LogTest, ErrorsAndWarningsAreCopiedToScreenOutput) {
    TarnLog log("copied", 1, LOG_INFO, true);
    g_handled = 0;
    TarnLog::m_WarningHandler = CountWarning;
    StdoutCapture console;
    log.log(LOG_ERROR, "disk on fire %d%%\n", 100);
    log.log(LOG_WARNING, "smoke\n");
    log.log(LOG_INFO, "just info\n");
    const std::string echoed = console.Take();
    EXPECT_EQ(Count(echoed, "disk on fire 100%"), 1u);  // the copy is not echoed again
    EXPECT_EQ(g_handled.load(), 2);
    EXPECT_TRUE(Contains(g_lastHandled, "-!-smoke\r\n"));

    TarnLog* screen = TarnLog::GetScreenOutputLog(false);
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->GetLevel(), LOG_INFO);
    EXPECT_EQ(screen->GetNumberOfFiles(), 20u);
    // Written by the log's writer soon, not by the thread that warned.
    EXPECT_FALSE(screen->GetFlush());
    EXPECT_EQ(screen->GetPattern(), "logs/screen-output_%02d.txt");
    // An earlier test may have left the screen log rotating: a line can
    // still land at the end of the file before the one now named.
    auto screenLines = [&] {
        std::vector<std::string> lines;
        const unsigned last = screen->GetFileNumber();
        for (unsigned n = last > 1 ? last - 1 : last; n <= last; ++n) {
            char name[64];
            snprintf(name, sizeof(name), "logs/screen-output_%02u.txt", n);
            for (std::string& line : ReadLines(name)) lines.push_back(std::move(line));
        }
        return lines;
    };
    auto screenText = [&] {
        std::string text;
        for (const std::string& line : screenLines()) text += line + "\n";
        return text;
    };
    ASSERT_TRUE(vesk::test::Eventually([&] { return Contains(screenText(), "-!-smoke\r\n"); }));
    const std::string text = screenText();
    std::string copy;
    for (const std::string& line : screenLines()) {
        if (Contains(line, "disk on fire")) copy = line;
    }
    EXPECT_TRUE(IsStamp(copy, 0) && copy.compare(18, 4, " -!-") == 0 && IsStamp(copy, 22)) << copy;
    EXPECT_EQ(copy.substr(40), " -!ERROR!-disk on fire 100\r");  // RemovePercents took the "%"
    EXPECT_TRUE(Contains(text, "-!-smoke\r\n"));
    EXPECT_FALSE(Contains(text, "just info"));
}

TEST_F(LogTest, WideWriteGoesStraightToTheFile) {
    TarnLog log("wide", 1, LOG_INFO, true);
    WideLog(log, LOG_INFO, L"VXI", L"count %d name %ls sign \u00e9\n", 7, L"wide");
    WideLog(log, LOG_VERBOSE, L"VXI", L"hidden %d\n", 8);
    log.log(LOG_INFO, "after\n");
    const std::string text = ReadFile(log.GetFilename());
    EXPECT_TRUE(Contains(text, "\nVXI count 7 name wide sign ^\n")) << text;
    EXPECT_FALSE(Contains(text, "hidden"));
    EXPECT_TRUE(Contains(text, "- -after\r\n"));
}

// A wide text longer than a line is cut at the line's size, nothing of the
// buffer beyond what the text filled is written.
TEST_F(LogTest, WideTextLongerThanALineIsCut) {
    TarnLog log("widelong", 1, LOG_INFO, true);
    const std::wstring longText(12000, L'w');
    WideLog(log, LOG_INFO, L"VXI", L"%ls\n", longText.c_str());
    log.log(LOG_INFO, "after\n");
    const std::string text = ReadFile(log.GetFilename());
    const size_t start = text.find("VXI w");
    ASSERT_NE(start, std::string::npos) << text.substr(0, 200);
    const size_t run = text.find_first_not_of('w', start + 4) - (start + 4);
    EXPECT_EQ(run, 9999u);
    EXPECT_EQ(text.find_first_not_of("- 0123456789:./\r\n", start + 4 + run), text.find("after", start))
        << text.substr(start + 4 + run, 80);
}

TEST_F(LogTest, PutWarningAlternatesTwoFiles) {
    // The warnings files and their size limit are set once per process.
    static bool ran = false;
    if (ran) GTEST_SKIP() << "the warnings files are already in use in this process";
    ran = true;
    TarnLog::m_nMaxFileSize = 50;
    const std::string texts[] = {"one: 30 bytes of warning text\n", "two: 30 bytes of warning text\n",
                                 "three 30 bytes of warning text\n", "four: 30 bytes of warning tex\n",
                                 "five: 30 bytes of warning tex\n"};
    for (const std::string& text : texts) TarnLog::PutWarning(text);
    EXPECT_EQ(ReadFile("logs/warnings1.txt"), texts[4]);
    EXPECT_EQ(ReadFile("logs/warnings2.txt"), texts[2] + texts[3]);
}

TEST_F(LogTest, WithoutListenerLoggingStaysInFiles) {
    EXPECT_EQ(TarnLog::m_pListener, nullptr);
    EXPECT_EQ(TarnLog::m_pScanner, nullptr);
    EXPECT_TRUE(Contains(ReadFile(g_pLog->GetFilename()),
                         "- -Unable to load log listener () 'LogListener.dll', will use files\r\n"));
}

}  // namespace
