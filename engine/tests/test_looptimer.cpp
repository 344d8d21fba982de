// Time values, loop counters and measuring timers: OurTime arithmetic and
// text forms, Loop counting, VTimer measurements, histograms and the merged
// report with its plot files. Time is driven by a ManualClock.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <climits>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Globals.h"
#include "Loop.h"
#include "OurTime.h"
#include "TarnGlobals.h"
#include "TarnLog.h"
#include "TestSupport.h"
#include "VTimer.h"
#include "VruLog.h"
#include "platform/Clock.h"

namespace {

using tarn::plat::Clock;
using tarn::plat::ManualClock;

// 2023-11-14 22:13:20.123 UTC on the wall clock, 1000 s on the monotonic one.
constexpr int64_t kWall = 1'700'000'000'123'000LL;
// Both constants are in microseconds, the unit TotalMicros() returns, so tests can compare a clock
// reading with kMono directly.
constexpr int64_t kMono = 1'000'000'000LL;

// gtest builds a new fixture object for each test, so m_Clock starts from kWall and kMono again,
// however far an earlier test moved it.
class ClockTest : public ::testing::Test {
protected:
    // VTimerTest inherits this, so it runs again before that suite. Both calls must therefore
    // stand being repeated in one process.
    static void SetUpTestSuite() {
        TarnGlobals::InitStatic();
        TarnLog::MakeDir("logs");
    }
    void SetUp() override { Clock::SetSource(&m_Clock); }
    // Pointers handed out during a test are taken back here. m_Clock dies with the fixture and a
    // simulated time is a local of its test, so neither may stay installed. g_pGlobals must be
    // null again, or MakeEngineLog would use a deleted object in the next test.
    void TearDown() override {
        OurTime::SetCurrentTime(nullptr);
        Clock::SetSource(nullptr);
        delete g_pGlobals;
        g_pGlobals = nullptr;
    }

    // An engine log at the given level.
    static void MakeEngineLog(VruLog::LogLevel level) {
        // Globals is built on the first call in a test and kept. A later call swaps in a new log,
        // which lets one test step through several levels.
        if (g_pGlobals == nullptr) {
            char name[] = "brox-test";
            char* argv[] = {name, nullptr};
            g_pGlobals = new Globals(1, argv);
        }
        auto* log = new VruLog(0, "looptimer");
        log->SetLevel(level);
        g_pGlobals->SetLog(log);
    }

    ManualClock m_Clock{kWall, kMono};
};

// ---------------------------------------------------------------------------
// OurTime

void ExpectTime(const OurTime& t, long seconds, long micros) {
    // Seconds and microseconds are checked apart, so a time with the right total but the wrong
    // split fails: -2.8 s has to be -3 s plus 200000 microseconds.
    EXPECT_EQ(t.GetSeconds(), seconds);
    EXPECT_EQ(t.GetMicros(), micros);
}

TEST_F(ClockTest, OurTimeArithmeticCarriesAndBorrows) {
    struct AddCase {
        long seconds;
        short millis;
        long tenths;
        long wantSeconds, wantMicros;
    };
    // The expected pair is the sum in microseconds, split again with the micros in 0..999999.
    // 5.900 s plus 3 tenths is 5900000 + 300000 = 6200000, so 6 and 200000. 5.100 s less 2 tenths
    // is 4900000, so 4 and 900000.
    const AddCase adds[] = {
        {5, 900, 3, 6, 200000},     // microseconds carry into the seconds
        {5, 0, 25, 7, 500000},      // whole seconds and tenths
        {5, 100, -2, 4, 900000},    // a negative count borrows
        {0, 0, 0, 0, 0},
        {1, 999, 1, 2, 99000},
    };
    for (const AddCase& c : adds) {
        SCOPED_TRACE(std::to_string(c.seconds) + "." + std::to_string(c.millis) + " + " + std::to_string(c.tenths));
        OurTime t(c.seconds, c.millis);
        // The argument matters: a default-constructed OurTime reads the clock, while OurTime(0)
        // starts at zero.
        OurTime result(0);
        t.Add(c.tenths, result);
        ExpectTime(result, c.wantSeconds, c.wantMicros);
        ExpectTime(t, c.seconds, c.millis * 1000L);  // unchanged
        t += c.tenths;
        ExpectTime(t, c.wantSeconds, c.wantMicros);
    }

    const OurTime a(5, 100);
    const OurTime b(2, 300);
    OurTime difference(0);
    a.Subtract(b, difference);
    ExpectTime(difference, 2, 800000);
    // 2.300 - 5.100 is -2.800 s. The seconds round down to -3 and the micros make up the
    // difference as +200000, so the micros stay positive for a negative time too.
    b.Subtract(a, difference);
    ExpectTime(difference, -3, 200000);  // -2.8 s
    EXPECT_DOUBLE_EQ(difference.AsSeconds(), -2.8);
    OurTime sum(0);
    a.Add(OurTime(0, 950), sum);
    ExpectTime(sum, 6, 50000);
    // 6.050 + 1.960 = 8.010 s: 50000 + 960000 micros passes one million and carries a second.
    sum += OurTime(1, 960);
    ExpectTime(sum, 8, 10000);
    ExpectTime(a, 5, 100000);
}

TEST_F(ClockTest, OurTimeAssignmentComparisonAndDivision) {
    OurTime t(0);
    // The type on the right picks the unit: a long is microseconds, a double is seconds. Changing
    // the form of the literal can change the time it stands for.
    t = 2500000L;  // microseconds
    ExpectTime(t, 2, 500000);
    t = 0;
    EXPECT_TRUE(t == 0);
    t = 2.75;  // seconds
    ExpectTime(t, 2, 750000);
    t = -1.5;
    ExpectTime(t, -2, 500000);
    EXPECT_DOUBLE_EQ(t.AsSeconds(), -1.5);

    EXPECT_TRUE(OurTime(0) == 0);
    EXPECT_TRUE(OurTime(999999999) == 999999999);
    // In a comparison a bare int is not a count of seconds: a time of 1 s differs from 1, while
    // values built with the one-argument constructor from 0 and 999999999 equal those numbers.
    EXPECT_TRUE(OurTime(1, 0) != 1);
    EXPECT_TRUE(OurTime(0, 0) < OurTime(999999999));

    const OurTime early(3, 400);
    const OurTime late(3, 500);
    const OurTime later(4, 0);
    EXPECT_TRUE(early < late);
    EXPECT_FALSE(late < early);
    EXPECT_FALSE(late < late);
    EXPECT_TRUE(late <= late);
    // 3.500 against 4.000: the smaller time has the larger fraction, so an order that looked at
    // the micros first would fail here.
    EXPECT_TRUE(late < later);
    EXPECT_TRUE(later > early);

    // A copy gets its own id; an assignment keeps the target's id.
    OurTime copy(late);
    EXPECT_NE(copy.GetId(), late.GetId());
    ExpectTime(copy, 3, 500000);
    const int id = copy.GetId();
    copy = early;
    EXPECT_EQ(copy.GetId(), id);
    ExpectTime(copy, 3, 400000);

    EXPECT_DOUBLE_EQ(OurTime(5, 0) / 2, 2.5);
    // A zero divisor gives 0.0 instead of infinity.
    EXPECT_DOUBLE_EQ(OurTime(5, 0) / 0, 0.0);
}

TEST_F(ClockTest, OurTimeReadsTheMonotonicClockOrTheSimulatedTime) {
    const OurTime now;
    EXPECT_EQ(now.TotalMicros(), kMono);
    m_Clock.AdvanceMillis(1500);
    const OurTime later;
    OurTime elapsed(0);
    later.Subtract(now, elapsed);
    ExpectTime(elapsed, 1, 500000);
    EXPECT_GT(later.GetId(), now.GetId());

    const OurTime simulated(42, 0);
    // From here a default-constructed OurTime gives 42 s instead of the clock. The address of a
    // local is passed, so it has to be withdrawn before simulated goes out of scope.
    OurTime::SetCurrentTime(&simulated);
    EXPECT_TRUE(OurTime::CurrentTimeChanged());
    ExpectTime(OurTime(), 42, 0);
    OurTime::SetCurrentTime(nullptr);
    // The clock source kept its 1.5 s advance while the simulated time was in force.
    EXPECT_EQ(OurTime().TotalMicros(), kMono + 1500000);
}

TEST_F(ClockTest, OurTimeTextForms) {
    const OurTime t(12345, 678);
    EXPECT_EQ(t.GetAsString(), "n/a");  // no engine log
    MakeEngineLog(VruLog::V_INFO);
    EXPECT_EQ(t.GetAsString(), "n/a");
    MakeEngineLog(VruLog::V_ANY);
    EXPECT_EQ(t.GetAsString(), "n/a");
    MakeEngineLog(VruLog::V_VERBOSE);
    // Of the levels tried, V_VERBOSE alone gives the text form; V_ANY still gives n/a. The form is
    // the id, the last four digits of the seconds (12345 becomes 2345) and the milliseconds.
    EXPECT_EQ(t.GetAsString(), std::to_string(t.GetId()) + ".2345.678");

    // The print form shows the wall-clock time of a monotonic value.
    const char* oldTz = getenv("TZ");
    // setenv may invalidate the string getenv returned, so the value is copied first. Afterwards
    // oldTz is just compared with null, which tells an unset TZ from an empty one.
    const std::string savedTz = oldTz != nullptr ? oldTz : "";
    setenv("TZ", "UTC", 1);
    // The C library must take up the new zone before the first text is made; the expected hour 22
    // holds in UTC.
    tzset();
    const OurTime now;
    EXPECT_EQ(now.GetAsPrintString(), "11/14 22:13:20.123 (" + std::to_string(now.GetId()) + ")");
    OurTime due(0);
    now.Add(15L, due);
    // 15 tenths are 1.5 s, so 20.123 becomes 21.623: a time ahead of now is converted to the wall
    // clock by the same offset.
    EXPECT_EQ(due.GetAsPrintString(), "11/14 22:13:21.623 (" + std::to_string(due.GetId()) + ")");
    char small[9];
    // Nine bytes hold eight characters and the NUL. The text is cut to fit, and the result counts
    // the characters written, not the full length.
    EXPECT_EQ(now.GetAsPrintString(small, sizeof small), 8);
    EXPECT_STREQ(small, "11/14 22");
    if (oldTz != nullptr) {
        setenv("TZ", savedTz.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

// ---------------------------------------------------------------------------
// Loop

TEST(LoopTest, CountsDownToItsEnd) {
    // A LOOP with count n jumps back n - 1 times (the block runs n times).
    struct Case {
        int count;
        int jumps;
    };
    const Case cases[] = {{3, 2}, {1, 0}, {0, 0}, {-5, 0}, {10, 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        Loop loop("outer", "top", c.count);
        EXPECT_EQ(loop.GetName(), "outer");
        EXPECT_EQ(loop.GetDestLabel(), "top");
        // DecrementGetCount lowers the count and then returns it. From 3 it gives 2, 1, 0, which
        // makes two jumps; from 0 or below the first result is already negative.
        int jumps = 0;
        while (loop.DecrementGetCount() >= 1) ++jumps;
        EXPECT_EQ(jumps, c.jumps);
        // A finished loop is removed; the next pass makes a fresh one.
        Loop again("outer", "top", c.count);
        EXPECT_EQ(again.DecrementGetCount(), c.count - 1);
    }
    Loop bottom("x", "", INT_MIN);
    // The count stays at INT_MIN, since one step lower would be signed overflow.
    EXPECT_EQ(bottom.DecrementGetCount(), INT_MIN);
    Loop empty;
    EXPECT_EQ(empty.GetName(), "");
    EXPECT_EQ(empty.DecrementGetCount(), -1);
}

// ---------------------------------------------------------------------------
// VTimer

class VTimerTest : public ClockTest {
protected:
    // Merged timer data is static and outlives a test, so it is cleared on both sides of one.
    // remove_all also takes away a plain file called plots, which a test below leaves behind. The
    // object count must be 0 because the report is written when the last VTimer goes, and a stray
    // one would hold it back.
    void SetUp() override {
        ClockTest::SetUp();
        VTimer::ClearGlobalTimers();
        std::filesystem::remove_all("plots");
        ASSERT_EQ(VTimer::GetObjectCount(), 0);
    }
    void TearDown() override {
        VTimer::ClearGlobalTimers();
        ClockTest::TearDown();
    }

    // Measures one duration.
    int Measure(VTimer& timer, int64_t millis) {
        timer.Start();
        m_Clock.AdvanceMillis(millis);
        // End returns tenths of a second: 2500 ms gives 25.
        return timer.End();
    }
};

TEST_F(VTimerTest, MeasuresDurationsIntoTheHistogram) {
    VTimer timer("resp", nullptr, 10, 0, 100);  // 10 buckets over 0..10 s
    EXPECT_FALSE(timer.isStarted());
    EXPECT_EQ(Measure(timer, 2500), 25);
    // 20 s lies past the upper bound of 10 s. It is counted in the last bucket, while the maximum
    // and the average keep the real value.
    EXPECT_EQ(Measure(timer, 20000), 200);
    EXPECT_EQ(Measure(timer, 0), 0);
    EXPECT_EQ(Measure(timer, 99), 0);  // tenths are truncated

    std::vector<int> expected(10, 0);
    expected[0] = 2;
    expected[2] = 1;
    expected[9] = 1;
    EXPECT_EQ(timer.GetHistogram(), expected);
    EXPECT_EQ(timer.GetCount(), 4);
    EXPECT_DOUBLE_EQ(timer.GetMinimumSeconds(), 0.0);
    EXPECT_DOUBLE_EQ(timer.GetMaximum().AsSeconds(), 20.0);
    // The average works from the full durations, not the truncated tenths: 22.599 / 4 = 5.64975,
    // printed as 5.650.
    EXPECT_DOUBLE_EQ(timer.GetAverageSeconds(), (2.5 + 20 + 0.099) / 4);
    EXPECT_EQ(timer.GetAsString(), "Timer 'resp',       4 times, min 0.000, max 20.000, avg 5.650\n");
}

TEST_F(VTimerTest, StartTwiceRestartsAndEndWithoutStartIsRefused) {
    VTimer timer("t", nullptr, 0, 0, 0);
    EXPECT_EQ(timer.End(), -1);
    EXPECT_EQ(timer.GetCount(), 0);

    timer.Start();
    m_Clock.AdvanceMillis(1000);
    // This drops the first second, so End gives 20 tenths, not 30, and a single measurement is
    // counted.
    timer.Start();  // taken again
    EXPECT_TRUE(timer.isStarted());
    m_Clock.AdvanceMillis(2000);
    EXPECT_EQ(timer.End(), 20);
    EXPECT_FALSE(timer.isStarted());
    EXPECT_EQ(timer.End(), -1);
    EXPECT_EQ(timer.GetCount(), 1);
    EXPECT_TRUE(timer.GetHistogram().empty());
}

TEST_F(VTimerTest, NeverEndedTimerReportsZeros) {
    VTimer timer("idle", nullptr, 5, 0, 50);
    timer.Start();
    EXPECT_EQ(timer.GetCount(), 0);
    EXPECT_DOUBLE_EQ(timer.GetAverageSeconds(), 0.0);
    EXPECT_EQ(timer.GetAsString(), "Timer 'idle',       0 times, min 0.000, max 0.000, avg 0.000\n");
}

TEST_F(VTimerTest, EqualOrCrossedBoundsStayInsideTheHistogram) {
    struct Case {
        float low, high;
        int64_t millis;
        int bucket;
    };
    // Bounds are in tenths. With low = high the buckets have no width to divide by, yet 0.5 s and
    // 1 s land in bucket 0 and 3 s in the last one.
    const Case cases[] = {
        {10, 10, 500, 0}, {10, 10, 1000, 0}, {10, 10, 3000, 3},  // low = high = 1 s
        {30, 10, 100, 0}, {30, 10, 9000, 3},                     // crossed bounds
        {0, 40, 60000, 3}, {20, 40, 100, 0},                     // outside the range
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.low) + ".." + std::to_string(c.high) + " " + std::to_string(c.millis));
        VTimer timer("b", nullptr, 4, c.low, c.high);
        Measure(timer, c.millis);
        std::vector<int> expected(4, 0);
        expected[static_cast<size_t>(c.bucket)] = 1;
        EXPECT_EQ(timer.GetHistogram(), expected);
    }
}

TEST_F(VTimerTest, LastTimerWritesTheMergedReportAndPlotFiles) {
    MakeEngineLog(VruLog::V_WARNING);
    auto first = std::make_unique<VTimer>("resp", nullptr, 4, 0, 40);  // buckets of 1 s
    auto second = std::make_unique<VTimer>("resp", nullptr, 4, 0, 40);
    auto other = std::make_unique<VTimer>("a/b", nullptr, 2, 0, 20);
    auto plain = std::make_unique<VTimer>("plain", nullptr, 0, 0, 0);  // no histogram: not merged
    Measure(*first, 1500);
    Measure(*first, 3500);
    Measure(*second, 500);
    Measure(*other, 1200);
    Measure(*plain, 100);
    EXPECT_EQ(VTimer::GetObjectCount(), 4);

    first.reset();
    // Destroying a timer adds its numbers to the data kept under its name. 0.5, 1.5 and 3.5 s make
    // 5.5, and 5.5 / 3 prints as 1.833; buckets 0, 1 and 3 get one each.
    second.reset();
    other.reset();
    EXPECT_EQ(VTimer::GetGlobalTimerString("resp"),
              "Timer 'resp',       3 times, min 0.500, max 3.500, avg 1.833\n");
    EXPECT_EQ(VTimer::GetGlobalData("resp"), (std::vector<long>{1, 1, 0, 1}));
    EXPECT_EQ(VTimer::GetGlobalTimerString("plain"), "");
    struct stat info {};
    EXPECT_NE(stat("plots", &info), 0);  // a timer is still alive

    // This brings the object count to 0 and so sets off the report, although plain has no
    // histogram itself.
    plain.reset();
    EXPECT_EQ(VTimer::GetObjectCount(), 0);
    EXPECT_EQ(vesk::test::ReadFile("plots/resp.dat"), "0.000000 1\n1.000000 1\n2.000000 0\n3.000000 1\n");
    // A line holds a bucket's lower edge in seconds and its count. The slash in the timer's name
    // becomes an underscore, as it would otherwise point into a subfolder.
    EXPECT_EQ(vesk::test::ReadFile("plots/a_b.dat"), "0.000000 0\n1.000000 1\n");
    const std::string log = vesk::test::ReadFile(g_pGlobals->GetLog()->GetFileName());
    EXPECT_NE(log.find("Timer 'resp',       3 times, min 0.500, max 3.500, avg 1.833"), std::string::npos) << log;
    EXPECT_LT(log.find("Timer 'a/b'"), log.find("Timer 'resp'"));  // name order

    // Equal bounds: every plot line has the one bound as its edge.
    VTimer::ClearGlobalTimers();
    { VTimer flat("flat", nullptr, 2, 10, 10); Measure(flat, 5000); }
    EXPECT_EQ(vesk::test::ReadFile("plots/flat.dat"), "1.000000 0\n1.000000 1\n");
}

TEST_F(VTimerTest, UnwritablePlotFolderIsReportedNotFatal) {
    // A plain file of this name keeps the plot folder from being made; the merged data must
    // survive that.
    vesk::test::WriteFile("plots", "a file in the way");
    { VTimer timer("x", nullptr, 2, 0, 10); Measure(timer, 100); }
    EXPECT_EQ(vesk::test::ReadFile("plots"), "a file in the way");
    EXPECT_NE(VTimer::GetGlobalTimerString("x"), "");
}

TEST_F(VTimerTest, TimersOnManyThreadsMergeEveryMeasurement) {
    constexpr int kThreads = 4;
    constexpr int kTimers = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kTimers; ++i) {
                // The timer dies at the end of each pass, so four threads merge into one name at
                // the same time. The object count can also touch zero midway, which makes a report
                // possible before the threads are done.
                VTimer timer("shared", nullptr, 3, 0, 30);
                timer.Start();
                timer.End();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(VTimer::GetObjectCount(), 0);
    const std::vector<long> data = VTimer::GetGlobalData("shared");
    ASSERT_EQ(data.size(), 3u);
    // 4 * 50 = 200 measurements of zero length, so they belong in bucket 0. A lost update would
    // leave fewer.
    EXPECT_EQ(data[0], kThreads * kTimers);  // the clock stood still
    EXPECT_NE(VTimer::GetGlobalTimerString("shared").find(std::to_string(kThreads * kTimers) + " times"),
              std::string::npos);
}

}  // namespace
