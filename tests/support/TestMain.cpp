// Common main of the test programs: every test process works in a fresh
// folder of its own (logs/ and other files never collide between the
// processes that ctest runs side by side), and SIGPIPE is ignored as the
// programs of the suite ignore it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include "TestSupport.h"

int main(int argc, char** argv) {
    // A death-test child is the program run again; it works in its
    // parent's folder.
    bool deathTestChild = false;
    for (int i = 1; i < argc; ++i) {
        if (strstr(argv[i], "internal_run_death_test")) deathTestChild = true;
    }
    if (deathTestChild) {
        vesk::test::AdoptScratchFolder();
    } else {
        vesk::test::EnterScratchFolder();
    }
    ::testing::InitGoogleTest(&argc, argv);
    // Death tests re-run the program instead of forking a process that has
    // threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    signal(SIGPIPE, SIG_IGN);
    int rc = RUN_ALL_TESTS();
    if (!deathTestChild) vesk::test::LeaveScratchFolder(rc == 0);
    return rc;
}
