// The event catalogue both ways, and the idle thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "DummyThread.h"
#include "EventAbstr.h"
#include "TestSupport.h"

namespace {

TEST(EventCatalogue, NamesAndNumbersBothWays) {
    EventAbstr catalogue;
    const struct {
        int number;
        const char* name;
    } cases[] = {
        {0, "E_UNUSED"},          {1, "E_ARTIFICIAL"},       {2, "E_TIMEOUT_EXP"},          {11, "E_DISCONNECT"},
        {19, "E_ACCEPT"},         {20, "NOT FOUND"},         {21, "E_BARGEIN"},             {32, "E_PLAY_STREAM_FINISHED"},
        {33, "E_FAX_RECEIVED"},   {34, "E_FAX_RECEIVED"},    {35, "E_FAX_RECEIVED"},        {36, "E_MGCP_MSG_ARRIVED"},
        {38, "E_TCP_MSG_ARRIVED"}, {39, "NOT FOUND"},        {99, "NOT FOUND"},             {-1, "NOT FOUND"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EventAbstr::GetEventName(static_cast<EventAbstr::Event>(c.number)), c.name) << c.number;
    }
    // Every named number reads back through its name, but for the three
    // numbers that share "E_FAX_RECEIVED", which read back as the last.
    for (const auto& [number, name] : EventAbstr::Events()) {
        const int expected = name == "E_FAX_RECEIVED" ? 35 : number;
        EXPECT_EQ(EventAbstr::GetEvent(name), expected) << name;
    }
    EXPECT_EQ(EventAbstr::GetEvent("E_FAX_RECEIVED"), EventAbstr::E_FAX_RECEIVED);
    EXPECT_EQ(EventAbstr::GetEvent("E_TCP_MSG_ARRIVED"), EventAbstr::E_TCP_MSG_ARRIVED);
    for (const char* unknown : {"NOT FOUND", "e_ring", "", "E_RING "}) {
        EXPECT_EQ(EventAbstr::GetEvent(unknown), EventAbstr::E_UNUSED) << unknown;
    }
    // The enumerators agree with the catalogue.
    EXPECT_EQ(EventAbstr::GetEventName(EventAbstr::E_RING), "E_RING");
    EXPECT_EQ(EventAbstr::GetEventName(EventAbstr::E_VXML_DONE), "E_VXML_DONE");
}

TEST(EventCatalogue, BuiltOnceUnderConcurrentFirstUse) {
    std::vector<std::thread> threads;
    std::vector<int> found(8, -1);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &found] {
            EventAbstr again;  // later constructions change nothing
            found[t] = EventAbstr::GetEvent(EventAbstr::GetEventName(EventAbstr::E_MSG_ARRIVED));
        });
    }
    for (auto& thread : threads) thread.join();
    for (int value : found) EXPECT_EQ(value, EventAbstr::E_MSG_ARRIVED);
}

TEST(IdleThread, RunsKeepsTheClockAndStops) {
    DummyThread idle;
    EXPECT_EQ(idle.GetName(), "dummy");
    idle.Run();
    EXPECT_TRUE(vesk::test::Eventually([&] { return idle.GetLoopCount() >= 2; }));
    EXPECT_GT(TarnThread::m_nTimeNow.load(), 0);
    EXPECT_EQ(idle.StopAndWait(), CRV_PENDING);
    EXPECT_TRUE(idle.IsEnded());
}

size_t ThreadsOfThisProcess() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

TEST(IdleThread, DestroyedWhileRunningStopsFirst) {
    auto idle = std::make_unique<DummyThread>();
    idle->Run();
    ASSERT_TRUE(vesk::test::Eventually([&] { return idle->GetLoopCount() >= 1; }));
    const size_t running = ThreadsOfThisProcess();
    // The destructor stops the loop and joins the thread before the object
    // goes: when it returns the thread is gone (AddressSanitizer reports a
    // loop that still touches the freed object).
    idle.reset();
    EXPECT_EQ(ThreadsOfThisProcess(), running - 1);
}

}  // namespace
