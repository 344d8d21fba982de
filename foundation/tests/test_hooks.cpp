#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "TarnGlobals.h"
#include "TarnHooksHandler.h"
#include "TarnLog.h"
#include "TestSupport.h"
#include "platform/Clock.h"

namespace {

class HooksEnvironment : public ::testing::Environment {
public:
    void SetUp() override { TarnGlobals::InitStatic(); }
};
[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new HooksEnvironment);

using vesk::test::Eventually;

// Hooks are plain functions: each counts its calls.
std::atomic<int> g_calls[4];
void Hook0() { ++g_calls[0]; }
void Hook1() { ++g_calls[1]; }
void Hook2() { ++g_calls[2]; }
void Hook3() { ++g_calls[3]; }

// A hook that removes itself and Hook1 from the handler it runs on.
TarnHooksHandler* g_handler = nullptr;
void Remover() {
    ++g_calls[2];
    g_handler->UnregisterHandler(Remover);
    g_handler->UnregisterHandler(Hook1);
}

// A hooks thread on a ManualClock that starts at a multiple of 60 seconds.
class HooksTest : public ::testing::Test {
protected:
    static constexpr int64_t kStart = 1'700'000'040;  // seconds since 1970, a multiple of 60

    HooksTest() : m_clock(kStart * 1'000'000) {}
    void SetUp() override {
        for (auto& calls : g_calls) calls = 0;
        tarn::plat::Clock::SetSource(&m_clock);
        m_hooks = std::make_unique<TarnHooksHandler>(nullptr);
    }
    void TearDown() override {
        m_hooks.reset();
        tarn::plat::Clock::SetSource(nullptr);
    }

    // Moves the clock on and returns once the hooks thread has made a
    // whole pass that saw it.
    void Advance(int64_t seconds) {
        m_clock.AdvanceSeconds(seconds);
        const uint64_t start = m_hooks->GetPasses();
        ASSERT_TRUE(Eventually([&] {
            m_hooks->Wake();
            return m_hooks->GetPasses() >= start + 2;
        }));
    }

    // Runs the thread and waits until its loop has taken the clock's
    // reading as its starting point.
    void Start() {
        m_hooks->Run();
        Advance(0);
    }

    tarn::plat::ManualClock m_clock;
    std::unique_ptr<TarnHooksHandler> m_hooks;
};

TEST_F(HooksTest, PeriodZeroIsRefused) {
    EXPECT_FALSE(m_hooks->RegisterHandler(0, Hook0));
    EXPECT_FALSE(m_hooks->RegisterHandler(5, nullptr));
    EXPECT_EQ(m_hooks->GetHandlerCount(), 0u);
    Start();
    Advance(1);
    EXPECT_EQ(g_calls[0], 0);
}

TEST_F(HooksTest, HooksRunInTheSecondsThatAreMultiplesOfTheirPeriod) {
    EXPECT_EQ(m_hooks->GetName(), "Tarn-Hooks-Handler");
    ASSERT_TRUE(m_hooks->RegisterHandler(1, Hook0));
    ASSERT_TRUE(m_hooks->RegisterHandler(2, Hook1));
    ASSERT_TRUE(m_hooks->RegisterHandler(5, Hook2));
    ASSERT_TRUE(m_hooks->RegisterHandler(7, Hook3));
    Start();
    struct Step {
        int calls[4];  // totals after the step
    };
    // Seconds kStart+1 .. kStart+10; kStart is a multiple of 60, so the
    // 7-second hook first runs at kStart+3 (kStart % 7 == 4).
    static_assert(HooksTest::kStart % 7 == 4);
    const Step steps[] = {
        {{1, 0, 0, 0}}, {{2, 1, 0, 0}}, {{3, 1, 0, 1}}, {{4, 2, 0, 1}}, {{5, 2, 1, 1}},
        {{6, 3, 1, 1}}, {{7, 3, 1, 1}}, {{8, 4, 1, 1}}, {{9, 4, 1, 1}}, {{10, 5, 2, 2}},
    };
    for (size_t s = 0; s < std::size(steps); ++s) {
        SCOPED_TRACE("second +" + std::to_string(s + 1));
        Advance(1);
        for (int h = 0; h < 4; ++h) EXPECT_EQ(g_calls[h], steps[s].calls[h]) << "hook " << h;
    }
    // More passes in the same second run nothing again.
    Advance(0);
    Advance(0);
    EXPECT_EQ(g_calls[0], 10);
}

TEST_F(HooksTest, ReRegisteringChangesThePeriodAndUnregisteringStopsTheHook) {
    ASSERT_TRUE(m_hooks->RegisterHandler(5, Hook0));
    ASSERT_TRUE(m_hooks->RegisterHandler(3, Hook0));
    EXPECT_EQ(m_hooks->GetHandlerCount(), 1u);
    Start();
    for (int s = 1; s <= 6; ++s) Advance(1);  // +3 and +6
    EXPECT_EQ(g_calls[0], 2);
    m_hooks->UnregisterHandler(Hook0);
    EXPECT_EQ(m_hooks->GetHandlerCount(), 0u);
    for (int s = 1; s <= 6; ++s) Advance(1);
    EXPECT_EQ(g_calls[0], 2);
}

// Hooks may change the hooks from inside a pass (the map is not walked
// while it changes).
TEST_F(HooksTest, AHookMayUnregisterItselfAndOthers) {
    g_handler = m_hooks.get();
    ASSERT_TRUE(m_hooks->RegisterHandler(1, Hook0));
    ASSERT_TRUE(m_hooks->RegisterHandler(1, Hook1));
    ASSERT_TRUE(m_hooks->RegisterHandler(1, Remover));
    Start();
    Advance(1);
    Advance(1);
    EXPECT_EQ(g_calls[2], 1);
    EXPECT_EQ(g_calls[0], 2);
    EXPECT_LE(g_calls[1], 1);  // ran in the first pass only if it came before the remover
    EXPECT_EQ(m_hooks->GetHandlerCount(), 1u);
    g_handler = nullptr;
}

// A pass that comes late still runs the hooks that fell due meanwhile,
// each once.
TEST_F(HooksTest, ALatePassRunsEveryHookThatFellDueOnce) {
    ASSERT_TRUE(m_hooks->RegisterHandler(1, Hook0));
    ASSERT_TRUE(m_hooks->RegisterHandler(4, Hook1));
    ASSERT_TRUE(m_hooks->RegisterHandler(60, Hook2));
    Start();
    Advance(3);  // +1..+3: period 1 only
    EXPECT_EQ(g_calls[0], 1);
    EXPECT_EQ(g_calls[1], 0);
    Advance(2);  // +4..+5: period 4 at +4
    EXPECT_EQ(g_calls[0], 2);
    EXPECT_EQ(g_calls[1], 1);
    EXPECT_EQ(g_calls[2], 0);
    Advance(3600);
    EXPECT_EQ(g_calls[0], 3);
    EXPECT_EQ(g_calls[1], 2);
    EXPECT_EQ(g_calls[2], 1);
}

// On the real clock: a one-second hook keeps running.
TEST(HooksRealTime, OneSecondHookRuns) {
    g_calls[0] = 0;
    TarnHooksHandler hooks(nullptr);
    ASSERT_TRUE(hooks.RegisterHandler(1, Hook0));
    hooks.Run();
    EXPECT_TRUE(Eventually([] { return g_calls[0] >= 2; }));
    const std::string log = hooks.GetLog()->GetFilename();
    hooks.StopAndWait();
    EXPECT_NE(vesk::test::ReadFile(log).find("HOHR: up"), std::string::npos);
}

}  // namespace
