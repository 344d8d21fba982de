// Process utilities: the usage report, version texts, clocks, the random
// generator, simple config files, log folders, the working folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "TarnGlobals.h"
#include "TarnLog.h"
#include "TarnThread.h"
#include "TarnUtils.h"
#include "TestSupport.h"
#include "platform/Clock.h"

namespace fs = std::filesystem;
using vesk::test::ReadFile;
using vesk::test::WriteFile;

namespace {

// Checks process-wide helpers by what they leave behind: datagrams on loopback, log text, files,
// return values and exit codes. The state these helpers use is static, so the fixture initialises
// the globals before a test and clears the clock source, manifest version and manifest endpoint
// after it. Tests that need an exact wall time install a ManualClock as the source. The random
// tests write the coarse clock TarnThread::m_nTimeNow instead and restore it themselves. Expected
// values are worked out apart from the tested code, with the C library for local time and with
// NextRandom and Inverse for the generator.
class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override { TarnGlobals::InitStatic(); }
    void TearDown() override {
        // The manual clocks are locals of the test bodies and are gone by the time TearDown runs,
        // so the pointer to them is dropped here, before the next test reads the time.
        tarn::plat::Clock::SetSource(nullptr);
        TarnUtils::SetManifestVersion(0);
        TarnUtils::SetManifestData("", "");
    }
    // Reads the file anew at each call, so a text taken before a step does not show what that step
    // logs. Call it after the step under test.
    static std::string LogText() { return ReadFile(g_pLog->GetFilename()); }
};

// A UDP socket bound to an ephemeral loopback port.
class UdpReceiver {
public:
    UdpReceiver() {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the zeroed address is 0, which lets the kernel pick a free one. getsockname
        // then tells which port it was.
        bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~UdpReceiver() { close(m_fd); }
    int Port() const { return m_port; }
    // The next datagram, or "<none>" when nothing comes within the wait.
    std::string Receive(int waitMs) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, waitMs) != 1) return "<none>";
        char buffer[2048];
        const ssize_t n = recv(m_fd, buffer, sizeof(buffer), 0);
        return n < 0 ? "<none>" : std::string(buffer, static_cast<size_t>(n));
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

TEST_F(ProcessTest, ManifestSendsHeadAndMessage) {
    UdpReceiver receiver;
    const std::string port = std::to_string(receiver.Port());

    // No version is set yet, so the text follows the leading "0 " directly, without the RW part.
    TarnUtils::Manifest("starting", "127.0.0.1", receiver.Port());
    EXPECT_EQ(receiver.Receive(5000), "0 starting");

    // The version packs three numbers into one: 3 * 100000 + 0 * 10000 + 123 is 300123, which
    // comes out as 3.0.123.
    TarnUtils::SetManifestVersion(3 * 100000 + 0 * 10000 + 123);
    TarnUtils::Manifest("up", "127.0.0.1", receiver.Port());
    EXPECT_EQ(receiver.Receive(5000), "0 - RW 3.0.123 up");

    // Host and port from the report settings.
    TarnUtils::SetManifestData("127.0.0.1", port);
    EXPECT_NE(LogText().find("Setting manifest to '127.0.0.1:" + port + "'"), std::string::npos);
    TarnUtils::SetManifestVersion(2 * 100000 + 5 * 10000 + 7);
    // An empty host and port 0 stand for "not given", so both are taken from SetManifestData. The
    // version 250007 shows as 2.5.7.
    TarnUtils::Manifest("again", "", 0);
    EXPECT_EQ(receiver.Receive(5000), "0 - RW 2.5.7 again");
}

// That nothing was sent cannot be seen directly. The test therefore makes all the refused calls
// first and then one good one: a stray "lost" would be queued before "found" and be read in its
// place.
TEST_F(ProcessTest, ManifestWithoutEndpointSendsNothing) {
    UdpReceiver receiver;
    TarnUtils::Manifest("lost", "", receiver.Port());        // no host anywhere
    TarnUtils::Manifest("lost", "127.0.0.1", 0);             // no port anywhere
    // From here on the settings supply a host, so the next call fails on the port text alone.
    TarnUtils::SetManifestData("127.0.0.1", "not-a-port");
    TarnUtils::Manifest("lost", "", 0);
    // 70000 is above 65535, the highest port. It must be refused and not cut to 16 bits, which
    // would give 4464.
    TarnUtils::Manifest("lost", "127.0.0.1", 70000);         // no such port
    // The receiver still works: the next proper report is the first datagram.
    TarnUtils::Manifest("found", "127.0.0.1", receiver.Port());
    EXPECT_EQ(receiver.Receive(5000), "0 found");
    // Catches a late or second datagram; the short wait is spent in full when the test passes.
    EXPECT_EQ(receiver.Receive(100), "<none>");
}

TEST_F(ProcessTest, GetVersionStripsKeywords) {
    // The dollar signs go, and so does a keyword with its colon and the one space after it. The
    // space before a closing dollar stays, which is why "1.7 " ends in a space and the two-keyword
    // case has two spaces in the middle.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"$Revision: 1.7 $", "1.7 "},
        {"$Name: rel_3_0 $ $Date: 2008/02/06 $", "rel_3_0  2008/02/06 "},
        {"plain", "plain"},
        {"$$$", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(TarnUtils::GetVersion(c.in), c.out) << c.in;
}

TEST_F(ProcessTest, GetMillisFollowsTheWallClockAndWraps) {
    // The clock counts microseconds. 1,700,000,123,456,789 us is 1,700,000,123,456 ms, and the
    // remainder by 1,000,000,000 is 123456; the last 789 us are dropped.
    tarn::plat::ManualClock clock(1'700'000'123'456'789LL);
    tarn::plat::Clock::SetSource(&clock);
    EXPECT_EQ(TarnUtils::GetMillis(), 123456u);

    // 123,456 + 999,876,543 = 999,999,999, the highest value before the wrap.
    clock.AdvanceMillis(999'876'543);  // 1,700,999,999.999 s
    EXPECT_EQ(TarnUtils::GetMillis(), 999'999'999u);
    clock.AdvanceMillis(1);            // 1,701,000,000.000 s: wraps
    EXPECT_EQ(TarnUtils::GetMillis(), 0u);
    clock.AdvanceMillis(1'500);
    EXPECT_EQ(TarnUtils::GetMillis(), 1'500u);
}

TEST_F(ProcessTest, GetTimestampShowsLocalDayAndTime) {
    tarn::plat::ManualClock clock(1'700'000'000'000'000LL);
    tarn::plat::Clock::SetSource(&clock);
    // The same second as the manual clock, in the unit of localtime_r. Taking the expected text
    // from the library keeps the test independent of the machine's time zone.
    const time_t now = 1'700'000'000;
    tm local{};
    localtime_r(&now, &local);
    char expected[32];
    snprintf(expected, sizeof(expected), "%02d %02d:%02d:%02d", local.tm_mday, local.tm_hour, local.tm_min,
             local.tm_sec);
    EXPECT_EQ(TarnUtils::GetTimestamp(), expected);
}

// The local time of a second is the C library's, also when the seconds
// asked for go back and forth (the thread keeps only the last one).
TEST_F(ProcessTest, LocalTimeIsTheLibrarysForEverySecondAskedFor) {
    // The list has a repeat, a step forward, steps back as far as the epoch and a return to an
    // earlier second, so a remembered result that is reused for the wrong second shows up.
    for (const int64_t seconds : {1'700'000'000LL, 1'700'000'000LL, 1'700'000'001LL, 1'699'999'000LL, 0LL,
                                  1'700'000'001LL, 1'800'000'000LL}) {
        SCOPED_TRACE(seconds);
        const time_t when = static_cast<time_t>(seconds);
        tm expected{};
        localtime_r(&when, &expected);
        tm got{};
        TarnUtils::LocalTime(seconds, got);
        // mktime turns both structures back into seconds, which compares date, time and daylight
        // saving flag in one go. It may also normalise them before the field checks below.
        EXPECT_EQ(mktime(&got), mktime(&expected));
        EXPECT_EQ(got.tm_mday, expected.tm_mday);
        EXPECT_EQ(got.tm_hour, expected.tm_hour);
        EXPECT_EQ(got.tm_sec, expected.tm_sec);
    }
}

// The soft limit of open files goes up to the hard one.
TEST_F(ProcessTest, TheOpenFileLimitIsRaisedToTheHardLimit) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The test lowers the soft limit to 32, so the hard limit has to be finite and clearly above
    // that for a rise to be visible.
    if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max < 64) GTEST_SKIP() << "no finite hard limit to reach";
    rlimit lowered = saved;
    // Only the soft limit is changed. An unprivileged process could not raise a lowered hard limit
    // again.
    lowered.rlim_cur = 32;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ(TarnUtils::RaiseOpenFileLimit(), static_cast<uint64_t>(saved.rlim_max));
    rlimit now{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
    // Limits belong to the whole process, so the old soft limit is put back for the tests that
    // follow.
    setrlimit(RLIMIT_NOFILE, &saved);
}

// The generator's step, computed independently in 64-bit unsigned arithmetic.
int32_t NextRandom(int64_t now, int64_t state) {
    const uint64_t raw = static_cast<uint64_t>(now) * static_cast<uint64_t>(state) * 214013u + 2531011u;
    int64_t value = static_cast<int64_t>(raw & 0xffffffffu);
    // Values from 2^31 up stand for negative numbers: 0xffffffff becomes -1, and the function then
    // returns 1.
    if (value >= (int64_t(1) << 31)) value -= int64_t(1) << 32;  // as signed 32-bit
    if (value == INT_MIN) return INT_MAX;
    return static_cast<int32_t>(value < 0 ? -value : value);
}

// The multiplicative inverse of an odd number modulo 2^32.
uint32_t Inverse(uint32_t odd) {
    uint32_t x = odd;
    for (int i = 0; i < 5; ++i) x *= 2u - odd * x;
    return x;
}

TEST_F(ProcessTest, RandomFollowsTheFormulaAndIsNeverNegative) {
    tarn::plat::ManualClock clock(1'700'000'000'000'000LL);
    tarn::plat::Clock::SetSource(&clock);
    const long saved = TarnThread::m_nTimeNow.load();

    // The generator's inner state is not known at this point, but what it returns is also its next
    // state. One call therefore gives the start value for the predictions below.
    int32_t state = TarnUtils::Random();
    ASSERT_GE(state, 0);
    for (long now : {1'700'000'000L, 1L, 0L, 0x7fffffffL, 1'234'567L, 2L}) {
        TarnThread::m_nTimeNow = now;
        const int32_t expected = NextRandom(now, state);
        state = TarnUtils::Random();
        EXPECT_EQ(state, expected) << "now " << now;
        EXPECT_GE(state, 0);
    }

    // An even clock makes the state odd; then choose the clock so that the
    // raw value is INT_MIN, whose negation does not fit: INT_MAX comes out.
    TarnThread::m_nTimeNow = 2;
    state = TarnUtils::Random();
    // Inverse needs an odd argument. 214013 is odd, so its product with the state is odd exactly
    // when the state is.
    ASSERT_EQ(state % 2, 1);
    const uint32_t target = 0x80000000u - 2531011u;
    // Solves now * state * 214013 + 2531011 = 0x80000000 modulo 2^32 for now: the constant is
    // taken off first, then the factor is divided out by its inverse.
    const uint32_t now = target * Inverse(static_cast<uint32_t>(state) * 214013u);
    TarnThread::m_nTimeNow = static_cast<long>(now);
    EXPECT_EQ(TarnUtils::Random(), INT_MAX);
    TarnThread::m_nTimeNow = 5;
    // Shows that the replaced value INT_MAX is kept as the state, and not the raw INT_MIN.
    EXPECT_EQ(TarnUtils::Random(), NextRandom(5, INT_MAX));

    TarnThread::m_nTimeNow = saved;
}

// The identifier generator gives every thread distinct pairs even while the
// coarse clock stands still on an even second (where Random() cycles within
// a few dozen calls).
TEST_F(ProcessTest, RandomIdPairsNeverRepeatAcrossThreads) {
    const long saved = TarnThread::m_nTimeNow.load();
    TarnThread::m_nTimeNow = 1'765'560'000L;
    constexpr int kThreads = 4;
    constexpr int kEach = 5000;
    // The outer vector gets its full size before the threads start and a thread appends to its own
    // list alone, so no lock is needed.
    std::vector<std::vector<std::pair<int, int>>> ids(kThreads);
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    ids[t].emplace_back(TarnUtils::RandomId(), TarnUtils::RandomId());
                }
            });
        }
        for (auto& thread : threads) thread.join();
    }
    std::set<std::pair<int, int>> distinct;
    for (const auto& list : ids) {
        for (const auto& id : list) {
            EXPECT_GE(id.first, 0);
            EXPECT_GE(id.second, 0);
            distinct.insert(id);
        }
    }
    // The set drops duplicates, so 4 * 5000 = 20000 entries remain only if no pair came twice,
    // within a thread or between threads.
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kEach));
    TarnThread::m_nTimeNow = saved;
}

TEST_F(ProcessTest, ReadSimpleConfigFileJoinsLines) {
    WriteFile("agent.cfg", "a\nb\r\nc\n");
    std::string text = "keep:";
    // False means success here. The text is appended to what the string holds, line ends of both
    // kinds become one space, and the last line end adds nothing.
    EXPECT_FALSE(TarnUtils::ReadSimpleConfigFile("agent.cfg", text));
    EXPECT_EQ(text, "keep:a b c");

    WriteFile("empty.cfg", "");
    text.clear();
    EXPECT_FALSE(TarnUtils::ReadSimpleConfigFile("empty.cfg", text));
    EXPECT_EQ(text, "");

    text = "same";
    // A missing file gives true and leaves the string as it was, while the empty file above counts
    // as read.
    EXPECT_TRUE(TarnUtils::ReadSimpleConfigFile("missing.cfg", text));
    EXPECT_EQ(text, "same");
    EXPECT_NE(LogText().find("-!-Unable to open agent config file 'missing.cfg'"), std::string::npos);
}

TEST_F(ProcessTest, RenameLogsMovesTheFolderAside) {
    tarn::plat::ManualClock clock(1'700'000'000'000'000LL);
    tarn::plat::Clock::SetSource(&clock);
    const time_t now = 1'700'000'000;
    tm local{};
    localtime_r(&now, &local);
    char suffix[64];
    // The new name carries month, day, hour, minute and second in local time; tm_mon counts from
    // 0, hence the + 1.
    snprintf(suffix, sizeof(suffix), "_%02d_%02d-%02d_%02d_%02d", local.tm_mon + 1, local.tm_mday, local.tm_hour,
             local.tm_min, local.tm_sec);

    fs::create_directories("logs/prod");
    WriteFile("logs/prod/engine_01.txt", "old");
    TarnUtils::RenameLogs("prod");
    EXPECT_FALSE(fs::exists("logs/prod"));
    EXPECT_EQ(ReadFile(std::string("logs/prod") + suffix + "/engine_01.txt"), "old");

    // Nothing to move: nothing happens.
    const auto before = std::distance(fs::directory_iterator("logs"), fs::directory_iterator());
    TarnUtils::RenameLogs("other");
    // A name is one folder inside logs/, never a path out of it.
    fs::create_directories("up");
    // Joined to logs/ without a check, this name would reach the folder "up" beside it.
    TarnUtils::RenameLogs("../up");
    EXPECT_TRUE(fs::exists("up"));
    TarnUtils::RenameLogs(nullptr);
    TarnUtils::RenameLogs("");
    // One count covers the four calls above: a folder that is not there, a path, a null name and
    // an empty name.
    EXPECT_EQ(std::distance(fs::directory_iterator("logs"), fs::directory_iterator()), before);
    EXPECT_TRUE(fs::exists("logs/tarn-global_01.txt"));
}

TEST_F(ProcessTest, RenameLogsReportsAFailedMove) {
    tarn::plat::ManualClock clock(1'700'000'000'000'000LL);
    tarn::plat::Clock::SetSource(&clock);
    fs::create_directories("logs/busy");
    TarnUtils::RenameLogs("busy");
    // A second folder renamed in the same second meets a non-empty target.
    fs::create_directories("logs/busy");
    std::string renamed;
    // The first move has made the target. With the clock standing still the second move aims at
    // the same name, so the test looks it up rather than building it again.
    for (const auto& entry : fs::directory_iterator("logs"))
        if (entry.path().filename().string().rfind("busy_", 0) == 0) renamed = entry.path().string();
    ASSERT_FALSE(renamed.empty());
    // rename() may replace an empty folder, so the target needs a file in it for the move to fail.
    WriteFile(renamed + "/keep.txt", "x");

    vesk::test::StdoutCapture capture;
    TarnUtils::RenameLogs("busy");
    const std::string out = capture.Take();
    EXPECT_TRUE(fs::exists("logs/busy"));
    EXPECT_NE(out.find("Unable to rename logs directory to '" + renamed + "' - error "), std::string::npos) << out;
    EXPECT_NE(LogText().find("while at ''"), std::string::npos);
}

TEST_F(ProcessTest, GetEnvVar) {
    setenv("VESK_TEST_VALUE", "hello", 1);
    EXPECT_EQ(TarnUtils::GetEnvVar("VESK_TEST_VALUE"), "hello");
    setenv("VESK_TEST_LONG", std::string(1500, 'x').c_str(), 1);
    // 1500 characters were set and 1000 come back: longer values are cut, not refused.
    EXPECT_EQ(TarnUtils::GetEnvVar("VESK_TEST_LONG"), std::string(1000, 'x'));

    unsetenv("VESK_TEST_UNSET");
    EXPECT_EQ(TarnUtils::GetEnvVar("VESK_TEST_UNSET"), "");
    setenv("VESK_TEST_EMPTY", "", 1);
    // A variable that is set but empty is treated like one that is not set, down to the log line.
    EXPECT_EQ(TarnUtils::GetEnvVar("VESK_TEST_EMPTY"), "");
    const std::string log = LogText();
    EXPECT_NE(log.find("-!-Unable to get the environment variable 'VESK_TEST_UNSET'"), std::string::npos);
    EXPECT_NE(log.find("-!-Unable to get the environment variable 'VESK_TEST_EMPTY'"), std::string::npos);
}

TEST_F(ProcessTest, SetCwdEntersTheFolderNamedByTheEnvironment) {
    const std::string home = fs::current_path().string();
    const std::string target = home + "/install";
    fs::create_directories(target);
    setenv("KORVANEVESK", target.c_str(), 1);
    // The variable wins over the name passed in.
    EXPECT_EQ(TarnUtils::SetCwd("ignored"), target);
    char cwd[4096];
    EXPECT_EQ(TarnUtils::GetCurrentDirectoryA(sizeof(cwd), cwd), static_cast<int>(target.size()));
    EXPECT_EQ(std::string(cwd), target);
    // The working folder belongs to the process, and other tests use relative paths, so the test
    // goes back to where it began.
    ASSERT_EQ(chdir(home.c_str()), 0);
    unsetenv("KORVANEVESK");
}

// In the child, the console (standard output) joins standard error, which
// the death test matches.
void SetCwdShowingConsole(const char* name) {
    dup2(STDERR_FILENO, STDOUT_FILENO);
    TarnUtils::SetCwd(name);
}

TEST_F(ProcessTest, SetCwdEndsTheProcessWhenTheFolderIsMissing) {
    // A fixed path: a death-test child does not share the parent's folder.
    const std::string missing = "/nonexistent-vesk/install";
    setenv("KORVANEVESK", missing.c_str(), 1);
    // EXPECT_EXIT runs the call in a child process, so the exit with code 155 does not end the
    // test run. Error 2 is ENOENT.
    EXPECT_EXIT(SetCwdShowingConsole("mrcp"), ::testing::ExitedWithCode(155),
                "Unable to set current directory to '" + missing + "', error 2");
    // Without the variable (or with it empty) the default installation folder.
    setenv("KORVANEVESK", "", 1);
    // On a machine that has this folder SetCwd would succeed and the child would not exit with
    // 155, so the check is left out there.
    if (!fs::exists("/opt/ostrel/VESK")) {
        EXPECT_EXIT(SetCwdShowingConsole(nullptr), ::testing::ExitedWithCode(155),
                    "Unable to set current directory to '/opt/ostrel/VESK', error 2");
    }
    unsetenv("KORVANEVESK");
    if (!fs::exists("/opt/ostrel/mrcp")) {
        EXPECT_EXIT(SetCwdShowingConsole("mrcp"), ::testing::ExitedWithCode(155),
                    "Unable to set current directory to '/opt/ostrel/mrcp', error 2");
    }
}

TEST_F(ProcessTest, ErrorHelpers) {
    errno = ENOENT;
    EXPECT_EQ(TarnUtils::GetLastError("opening"), ENOENT);
    // Logging can change errno, so the helper has to hand it on unchanged to callers that read it
    // afterwards.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_NE(LogText().find("-!-Error 2 while at 'opening'"), std::string::npos);

    errno = ENOENT;
    EXPECT_EQ(TarnUtils::GetCurrentErrorMessage(), "No such file or directory - 2");
    errno = 0;
    // Code 0 and unknown codes give an empty message part, not the library's own wording for them.
    EXPECT_EQ(TarnUtils::GetCurrentErrorMessage(), " - 0");
    errno = 9999;
    EXPECT_EQ(TarnUtils::GetCurrentErrorMessage(), " - 9999");

    char small[2];
    // Two bytes hold one character and the terminator, too little for the test's working folder.
    // The result is then 0, as it is for a size of 0.
    EXPECT_EQ(TarnUtils::GetCurrentDirectoryA(sizeof(small), small), 0);
    EXPECT_EQ(TarnUtils::GetCurrentDirectoryA(0, nullptr), 0);
}

}  // namespace
