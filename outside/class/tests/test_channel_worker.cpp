// The channel thread sleeps until work is due: a post or a timer wakes it,
// and a test that moves the process clock wakes it through the clock's move
// hook at once (the timers below are an hour long: a worker that missed the
// move would sleep through the test).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClassChannelWorker.h"
#include "platform/Clock.h"

namespace {

constexpr int64_t kHourMs = 3'600'000;
constexpr auto kLiveness = std::chrono::seconds(60);  // a bound on a hang, never a speed check
thread_local bool t_poster = false;

class ChannelWorkerTest : public ::testing::Test {
protected:
    void SetUp() override { tarn::plat::Clock::SetSource(&m_Clock); }
    void TearDown() override {
        m_Workers.clear();
        tarn::plat::Clock::SetSource(nullptr);
    }
    ClassChannelWorker& Worker() {
        m_Workers.push_back(std::make_unique<ClassChannelWorker>("test"));
        return *m_Workers.back();
    }
    tarn::plat::ManualClock m_Clock;
    std::vector<std::unique_ptr<ClassChannelWorker>> m_Workers;
};

TEST_F(ChannelWorkerTest, MovingTheClockWakesSleepingWorkersAtOnce) {
    // Several workers, each asleep on its own timer; one more with no timer.
    constexpr int kWorkers = 4;
    std::vector<std::promise<void>> fired(kWorkers);
    for (int i = 0; i < kWorkers; ++i) {
        ClassChannelWorker& worker = Worker();
        worker.AddTimer(kHourMs + i, [&fired, i] { fired[i].set_value(); });
        ASSERT_TRUE(worker.Drain(5000));
    }
    ClassChannelWorker& idle = Worker();
    m_Clock.AdvanceMillis(kHourMs + kWorkers);
    for (int i = 0; i < kWorkers; ++i) {
        EXPECT_EQ(fired[i].get_future().wait_for(kLiveness), std::future_status::ready) << "worker " << i;
    }
    std::promise<void> posted;
    idle.Post([&posted] { posted.set_value(); });
    EXPECT_EQ(posted.get_future().wait_for(kLiveness), std::future_status::ready);
}

TEST_F(ChannelWorkerTest, TimersRunWhenDueInDueOrderAfterEarlierPosts) {
    ClassChannelWorker& worker = Worker();
    std::vector<int> seen;  // written on the worker thread only
    worker.AddTimer(kHourMs, [&seen] { seen.push_back(3); });
    worker.AddTimer(10, [&seen] { seen.push_back(2); });
    worker.AddTimer(2 * kHourMs, [&seen] { seen.push_back(4); });
    // A task that posts another one: Drain waits for both.
    worker.Post([&seen, &worker] {
        seen.push_back(0);
        worker.Post([&seen] { seen.push_back(1); });
    });
    ASSERT_TRUE(worker.Drain(5000));
    m_Clock.AdvanceMillis(kHourMs);
    // A marker posted after the move runs after every timer the move made due.
    std::promise<void> marker;
    worker.Post([&marker] { marker.set_value(); });
    ASSERT_EQ(marker.get_future().wait_for(kLiveness), std::future_status::ready);
    ASSERT_TRUE(worker.Drain(5000));
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(worker.CancelTimers(), 1u) << "the two-hour timer is still pending";
}

TEST_F(ChannelWorkerTest, CancelledTimerNeverRuns) {
    ClassChannelWorker& worker = Worker();
    std::atomic<int> runs{0};
    const int64_t kept = worker.AddTimer(kHourMs, [&runs] { runs += 1; });
    const int64_t cancelled = worker.AddTimer(kHourMs, [&runs] { runs += 100; });
    EXPECT_TRUE(worker.CancelTimer(cancelled));
    EXPECT_FALSE(worker.CancelTimer(cancelled));
    m_Clock.AdvanceMillis(kHourMs);
    std::promise<void> marker;
    worker.Post([&marker] { marker.set_value(); });
    ASSERT_EQ(marker.get_future().wait_for(kLiveness), std::future_status::ready);
    ASSERT_TRUE(worker.Drain(5000));
    EXPECT_EQ(runs.load(), 1);
    EXPECT_FALSE(worker.CancelTimer(kept));
}

}  // namespace

namespace {

TEST_F(ChannelWorkerTest, BlockedTasksStallOnlyTheirOwnStrands) {
    // More blocked strands than a shard starts with threads: every one of
    // them gets a thread (all enter), and other strands' posts and timers
    // still run meanwhile.
    constexpr int kBlocked = 32;
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::atomic<int> entered{0};
    std::promise<void> allEntered;
    for (int i = 0; i < kBlocked; ++i) {
        Worker().Post([open, &entered, &allEntered] {
            if (++entered == kBlocked) allEntered.set_value();
            open.wait();
        });
    }
    ASSERT_EQ(allEntered.get_future().wait_for(kLiveness), std::future_status::ready);
    ClassChannelWorker& other = Worker();
    std::promise<void> ran;
    std::promise<void> fired;
    other.Post([&ran] { ran.set_value(); });
    other.AddTimer(kHourMs, [&fired] { fired.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(kLiveness), std::future_status::ready);
    m_Clock.AdvanceMillis(kHourMs);
    EXPECT_EQ(fired.get_future().wait_for(kLiveness), std::future_status::ready);
    EXPECT_GE(ClassChannelWorker::PoolThreads(), static_cast<size_t>(kBlocked));
    gate.set_value();
    for (auto& worker : m_Workers) EXPECT_TRUE(worker->Drain(5000));
}

TEST_F(ChannelWorkerTest, StrandsKeepOrderNeverOverlapAndNeverRunOnThePoster) {
    // Several threads post to several strands at once: each strand runs one
    // task at a time, each poster's tasks in the order posted, never on the
    // posting thread, and IsWorkerThread holds only inside the strand. Mixed
    // with RunOrPost, which may run a task on its poster, the rest holds.
    constexpr int kStrands = 6;
    constexpr int kPosters = 4;
    constexpr int kPerPoster = 500;
    struct Seen {
        std::atomic<int> inside{0};
        bool overlap = false;
        bool onPoster = false;
        bool notWorker = false;
        int last[kPosters] = {-1, -1, -1, -1};
        bool disorder = false;
        int runs = 0;
    };
    for (const bool mixed : {false, true}) {
        SCOPED_TRACE(mixed ? "posts and runs-or-posts" : "posts");
        std::vector<Seen> seen(kStrands);
        std::vector<ClassChannelWorker*> strands;
        for (int i = 0; i < kStrands; ++i) strands.push_back(&Worker());
        std::atomic<bool> posterIsWorker{false};
        std::vector<std::thread> posters;
        for (int p = 0; p < kPosters; ++p) {
            posters.emplace_back([&, p] {
                t_poster = true;  // not a thread id: an ended poster's id may come back for a pool thread
                for (int n = 0; n < kPerPoster; ++n) {
                    const int s = (n + p) % kStrands;
                    ClassChannelWorker* strand = strands[s];
                    auto task = [&seen, s, p, n, strand] {
                        Seen& mine = seen[s];
                        if (++mine.inside != 1) mine.overlap = true;
                        mine.onPoster = mine.onPoster || t_poster;
                        mine.notWorker = mine.notWorker || !strand->IsWorkerThread();
                        if (n <= mine.last[p]) mine.disorder = true;
                        mine.last[p] = n;
                        ++mine.runs;
                        --mine.inside;
                    };
                    if (mixed && n % 2 == 0) {
                        strand->RunOrPost(task);
                    } else {
                        strand->Post(task);
                    }
                    if (strand->IsWorkerThread()) posterIsWorker = true;
                }
            });
        }
        for (std::thread& poster : posters) poster.join();
        EXPECT_FALSE(posterIsWorker.load());
        int runs = 0;
        for (int s = 0; s < kStrands; ++s) {
            ASSERT_TRUE(strands[s]->Drain(5000));
            EXPECT_FALSE(seen[s].overlap) << "strand " << s;
            EXPECT_TRUE(mixed || !seen[s].onPoster) << "strand " << s;
            EXPECT_FALSE(seen[s].notWorker) << "strand " << s;
            EXPECT_FALSE(seen[s].disorder) << "strand " << s;
            runs += seen[s].runs;
        }
        EXPECT_EQ(runs, kPosters * kPerPoster);
    }
}

}  // namespace

namespace {

TEST_F(ChannelWorkerTest, RunOrPostTakesAnIdleStrandOnTheCallerAndKeepsItsPromisesOtherwise) {
    ClassChannelWorker& worker = Worker();
    const std::thread::id me = std::this_thread::get_id();
    std::vector<std::string> seen;  // the strand's tasks write it, one at a time
    std::thread::id postedOn;

    // Idle: it runs here, as the strand's task; what it posts runs after
    // it, on the pool.
    worker.RunOrPost([&] {
        seen.push_back(std::this_thread::get_id() == me && worker.IsWorkerThread() ? "here" : "elsewhere");
        worker.Post([&] {
            postedOn = std::this_thread::get_id();
            seen.push_back("posted");
        });
        seen.push_back("end");
    });
    ASSERT_TRUE(worker.Drain(5000));
    EXPECT_EQ(seen, (std::vector<std::string>{"here", "end", "posted"}));
    EXPECT_NE(postedOn, me);

    // Busy: behind the running task and the one queued before it, on the pool.
    seen.clear();
    std::promise<void> entered;
    std::promise<void> gate;
    worker.Post([&, open = gate.get_future().share()] {
        entered.set_value();
        open.wait();
        seen.push_back("blocker");
    });
    ASSERT_EQ(entered.get_future().wait_for(kLiveness), std::future_status::ready);
    worker.Post([&] { seen.push_back("queued"); });
    worker.RunOrPost([&] { seen.push_back(std::this_thread::get_id() == me ? "here" : "pool"); });
    gate.set_value();
    ASSERT_TRUE(worker.Drain(5000));
    EXPECT_EQ(seen, (std::vector<std::string>{"blocker", "queued", "pool"}));

    // From another strand's task: never on that thread.
    ClassChannelWorker& other = Worker();
    std::promise<bool> onOther;
    other.Post([&] {
        const std::thread::id here = std::this_thread::get_id();
        worker.RunOrPost([&onOther, here] { onOther.set_value(std::this_thread::get_id() == here); });
    });
    auto result = onOther.get_future();
    ASSERT_EQ(result.wait_for(kLiveness), std::future_status::ready);
    EXPECT_FALSE(result.get());
}

TEST_F(ChannelWorkerTest, DrainCountsTimersDueByNow) {
    ClassChannelWorker& worker = Worker();
    std::atomic<int> runs{0};
    worker.AddTimer(kHourMs, [&runs] { ++runs; });
    m_Clock.AdvanceMillis(kHourMs);
    ASSERT_TRUE(worker.Drain(5000));
    EXPECT_EQ(runs.load(), 1);
}

TEST_F(ChannelWorkerTest, StoppingAStrandDropsItsQueueAndWaitsForItsRunningTask) {
    // Stopped from its own task: the queued tasks never run. Stopped from
    // another thread while a task runs: that task ends first (the queued
    // ones may run or not, as the gate opens before or after the stop). The
    // queued tasks' captures are gone when the destructor returns. Another
    // strand keeps the pool up (the last strand takes the pool's threads
    // with it).
    Worker();
    for (const bool fromOwnTask : {false, true}) {
        SCOPED_TRACE(fromOwnTask ? "from its own task" : "from another thread");
        auto worker = std::make_unique<ClassChannelWorker>("stopped");
        std::promise<void> entered;
        std::promise<void> gate;
        std::shared_future<void> open = gate.get_future().share();
        std::atomic<bool> firstDone{false};
        std::promise<void> destroyed;
        worker->Post([&, open] {
            entered.set_value();
            open.wait();
            firstDone = true;
            if (!fromOwnTask) return;
            worker.reset();
            destroyed.set_value();
        });
        ASSERT_EQ(entered.get_future().wait_for(kLiveness), std::future_status::ready);
        std::atomic<int> queuedRuns{0};
        auto capture = std::make_shared<int>(0);
        std::weak_ptr<int> watch = capture;
        for (int i = 0; i < 3; ++i) worker->Post([&queuedRuns, capture] { ++queuedRuns; });
        capture.reset();
        if (fromOwnTask) {
            gate.set_value();
            ASSERT_EQ(destroyed.get_future().wait_for(kLiveness), std::future_status::ready);
        } else {
            std::thread opener([&gate] { gate.set_value(); });
            worker.reset();
            opener.join();
            EXPECT_TRUE(firstDone.load()) << "the destructor returned before the running task ended";
        }
        EXPECT_TRUE(watch.expired()) << "a queued task outlived its strand";
        if (fromOwnTask) {
            EXPECT_EQ(queuedRuns.load(), 0);
        }
    }
}

}  // namespace
