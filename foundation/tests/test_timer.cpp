#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TarnCounter.h"
#include "TarnGlobals.h"
#include "TarnLog.h"
#include "TarnTimer.h"
#include "TestSupport.h"
#include "platform/Clock.h"

namespace {

using vesk::test::ReadFile;
constexpr uint64_t kAllBits = ~static_cast<uint64_t>(0);

class TimerEnvironment : public ::testing::Environment {
public:
    void SetUp() override { TarnGlobals::InitStatic(); }
};
[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new TimerEnvironment);

using vesk::test::Eventually;

int64_t LiveDescriptors() {
    TarnCounter::CounterDescriptor* descriptor = TarnCounter::GetDescriptor("TarnTimerDescriptor", false);
    if (!descriptor) return 0;
    descriptor->m_pLock->GetLockWait(9999);
    const int64_t live = descriptor->m_nLive;
    descriptor->m_pLock->Unlock(9999);
    return live;
}

struct Fired {
    uint64_t id;
    std::string comment;
    void* userAttr;
};

// A timer on a ManualClock whose handler records what fired.
class TimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        tarn::plat::Clock::SetSource(&m_clock);
        const std::string name = std::string("timer-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        m_timer = std::make_unique<TarnTimer>(name, nullptr);
        m_logFile = m_timer->GetLog()->GetFilename();
        m_timer->RegisterTimeoutHandler([this](uint64_t id, const std::string& comment, void* userAttr) {
            if (m_onFire) m_onFire(id);
            std::lock_guard<std::mutex> guard(m_mutex);
            m_fired.push_back({id, comment, userAttr});
        });
    }
    void TearDown() override {
        m_timer.reset();
        tarn::plat::Clock::SetSource(nullptr);
    }

    // Returns once the timer thread has made a whole pass that began after
    // this call, i.e. it has seen the clock as it is now.
    void Settle() {
        const uint64_t start = m_timer->GetLoopCount();
        ASSERT_TRUE(Eventually([&] {
            m_timer->Wake();
            return m_timer->GetLoopCount() >= start + 2;
        }));
    }
    void Advance(int64_t ms) {
        m_clock.AdvanceMillis(ms);
        Settle();
    }
    std::vector<uint64_t> FiredIds() {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<uint64_t> ids;
        for (const Fired& f : m_fired) ids.push_back(f.id);
        return ids;
    }
    std::string LogText() const { return ReadFile(m_logFile); }

    tarn::plat::ManualClock m_clock;
    std::unique_ptr<TarnTimer> m_timer;
    std::string m_logFile;
    std::function<void(uint64_t)> m_onFire;  // runs on the timer thread
    std::mutex m_mutex;
    std::vector<Fired> m_fired;
};

// First in the file: the drawn ids are process-wide.
// (Only this test draws ids; a repeated run goes on from where it was.)
TEST_F(TimerTest, IdsAreDrawnFrom10000UpWhenTheCallerGivesNone) {
    static uint64_t expected = 10000;
    EXPECT_EQ(m_timer->AddTimeout(0, 1000, "drawn", nullptr), expected);
    EXPECT_EQ(m_timer->AddTimeout(0, 1000, "drawn", nullptr), expected + 1);
    expected += 2;
    EXPECT_EQ(m_timer->AddTimeout(77, 1000, "own", nullptr), 77u);
    EXPECT_EQ(m_timer->GetPendingCount(), 3u);
}

TEST_F(TimerTest, LongestRequestIsAcceptedAndOneMoreIsRefused) {
    EXPECT_EQ(m_timer->AddTimeout(5, 40000000, "longest", nullptr), 5u);
    EXPECT_EQ(m_timer->AddTimeout(6, 40000001, "too-long", nullptr), 0u);
    EXPECT_EQ(m_timer->GetPendingCount(), 1u);
    EXPECT_NE(LogText().find("Refused timeout of 40000001-'too-long'"), std::string::npos);

    // The accepted one waits (a far due time is not mistaken for an
    // erroneous one) and fires when its time comes.
    m_timer->Run();
    Advance(39999980);  // due after 39,999,990 ms
    EXPECT_TRUE(FiredIds().empty());
    EXPECT_EQ(m_timer->GetPendingCount(), 1u);
    Advance(10);
    EXPECT_EQ(FiredIds(), std::vector<uint64_t>{5});
    EXPECT_EQ(LogText().find("Removed erroneous timeout"), std::string::npos);
}

// Due times are whole hundredths: 0 to 10 ms are due at once, 11 ms one
// hundredth later.
TEST_F(TimerTest, FiresWhenDueAndNotBefore) {
    struct Case {
        uint32_t msec;
        int64_t dueAfterMs;
    };
    const Case cases[] = {{0, 0}, {1, 0}, {10, 0}, {11, 10}, {500, 490}, {1234, 1230}};
    m_timer->Run();
    uint64_t id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msec);
        ++id;
        int userValue = 0;
        ASSERT_EQ(m_timer->AddTimeout(id, c.msec, "case", &userValue), id);
        if (c.dueAfterMs > 0) {
            Advance(c.dueAfterMs - 10);
            EXPECT_TRUE(FiredIds().empty());
            Advance(10);
        } else {
            Settle();
        }
        std::lock_guard<std::mutex> guard(m_mutex);
        ASSERT_EQ(m_fired.size(), 1u);
        EXPECT_EQ(m_fired[0].id, id);
        EXPECT_EQ(m_fired[0].comment, "case");
        EXPECT_EQ(m_fired[0].userAttr, &userValue);
        m_fired.clear();
    }
    EXPECT_EQ(m_timer->GetPendingCount(), 0u);
}

TEST_F(TimerTest, EqualDueTimesFireNewestFirstAndEarlierDueTimesFirst) {
    // Added in the same hundredth (the clock stands still).
    m_timer->AddTimeout(1, 500, "a", nullptr);
    m_timer->AddTimeout(2, 500, "b", nullptr);
    m_timer->AddTimeout(3, 500, "c", nullptr);
    m_timer->AddTimeout(4, 300, "early", nullptr);
    m_timer->AddTimeout(5, 800, "late", nullptr);
    m_timer->Run();
    Advance(800);
    EXPECT_EQ(FiredIds(), (std::vector<uint64_t>{4, 3, 2, 1, 5}));
}

// Ids of different blocks of 1000 are kept apart inside the timer; the
// firing order and the ranges must not notice.
TEST_F(TimerTest, OrderAndRangesHoldAcrossIdBlocks) {
    const uint64_t ids[] = {7, 1007, 64007, 2007, 130007};  // added in this order, equal due times
    for (uint64_t id : ids) m_timer->AddTimeout(id, 500, "block", nullptr);
    m_timer->AddTimeout(5000, 300, "early", nullptr);
    m_timer->AddTimeout(3, 800, "late", nullptr);
    m_timer->CancelTimeouts(1000, 2006);       // 1007 only: two blocks
    m_timer->CancelTimeouts(64007, kAllBits);  // 64007 alone, in block 0's shard
    EXPECT_EQ(m_timer->GetPendingCount(), 5u);
    m_timer->Run();
    Advance(800);
    EXPECT_EQ(FiredIds(), (std::vector<uint64_t>{5000, 130007, 2007, 7, 3}));
}

// A handler re-arms its own id: each arming fires once, on time.
TEST_F(TimerTest, AHandlerMayReArmItsOwnId) {
    int runs = 0;
    m_onFire = [&](uint64_t id) {
        if (++runs < 3) m_timer->AddTimeout(id, 100, "again", nullptr);
    };
    m_timer->AddTimeout(4321, 100, "first", nullptr);
    m_timer->Run();
    for (size_t fired = 1; fired <= 3; ++fired) {  // 100 ms: due 90 ms on
        Advance(80);
        EXPECT_EQ(FiredIds().size(), fired - 1);
        Advance(10);
        EXPECT_EQ(FiredIds(), std::vector<uint64_t>(fired, 4321));
    }
    EXPECT_EQ(m_timer->GetPendingCount(), 0u);
}

TEST_F(TimerTest, CancelByIdRemovesTheRangeOrTheFirstIdAlone) {
    struct Case {
        uint64_t first, last;
        std::vector<uint64_t> left;
    };
    const Case cases[] = {
        {5, 9, {4, 10}},
        {5, kAllBits, {4, 6, 9, 10}},
        {7, 8, {4, 5, 6, 9, 10}},
        {11, 20, {4, 5, 6, 9, 10}},
        {0, kAllBits - 1, {}},
    };
    const std::vector<uint64_t> ids = {4, 5, 6, 9, 10};
    m_timer->Run();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
        // Added in id order with equal due times: they fire newest first.
        for (uint64_t id : ids) m_timer->AddTimeout(id, 100, "range", nullptr);
        EXPECT_EQ(m_timer->CancelTimeouts(c.first, c.last), CRV_OK);
        EXPECT_EQ(m_timer->GetPendingCount(), c.left.size());
        Advance(100);
        const std::vector<uint64_t> expected(c.left.rbegin(), c.left.rend());
        EXPECT_EQ(FiredIds(), expected);
        std::lock_guard<std::mutex> guard(m_mutex);
        m_fired.clear();
    }
    EXPECT_NE(LogText().find("Removed 3 timeout(s) for id 5"), std::string::npos);
}

TEST_F(TimerTest, CancelByCommentMatchesExactly) {
    m_timer->AddTimeout(1, 100, "call-1", nullptr);
    m_timer->AddTimeout(2, 100, "call-10", nullptr);
    m_timer->AddTimeout(3, 100, "call-1", nullptr);
    m_timer->AddTimeout(4, 100, "Call-1", nullptr);
    m_timer->AddTimeout(5, 100, "", nullptr);
    EXPECT_EQ(m_timer->CancelTimeouts(std::string("call-1")), CRV_OK);
    EXPECT_EQ(m_timer->CancelTimeouts(std::string("no-such")), CRV_OK);
    EXPECT_EQ(m_timer->GetPendingCount(), 3u);
    m_timer->Run();
    Advance(100);
    EXPECT_EQ(FiredIds(), (std::vector<uint64_t>{5, 4, 2}));
    const std::string text = LogText();
    EXPECT_NE(text.find("Removed 2 timeout(s) for comment 'call-1'"), std::string::npos);
    EXPECT_NE(text.find(", id 3, comment 'call-1'"), std::string::npos);
}

TEST_F(TimerTest, HandlerMayCancelOthersAndItselfAndAddNewOnes) {
    // Both due in the same pass; 2 (newest) runs first and cancels 1, which
    // the thread has already taken off the list.
    m_timer->AddTimeout(1, 200, "victim", nullptr);
    m_timer->AddTimeout(2, 200, "canceller", nullptr);
    m_onFire = [this](uint64_t id) {
        if (id != 2) return;
        m_timer->CancelTimeouts(1, kAllBits);
        m_timer->CancelTimeouts(2, kAllBits);  // its own: no deadlock
        m_timer->AddTimeout(3, 100, "follow-up", nullptr);
    };
    m_timer->Run();
    Advance(200);
    EXPECT_EQ(FiredIds(), std::vector<uint64_t>{2});
    Advance(100);
    EXPECT_EQ(FiredIds(), (std::vector<uint64_t>{2, 3}));
}

// Cancelled from another thread after the timer thread took it off the list
// (a handler ahead of it in the same batch is still running): never runs.
TEST_F(TimerTest, CancelledAfterBeingTakenForExecutionNeverRuns) {
    std::atomic<bool> firstRunning{false}, release{false};
    m_onFire = [&](uint64_t id) {
        if (id != 2) return;
        firstRunning = true;
        while (!release) std::this_thread::yield();
    };
    m_timer->AddTimeout(1, 200, "taken", nullptr);
    m_timer->AddTimeout(2, 200, "blocker", nullptr);
    m_timer->Run();
    m_clock.AdvanceMillis(200);
    ASSERT_TRUE(Eventually([&] {
        m_timer->Wake();
        return firstRunning.load();
    }));
    EXPECT_EQ(m_timer->GetPendingCount(), 0u);  // 1 is taken, not pending
    m_timer->CancelTimeouts(std::string("taken"));
    release = true;
    Settle();
    EXPECT_EQ(FiredIds(), std::vector<uint64_t>{2});
    EXPECT_NE(LogText().find("Removed 1 timeout(s) for comment 'taken'"), std::string::npos);
}

TEST_F(TimerTest, TimeoutMoreThanTwoSecondsOverdueIsDroppedAndLogged) {
    m_timer->AddTimeout(1, 100, "stale", nullptr);
    m_clock.AdvanceMillis(2200);  // before the thread ever looks
    m_timer->Run();
    Settle();
    EXPECT_TRUE(FiredIds().empty());
    EXPECT_EQ(m_timer->GetPendingCount(), 0u);
    EXPECT_NE(LogText().find("Removed erroneous timeout #"), std::string::npos);
}

TEST_F(TimerTest, WithoutHandlerTheTimeoutIsReportedAndDropped) {
    m_timer->RegisterTimeoutHandler(nullptr);
    m_timer->AddTimeout(42, 0, "orphan", nullptr);
    m_timer->Run();
    Settle();
    EXPECT_EQ(m_timer->GetPendingCount(), 0u);
    EXPECT_NE(LogText().find("No timeout handler available for 42"), std::string::npos);
}

TEST_F(TimerTest, DestroyingTheTimerDeletesPendingTimeoutsWithoutRunningThem) {
    const int64_t before = LiveDescriptors();
    for (uint64_t id = 1; id <= 20; ++id) m_timer->AddTimeout(id, 1000, "left", nullptr);
    m_timer->Run();
    Settle();
    EXPECT_EQ(LiveDescriptors(), before + 20);
    m_timer.reset();
    EXPECT_EQ(LiveDescriptors(), before);
    EXPECT_TRUE(FiredIds().empty());
    EXPECT_NE(ReadFile(m_logFile).find("TMTH: exiting."), std::string::npos);
}

TEST_F(TimerTest, LogTimeoutsListsThePendingOnes) {
    m_timer->AddTimeout(42, 5000, "listed", nullptr);
    m_timer->LogTimeouts();
    const std::string text = LogText();
    EXPECT_NE(text.find("     Timeout list. Now "), std::string::npos);
    EXPECT_NE(text.find("Id         42, timeout #"), std::string::npos);
    EXPECT_NE(text.find(" in 4 sec "), std::string::npos);
}

// ---- real time -------------------------------------------------------------

// An add wakes a loop that waits for a far time-out.
TEST(TimerRealTime, ShortTimeoutAddedBehindALongOneFires) {
    TarnTimer timer("timer-real-wake", nullptr);
    std::atomic<uint64_t> fired{0};
    timer.RegisterTimeoutHandler([&](uint64_t id, const std::string&, void*) { fired = id; });
    timer.Run();
    ASSERT_TRUE(Eventually([&] { return timer.GetLoopCount() >= 1; }));
    const uint64_t passes = timer.GetLoopCount();
    timer.AddTimeout(1, 4000000, "far", nullptr);
    // The add woke the loop: its next pass takes the far time-out into its wait.
    ASSERT_TRUE(Eventually([&] { return timer.GetLoopCount() > passes; }));
    timer.AddTimeout(2, 20, "near", nullptr);
    EXPECT_TRUE(Eventually([&] { return fired.load() == 2; }));
    EXPECT_EQ(timer.GetPendingCount(), 1u);
}

// Once CancelTimeouts returns, the handler of a cancelled time-out is
// neither running nor about to run: its owner may free the user value.
TEST(TimerRealTime, CancelRacingAFiringNeverLetsTheHandlerRunAfterwards) {
    struct Owner {
        std::atomic<bool> cancelReturned{false};
        std::atomic<int> runs{0};
    };
    constexpr int kRounds = 1500;
    std::vector<std::unique_ptr<Owner>> owners;
    for (int i = 0; i < kRounds; ++i) owners.push_back(std::make_unique<Owner>());
    std::atomic<int> violations{0};

    TarnTimer timer("timer-race", nullptr);
    timer.GetLog()->SetLevel(LOG_WARNING);
    timer.RegisterTimeoutHandler([&](uint64_t, const std::string&, void* userAttr) {
        auto* owner = static_cast<Owner*>(userAttr);
        if (owner->cancelReturned) ++violations;
        // Linger a little so that some cancels arrive while this runs.
        for (int spin = 0; spin < 2000; ++spin) {
            if (owner->cancelReturned) {
                ++violations;
                break;
            }
        }
        ++owner->runs;
    });
    timer.Run();
    int cancelledFirst = 0;
    for (int i = 0; i < kRounds; ++i) {
        Owner& owner = *owners[i];
        const uint64_t id = 1000 + static_cast<uint64_t>(i);
        timer.AddTimeout(id, 0, "race", &owner);
        if (i % 3 == 0) std::this_thread::yield();
        if (i % 2 == 0) {
            timer.CancelTimeouts(id, kAllBits);
        } else {
            timer.CancelTimeouts(std::string("race"));
        }
        owner.cancelReturned = true;
        if (owner.runs == 0) ++cancelledFirst;
    }
    timer.StopAndWait();
    EXPECT_EQ(violations.load(), 0);
    ::testing::Test::RecordProperty("cancelled_before_running", cancelledFirst);
}

// Many sessions' threads arm and cancel their own ids (as the session link
// does: type + channel x 1000) while other sessions' time-outs fall due: a
// cancelled one never runs once its cancel returned, every other runs once.
TEST(TimerRealTime, SessionsArmingAndCancellingAtOnceKeepTheirOwnTimeouts) {
    constexpr int kThreads = 4;
    constexpr int kChannelsPerThread = 8;
    constexpr int kRounds = 300;
    constexpr int kChannels = kThreads * kChannelsPerThread;
    struct Timeout {
        bool kept = false;
        std::atomic<bool> cancelled{false};
        std::atomic<int> runs{0};
        std::atomic<int> late{0};  // runs after its cancel returned
    };
    // Per round and channel: one left to fire, one cancelled.
    std::vector<Timeout> kept(kChannels * kRounds), cancelled(kChannels * kRounds);

    for (Timeout& timeout : kept) timeout.kept = true;
    std::atomic<size_t> keptRuns{0};

    TarnTimer timer("timer-sessions", nullptr);
    timer.GetLog()->SetLevel(LOG_WARNING);
    timer.RegisterTimeoutHandler([&](uint64_t, const std::string&, void* userAttr) {
        auto* timeout = static_cast<Timeout*>(userAttr);
        if (timeout->cancelled) ++timeout->late;
        ++timeout->runs;
        if (timeout->kept) ++keptRuns;
    });
    timer.Run();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                for (int c = 0; c < kChannelsPerThread; ++c) {
                    const int number = t * kChannelsPerThread + c;
                    const size_t index = static_cast<size_t>(round * kChannels + number);
                    const uint64_t type = 1 + static_cast<uint64_t>(round % 5);
                    const uint32_t msec = round % 2 == 0 ? 0 : 10;
                    // The kept ones belong to channels no cancel names.
                    const uint64_t keptBase = static_cast<uint64_t>(kChannels + number) * 1000;
                    timer.AddTimeout(keptBase + type, msec, "kept", &kept[index]);
                    const uint64_t base = static_cast<uint64_t>(number) * 1000;
                    timer.AddTimeout(base + type, msec, "cancelled", &cancelled[index]);
                    if (round % 2 == 0) {
                        timer.CancelTimeouts(base, base + 999);
                    } else {
                        timer.CancelTimeouts(base + type, kAllBits);
                    }
                    cancelled[index].cancelled = true;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(Eventually([&] { return keptRuns.load() >= kept.size(); }));
    timer.StopAndWait();
    int late = 0, twice = 0, missing = 0;
    for (size_t i = 0; i < kept.size(); ++i) {
        late += cancelled[i].late;
        if (cancelled[i].runs > 1) ++twice;
        if (kept[i].runs != 1) ++missing;
    }
    EXPECT_EQ(late, 0);
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(missing, 0);
}

// The same, made certain: the cancel arrives while the handler runs.
TEST(TimerRealTime, CancelReturnsOnlyAfterTheRunningHandlerReturned) {
    TarnTimer timer("timer-running", nullptr);
    std::atomic<bool> running{false}, cancelCalled{false}, handlerDone{false};
    timer.RegisterTimeoutHandler([&](uint64_t, const std::string&, void*) {
        running = true;
        while (!cancelCalled) std::this_thread::yield();
        // Give a cancel that does not wait the chance to return first.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        handlerDone = true;
    });
    timer.Run();
    timer.AddTimeout(9, 0, "slow", nullptr);
    ASSERT_TRUE(Eventually([&] { return running.load(); }));
    std::thread unblock([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cancelCalled = true;
    });
    timer.CancelTimeouts(9, kAllBits);
    EXPECT_TRUE(handlerDone.load());
    unblock.join();
}

}  // namespace
