// The engine log: file names, levels, line format, rotation, flushing,
// console and remote-monitor copies, and writers sharing one name.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Globals.h"
#include "TarnLogWriter.h"
#include "TarnXercesHelper.h"
#include "TestSupport.h"
#include "VruLog.h"
#include "platform/Clock.h"
#include "platform/Thread.h"

using vesk::test::ReadFile;
using vesk::test::ReadLines;
using vesk::test::ReadToEnd;
using vesk::test::StdoutCapture;
using vesk::test::WriteFile;

namespace {

// Every test starts without a Globals and with the process-wide settings
// unread; those that need configuration build a Globals of their own.
class VruLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_pGlobals = nullptr;
        VruLog::ResetSharedSettings();
    }
    void TearDown() override {
        m_pGlobals.reset();
        g_pGlobals = nullptr;
        VruLog::ResetSharedSettings();
    }

    Globals& MakeGlobals() {
        static char program[] = "brox";
        static char* argv[] = {program, nullptr};
        m_pGlobals = std::make_unique<Globals>(1, argv);
        g_pGlobals = m_pGlobals.get();
        return *m_pGlobals;
    }

    // A configuration file keeps the case of its values (SetConf does not).
    Globals& MakeGlobalsFromFile(const std::string& sections) {
        Globals& globals = MakeGlobals();
        WriteFile("vrulog-config.xml",
                  "<VeskConfig><Configuration Name=\"t\">" + sections + "</Configuration></VeskConfig>");
        auto store = std::make_unique<TarnXercesHelper>();
        EXPECT_FALSE(store->ParseConfigFile("vrulog-config.xml", "t"));
        globals.ReplaceConfigStore(std::move(store));
        return globals;
    }

    std::unique_ptr<Globals> m_pGlobals;
};

TEST_F(VruLogTest, FileNamesFollowNumberAndName) {
    std::filesystem::remove_all("logs");
    const struct {
        int number;
        const char* name;
        const char* file;
    } cases[] = {
        {0, "x", "logs/x-m_0_01.txt"},
        {7, "x", "logs/x-t_7_01.txt"},
        {3, "eng-thread", "logs/eng-thread-t_3_01.txt"},
        {-2, "neg", "logs/neg-t_-2_01.txt"},
        // A name from the script is one file inside logs/, never a format or a path.
        {1, "50%d", "logs/50_d-t_1_01.txt"},
        {0, "../../x", "logs/_._.._x-m_0_01.txt"},
        {2, "/tmp/abs", "logs/_tmp_abs-t_2_01.txt"},
        {0, ".hidden", "logs/_hidden-m_0_01.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        VruLog log(c.number, c.name);
        EXPECT_EQ(log.GetFileName(), c.file);
        EXPECT_TRUE(std::filesystem::exists(c.file)) << "the logs folder is made when missing";
        const std::string file = c.file;
        EXPECT_EQ(log.GetMutexName(), "_log_mut_" + file.substr(5, file.find(c.number != 0 ? "-t_" : "-m_") - 5) + "_");
    }
    EXPECT_FALSE(std::filesystem::exists("../x-m_0_01.txt"));
}

TEST_F(VruLogTest, LevelNamesBothWays) {
    const struct {
        const char* name;
        VruLog::LogLevel level;
    } cases[] = {{"null", VruLog::V_NULL},       {"Error", VruLog::V_ERROR}, {"WARNING", VruLog::V_WARNING},
                 {"info", VruLog::V_INFO},       {"Verbose", VruLog::V_VERBOSE}, {"VERBOSE", VruLog::V_VERBOSE},
                 {"vErBoSe", VruLog::V_VERBOSE}, {"any", VruLog::V_ANY},     {"debug", VruLog::V_NULL},
                 {"", VruLog::V_NULL}};
    for (const auto& c : cases) EXPECT_EQ(VruLog::GetLevelValue(c.name), c.level) << c.name;
    const char* names[] = {"NULL", "ERROR", "WARNING", "INFO", "VERBOSE", "ANY"};
    for (int i = 0; i <= 5; ++i) EXPECT_EQ(VruLog::GetLevelName(static_cast<VruLog::LogLevel>(i)), names[i]);
    EXPECT_EQ(VruLog::GetLevelName(static_cast<VruLog::LogLevel>(9)), "");
}

TEST_F(VruLogTest, WarningLevelFiltersPrintsAndKeepsAny) {
    VruLog log(1, "filter");
    log.SetLevel(VruLog::V_WARNING);
    StdoutCapture capture;
    log.log(VruLog::V_INFO, "info dropped\n");
    log.log(VruLog::V_WARNING, "warning kept\n");
    log.log(VruLog::V_ANY, "any kept\n");
    log.log(VruLog::V_ERROR, "error kept\n");
    const std::string console = capture.Take();

    const std::vector<std::string> lines = ReadLines(log.GetFileName());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("--warning kept\r"), std::string::npos);
    EXPECT_NE(lines[1].find("--any kept\r"), std::string::npos);
    EXPECT_NE(lines[2].find("-!ERROR!-error kept\r"), std::string::npos);
    EXPECT_NE(console.find("--warning kept\n"), std::string::npos) << console;
    EXPECT_NE(console.find("-!ERROR!-error kept\n"), std::string::npos) << console;
    EXPECT_EQ(console.find("any kept"), std::string::npos) << console;
    EXPECT_EQ(console.find("info dropped"), std::string::npos) << console;
}

TEST_F(VruLogTest, UnconfiguredLevelShowsOnlyErrorsAndWarningsBare) {
    for (bool withGlobals : {false, true}) {
        SCOPED_TRACE(withGlobals ? "a Globals without LogLevel" : "no Globals");
        if (withGlobals) MakeGlobals();
        VruLog log(withGlobals ? 2 : 1, "bare");
        StdoutCapture capture;
        log.log(VruLog::V_ERROR, "broken %d\n", 5);
        log.log(VruLog::V_WARNING, "careful\n");
        log.log(VruLog::V_INFO, "quiet\n");
        EXPECT_EQ(capture.Take(), "broken 5\ncareful\n");
        EXPECT_EQ(ReadFile(log.GetFileName()), "");
        EXPECT_EQ(log.GetLevel(), VruLog::V_NULL);
    }
}

TEST_F(VruLogTest, ConfiguredLevelIsFollowedWhileUnset) {
    Globals& globals = MakeGlobals();
    VruLog log(1, "configured");
    globals.SetConf("LogLevel", "Verbose");
    log.log(VruLog::V_VERBOSE, "seen\n");
    EXPECT_EQ(log.GetLevel(), VruLog::V_VERBOSE);

    VruLog other(2, "configured");
    globals.SetConf("LogLevel", "debug");
    StdoutCapture capture;
    other.log(VruLog::V_ERROR, "shown bare\n");
    EXPECT_EQ(capture.Take(), "shown bare\n");
    EXPECT_EQ(other.GetLevel(), VruLog::V_NULL);

    // A level set by the owner is kept.
    VruLog owned(3, "configured");
    owned.SetLevel(VruLog::V_ERROR);
    globals.SetConf("LogLevel", "any");
    owned.log(VruLog::V_INFO, "dropped\n");
    EXPECT_EQ(owned.GetLevel(), VruLog::V_ERROR);

    EXPECT_EQ(ReadLines(log.GetFileName()).size(), 1u);
    EXPECT_EQ(ReadFile(other.GetFileName()), "");
    EXPECT_EQ(ReadFile(owned.GetFileName()), "");
}

TEST_F(VruLogTest, LineFormatTimeThreadAndOneLineEnd) {
    tarn::plat::ManualClock clock(1'700'000'123'456'789LL);
    tarn::plat::Clock::SetSource(&clock);
    VruLog log(1, "format");
    log.SetLevel(VruLog::V_INFO);
    log.log(VruLog::V_INFO, "abc");
    log.log(VruLog::V_INFO, "abc\n");
    log.log(VruLog::V_INFO, "abc\r\n");
    log.log(VruLog::V_INFO, "a\tb\x01" "c\xe9\n");
    log.log(VruLog::V_INFO, "two\nlines\n");
    tarn::plat::Clock::SetSource(nullptr);

    const time_t seconds = 1'700'000'123;
    struct tm local {};
    localtime_r(&seconds, &local);
    char prefix[64];
    snprintf(prefix, sizeof(prefix), "%02d/%02d %02d:%02d:%02d.456 -%ld-", local.tm_mon + 1, local.tm_mday,
             local.tm_hour, local.tm_min, local.tm_sec, tarn::plat::CurrentThreadId());
    const std::string p = prefix;
    EXPECT_EQ(ReadFile(log.GetFileName()), p + "-abc\r\n" + p + "-abc\r\n" + p + "-abc\r\n" + p + "-a^b^c^\r\n" + p +
                                               "-two^lines\r\n");
}

TEST_F(VruLogTest, ALongMessageIsCutWithItsStampToTheLineLimit) {
    VruLog log(1, "long");
    log.SetLevel(VruLog::V_INFO);
    const std::string message(20000, 'x');
    log.log(VruLog::V_INFO, "%s", message.c_str());
    log.log(VruLog::V_INFO, "%s|%s", "short", "after");
    const std::vector<std::string> lines = ReadLines(log.GetFileName());
    ASSERT_EQ(lines.size(), 2u);
    // 9,999 bytes of stamp and message, then the CR (the LF ends the line).
    EXPECT_EQ(lines[0].size(), 10000u);
    EXPECT_EQ(lines[0].substr(lines[0].size() - 4), "xxx\r");
    EXPECT_EQ(lines[1].substr(lines[1].find("--") + 2), "short|after\r");
}

TEST_F(VruLogTest, RotationOverConfiguredFiles) {
    Globals& globals = MakeGlobals();
    globals.SetConf("NumberLogFiles", "3");
    globals.SetConf("MaxLogfileSize", "1000");
    VruLog log(4, "rot");
    log.SetLevel(VruLog::V_INFO);
    // Each line is well under 100 bytes: 11 to 20 lines go to a file before
    // it passes 1000 bytes and the next one takes over.
    const std::string filler(60, 'x');
    std::vector<int> indexes{log.GetFileIndex()};
    int i = 0;
    for (; indexes.size() < 4 && i < 1000; ++i) {
        log.log(VruLog::V_INFO, "%04d %s\n", i, filler.c_str());
        if (log.GetFileIndex() != indexes.back()) indexes.push_back(log.GetFileIndex());
    }
    EXPECT_EQ(indexes, (std::vector<int>{1, 2, 3, 1}));
    for (int more = 0; more < 3; ++more, ++i) log.log(VruLog::V_INFO, "%04d %s\n", i, filler.c_str());
    for (const char* name : {"logs/rot-t_4_02.txt", "logs/rot-t_4_03.txt"}) {
        const std::string text = ReadFile(name);
        EXPECT_GT(text.size(), 1000u) << name;
        EXPECT_LT(text.size(), 1100u) << name;
    }
    // File 01 was opened again, truncated: it holds only later lines.
    const std::vector<std::string> first = ReadLines("logs/rot-t_4_01.txt");
    ASSERT_EQ(first.size(), 3u);
    EXPECT_NE(first.front().find(std::to_string(i - 3) + " x"), std::string::npos) << first.front();
}

// The number of files is read once the configuration names it, also when
// lines were written before it did.
TEST_F(VruLogTest, NumberOfFilesConfiguredAfterTheFirstLinesIsUsed) {
    Globals& globals = MakeGlobals();
    globals.SetConf("MaxLogfileSize", "1000");
    VruLog log(5, "late");
    log.SetLevel(VruLog::V_INFO);
    log.log(VruLog::V_INFO, "before the number of files\n");
    globals.SetConf("NumberLogFiles", "3");
    const std::string filler(60, 'x');
    std::vector<int> indexes{log.GetFileIndex()};
    for (int i = 0; indexes.size() < 4 && i < 1000; ++i) {
        log.log(VruLog::V_INFO, "%04d %s\n", i, filler.c_str());
        if (log.GetFileIndex() != indexes.back()) indexes.push_back(log.GetFileIndex());
    }
    EXPECT_EQ(indexes, (std::vector<int>{1, 2, 3, 1}));
}

TEST_F(VruLogTest, WithoutNumberOfFilesTheFirstFileIsRewritten) {
    Globals& globals = MakeGlobals();
    globals.SetConf("MaxLogfileSize", "1000");
    VruLog log(5, "rot");
    log.SetLevel(VruLog::V_INFO);
    for (int i = 0; i < 40; ++i) {
        log.log(VruLog::V_INFO, "%04d %s\n", i, std::string(60, 'y').c_str());
        EXPECT_EQ(log.GetFileIndex(), 1);
    }
    EXPECT_LT(ReadFile("logs/rot-t_5_01.txt").size(), 1100u);
    EXPECT_FALSE(std::filesystem::exists("logs/rot-t_5_02.txt"));
}

TEST_F(VruLogTest, OnlyCapitalFalseTurnsFlushingOff) {
    const struct {
        const char* option;
        bool flushed;
    } cases[] = {{" Flush=\"False\"", false}, {" Flush=\"false\"", true}, {"", true}};
    int number = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        MakeGlobalsFromFile(std::string("<LogLevel Value=\"Info\"") + c.option + "/>");
        std::string fileName;
        {
            VruLog log(number++, "flush");
            fileName = log.GetFileName();
            log.log(VruLog::V_INFO, "first line\n");
            EXPECT_EQ(log.GetFlush(), c.flushed);
            EXPECT_EQ(ReadFile(fileName).empty(), !c.flushed);
        }
        // Closing writes whatever waited.
        EXPECT_NE(ReadFile(fileName).find("first line"), std::string::npos);
        m_pGlobals.reset();
        g_pGlobals = nullptr;
    }
}

// With flushing off, lines wait in memory until the process's log writer
// writes them, its lag after the first of them on the process clock; a log
// closed while its block waits writes it itself, and the writer's later
// turn finds nothing left (each line is in the file once).
TEST_F(VruLogTest, BufferedLinesReachTheFileWithinTheWritersLag) {
    // Outlives the test: the writer may still read it as the test ends.
    static tarn::plat::ManualClock clock;
    tarn::plat::Clock::SetSource(&clock);
    MakeGlobalsFromFile("<LogLevel Value=\"Info\" Flush=\"False\"/>");
    auto log = std::make_unique<VruLog>(11, "buffered");
    const std::string path = log->GetFileName();
    const auto written = [&path](const char* line) { return ReadFile(path).find(line) != std::string::npos; };
    log->log(VruLog::V_INFO, "first line\n");
    log->log(VruLog::V_INFO, "second line\n");
    EXPECT_EQ(ReadFile(path), "");  // the clock has not moved
    clock.AdvanceMillis(TarnLogWriter::kLagMillis);
    EXPECT_TRUE(vesk::test::Eventually([&] { return written("second line"); }));

    log->log(VruLog::V_INFO, "third line\n");  // a new block, enrolled again
    EXPECT_FALSE(written("third line"));
    log.reset();
    EXPECT_TRUE(written("third line"));
    clock.AdvanceMillis(TarnLogWriter::kLagMillis);
    TarnLogWriter::Instance().WriteAll();
    tarn::plat::Clock::SetSource(nullptr);

    const std::vector<std::string> lines = ReadLines(path);
    ASSERT_EQ(lines.size(), 3u);
    const char* expected[] = {"--first line\r", "--second line\r", "--third line\r"};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i]);
        const std::string& line = lines[i];
        const std::string_view tail(expected[i]);
        EXPECT_TRUE(line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
            << line;
    }
}

// With flushing off, the thread that puts a line never waits for a file to
// open. Here the next file of a rotation is a FIFO that no one reads yet:
// opening it blocks the log writer until a reader comes. Lines go on being
// put meanwhile, and each lands once, in order, in the old file (put before
// the writer's turn) or the new one.
TEST_F(VruLogTest, AFileThatBlocksHoldsUpTheWriterNotTheLines) {
    Globals& globals = MakeGlobalsFromFile("<LogLevel Value=\"Info\" Flush=\"False\"/>");
    globals.SetConf("NumberLogFiles", "2");
    globals.SetConf("MaxLogfileSize", "1000");
    std::filesystem::create_directories("logs");
    std::filesystem::remove("logs/stall-t_13_02.txt");
    ASSERT_EQ(mkfifo("logs/stall-t_13_02.txt", 0644), 0);
    auto log = std::make_unique<VruLog>(13, "stall");
    // About 11 lines fill a file: one rotation, to file 02.
    constexpr int kLines = 18;
    auto putter = std::async(std::launch::async, [&] {
        for (int i = 0; i < kLines; ++i) log->log(VruLog::V_INFO, "line %02d %s\n", i, std::string(60, 'z').c_str());
    });
    // The writer's turn comes while the lines are put, or here.
    std::thread writer([] { TarnLogWriter::Instance().WriteAll(); });
    const bool putting = putter.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // The reader lets the writer (or, before, the putting thread) go on.
    const int reader = ::open("logs/stall-t_13_02.txt", O_RDONLY);
    ASSERT_NE(reader, -1);
    putter.wait();
    writer.join();
    EXPECT_TRUE(putting) << "a line waited for the file to open";
    EXPECT_EQ(log->GetFileIndex(), 2);
    log.reset();
    const std::string fifo = ReadToEnd(reader);

    const std::string all = ReadFile("logs/stall-t_13_01.txt") + fifo;
    size_t at = 0;
    for (int i = 0; i < kLines; ++i) {
        const std::string line = "line " + std::string(i < 10 ? "0" : "") + std::to_string(i) + " ";
        at = all.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << all;
        EXPECT_EQ(all.find(line, at + 1), std::string::npos) << line;
    }
}

// The engine's end (_exit: no destructor runs, the logs stay open) writes
// the lines that wait, of every buffered log.
TEST_F(VruLogTest, TheEnginesEndWritesTheLinesThatWait) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            MakeGlobalsFromFile("<LogLevel Value=\"Info\" Flush=\"False\"/>");
            // As the engine's logs are at its end: never closed.
            auto* main = new VruLog(0, "ending");
            auto* thread = new VruLog(12, "ending");
            main->log(VruLog::V_INFO, "main line\n");
            thread->log(VruLog::V_INFO, "thread line\n");
            Globals::EndProcess(7);
        },
        ::testing::ExitedWithCode(7), "");
    EXPECT_NE(ReadFile("logs/ending-m_0_01.txt").find("main line"), std::string::npos);
    EXPECT_NE(ReadFile("logs/ending-t_12_01.txt").find("thread line"), std::string::npos);
}

TEST_F(VruLogTest, ErrorsAndWarningsGoToTheRemoteMonitor) {
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_NE(sock, -1);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length), 0);
    MakeGlobalsFromFile("<LogLevel Value=\"Warning\"/><Instance Name=\"eng\"/><RemoteMonitor Host=\"127.0.0.1\" Port=\"" +
                        std::to_string(ntohs(address.sin_port)) + "\"/>");
    VruLog log(1, "monitor");
    {
        StdoutCapture quiet;
        log.log(VruLog::V_ANY, "17 any is not sent\n");
        log.log(VruLog::V_INFO, "17 info is dropped\n");
        log.log(VruLog::V_WARNING, "12 channel trouble\n");
        log.log(VruLog::V_ERROR, "global trouble\n");
    }
    std::vector<std::string> received;
    for (int i = 0; i < 2; ++i) {
        pollfd p{sock, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);
        char buffer[512];
        const ssize_t n = recv(sock, buffer, sizeof(buffer), 0);
        ASSERT_GT(n, 0);
        received.emplace_back(buffer, static_cast<size_t>(n));
    }
    close(sock);
    EXPECT_EQ(received[0], " 0012-eng-12 channel trouble\n");
    EXPECT_EQ(received[1], " -GLB-eng-global trouble\n");
}

TEST_F(VruLogTest, UnopenableFileIsReportedOnce) {
    WriteFile("blocked", "a file where a folder should be");
    VruLog log(1, "blocked");
    StdoutCapture capture;
    log.Open("blocked/sub_%02d.txt");
    log.SetLevel(VruLog::V_ANY);
    log.log(VruLog::V_INFO, "lost\n");
    log.log(VruLog::V_INFO, "lost again\n");
    const std::string console = capture.Take();
    size_t count = 0;
    for (size_t at = console.find("Unable to open log file 'blocked/sub_01.txt'"); at != std::string::npos;
         at = console.find("Unable to open log file", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 1u) << console;
}

TEST_F(VruLogTest, ConcurrentWritersOfOneNameNeverTearLines) {
    // Two logs of one name and number write the same file; one lock is
    // shared by name, the file is appended to.
    VruLog first(9, "shared");
    VruLog second(9, "shared");
    VruLog other(10, "shared");
    for (VruLog* log : {&first, &second, &other}) log->SetLevel(VruLog::V_INFO);
    constexpr int kThreads = 6;
    constexpr int kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            VruLog& log = t % 3 == 0 ? first : t % 3 == 1 ? second : other;
            for (int i = 0; i < kLines; ++i) log.log(VruLog::V_INFO, "writer %d line %d %s\n", t, i, "payload");
        });
    }
    for (auto& thread : threads) thread.join();

    const std::regex shape(R"(^\d\d/\d\d \d\d:\d\d:\d\d\.\d\d\d -\d+--writer \d line \d+ payload\r$)");
    const std::vector<std::string> shared = ReadLines("logs/shared-t_9_01.txt");
    const std::vector<std::string> own = ReadLines("logs/shared-t_10_01.txt");
    EXPECT_EQ(shared.size(), static_cast<size_t>(4 * kLines));
    EXPECT_EQ(own.size(), static_cast<size_t>(2 * kLines));
    for (const auto* lines : {&shared, &own}) {
        for (const std::string& line : *lines) ASSERT_TRUE(std::regex_match(line, shape)) << line;
    }
}

}  // namespace
