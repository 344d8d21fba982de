#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "TarnCounter.h"
#include "TarnGlobals.h"
#include "TarnLog.h"
#include "TarnThread.h"
#include "TarnUtils.h"
#include "TarnXercesHelper.h"
#include "TestSupport.h"
#include "platform/Clock.h"
#include "platform/FutexHash.h"
#include "platform/StackShelf.h"
#include "platform/Thread.h"

namespace {

using vesk::test::Count;

using vesk::test::ReadFile;

class ThreadEnvironment : public ::testing::Environment {
public:
    void SetUp() override { TarnGlobals::InitStatic(); }
};
[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new ThreadEnvironment);

using vesk::test::Eventually;

// A thread whose loop body is given by the test. Like every subclass, it
// stops its loop in its own destructor.
class LoopThread : public TarnThread {
public:
    using Body = std::function<CRV(LoopThread&)>;
    LoopThread(const std::string& name, Body body, TarnXercesHelper* config = nullptr, TarnLog* log = nullptr)
        : TarnThread(name, config, log), m_body(std::move(body)) {}
    ~LoopThread() override { StopAndWait(); }

    CRV MainLoop() override {
        ++m_nPasses;
        return m_body(*this);
    }

    void AskRestart() { m_bRestartRequested = true; }
    bool CrashTest() const { return m_bCrashTest; }
    void SetCheck(int value) { m_nCheckValue = value; }
    void SetSeconds(uint64_t value) { m_nSecondCounter = value; }
    std::string LogText() const { return ReadFile(m_sLogFile); }
    void RememberLogFile() { m_sLogFile = GetLog()->GetFilename(); }

    std::atomic<int> m_nPasses{0};

private:
    Body m_body;
    std::string m_sLogFile;
};

// A subclass that relies on the base alone (no stop of its own).
class BareThread : public TarnThread {
public:
    explicit BareThread(const std::string& name) : TarnThread(name, nullptr) {}
    CRV MainLoop() override { return CRV_OK; }
};

CRV ReturnAtOnce(LoopThread&) { return CRV_OK; }

CRV UntilStopped(LoopThread& self) {
    while (!self.IsStopRequested()) {
        self.MainLoopHook();
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    return CRV_OK;
}

std::unique_ptr<LoopThread> Make(const std::string& name, LoopThread::Body body, TarnXercesHelper* config = nullptr,
                                 TarnLog* log = nullptr) {
    auto thread = std::make_unique<LoopThread>(name, std::move(body), config, log);
    thread->RememberLogFile();
    return thread;
}

// ---- start, end, stop ----------------------------------------------------

TEST(ThreadLifecycle, LoopThatReturnsZeroEndsTheThread) {
    const unsigned relaunched = TarnThread::m_nRelaunched;
    auto thread = Make("ends-at-once", ReturnAtOnce);
    EXPECT_FALSE(thread->IsRunning());
    thread->Run();
    // Run came back on the start signal: the thread had recorded its id.
    EXPECT_NE(thread->GetThreadId(), 0);
    EXPECT_TRUE(thread->IsRunning());
    ASSERT_TRUE(Eventually([&] { return thread->IsEnded(); }));

    EXPECT_EQ(thread->StopAndWait(), CRV_OK);  // nothing to wait for
    thread->Run();                              // a second Run does nothing
    EXPECT_EQ(thread->m_nPasses, 1);
    EXPECT_EQ(TarnThread::m_nRelaunched, relaunched);

    const std::string text = thread->LogText();
    const std::string id = std::to_string(thread->GetThreadId());
    EXPECT_NE(text.find("Starting thread 'ends-at-once', id " + id), std::string::npos);
    EXPECT_NE(text.find("Initialized, signaling start at "), std::string::npos);
    EXPECT_NE(text.find("Thread id " + id + ", pid "), std::string::npos);
    EXPECT_NE(text.find("MainLoop exited"), std::string::npos);
    EXPECT_NE(text.find("Thread already running"), std::string::npos);
    EXPECT_EQ(text.find("did not signal start"), std::string::npos);
    EXPECT_EQ(text.find("did not end on time"), std::string::npos);
}

// A thread given a stack size gets a stack of that size (rounded to pages),
// not the system's default of megabytes. (The C
// library may hand over a cached stack of an ended thread: up to 4x larger.)
TEST(ThreadLifecycle, TheLoopRunsOnTheStackItWasGiven) {
    struct Row {
        size_t asked;
        size_t want;
    } rows[] = {{(256u << 10) + 1, (256u << 10) + 4096}, {1u << 20, 1u << 20}};
    for (const Row& row : rows) {
        std::atomic<size_t> seen{0};
        auto thread = Make("stack", [&](LoopThread&) {
            pthread_attr_t attributes;
            size_t size = 0;
            if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
                pthread_attr_getstacksize(&attributes, &size);
                pthread_attr_destroy(&attributes);
            }
            seen = size;
            return CRV_OK;
        });
        thread->SetStackSize(row.asked);
        thread->Run();
        ASSERT_TRUE(Eventually([&] { return thread->IsEnded(); }));
        EXPECT_GE(seen.load(), row.want) << row.asked;
        EXPECT_LE(seen.load(), 4 * row.want) << row.asked;
    }
}

TEST(ThreadLifecycle, StopAndWaitEndsARunningLoop) {
    LogCapture process("stop-process");
    auto thread = Make("stopper", UntilStopped);
    thread->Run();
    ASSERT_TRUE(Eventually([&] { return thread->GetLoopCount() > 0; }));
    EXPECT_EQ(thread->StopAndWait(), CRV_PENDING);  // it had to wait
    EXPECT_TRUE(thread->IsEnded());
    EXPECT_TRUE(thread->IsStopRequested());
    EXPECT_EQ(thread->StopAndWait(), CRV_OK);  // and now it is over
    const std::string text = thread->LogText();
    EXPECT_EQ(Count(text, "Requested termination of 'stopper'. Waiting for end."), 2u);
    EXPECT_EQ(text.find("did not end on time"), std::string::npos);
    EXPECT_FALSE(process.Contains("timeout while waiting for event"));
}

TEST(ThreadLifecycle, DestroyingAThreadThatNeverRanDoesNotWait) {
    LogCapture process("never-process");
    std::string file;
    {
        BareThread bare("never-run");
        file = bare.GetLog()->GetFilename();
    }
    const std::string text = ReadFile(file);
    EXPECT_NE(text.find("Request to stop the thread 'never-run', loops 0"), std::string::npos);
    EXPECT_NE(text.find("Destructing thread 'never-run', st 0"), std::string::npos);
    EXPECT_EQ(text.find("Requested termination"), std::string::npos);
    EXPECT_EQ(text.find("did not end on time"), std::string::npos);

    auto loop = Make("never-run-loop", ReturnAtOnce);
    EXPECT_EQ(loop->StopAndWait(), CRV_OK);
    EXPECT_FALSE(process.Contains("timeout while waiting for event"));
}

TEST(ThreadLifecycle, DestructorStopsAndJoinsAnEndedThread) {
    std::string file;
    {
        auto thread = Make("ended-then-freed", ReturnAtOnce);
        thread->Run();
        ASSERT_TRUE(Eventually([&] { return thread->IsEnded(); }));
        file = thread->GetLog()->GetFilename();
    }
    const std::string text = ReadFile(file);
    EXPECT_NE(text.find("Destructing thread 'ended-then-freed', st 1"), std::string::npos);
    EXPECT_EQ(text.find("did not end on time"), std::string::npos);
}

// ---- restarts ------------------------------------------------------------

struct RestartCase {
    const char* name;
    LoopThread::Body body;
    const char* line;  // the restart line, rc included
};

TEST(ThreadRestart, RestartsUntilStopRequested) {
    const RestartCase cases[] = {
        {"fails-always", [](LoopThread&) { return 5; }, "Restarting worker thread 'fails-always', rc 5"},
        {"asks-restart",
         [](LoopThread& self) {
             self.AskRestart();
             return CRV_OK;
         },
         "Restarting worker thread 'asks-restart', rc 0"},
    };
    for (const RestartCase& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned relaunched = TarnThread::m_nRelaunched;
        const unsigned restarted = TarnThread::m_nRestarted;
        auto thread = Make(c.name, c.body);
        thread->Run();
        ASSERT_TRUE(Eventually([&] { return thread->m_nPasses >= 3; }));
        thread->RequestStop();
        ASSERT_TRUE(Eventually([&] { return thread->IsEnded(); }));

        // Once stop was requested, no further start happened: a restart
        // already counted may end in its pause without running the loop.
        const int passes = thread->m_nPasses;
        const unsigned restarts = TarnThread::m_nRelaunched - relaunched;
        EXPECT_GE(restarts, static_cast<unsigned>(passes - 1));
        EXPECT_LE(restarts, static_cast<unsigned>(passes));
        EXPECT_EQ(TarnThread::m_nRestarted - restarted, restarts);
        EXPECT_EQ(Count(thread->LogText(), c.line), restarts);
        EXPECT_EQ(Count(thread->LogText(), "Initialized, signaling start at"), static_cast<size_t>(passes));
        EXPECT_EQ(thread->StopAndWait(), CRV_OK);
    }
}

// ---- kill ----------------------------------------------------------------

TEST(ThreadKill, CrashCodeMakesTheLoopFlushAllLogs) {
    LogCapture process("crash-process");
    auto thread = Make("crasher", UntilStopped);
    thread->Run();
    EXPECT_FALSE(process.Contains("All logs flushed"));
    thread->KillThread(100);
    EXPECT_TRUE(thread->CrashTest());
    EXPECT_FALSE(thread->IsStopRequested());
    ASSERT_TRUE(Eventually([&] { return process.Contains("All logs flushed"); }));
    EXPECT_NE(thread->LogText().find("Crashing thread 'crasher'"), std::string::npos);
}

TEST(ThreadKill, OtherCodesStopTheLoopAndReportFailure) {
    LogCapture process("kill-process");
    auto thread = Make("victim", UntilStopped);
    thread->Run();
    thread->KillThread(7);
    ASSERT_TRUE(Eventually([&] { return thread->IsEnded(); }));
    const std::string text = thread->LogText();
    EXPECT_NE(text.find("Killing thread 'victim', rc 7"), std::string::npos);
    EXPECT_NE(text.find("Failed to kill - "), std::string::npos);
    EXPECT_TRUE(process.Contains("while at 'killing thread'"));
    EXPECT_FALSE(thread->CrashTest());
}

// ---- state and listings --------------------------------------------------

class ThreadClockTest : public ::testing::Test {
protected:
    void SetUp() override { tarn::plat::Clock::SetSource(&m_clock); }
    void TearDown() override {
        tarn::plat::Clock::SetSource(nullptr);
        TarnThread::m_nTimeNow = tarn::plat::Clock::WallSeconds();
    }
    // 1,700,001,234 seconds since 1970.
    tarn::plat::ManualClock m_clock{1'700'001'234'000'000LL};
};

TEST_F(ThreadClockTest, GetStateShowsClockStartAndCheckValue) {
    auto thread = Make("gs", ReturnAtOnce);
    m_clock.AdvanceSeconds(3);
    thread->MainLoopHook();  // the coarse clock follows the process clock
    EXPECT_EQ(TarnThread::m_nTimeNow, 1'700'001'237L);
    EXPECT_EQ(thread->GetLoopCount(), 1u);
    thread->SetCheck(123456);
    EXPECT_EQ(thread->GetState(), "'gs'/0 - now 1237, lot 1234, chk 3456");

    auto longName = Make(std::string(150, 'n'), ReturnAtOnce);
    EXPECT_EQ(longName->GetState().size(), 99u);
}

// A test's clock is replaced while threads of the whole process read the
// process clock: once SetSource returns, none of them is still reading the
// clock it replaced, which may then go at once.
TEST(ClockSource, NoReadIsInAReplacedSourceOnceSetSourceReturns) {
    struct SlowSource : tarn::plat::ClockSource {
        SlowSource(std::atomic<int>& inside, std::atomic<int>& entered) : inside(inside), entered(entered) {}
        int64_t Read() {
            ++inside;
            ++entered;
            // Stays inside for a while, so that a replacement can meet it here.
            for (int i = 0; i < 20; ++i) std::this_thread::yield();
            --inside;
            return 1;
        }
        int64_t WallMicros() override { return Read(); }
        int64_t MonoMicros() override { return Read(); }
        std::atomic<int>& inside;
        std::atomic<int>& entered;
    };
    std::atomic<int> inside{0};
    std::atomic<int> entered{0};
    std::atomic<int> started{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&stop, &started] {
            ++started;
            while (!stop.load()) {
                tarn::plat::Clock::MonoMicros();
                tarn::plat::Clock::WallMicros();
                std::this_thread::yield();
            }
        });
    }
    while (started.load() < 3) std::this_thread::yield();
    // Each source is replaced once a reader has gone into it.
    int late = 0;
    for (int round = 0; round < 500; ++round) {
        SlowSource source(inside, entered);
        const int before = entered.load();
        tarn::plat::Clock::SetSource(&source);
        while (entered.load() == before) std::this_thread::yield();
        tarn::plat::Clock::SetSource(nullptr);
        if (inside.load() != 0) ++late;
    }
    stop = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(late, 0);
}

TEST(ThreadListing, PrintThreadsWritesOneLinePerThread) {
    const std::string longName(40, 'L');
    auto plain = Make("lister", ReturnAtOnce);
    auto wide = Make(longName, ReturnAtOnce);
    plain->SetSeconds(42);
    plain->MainLoopHook();
    plain->MainLoopHook();
    TarnCounter::PrintThreads();

    const char level = TarnLog::GetLevelName(plain->GetLog()->GetLevel())[0];
    char expected[200];
    snprintf(expected, sizeof(expected), "%03d lister%s????%s %16lld %16lld %c", static_cast<int>(plain->GetSerial()),
             std::string(30, ' ').c_str(), std::string(7, ' ').c_str(), 2LL, 42LL, level);
    EXPECT_NE(plain->LogText().find(expected), std::string::npos) << plain->LogText();

    snprintf(expected, sizeof(expected), "%03d %s %s????", static_cast<int>(wide->GetSerial()),
             longName.substr(0, 35).c_str(), "");
    EXPECT_NE(wide->LogText().find(expected), std::string::npos) << wide->LogText();

    EXPECT_TRUE(TarnThread::LessNumber(plain.get(), wide.get()));
    EXPECT_FALSE(TarnThread::LessNumber(wide.get(), plain.get()));
}

// ---- priorities ----------------------------------------------------------

int NiceOf(const TarnThread& thread) {
    return getpriority(PRIO_PROCESS, static_cast<id_t>(thread.GetThreadId()));
}

TEST(ThreadPriority, DropPriorityGoesToTheLowest) {
    auto thread = Make("dropper", UntilStopped);
    thread->Run();
    thread->DropPriority();
    EXPECT_EQ(NiceOf(*thread), 19);
    EXPECT_EQ(thread->LogText().find("Unable to lower priority"), std::string::npos);
}

TEST(ThreadPriority, ThreadPriorityEntryIsParsed) {
    vesk::test::WriteFile("threads.xml",
                          "<VeskConfig>\n"
                          "<Configuration Name=\"pair\"><Log Flush=\"True\"/>"
                          "<Environment ThreadPriority=\"1:2\"/></Configuration>\n"
                          "<Configuration Name=\"single\"><Log Flush=\"True\"/>"
                          "<Environment ThreadPriority=\"5\"/></Configuration>\n"
                          "<Configuration Name=\"triple\"><Log Flush=\"True\"/>"
                          "<Environment ThreadPriority=\"1:2:3\"/></Configuration>\n"
                          "<Configuration Name=\"lower\"><Log Flush=\"True\"/>"
                          "<Environment ThreadPriority=\"32:-2\"/></Configuration>\n"
                          "</VeskConfig>\n");
    struct Case {
        const char* config;
        std::vector<std::string> present;
        std::vector<std::string> absent;
        int nice;  // expected afterwards; 99 when it depends on privileges, 100 for unchanged
    };
    const int inherited = getpriority(PRIO_PROCESS, 0);  // a run under `nice` starts above 0
    const Case cases[] = {
        {"pair",
         {"Parsed priority values: v1 1, v2 2", "Setting priority values: class 1, prior 2",
          "Unable to set priority class h 0x"},
         {"Erroneous"},
         100},
        {"single", {"Erroneous ThreadPriority entry - '5'"}, {"Parsed priority values", "Setting priority"}, 99},
        {"triple", {"Erroneous ThreadPriority entry - '1:2:3'"}, {"Parsed priority values"}, 99},
        {"lower",
         {"Parsed priority values: v1 32, v2 -2", "Setting priority values: class 32, prior -2"},
         {"Erroneous", "Unable to"},
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        TarnXercesHelper config("threads.xml", c.config);
        ASSERT_NE(std::string(config.GetConfig("Environment", "ThreadPriority")), "");
        auto thread = Make(std::string("prio-") + c.config, UntilStopped, &config);
        thread->Run();
        thread->IncreasePriority();
        const std::string text = thread->LogText();
        for (const std::string& piece : c.present) EXPECT_NE(text.find(piece), std::string::npos) << piece;
        for (const std::string& piece : c.absent) EXPECT_EQ(text.find(piece), std::string::npos) << piece;
        if (c.nice != 99) {
            EXPECT_EQ(NiceOf(*thread), c.nice == 100 ? inherited : c.nice);
        }
        thread.reset();  // before the configuration goes
    }
}

// ---- many threads at once ------------------------------------------------

TEST(ThreadStress, ManyThreadsComeAndGoConcurrently) {
    size_t before = 0;
    {
        std::lock_guard<std::mutex> guard(TarnThread::m_ThreadsMutex);
        before = TarnThread::m_Threads.size();
    }
    TarnLog shared("stress-shared", 1, LOG_INFO, false);
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done) {
            TarnCounter::PrintThreads();
            TarnThread::ThreadWatchdog();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    constexpr int kWorkers = 8;
    constexpr int kRounds = 6;
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([w, &shared] {
            for (int r = 0; r < kRounds; ++r) {
                const std::string name = "stress-" + std::to_string(w) + "-" + std::to_string(r);
                TarnLog* log = (r % 2) ? &shared : nullptr;
                auto idle = std::make_unique<LoopThread>(name + "-idle", ReturnAtOnce, nullptr, log);
                auto busy = std::make_unique<LoopThread>(name + "-busy", UntilStopped, nullptr, log);
                auto quick = std::make_unique<LoopThread>(name + "-quick", ReturnAtOnce, nullptr, log);
                busy->Run();
                quick->Run();
                busy->KillThread(100);  // flushes from the loop while others come and go
                idle.reset();           // never ran
                busy.reset();           // stopped by its destructor
                quick.reset();          // ended on its own (or about to)
            }
        });
    }
    for (auto& worker : workers) worker.join();
    done = true;
    watcher.join();

    std::lock_guard<std::mutex> guard(TarnThread::m_ThreadsMutex);
    EXPECT_EQ(TarnThread::m_Threads.size(), before);
}

}  // namespace

namespace {

// Writes depth kB of stack, one frame a kB; returns what it wrote, summed.
__attribute__((noinline)) unsigned TouchStack(int depth) {
    volatile unsigned char block[1024];
    for (size_t i = 0; i < sizeof(block); i += 64) block[i] = static_cast<unsigned char>(depth + i);
    return block[0] + (depth > 0 ? TouchStack(depth - 1) : 0u);
}

// Resident pages of [low, high).
size_t ResidentPages(uintptr_t low, uintptr_t high) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> flags((high - low) / page);
    if (mincore(reinterpret_cast<void*>(low), high - low, flags.data()) != 0) return SIZE_MAX;
    size_t n = 0;
    for (unsigned char f : flags) n += f & 1;
    return n;
}

}  // namespace

// A thread about to sleep gives back the stack pages a deep piece of work
// touched below it, keeps its own frame as it was, and can go that deep
// again afterwards.
TEST(ThreadStack, AnIdleThreadGivesBackTheStackBelowItsFrame) {
    std::atomic<bool> done{false};
    size_t before = 0, after = 0, given = 0;
    unsigned first = 0, again = 0;
    bool frameKept = true;
    auto body = [&] {
        unsigned char mine[256];
        for (size_t i = 0; i < sizeof(mine); ++i) mine[i] = static_cast<unsigned char>(i * 7);
        const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) & ~(page - 1);
        const uintptr_t deep = here - (256u << 10);
        first = TouchStack(300);
        before = ResidentPages(deep, here - (32u << 10));
        given = tarn::plat::GiveBackIdleStack();
        after = ResidentPages(deep, here - (32u << 10));
        for (size_t i = 0; i < sizeof(mine); ++i) frameKept = frameKept && mine[i] == static_cast<unsigned char>(i * 7);
        again = TouchStack(300);
        done = true;
    };
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 8u << 20);  // room for a sanitizer's larger frames
    pthread_t thread;
    auto trampoline = [](void* p) -> void* {
        (*static_cast<decltype(body)*>(p))();
        return nullptr;
    };
    ASSERT_EQ(0, pthread_create(&thread, &attributes, trampoline, &body));
    pthread_attr_destroy(&attributes);
    pthread_join(thread, nullptr);
    ASSERT_TRUE(done.load());
    EXPECT_GE(before, 50u) << "the deep work left its pages resident";
    EXPECT_EQ(0u, after) << "given back: " << given << " bytes";
    EXPECT_GE(given, 256u << 10);
    EXPECT_TRUE(frameKept);
    EXPECT_EQ(first, again);
}

namespace {

// The bounds of the calling thread's own stack.
std::pair<uintptr_t, uintptr_t> OwnStack() {
    pthread_attr_t attributes;
    void* lowest = nullptr;
    size_t size = 0;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstack(&attributes, &lowest, &size);
    pthread_attr_destroy(&attributes);
    return {reinterpret_cast<uintptr_t>(lowest), reinterpret_cast<uintptr_t>(lowest) + size};
}

__attribute__((noinline)) uintptr_t Frame() { return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)); }

// Runs depth nested pieces of work, each on a stack of its own, and at the
// deepest one calls deepest(); each level's frame lands in frames.
void Nest(tarn::plat::StackShelf& shelf, int depth, std::vector<uintptr_t>& frames,
          const std::function<void()>& deepest) {
    if (depth == 0) {
        deepest();
        return;
    }
    EXPECT_TRUE(shelf.Run([&] {
        frames.push_back(Frame());
        TouchStack(40);
        Nest(shelf, depth - 1, frames, deepest);
    }));
}

}  // namespace

// Work lent a stack runs on the caller's own thread but not on its stack,
// deep as the stack allows; what it throws comes out to the caller, and the
// stack serves the next run.
TEST(StackShelf, WorkRunsOnALentStackOfTheCallersThread) {
    tarn::plat::StackShelf shelf(4u << 20);
    const auto [low, high] = OwnStack();
    const long me = tarn::plat::CurrentThreadId();
    uintptr_t frame = 0;
    long tid = 0;
    unsigned deep = 0;
    ASSERT_TRUE(shelf.Run([&] {
        frame = Frame();
        tid = tarn::plat::CurrentThreadId();
        deep = TouchStack(1000);  // about 1 MB
    }));
    EXPECT_EQ(me, tid);
    EXPECT_TRUE(frame < low || frame >= high) << "ran on the caller's own stack";
    EXPECT_EQ(TouchStack(1000), deep);

    EXPECT_THROW(shelf.Run([] { throw std::runtime_error("page failed"); }), std::runtime_error);
    uintptr_t again = 0;
    ASSERT_TRUE(shelf.Run([&] { again = Frame(); }));
    EXPECT_LT(again > frame ? again - frame : frame - again, 4096u) << "the same stack, from the same top";
    const tarn::plat::StackShelf::Counts counts = shelf.GetCounts();
    EXPECT_EQ(1u, counts.made);
    EXPECT_EQ(0u, counts.lent);
}

// While many stacks are out, one that comes back stays warm for the next
// run; once fewer are out, the spares beyond one in eight give their pages
// back, and are lent again later without being mapped anew.
TEST(StackShelf, SparesGoBackOnlyAsFewerAreLent) {
    tarn::plat::StackShelf shelf(4u << 20);
    std::vector<uintptr_t> frames;
    tarn::plat::StackShelf::Counts busy;
    Nest(shelf, 17, frames, [&] {
        // 17 out: the one lent and returned here again and again is kept warm.
        for (int i = 0; i < 10; ++i) EXPECT_TRUE(shelf.Run([] { TouchStack(40); }));
        busy = shelf.GetCounts();
    });
    EXPECT_EQ(18u, busy.made);
    EXPECT_EQ(17u, busy.lent);
    EXPECT_EQ(1u, busy.warm);
    EXPECT_EQ(0u, busy.givenBack);

    const tarn::plat::StackShelf::Counts idle = shelf.GetCounts();
    EXPECT_EQ(0u, idle.lent);
    EXPECT_EQ(0u, idle.warm);
    EXPECT_EQ(18u, idle.givenBack);
    ASSERT_EQ(17u, frames.size());
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    for (uintptr_t frame : frames) {
        const uintptr_t top = (frame & ~(page - 1)) + page;
        EXPECT_EQ(0u, ResidentPages(top - (32u << 10), top)) << "a spare kept its pages";
    }

    frames.clear();
    Nest(shelf, 17, frames, [] {});
    EXPECT_EQ(18u, shelf.GetCounts().made) << "the spares are lent again";
}

// A thread that gave back its idle stack and then runs deep work on a lent
// stack, again and again, grows its own stack by no page.
TEST(StackShelf, TheCallersOwnStackStaysAsShallowAsItWas) {
    tarn::plat::StackShelf shelf(4u << 20);
    size_t first = 0, after = 0;
    auto body = [&] {
        const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        const uintptr_t here = Frame() & ~(page - 1);
        tarn::plat::GiveBackIdleStack();
        // The first run maps the stack (and a sanitizer's own stack switch
        // may reach a page or two below).
        EXPECT_TRUE(shelf.Run([] { TouchStack(300); }));
        first = ResidentPages(here - (64u << 10), here);
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(shelf.Run([] { TouchStack(300); }));
        after = ResidentPages(here - (64u << 10), here);
    };
    std::thread thread(body);
    thread.join();
    EXPECT_LE(first, 3u) << "the work ran on the caller's stack";
    EXPECT_EQ(first, after);
}

// ---- the kernel's table of futex waiters ----------------------------------

namespace {

struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    size_t waiting = 0;
    bool open = false;
};

void WaitAtGate(void* arg) {
    auto* gate = static_cast<Gate*>(arg);
    std::unique_lock<std::mutex> hold(gate->mutex);
    ++gate->waiting;
    gate->changed.notify_all();
    gate->changed.wait(hold, [gate] { return gate->open; });
}

}  // namespace

// Many more threads asleep than cores: the process's own table has four
// slots for each (where the kernel gives a process a table of its own), and
// it never shrinks.
TEST(FutexHash, GrowsWithTheThreadsStarted) {
    const size_t count = static_cast<size_t>(sysconf(_SC_NPROCESSORS_ONLN)) * 2 + 40;
    Gate gate;
    std::vector<tarn::plat::ThreadHandle> handles(count);
    for (tarn::plat::ThreadHandle& handle : handles) {
        ASSERT_EQ(tarn::plat::StartThread(&WaitAtGate, &gate, handle, 128u << 10), 0);
    }
    {
        std::unique_lock<std::mutex> hold(gate.mutex);
        gate.changed.wait(hold, [&] { return gate.waiting == count; });
    }
    const size_t slots = tarn::plat::FutexHashSlots();
    tarn::plat::FitFutexHash(1);
    const size_t after = tarn::plat::FutexHashSlots();
    {
        std::lock_guard<std::mutex> hold(gate.mutex);
        gate.open = true;
    }
    gate.changed.notify_all();
    for (tarn::plat::ThreadHandle& handle : handles) tarn::plat::JoinThread(handle);
    if (slots == 0) GTEST_SKIP() << "this kernel keeps one table of futex waiters for all processes";
    EXPECT_GE(slots, std::bit_ceil(4 * count));
    EXPECT_EQ(after, slots);
}
