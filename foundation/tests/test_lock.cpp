/*
 * Exercises TarnLock in its two roles: a re-entrant lock taken with GetLock and given back with
 * Unlock, and a latch driven by WaitEvent, PulseEvent and CleanEvent. The number given to GetLock
 * is both the timeout in milliseconds and the tag that later names the holder in queries and log
 * lines. The lock tests run on a fixture that swaps in a manual clock, so long waits are simulated
 * by moving TarnThread::m_nTimeNow while a second thread is blocked. Results are checked through
 * return values, static counters shared by all locks, and captured log or console text.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "TarnLock.h"
#include "TarnThread.h"
#include "TestSupport.h"
#include "platform/Clock.h"

namespace {

// Drives the coarse clock by hand for the length of a test.
class LockTest : public ::testing::Test {
protected:
    // The manual source goes in first, so that m_nTimeNow starts from the manual clock's time and
    // not from the real one.
    void SetUp() override {
        tarn::plat::Clock::SetSource(&m_clock);
        TarnThread::m_nTimeNow = tarn::plat::Clock::WallSeconds();
    }
    // Detaches the clock from m_clock before the fixture, and m_clock with it, is destroyed;
    // otherwise the source would be left dangling.
    void TearDown() override { tarn::plat::Clock::SetSource(nullptr); }

    // The count includes the takes of the holder, nested ones too: one holder and one blocked
    // thread make 2. There is no time limit here, so an n that is never reached hangs the test.
    static void WaitForWaiters(const TarnLock& lock, int n) {
        while (lock.GetWaiters() < n) std::this_thread::yield();
    }

    tarn::plat::ManualClock m_clock;
};

TEST_F(LockTest, ZeroTimeoutMeansDefaultTag) {
    TarnLock lock;
    ASSERT_TRUE(lock.GetLock(0));
    EXPECT_EQ(lock.GetHolderTag(), 3419);
    EXPECT_TRUE(lock.isLocked());
    EXPECT_TRUE(lock.Unlock(3419));
    EXPECT_EQ(lock.GetHolderTag(), 0);
    EXPECT_FALSE(lock.isLocked());
    EXPECT_EQ(lock.GetLastReleaserTag(), 3419);
}

// Takes by the holding thread nest, and each needs its own Unlock. The third Unlock finds nothing
// held and returns false.
TEST_F(LockTest, ReentrantForItsHolder) {
    TarnLock lock;
    ASSERT_TRUE(lock.GetLock(100));
    ASSERT_TRUE(lock.GetLock(200));
    EXPECT_EQ(lock.GetLastTakerTag(), 200);
    EXPECT_TRUE(lock.Unlock(200));
    EXPECT_TRUE(lock.Unlock(100));
    EXPECT_FALSE(lock.Unlock(100));  // one too many
}

TEST_F(LockTest, TimeoutWarnsCountsAndKeepsTheHolder) {
    LogCapture capture("lock-timeout");
    TarnLock lock;
    ASSERT_TRUE(lock.GetLock(1111));
    // The counter is static and other tests may have raised it, so only the difference is checked.
    const unsigned expirations = TarnLock::m_nExpirations.load();
    bool got = true, quietGot = true;
    // The attempts need a thread of their own, because the holder would simply re-enter the lock
    // and never time out.
    std::thread([&] {
        got = lock.GetLock(30);
        quietGot = lock.GetLock(31, nullptr, true);
    }).join();
    EXPECT_FALSE(got);
    EXPECT_FALSE(quietGot);
    EXPECT_EQ(TarnLock::m_nExpirations.load(), expirations + 1);  // the quiet one is not counted
    EXPECT_TRUE(capture.Contains("Getting lock in 30 msec timed out, locked by 1111/1111/1111"));
    EXPECT_FALSE(capture.Contains("Getting lock in 31 msec"));
    // The timed-out callers did not become holders.
    EXPECT_EQ(lock.GetHolderTag(), 1111);
    // Only the holder's own take is left, so both timed-out attempts have removed themselves from
    // the count.
    EXPECT_EQ(lock.GetWaiters(), 1);
    EXPECT_TRUE(lock.Unlock(1111));
}

TEST_F(LockTest, UnlockByAThreadThatDoesNotHoldItIsRefused) {
    LogCapture capture("lock-foreign");
    TarnLock lock;
    ASSERT_TRUE(lock.GetLock(4242));
    bool released = true;
    std::thread([&] { released = lock.Unlock(77); }).join();
    EXPECT_FALSE(released);
    EXPECT_TRUE(capture.Contains("while at 'Unlocking mutex, handle "));
    EXPECT_TRUE(capture.Contains(" at 77 locked by 4242 at "));
    EXPECT_TRUE(lock.isLocked());
    EXPECT_TRUE(lock.Unlock(4242));
}

// One simulated wait: its length, whether a log line is expected, and the slot of TarnLock::times
// that must grow.
struct LongWaitCase {
    long seconds;
    bool reported;
    int bucket;
};

class LockLongWait : public LockTest, public ::testing::WithParamInterface<LongWaitCase> {};

// Waits of 4 to 9999 seconds are reported, while 3 and 10000 are not. Slots follow the seconds up
// to the last one, 19, so 25 lands in slot 19, and so does 10000 although it is not logged.
TEST_P(LockLongWait, ReportsWaitsFromFourSeconds) {
    const LongWaitCase c = GetParam();
    LogCapture capture("lock-long-" + std::to_string(c.seconds));
    TarnLock lock;
    const unsigned before = TarnLock::times[c.bucket].load();
    ASSERT_TRUE(lock.GetLock(500));
    std::thread waiter([&] {
        EXPECT_TRUE(lock.GetLock(60000));
        lock.Unlock(60000);
    });
    // The waiter must be counted before the time moves. If it began afterwards, it would measure
    // no wait at all.
    WaitForWaiters(lock, 2);
    TarnThread::m_nTimeNow += c.seconds;
    lock.Unlock(500);
    waiter.join();
    const std::string line = "Took " + std::to_string(c.seconds) + " sec. to get the lock 60000, locked by 500/";
    EXPECT_EQ(capture.Contains(line), c.reported) << capture.Text();
    EXPECT_GE(TarnLock::times[c.bucket].load(), before + 1);
}

INSTANTIATE_TEST_SUITE_P(Seconds, LockLongWait,
                         ::testing::Values(LongWaitCase{3, false, 3}, LongWaitCase{4, true, 4},
                                           LongWaitCase{25, true, 19}, LongWaitCase{9999, true, 19},
                                           LongWaitCase{10000, false, 19}));

// The wait counts are kept apart per thread and summed when read: no count
// is lost when many threads count at once, and out-of-range waits land in
// the first or last slot.
TEST(LockWaits, CountsFromManyThreadsSumExactly) {
    // The 24 threads fall into three groups of 8 by t % 3, adding -5, 7 or 400. Each group makes 8
    // * 1000 = 8000 counts, in slots 0, 7 and 19.
    TarnLockWaits waits;
    std::vector<std::thread> threads;
    for (int t = 0; t < 24; ++t) {
        threads.emplace_back([&waits, t] {
            for (int i = 0; i < 1000; ++i) waits.Add(t % 3 == 0 ? -5 : (t % 3 == 1 ? 7 : 400));
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(waits[0].load(), 8000u);
    EXPECT_EQ(waits[7].load(), 8000u);
    EXPECT_EQ(waits[19].load(), 8000u);
    EXPECT_EQ(waits[1].load(), 0u);
}

TEST_F(LockTest, CrowdedLockGoesQuietAndReportsOnTheConsole) {
    LogCapture capture("lock-crowded");
    TarnLock lock;
    // Nineteen nested takes by one thread bring the count to 19, so the next caller is the
    // twentieth. That is enough to silence its timeout warning.
    for (int i = 0; i < 19; ++i) ASSERT_TRUE(lock.GetLock(900 + i));
    bool got = true;
    std::thread([&] { got = lock.GetLock(20); }).join();
    EXPECT_FALSE(got);
    EXPECT_FALSE(capture.Contains("Getting lock in 20 msec timed out"));

    vesk::test::StdoutCapture out;
    std::thread waiter([&] {
        EXPECT_TRUE(lock.GetLock(60000));
        lock.Unlock(60000);
    });
    WaitForWaiters(lock, 20);
    // Six seconds would normally be logged as a long wait; with the lock this crowded the message
    // goes to standard output instead.
    TarnThread::m_nTimeNow += 6;
    // All 19 takes have to be undone before the waiter can get the lock.
    for (int i = 18; i >= 0; --i) ASSERT_TRUE(lock.Unlock(900 + i));
    waiter.join();
    EXPECT_NE(out.Take().find("Nesting level > 20! Took 6 sec. to get the lock 60000"), std::string::npos);
    EXPECT_FALSE(capture.Contains("Took 6 sec."));
}

TEST_F(LockTest, TraceLogGetsTakeAndRelease) {
    LogCapture capture("lock-trace");
    TarnLock lock;
    ASSERT_TRUE(lock.GetLock(321, capture.log()));
    lock.Unlock(321, capture.log());
    EXPECT_TRUE(capture.Contains("Got lock at "));
    EXPECT_TRUE(capture.Contains(", delay 321"));
    EXPECT_TRUE(capture.Contains("Released lock at "));
}

// The counter is a plain long, so any overlap between threads could lose an increment and leave
// the sum below 40000.
TEST_F(LockTest, ManyThreadsKeepGuardedDataConsistent) {
    TarnGlobals::InitStatic();
    TarnLock lock;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                lock.GetLockWait(5000);
                ++counter;
                lock.Unlock(5000);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 8 * 5000);
    EXPECT_FALSE(lock.isLocked());
}

// ---- The latch --------------------------------------------------------

TEST(LatchTest, PulseBeforeWaitIsNotLost) {
    // A pulse stays in the latch until CleanEvent arms it again, so a wait that comes later
    // returns true at once.
    LogCapture capture("latch-early");
    TarnLock latch;
    latch.PulseEvent(capture.log(), 5);
    EXPECT_TRUE(latch.WaitEvent(10000, capture.log()));
    EXPECT_TRUE(capture.Contains("already released, by 5 will not wait"));
    latch.PulseEvent(capture.log(), 6);  // already released: only traced
    EXPECT_TRUE(capture.Contains("already released by 5"));
    latch.CleanEvent(7, capture.log());
    EXPECT_TRUE(capture.Contains("lock cleaned by 7"));
    EXPECT_FALSE(latch.WaitEvent(20, nullptr, true));  // armed again: waits and times out
}

TEST(LatchTest, TimedOutWaitLeavesTheLatchReleased) {
    LogCapture capture("latch-timeout");
    TarnLock latch;
    // A new latch starts armed, so with no pulse this wait runs out and returns false.
    EXPECT_FALSE(latch.WaitEvent(20));
    EXPECT_TRUE(capture.Contains("timeout while waiting for event, delay=20"));
    EXPECT_TRUE(latch.WaitEvent(10000));  // returns at once
}

TEST(LatchTest, PulseWakesAWaiter) {
    TarnGlobals::InitStatic();
    TarnLock latch;
    std::atomic<bool> woke{false};
    std::thread waiter([&] { woke = latch.WaitEvent(60000); });
    while (!latch.isWaiting()) std::this_thread::yield();
    // The pulse is sent only once the waiter is seen waiting, which tests a real wake-up and not
    // the early-pulse path.
    latch.PulseEvent(nullptr, 1);
    waiter.join();
    EXPECT_TRUE(woke.load());
}

TEST(LatchTest, CleaningAWaitedLatchWarns) {
    LogCapture capture("latch-clean");
    TarnLock latch;
    // The quiet wait of 200 ms bounds the test: the waiter ends by its own timeout even if the
    // cleaning does not wake it.
    std::thread waiter([&] { latch.WaitEvent(200, nullptr, true); });
    while (!latch.isWaiting()) std::this_thread::yield();
    latch.CleanEvent(11);
    waiter.join();
    EXPECT_TRUE(capture.Contains("Cleared a waiting lock at 11"));
}

TEST(LatchTest, HandOverNeverLosesAPulse) {
    TarnGlobals::InitStatic();
    // The start/end hand-over of threads: the waiting side re-arms, starts
    // the other side, and waits; the other side may pulse at any moment.
    TarnLock latch;
    for (int i = 0; i < 500; ++i) {
        // Arming has to come before the pulser starts, or it could wipe out that round's pulse.
        latch.CleanEvent(12);
        std::thread pulser([&] { latch.PulseEvent(nullptr, 0); });
        EXPECT_TRUE(latch.WaitEvent(60000)) << "round " << i;
        // Joining here keeps a late pulse from reaching into the next round, after the latch has
        // been armed again.
        pulser.join();
    }
}

}  // namespace
