/*
 * Checks the named duration histograms through intervals whose bucket can be worked out by hand.
 * Each fixture test builds a histogram, times intervals through the static calls that find it by
 * name, then reads the counts back from the object and the messages from the captured log. An
 * interval is identified by histogram name and key address together, so keys here are just
 * addresses of local ints. Time moves only when a fixture test advances its clock, which makes
 * every measured value exact. The threaded test at the end runs without that fixture.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "TarnGlobals.h"
#include "TarnHistogram.h"
#include "TestSupport.h"
#include "platform/Clock.h"

namespace {

using vesk::test::ReadFile;
using vesk::test::ReadLines;

class HistogramEnvironment : public ::testing::Environment {
public:
    void SetUp() override { TarnGlobals::InitStatic(); }
};
// The initializer runs before main, so the environment is registered by the time the tests start;
// GoogleTest takes ownership of the object and deletes it.
[[maybe_unused]] ::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new HistogramEnvironment);

// Intervals are timed on a ManualClock; the process log is the test's own.
class HistogramTest : public ::testing::Test {
protected:
    HistogramTest() : m_log("histogram-test") {}
    void SetUp() override { tarn::plat::Clock::SetSource(&m_clock); }
    // The clock source points at a member of this fixture, so it has to be reset before the
    // fixture is destroyed, or the next reading would use a dead object.
    void TearDown() override {
        TarnHistogram::CloseTarnHistograms();
        tarn::plat::Clock::SetSource(nullptr);
    }

    // Times one interval of ms milliseconds under key.
    void Interval(const std::string& name, void* key, int64_t ms, bool quiet = false) {
        TarnHistogram::TarnHistogramStartInterval(name, key, quiet);
        m_clock.AdvanceMillis(ms);
        TarnHistogram::TarnHistogramEndInterval(name, key, quiet);
    }

    LogCapture m_log;
    tarn::plat::ManualClock m_clock;
};

TEST_F(HistogramTest, IntervalsFallIntoTheirBuckets) {
    struct Case {
        const char* name;
        double low, high;
        int64_t ms;
        int bucket;        // -1: not counted
        const char* line;  // expected in the process log, or null
    };
    // With ten buckets over 0 to 1 s a bucket is 0.1 s wide, so 250 ms falls into bucket 2; with
    // low at 0.5, 1260 ms is 0.76 s above low and falls into bucket 7. The high bound is
    // exclusive. Values outside the range are still counted, in the last bucket, even when they
    // lie below low, as 0.45 does.
    const Case cases[] = {
        {"quarter", 0, 1, 250, 2, nullptr},
        {"zero", 0, 1, 0, 0, nullptr},
        {"just-below-high", 0, 1, 999, 9, nullptr},
        {"at-high", 0, 1, 1000, 9, "TarnHistogram value 1.000000 out of range"},
        {"above-high", 0, 1, 4999, 9, "TarnHistogram value 4.999000 out of range"},
        {"five-times-high", 0, 1, 5000, -1, "Time value 5.000000 is too bid, discarding"},
        {"at-low", 0.5, 1.5, 500, 0, nullptr},
        {"just-below-low", 0.5, 1.5, 450, 9, "TarnHistogram value 0.450000 out of range"},
        {"offset", 0.5, 1.5, 1260, 7, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TarnHistogram histogram(c.name, 10, c.low, c.high);
        int key = 0;
        Interval(c.name, &key, c.ms);
        EXPECT_EQ(histogram.GetSamples(), c.bucket < 0 ? 0u : 1u);
        for (int i = 0; i < 10; ++i) EXPECT_EQ(histogram.GetCount(i), i == c.bucket ? 1u : 0u) << "bucket " << i;
        if (c.line) {
            EXPECT_TRUE(m_log.Contains(c.line));
        }
        // A discarded value closes its interval as well, so nothing stays open under the key.
        EXPECT_EQ(histogram.GetOpenIntervals(), 0u);
    }
    // The three are at-high, above-high and just-below-low; the discarded value is reported with a
    // different message.
    EXPECT_EQ(m_log.Count("out of range"), 3u);
}

TEST_F(HistogramTest, KeysAreTimedSeparatelyAndAFirstStartStays) {
    TarnHistogram histogram("keys", 10, 0, 1);
    int a = 0, b = 0;
    TarnHistogram::TarnHistogramStartInterval("keys", &a, false);
    m_clock.AdvanceMillis(200);
    TarnHistogram::TarnHistogramStartInterval("keys", &b, false);
    // Had this second start replaced the first, both intervals would measure 100 ms and land in
    // bucket 1, leaving bucket 3 empty.
    TarnHistogram::TarnHistogramStartInterval("keys", &a, false);  // stays at 0 ms
    EXPECT_TRUE(m_log.Contains("Time already set"));
    m_clock.AdvanceMillis(100);
    TarnHistogram::TarnHistogramEndInterval("keys", &a, false);  // 0.3 s
    TarnHistogram::TarnHistogramEndInterval("keys", &b, false);  // 0.1 s
    EXPECT_EQ(histogram.GetCount(3), 1u);
    EXPECT_EQ(histogram.GetCount(1), 1u);
    EXPECT_EQ(histogram.GetSamples(), 2u);

    // The earlier end released the key, so this start opens a new interval and only the next one
    // is a repeat.
    TarnHistogram::TarnHistogramStartInterval("keys", &a, true);
    TarnHistogram::TarnHistogramStartInterval("keys", &a, true);  // quiet
    EXPECT_EQ(m_log.Count("Time already set"), 1u);
}

TEST_F(HistogramTest, UnmatchedEndsCancelsAndNamesCountNothing) {
    TarnHistogram histogram("cancel", 10, 0, 1);
    int key = 0, other = 0;

    TarnHistogram::TarnHistogramEndInterval("cancel", &key, true);
    EXPECT_FALSE(m_log.Contains("Undetermined start interval value"));
    TarnHistogram::TarnHistogramEndInterval("cancel", &key, false);
    EXPECT_TRUE(m_log.Contains("Undetermined start interval value, tv=(nil) assigned 0"));

    TarnHistogram::TarnHistogramStartInterval("cancel", &key, false);
    TarnHistogram::TarnHistogramCancelInterval("cancel", &key);
    EXPECT_EQ(histogram.GetOpenIntervals(), 0u);
    m_clock.AdvanceMillis(100);
    // The cancelled start is forgotten, so this end counts as unmatched and logs the second
    // message; the quiet end above logged none.
    TarnHistogram::TarnHistogramEndInterval("cancel", &key, false);
    EXPECT_EQ(m_log.Count("Undetermined start interval value"), 2u);

    TarnHistogram::TarnHistogramCancelInterval("cancel", &other);
    EXPECT_TRUE(m_log.Contains("Unable to find interval in histogram 'cancel'"));

    Interval("no-such", &key, 100);
    TarnHistogram::TarnHistogramCancelInterval("no-such", &key);
    // One message each from the start and the end inside Interval, and one from the cancel.
    EXPECT_EQ(m_log.Count("Unable to find histogram 'no-such'"), 3u);
    EXPECT_EQ(histogram.GetSamples(), 0u);
}

TEST_F(HistogramTest, CloseWritesTheCountsPerBucket) {
    TarnHistogram histogram("latency", 4, 0, 2);
    int key = 0;
    // Four buckets over 2 s are 0.5 s wide: 100 and 400 ms go to the first, 700 and 800 ms to the
    // second, and 3000 ms, out of range, to the last. Each line of the file gives a bucket's lower
    // bound and its count.
    for (int64_t ms : {100, 400, 700, 800, 3000}) Interval("latency", &key, ms);
    histogram.TarnHistogramClose();

    EXPECT_EQ(histogram.GetFileName(), "histograms/latency.dat");
    const std::vector<std::string> lines = ReadLines("histograms/latency.dat");
    const std::vector<std::string> expected = {
        "# latency: 5 samples, 4 buckets from 0.000000 to 2.000000 sec",
        "0.000000 2",
        "0.500000 2",
        "1.000000 0",
        "1.500000 1",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(m_log.Contains("Created 'histograms/latency.dat' histogram, 5 samples, last 1.500000"));

    // With nothing counted the last bucket is named.
    TarnHistogram empty("empty", 4, 0, 2);
    empty.TarnHistogramClose();
    EXPECT_TRUE(m_log.Contains("Created 'histograms/empty.dat' histogram, 0 samples, last 1.500000"));
    // One header line and four bucket lines, written even when every count is zero.
    EXPECT_EQ(ReadLines("histograms/empty.dat").size(), 5u);
}

TEST_F(HistogramTest, CloseAllEmptiesTheTableAndDestructionLeavesIt) {
    // The test owns both objects, so they outlive the closing of the table and are destroyed after
    // their names have left it.
    auto first = std::make_unique<TarnHistogram>("one", 2, 0, 1);
    auto second = std::make_unique<TarnHistogram>("two", 2, 0, 1);
    TarnHistogram::CloseTarnHistograms();
    EXPECT_FALSE(TarnHistogram::IsRegistered("one"));
    EXPECT_FALSE(TarnHistogram::IsRegistered("two"));
    EXPECT_NE(ReadFile("histograms/one.dat"), "");
    EXPECT_NE(ReadFile("histograms/two.dat"), "");

    // A destroyed histogram can no longer be reached by name; a newer one
    // of the same name stays reachable when the older one goes.
    auto older = std::make_unique<TarnHistogram>("same", 2, 0, 1);
    auto newer = std::make_unique<TarnHistogram>("same", 2, 0, 1);
    // Both objects used the same name, and the entry now belongs to the newer one; destroying the
    // older must not remove it.
    older.reset();
    EXPECT_TRUE(TarnHistogram::IsRegistered("same"));
    int key = 0;
    Interval("same", &key, 100);
    EXPECT_EQ(newer->GetSamples(), 1u);
    newer.reset();
    EXPECT_FALSE(TarnHistogram::IsRegistered("same"));
    Interval("same", &key, 100);
    EXPECT_TRUE(m_log.Contains("Unable to find histogram 'same'"));
}

TEST_F(HistogramTest, DegenerateBoundsCountOutOfRange) {
    // Equal bounds leave a width of zero, yet 0.5 s, below low, still ends in the last bucket. A
    // bucket count of zero is raised to one.
    TarnHistogram noWidth("no-width", 10, 1, 1);
    TarnHistogram noBuckets("no-buckets", 0, 0, 1);
    int key = 0;
    Interval("no-width", &key, 500);
    Interval("no-buckets", &key, 500);
    EXPECT_EQ(noWidth.GetCount(9), 1u);
    EXPECT_EQ(noBuckets.GetBuckets(), 1);
    EXPECT_EQ(noBuckets.GetCount(0), 1u);
}

// Many threads time intervals at once: every one is counted.
TEST(HistogramThreads, ConcurrentIntervalsAreAllCounted) {
    LogCapture log("histogram-threads");
    constexpr int kThreads = 8, kRounds = 500;
    TarnHistogram histogram("threads", 10, 0, 1000);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The keys live on each thread's own stack, so running threads never share one, and a key
        // is reused only after its interval has ended. The lambda needs no capture because kRounds
        // is a constant.
        threads.emplace_back([] {
            int keys[4];
            for (int i = 0; i < kRounds; ++i) {
                void* key = &keys[i % 4];
                TarnHistogram::TarnHistogramStartInterval("threads", key, true);
                TarnHistogram::TarnHistogramEndInterval("threads", key, true);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(histogram.GetSamples(), static_cast<unsigned>(kThreads * kRounds));
    EXPECT_EQ(histogram.GetOpenIntervals(), 0u);
    TarnHistogram::CloseTarnHistograms();
}

}  // namespace
