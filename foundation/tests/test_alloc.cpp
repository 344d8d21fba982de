// Tracked allocation: tarn_new, tarn_delete and PrintAlloc.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TarnCounter.h"
#include "TarnGlobals.h"
#include "TarnLog.h"
#include "TarnUtils.h"
#include "LogCapture.h"
#include "TestSupport.h"

namespace {

// Checks tracked allocation through what it leaves visible: the number of registered entries, the
// running balance m_nAllocDiff and the lines in the log. The fixture gives each test its own log
// and an active registry, and the tests then allocate, delete or print and search the log for the
// exact text expected. Entries and balance belong to the whole process, so tests compare with
// values read at their start instead of with zero. Expected lines contain addresses, which are
// formatted here with %p.
std::string Address(const void* p) {
    char text[32];
    snprintf(text, sizeof(text), "%p", p);
    return text;
}

// The search resumes one character after each hit, so overlapping matches count: "aa" is found
// twice in "aaa".
size_t CountOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Each test writes to a log of its own, made the process log, with the
// registry active; the registry's state is restored afterwards.
class AllocTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test's name becomes part of the log's name, so that two tests of this fixture do not
        // share one.
        m_capture = std::make_unique<LogCapture>(std::string("a_") + info->name());
        m_savedActive = TarnCounter::m_bActive.load();
        TarnCounter::m_bActive = true;
    }
    void TearDown() override {
        TarnCounter::m_bActive = m_savedActive;
        m_capture.reset();
    }
    std::string LogText() { return m_capture->Text(); }
    bool Logged(const std::string& part) { return m_capture->Contains(part); }
    // Built from the counters as they stand now, so call it before anything else is allocated or
    // deleted after PrintAlloc. The line end is part of the text: a diff of 1 cannot match a
    // logged 12.
    std::string TotalLine() {
        return "Total " + std::to_string(TarnUtils::GetAllocationCount()) + ", diff " +
               std::to_string(TarnUtils::m_nAllocDiff.load()) + "\r\n";
    }

    std::unique_ptr<LogCapture> m_capture;
    bool m_savedActive = true;
};

// With the registry off a block still moves the balance up and down by one, but gets no entry and
// no log line.
TEST_F(AllocTest, InactiveRegistryOnlyCounts) {
    TarnCounter::m_bActive = false;
    const size_t entries = TarnUtils::GetAllocationCount();
    const int diff = TarnUtils::m_nAllocDiff.load();

    void* block = TarnUtils::tarn_new(64, "inactive.cpp", 10);
    ASSERT_NE(block, nullptr);
    memset(block, 1, 64);
    EXPECT_EQ(TarnUtils::m_nAllocDiff.load(), diff + 1);
    EXPECT_EQ(TarnUtils::GetAllocationCount(), entries);
    TarnUtils::tarn_delete(block, true, "inactive.cpp", 11);  // freed without a warning
    EXPECT_EQ(TarnUtils::m_nAllocDiff.load(), diff);

    TarnUtils::PrintAlloc("full");
    const std::string text = LogText();
    // A full listing has one "from " for each entry, and entries made before this test may still
    // be there.
    EXPECT_EQ(CountOf(text, "from "), entries);
    EXPECT_NE(text.find(TotalLine()), std::string::npos) << text;
    EXPECT_EQ(text.find("Attempt to delete"), std::string::npos);
    EXPECT_EQ(text.find("Allocated"), std::string::npos);
}

TEST_F(AllocTest, RegistersAndListsBlocks) {
    const size_t entries = TarnUtils::GetAllocationCount();
    void* here = TarnUtils::tarn_new(16, "maker.cpp", 42);
    ASSERT_NE(here, nullptr);
    int outside = 0;
    // Size 0 with an address registers an object that lives elsewhere: the same pointer comes back
    // and nothing is allocated for it.
    EXPECT_EQ(TarnUtils::tarn_new(0, "other.cpp", 7, &outside), &outside);
    EXPECT_EQ(TarnUtils::GetAllocationCount(), entries + 2);
    EXPECT_TRUE(Logged("Allocated here at " + Address(here) + " (maker.cpp:42)"));
    EXPECT_TRUE(Logged("Allocated externally at " + Address(&outside) + " (other.cpp:7)"));

    TarnUtils::PrintAlloc("full");
    EXPECT_TRUE(Logged("-!-from maker.cpp:42 at " + Address(here) + "\r\n"));
    EXPECT_TRUE(Logged("-!-from other.cpp:7 at " + Address(&outside) + "\r\n"));
    EXPECT_TRUE(Logged("-!-" + TotalLine()));

    // The object is a local variable, so only its entry may go; should_free false leaves the
    // memory alone.
    TarnUtils::tarn_delete(&outside, false, "other.cpp", 8);
    TarnUtils::tarn_delete(here, true, nullptr, 43);
    EXPECT_EQ(TarnUtils::GetAllocationCount(), entries);
    EXPECT_TRUE(Logged("Deleted at " + Address(here) + ", file '(vesknull)' line '43\r\n"));
    EXPECT_TRUE(Logged("Deleted at " + Address(&outside) + ", file 'other.cpp' line '8\r\n"));
    EXPECT_EQ(outside, 0);

    // Any other mode writes only the total.
    const size_t lines = CountOf(LogText(), "from ");
    TarnUtils::PrintAlloc("short");
    EXPECT_EQ(CountOf(LogText(), "from "), lines);
    // One total comes from the full listing above and one from this short one.
    EXPECT_EQ(CountOf(LogText(), "Total "), 2u);
}

TEST_F(AllocTest, UnknownAddressWarnsAndIsNotFreed) {
    int onStack = 5;  // freeing it would be caught by the address sanitizer
    const int diff = TarnUtils::m_nAllocDiff.load();
    TarnUtils::tarn_delete(&onStack, false, "gone.cpp", 99);
    // The balance drops even though the address was never registered.
    EXPECT_EQ(TarnUtils::m_nAllocDiff.load(), diff - 1);
    EXPECT_TRUE(Logged("Attempt to delete unknown allocation at " + Address(&onStack) +
                       " (gone.cpp, 99) should_free 0"));
    TarnUtils::tarn_delete(&onStack, false, nullptr, 1);
    EXPECT_TRUE(Logged("((vesknull), 1) should_free 0"));
    EXPECT_EQ(onStack, 5);

    // A block the map does not hold is still released when asked.
    TarnCounter::m_bActive = false;
    // Made while the registry is off, so that the delete below, with the registry on again, finds
    // no entry for it.
    void* block = TarnUtils::tarn_new(8, "late.cpp", 1);
    TarnCounter::m_bActive = true;
    TarnUtils::tarn_delete(block, true, "late.cpp", 2);
    EXPECT_TRUE(Logged("(late.cpp, 2) should_free 1"));

    // Releasing nothing is harmless.
    TarnUtils::tarn_delete(nullptr, true, "null.cpp", 3);
    EXPECT_EQ(TarnUtils::m_nAllocDiff.load(), diff - 3);  // four deletes, one new
}

// The limit itself is allowed: 2500000 bytes pass silently and one byte more is logged.
TEST_F(AllocTest, LargeAllocationWarningAboveLimit) {
    void* limit = TarnUtils::tarn_new(2500000, "big.cpp", 1);
    EXPECT_FALSE(Logged("Allocation size is"));
    void* above = TarnUtils::tarn_new(2500001, "big.cpp", 2);
    EXPECT_TRUE(Logged("Allocation size is 2500001 bytes"));
    EXPECT_FALSE(Logged("Allocation size is 2500000 bytes"));
    ASSERT_NE(limit, nullptr);
    ASSERT_NE(above, nullptr);
    TarnUtils::tarn_delete(limit, true, "big.cpp", 3);
    TarnUtils::tarn_delete(above, true, "big.cpp", 4);
}

TEST_F(AllocTest, SameAddressTwiceKeepsTheLaterPlace) {
    const size_t entries = TarnUtils::GetAllocationCount();
    long object = 0;
    TarnUtils::tarn_new(0, "first.cpp", 1, &object);
    TarnUtils::tarn_new(0, "second.cpp", 2, &object);
    EXPECT_EQ(TarnUtils::GetAllocationCount(), entries + 1);
    TarnUtils::PrintAlloc("full");
    EXPECT_TRUE(Logged("from second.cpp:2 at " + Address(&object)));
    // The word "from" matters here: the line logged at registration also names first.cpp:1, but
    // only a listing puts "from" before it.
    EXPECT_FALSE(Logged("from first.cpp:1"));
    TarnUtils::tarn_delete(&object, false, "second.cpp", 3);
    EXPECT_EQ(TarnUtils::GetAllocationCount(), entries);
}

TEST_F(AllocTest, ConcurrentUseKeepsMapAndCountConsistent) {
    // Keep the log quiet: the point is the map under contention.
    m_capture->log()->SetLevel(LOG_WARNING);
    const size_t entries = TarnUtils::GetAllocationCount();
    const int diff = TarnUtils::m_nAllocDiff.load();
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            std::vector<void*> held;
            for (int i = 0; i < kRounds; ++i) {
                // Sizes run from 8 to 71 bytes.
                held.push_back(TarnUtils::tarn_new(8 + (i % 64), "thread.cpp", t));
                // Each thread frees 667 of its 2000 blocks at once and keeps 1333 to the end, so
                // the map grows while entries also leave it.
                if (i % 3 == 0) {
                    TarnUtils::tarn_delete(held.back(), true, "thread.cpp", t);
                    held.pop_back();
                }
                // Four times in each thread the totals are printed while the other threads may be
                // changing them.
                if (i % 500 == 0) TarnUtils::PrintAlloc("short");
            }
            for (void* block : held) TarnUtils::tarn_delete(block, true, "thread.cpp", t);
        });
    }
    for (auto& thread : threads) thread.join();
    // Read only after all threads are joined; 16000 allocations and as many deletes must cancel
    // out exactly.
    EXPECT_EQ(TarnUtils::GetAllocationCount(), entries);
    EXPECT_EQ(TarnUtils::m_nAllocDiff.load(), diff);
    EXPECT_FALSE(Logged("Attempt to delete unknown allocation"));
}

}  // namespace
