/*
 * Exercises the object registry behind TarnCounter and the TarnParameters bags that are counted by
 * it. Objects register under a class name when built, and the tests then read serials, live
 * counts, walks, printed maps and garbage collection back through static calls. The registry is
 * shared by the whole process and its totals outlast the objects, so the counter tests use class
 * names of their own to get serials that start at 0. Callbacks report through g_seen, while log
 * output is read through LogCapture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "TarnCounter.h"
#include "TarnParameters.h"
#include "TestSupport.h"
#include "platform/Clock.h"

namespace {

// The constructor's name, not the C++ type, decides which class an object is counted under, so
// this one type can stand for many classes. Tag exposes the stored tag, and GetAsString gives each
// object a text that carries its serial, which the print test looks for.
class Sample : public TarnCounter {
public:
    explicit Sample(const std::string& name = "CounterSample") : TarnCounter(name) {}
    std::string Tag() const { return m_sCounterTag; }
    std::string GetAsString() override { return "sample#" + std::to_string(GetSerial()); }
};

class CounterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { TarnGlobals::InitStatic(); }
    // Returns -1 when the class has no descriptor, which keeps "never registered" apart from 0,
    // "registered but none alive".
    static int64_t Live(const std::string& name) {
        TarnCounter::CounterDescriptor* d = TarnCounter::GetDescriptor(name, false);
        return d ? d->m_nLive : -1;
    }
};

TEST_F(CounterTest, SerialsCountPerClass) {
    auto a = std::make_unique<Sample>("SerialClass");
    auto b = std::make_unique<Sample>("SerialClass");
    auto c = std::make_unique<Sample>("SerialClass");
    Sample other("OtherSerialClass");
    EXPECT_EQ(a->GetSerial(), 0u);
    EXPECT_EQ(b->GetSerial(), 1u);
    EXPECT_EQ(c->GetSerial(), 2u);
    EXPECT_EQ(other.GetSerial(), 0u);
    b.reset();
    // GetCount is the total ever made and does not drop when b is destroyed; only the live count
    // goes from 3 to 2.
    EXPECT_EQ(TarnCounter::GetCount("SerialClass"), 3u);
    EXPECT_EQ(Live("SerialClass"), 2);
}

TEST_F(CounterTest, TagCutsLongClassNames) {
    Sample s("AVeryLongClassName");
    // The tag is "ctr-" plus the first 10 characters of the name, while GetClassName keeps the
    // full name.
    EXPECT_EQ(s.Tag(), "ctr-AVeryLongC");
    EXPECT_EQ(s.GetClassName(), "AVeryLongClassName");
}

TEST_F(CounterTest, UnknownClassCountIsZeroWithAWarning) {
    LogCapture capture("counter-unknown");
    EXPECT_EQ(TarnCounter::GetCount("NeverMadeClass"), 0u);
    EXPECT_TRUE(capture.Contains("Unable to get counter descriptor to construct 'NeverMadeClass'"));
}

// Carries serials out of the callbacks, which are plain functions and cannot capture a local. Each
// test that uses it clears it first.
std::vector<uint64_t> g_seen;
void Collect(TarnCounter* object, TarnParameters*) { g_seen.push_back(object->GetSerial()); }

TEST_F(CounterTest, IterateRunsTheCallbackOnceAfterItWasSet) {
    Sample a("IterClass"), b("IterClass");
    g_seen.clear();
    TarnCounter::Iterate("IterClass");  // nothing set: nothing called
    EXPECT_TRUE(g_seen.empty());
    TarnCounter::SetIterationCallback("IterClass", Collect, nullptr);
    TarnCounter::Iterate("IterClass");
    std::sort(g_seen.begin(), g_seen.end());
    EXPECT_EQ(g_seen, (std::vector<uint64_t>{0, 1}));
    g_seen.clear();
    TarnCounter::Iterate("IterClass");  // the callback was used up
    EXPECT_TRUE(g_seen.empty());
}

TEST_F(CounterTest, AnotherThreadsCallbackIsNotRun) {
    Sample a("IterOwnClass");
    g_seen.clear();
    // Joining before Iterate makes sure the callback has been set, so an empty g_seen comes from
    // the thread rule and not from timing.
    std::thread([] { TarnCounter::SetIterationCallback("IterOwnClass", Collect, nullptr); }).join();
    TarnCounter::Iterate("IterOwnClass");
    EXPECT_TRUE(g_seen.empty());
}

void MakeAndDrop(TarnCounter*, TarnParameters*) {
    // A callback that makes and destroys objects of the class it walks.
    Sample extra("WalkClass");
    g_seen.push_back(extra.GetSerial());
}

TEST_F(CounterTest, CallbackMayMakeObjectsOfTheWalkedClass) {
    Sample a("WalkClass"), b("WalkClass");
    g_seen.clear();
    TarnCounter::IterateWith("WalkClass", MakeAndDrop, nullptr);
    // Two calls for a and b: the extras built during the walk are not visited themselves. Each
    // extra dies when its callback returns, so the live count is back at 2.
    EXPECT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(Live("WalkClass"), 2);
}

TEST_F(CounterTest, WalkSeesExactlyTheLiveObjectsAfterChurn) {
    // Many objects of one class, destroyed in a scattered order and made
    // again: every walk visits each live object once and no dead one.
    std::vector<std::unique_ptr<Sample>> objects;
    for (int i = 0; i < 3000; ++i) objects.push_back(std::make_unique<Sample>("ChurnClass"));
    for (int round = 0; round < 3; ++round) {
        // Start and step change by round: 0 by 2, 2 by 3, then 4 by 4. Round 0 drops 1500 objects
        // and refills them, round 1 drops 1000 and leaves the holes, and round 2 drops more and
        // then refills every hole, so the walks see 3000, 2000 and 3000 objects.
        for (size_t i = (round * 7) % 5; i < objects.size(); i += 2 + round) objects[i].reset();
        for (auto& object : objects) {
            if (!object && round % 2 == 0) object = std::make_unique<Sample>("ChurnClass");
        }
        std::vector<uint64_t> expected;
        for (const auto& object : objects) {
            if (object) expected.push_back(object->GetSerial());
        }
        g_seen.clear();
        TarnCounter::IterateWith("ChurnClass", Collect, nullptr);
        // Refilled slots hold newer, higher serials, so vector order is not serial order; sorting
        // both sides compares contents without depending on the walk's order.
        std::sort(expected.begin(), expected.end());
        std::sort(g_seen.begin(), g_seen.end());
        EXPECT_EQ(g_seen, expected) << "round " << round;
        EXPECT_EQ(Live("ChurnClass"), static_cast<int64_t>(expected.size()));
    }
}

TEST_F(CounterTest, PrintAllocationsSelectsLines) {
    LogCapture capture("counter-print");
    Sample a("PrintClass"), b("PrintClass");
    TarnCounter::PrintAllocations("", "");
    std::string text = capture.Text();
    EXPECT_NE(text.find("TARN allocations map"), std::string::npos);
    const std::string classLine = "      2 - PrintClass" + std::string(17, ' ') + " - " + std::string(13, ' ') + "2 - " +
                                  std::string(7, ' ') + "2";
    EXPECT_NE(text.find(classLine), std::string::npos) << text;
    EXPECT_NE(text.find("Recovered "), std::string::npos);
    // With an empty class filter only the per-class summary appears, with no line per object.
    EXPECT_EQ(text.find(" PrintClass                     age "), std::string::npos);

    TarnCounter::PrintAllocations("printclass", "");
    // The class filter ignores case. The capture accumulates, so this count of 2 has to be taken
    // before the next print adds another object line.
    EXPECT_EQ(capture.Count(" PrintClass                     age "), 2u);
    TarnCounter::PrintAllocations("PRINTCLASS", "1");
    EXPECT_TRUE(capture.Contains("- 'sample#1'"));
    EXPECT_FALSE(capture.Contains("- 'sample#0'"));
}

TEST_F(CounterTest, CollectGarbageFreesOldBags) {
    LogCapture capture("counter-gc");
    tarn::plat::ManualClock clock(tarn::plat::Clock::WallMicros());
    tarn::plat::Clock::SetSource(&clock);
    // Live gives -1 if no bag was ever registered; clamping to 0 matches what it reports once the
    // new bags are registered and freed.
    const int64_t liveBefore = std::max<int64_t>(0, Live("TarnParameters"));
    const unsigned collectedBefore = TarnCounter::m_nStatMemoryCollections.load();
    for (int i = 0; i < 3; ++i) new TarnParameters("garbage");  // owned by the registry from here
    // The age limit is strict ("age > 0"), so bags of age 0 would be kept; one second makes them
    // old enough.
    clock.AdvanceSeconds(1);
    TarnCounter::CollectGarbage(0, {"TarnParameters"});
    // The clock is a local, so the source must be reset before it goes out of scope or the global
    // pointer would dangle.
    tarn::plat::Clock::SetSource(nullptr);
    EXPECT_EQ(Live("TarnParameters"), liveBefore);
    EXPECT_GE(TarnCounter::m_nStatMemoryCollections.load(), collectedBefore + 3);
    EXPECT_TRUE(capture.Contains("Freeing 'TarnParameters' #"));
    EXPECT_TRUE(capture.Contains("objects of age > 0 sec."));
}

TEST_F(CounterTest, YoungObjectsSurviveCollection) {
    tarn::plat::ManualClock clock(tarn::plat::Clock::WallMicros());
    tarn::plat::Clock::SetSource(&clock);
    Sample young("YoungClass");
    // The clock is not advanced, so the object's age stays 0, under the limit of 5.
    TarnCounter::CollectGarbage(5, {"YoungClass"});
    tarn::plat::Clock::SetSource(nullptr);
    EXPECT_EQ(Live("YoungClass"), 1);
}

TEST_F(CounterTest, MapsSizeReadsLiveObjectsAndClasses) {
    Sample a("MapsClass");
    std::string text = TarnCounter::GetMapsSize();
    int refs = 0, made = 0, classes = 0;
    long long live = 0;
    // All four numbers must parse, otherwise the checks below would only read the initial zeros.
    ASSERT_EQ(sscanf(text.c_str(), "%d/%d %d/%lld", &refs, &made, &classes, &live), 4) << text;
    EXPECT_GE(refs, 1);
    EXPECT_GE(classes, 1);
    EXPECT_GE(live, 1);
}

TEST_F(CounterTest, ConcurrentMakersKeepCountsExact) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while the threads run. Odd and even
        // threads use different classes, but all eight share RaceShared, which ends at 16000 made.
        threads.emplace_back([t] {
            const std::string name = t % 2 ? "RaceClassA" : "RaceClassB";
            for (int i = 0; i < 2000; ++i) {
                Sample s(name);
                Sample s2("RaceShared");
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(Live("RaceClassA"), 0);
    EXPECT_EQ(Live("RaceClassB"), 0);
    EXPECT_EQ(TarnCounter::GetCount("RaceShared"), 8u * 2000u);
}

TEST_F(CounterTest, InactiveRegistryOnlyNumbers) {
    // The flag is global, so it must be set back for later tests. The inner block makes both
    // objects die while it is still false. Serials still advance, yet no descriptor is created.
    TarnCounter::m_bActive = false;
    {
        Sample a("InactiveClass"), b("InactiveClass");
        EXPECT_EQ(b.GetSerial(), a.GetSerial() + 1);
    }
    TarnCounter::m_bActive = true;
    EXPECT_EQ(TarnCounter::GetDescriptor("InactiveClass", false), nullptr);
}

// ---- Parameter bags ----------------------------------------------------

TEST(ParametersTest, PrintsNameValueItemsAndText) {
    TarnGlobals::InitStatic();
    TarnParameters bag("a", 3);
    bag.m_Items = {"x", "y"};
    bag.m_sText = "z";
    // The format is name:value, then "|" before each item and before the text. The text's "|" is
    // printed even when the text is empty, hence ":9|", and a null name prints as nothing.
    EXPECT_EQ(bag.GetAsString(), "a:3|x|y|z");
    EXPECT_EQ(TarnParameters("only text").GetAsString(), ":0|only text");
    EXPECT_EQ(TarnParameters(nullptr, 9).GetAsString(), ":9|");
}

TEST(ParametersTest, CopyIsIndependent) {
    TarnGlobals::InitStatic();
    TarnParameters bag("src", 1);
    bag.m_Items = {"one", "two"};
    TarnParameters copy(bag);
    EXPECT_EQ(copy.m_Items, bag.m_Items);
    // A copy is a new counted object with its own serial, and its item list is separate from the
    // source's.
    EXPECT_NE(copy.GetSerial(), bag.GetSerial());
    copy.m_Items.push_back("three");
    EXPECT_EQ(bag.m_Items.size(), 2u);
}

}  // namespace
