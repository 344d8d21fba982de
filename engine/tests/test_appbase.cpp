// The application interface's shared local state machine: the lookup order
// (state row, any-state row, the state's default row), next states, slot
// replacement, and a table that lives as long as any application does.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "ScriptRig.h"

namespace {

using rig::TestApp;

// Drives the event table that all applications share through a TestApp and reads back which
// handler ran. The rows are added through static calls, while the current state belongs to the
// application that handles the event. Each handler appends its own number to one static vector, so
// a test checks both the choice and the number of handler runs. The fixture empties that vector
// and makes one application before each test; destroying the last application empties the table,
// so no rows pass to the next test.
std::vector<int>& Calls() {
    static std::vector<int> calls;
    return calls;
}
void HandlerA(AppBaseABC*) { Calls().push_back(1); }
void HandlerB(AppBaseABC*) { Calls().push_back(2); }
void HandlerC(AppBaseABC*) { Calls().push_back(3); }

// The casts let a test use plain numbers, also ones that have no name in the enumerations.
AppBaseABC::LocalState S(int value) { return static_cast<AppBaseABC::LocalState>(value); }
AppBaseABC::LocalEvent E(int value) { return static_cast<AppBaseABC::LocalEvent>(value); }

class AppBaseTest : public rig::ScriptRig {
protected:
    void SetUp() override {
        ScriptRig::SetUp();
        Calls().clear();
        m_pApp = std::make_unique<TestApp>(nullptr);
    }
    void TearDown() override {
        // Must drop the last reference to the table, or the next test would start with this one's
        // rows.
        m_pApp.reset();
        ScriptRig::TearDown();
    }
    std::unique_ptr<TestApp> m_pApp;
};

TEST_F(AppBaseTest, LookupOrderAndFallbacks) {
    AppBaseABC::AddLocalEvent(S(5), E(7), &HandlerA, S(0));
    // State 2 stands for any state and event 1 for any event of its state. The row (5,1) therefore
    // serves 5/8 but not 9/8, since it belongs to state 5.
    AppBaseABC::AddLocalEvent(S(2), E(7), &HandlerB, S(0));
    AppBaseABC::AddLocalEvent(S(5), E(1), &HandlerC, S(0));
    struct Row {
        int state, event;
        bool handled;
        int handler;  // 0: none ran
    } rows[] = {
        {5, 7, true, 1},   // the state's own row first
        {9, 7, true, 2},   // no row of state 9: the any-state row
        {5, 8, true, 3},   // no (5,8) nor (2,8): the state's row for event 1
        {9, 8, false, 0},  // nothing applies
        {2, 7, true, 2},   // state 2 itself
    };
    for (const Row& row : rows) {
        // Cleared for each row, so that the comparison below sees this event's handler alone.
        Calls().clear();
        m_pApp->SetLocalStateValue(S(row.state));
        EXPECT_EQ(m_pApp->HandleLocalEvent(E(row.event)), row.handled) << row.state << "/" << row.event;
        if (row.handler == 0) {
            EXPECT_TRUE(Calls().empty());
        } else {
            EXPECT_EQ(Calls(), std::vector<int>{row.handler}) << row.state << "/" << row.event;
        }
        EXPECT_EQ(m_pApp->GetLocalStateValue(), row.state) << "next state 0 keeps the state";
    }
}

TEST_F(AppBaseTest, NextStateAndRowsWithoutHandler) {
    AppBaseABC::AddLocalEvent(S(5), E(7), &HandlerA, S(6));
    AppBaseABC::AddLocalEvent(S(6), E(7), nullptr, S(8));
    m_pApp->SetLocalStateValue(S(5));
    EXPECT_TRUE(m_pApp->HandleLocalEvent(E(7)));
    EXPECT_EQ(m_pApp->GetLocalStateValue(), 6);
    // A row without a handler still moves the state, and reports false.
    EXPECT_FALSE(m_pApp->HandleLocalEvent(E(7)));
    EXPECT_EQ(m_pApp->GetLocalStateValue(), 8);
    // A single entry for two events: the second one moved 6 to 8 and ran nothing.
    EXPECT_EQ(Calls(), std::vector<int>{1});
}

TEST_F(AppBaseTest, AddingASlotAgainKeepsTheLaterRow) {
    AppBaseABC::AddLocalEvent(S(5), E(7), &HandlerA, S(0));
    AppBaseABC::AddLocalEvent(S(5), E(7), &HandlerB, S(0));
    // The slot is the pair of state and event; a second add overwrites it and the size stays 1.
    EXPECT_EQ(AppBaseABC::LocalSMSize(), 1u);
    m_pApp->SetLocalStateValue(S(5));
    EXPECT_TRUE(m_pApp->HandleLocalEvent(E(7)));
    EXPECT_EQ(Calls(), std::vector<int>{2});
}

TEST_F(AppBaseTest, TableLivesWhileAnyApplicationDoes) {
    AppBaseABC::AddLocalEvent(S(5), E(7), &HandlerA, S(0));
    auto other = std::make_unique<TestApp>(nullptr);
    // The fixture's application and this one; the reader's own is not made yet.
    EXPECT_EQ(AppBaseABC::GetRefCount(), 2);

    // Another worker's application reads the table while this one goes.
    std::atomic<bool> stop{false};
    // Atomic because the reader counts while the test thread polls. The handlers run in the reader
    // alone, so Calls() needs no lock here.
    std::atomic<int> handled{0};
    std::thread reader([&] {
        TestApp app(nullptr);
        app.SetLocalStateValue(S(5));
        while (!stop.load()) {
            if (app.HandleLocalEvent(E(7))) ++handled;
        }
    });
    while (handled.load() < 100) std::this_thread::yield();
    other.reset();
    // Waits for 100 more events counted after the release, which shows that the reader still finds
    // its row.
    const int before = handled.load();
    while (handled.load() < before + 100) std::this_thread::yield();
    stop = true;
    // The reader's application is destroyed when its thread function ends, so after the join only
    // m_pApp holds the table.
    reader.join();
    EXPECT_EQ(AppBaseABC::LocalSMSize(), 1u) << "cleared while other applications still use it";

    m_pApp.reset();  // the last application
    EXPECT_EQ(AppBaseABC::GetRefCount(), 0);
    EXPECT_EQ(AppBaseABC::LocalSMSize(), 0u);
}

TEST_F(AppBaseTest, StatusNames) {
    // 0 and 7 lie just outside the named range 1 to 6 and test both edges.
    const struct {
        int status;
        const char* name;
    } rows[] = {{1, "Unused"},    {2, "NotReady"},      {3, "OnHook"}, {4, "OffHook"},
                {5, "Operation"}, {6, "ProviderError"}, {0, "Unknown"}, {7, "Unknown"}};
    for (const auto& row : rows) {
        m_pApp->SetStatus(row.status);
        EXPECT_EQ(m_pApp->GetAppStatus(), row.name);
    }
}

TEST_F(AppBaseTest, UnhandledEventIsLoggedOnTheChannel) {
    Script({{"NOOP", {{"Label", "BROXStartCall"}}}});
    AddWorker(1);
    BroxChannel* channel = Channel();
    channel->GetPrimary()->SetLocalStateValue(S(4));
    // No row was added in this test, so the lookup fails at every stage; state 4 and event 9 then
    // appear in the log line.
    EXPECT_FALSE(channel->GetPrimary()->HandleLocalEvent(E(9)));
    EXPECT_NE(WorkerLog().find("0001 2 3 4 Unhandled LST st 4, event 9"), std::string::npos) << WorkerLog();
}

}  // namespace
