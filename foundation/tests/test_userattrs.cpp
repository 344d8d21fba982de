// Caller-owned pointers under slot numbers, and the lines they log.
#include <gtest/gtest.h>

#include "TarnGlobals.h"
#include "TarnLog.h"
#include "TarnUserAttrs.h"
#include "TestSupport.h"

namespace {

// Tests share the process-wide g_pLog, so each one judges only what was logged after its own
// SetUp: m_start remembers the file size at that point and Count searches from there on.
class UserAttrsTest : public ::testing::Test {
protected:
    // InitStatic comes first because the lines after it dereference g_pLog. The level goes to
    // LOG_VERBOSE so that INFO lines reach the file, and m_start is measured last so that start-up
    // output is not counted.
    void SetUp() override {
        TarnGlobals::InitStatic();
        m_level = g_pLog->GetLevel();
        g_pLog->SetLevel(LOG_VERBOSE);
        m_start = vesk::test::ReadFile(g_pLog->GetFilename()).size();
    }
    void TearDown() override { g_pLog->SetLevel(m_level); }

    // How often the text occurs in what the log got since SetUp.
    size_t Count(const std::string& text) const {
        // The file is read again on every call. substr throws if m_start lies past the end, so the
        // log must not shrink during a test.
        return vesk::test::Count(vesk::test::ReadFile(g_pLog->GetFilename()).substr(m_start), text);
    }

    LogLevel m_level = LOG_INFO;
    size_t m_start = 0;
};

TEST_F(UserAttrsTest, SetReplacesAndLogsOnce) {
    int a = 1, b = 2;
    TarnUserAttrs attrs;
    attrs.SetUserAttr(3, &a);
    EXPECT_EQ(Count("User attribute #3 is already set"), 0u);
    attrs.SetUserAttr(3, &b);
    EXPECT_EQ(attrs.GetUserAttr(3), &b);
    EXPECT_EQ(Count("- -User attribute #3 is already set"), 1u);  // INFO: blank mark
}

// A stored null and an empty slot both read back as nullptr; only the log line tells them apart.
// Slot numbers may be negative.
TEST_F(UserAttrsTest, NullValueIsAValue) {
    TarnUserAttrs attrs;
    attrs.SetUserAttr(-7, nullptr);
    EXPECT_EQ(attrs.GetUserAttr(-7), nullptr);
    // Checked before slot 8 is read, since that read logs the very text counted here.
    EXPECT_EQ(Count("is not set"), 0u);

    EXPECT_EQ(attrs.GetUserAttr(8), nullptr);
    EXPECT_EQ(Count("User attribute #8 is not set"), 1u);
}

TEST_F(UserAttrsTest, ClearRemovesOnlyThatSlot) {
    int a = 1, b = 2;
    TarnUserAttrs attrs;
    attrs.SetUserAttr(1, &a);
    attrs.SetUserAttr(2, &b);
    attrs.ClearUserAttr(1);
    EXPECT_EQ(attrs.GetUserAttr(1), nullptr);
    EXPECT_EQ(attrs.GetUserAttr(2), &b);

    attrs.ClearUserAttr(5);  // never set: logs, changes nothing
    // Counted before anything reads slot 5, because a read of an empty slot logs the same text as
    // a clear.
    EXPECT_EQ(Count("User attribute #5 is not set"), 1u);
    EXPECT_EQ(attrs.GetUserAttr(2), &b);
}

TEST_F(UserAttrsTest, ManySlotsKeepTheirValuesThroughClearsAndCopies) {
    int values[10] = {};
    TarnUserAttrs attrs;
    for (int slot = 0; slot < 10; ++slot) attrs.SetUserAttr(slot * 3, &values[slot]);
    attrs.ClearUserAttr(3);   // set early
    attrs.ClearUserAttr(24);  // set late
    attrs.SetUserAttr(100, &values[1]);
    attrs.SetUserAttr(27, &values[0]);  // replaces: logs once
    EXPECT_EQ(Count("User attribute #27 is already set"), 1u);
    const TarnUserAttrs copy(attrs);
    for (const TarnUserAttrs* each : std::initializer_list<const TarnUserAttrs*>{&attrs, &copy}) {
        for (int slot = 0; slot < 10; ++slot) {
            // The loop index is a third of the slot number: 1 and 8 are the cleared slots 3 and
            // 24, and 9 is slot 27, which was redirected to values[0].
            const void* wanted = slot == 1 || slot == 8 ? nullptr : slot == 9 ? &values[0] : &values[slot];
            EXPECT_EQ(each->GetUserAttr(slot * 3), wanted) << "slot " << slot * 3;
        }
        EXPECT_EQ(each->GetUserAttr(100), &values[1]);
    }
    // The exact count also shows that clearing filled slots and copying the object logged no such
    // line.
    EXPECT_EQ(Count("is not set"), 4u);  // slots 3 and 24, in each
}

TEST_F(UserAttrsTest, CopiesAreIndependent) {
    int a = 1, b = 2;
    TarnUserAttrs original;
    original.SetUserAttr(1, &a);

    TarnUserAttrs copy(original);
    copy.SetUserAttr(1, &b);
    EXPECT_EQ(original.GetUserAttr(1), &a);

    TarnUserAttrs assigned;
    assigned.SetUserAttr(9, &b);
    // Assignment replaces the whole set instead of merging: slot 9, filled only in the target, is
    // empty afterwards.
    assigned = original;
    EXPECT_EQ(assigned.GetUserAttr(1), &a);
    EXPECT_EQ(assigned.GetUserAttr(9), nullptr);
    assigned = assigned;  // self-assignment keeps the slots
    EXPECT_EQ(assigned.GetUserAttr(1), &a);
}

}  // namespace
