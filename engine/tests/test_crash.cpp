// The crash report: fault codes and names, and real faults in child
// processes whose report the parent reads back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "CrashReport.h"
#include "TestSupport.h"

using vesk::test::ReadFile;

namespace {

using vesk::test::Count;

// ---- Faults (kept out of the sanitizers' reach: the fault itself is the test)

__attribute__((noinline, no_sanitize_undefined)) void FaultByNull() {
    // The pointer itself is volatile, so the compiler must load it at run time and cannot see that
    // it is null. The volatile target keeps the store from being dropped.
    volatile int* volatile target = nullptr;
    *target = 1;
}

__attribute__((noinline, no_sanitize_undefined)) void FaultByZeroDivide() {
    // Volatile keeps the division at run time, where the processor faults with SIGFPE. With a
    // plain constant the compiler could fold or remove it.
    volatile int zero = 0;
    volatile int result = 10 / zero;
    (void)result;
}

__attribute__((noinline, no_sanitize_undefined)) int Recurse(int depth) {
    // Two KiB in each frame use the stack up quickly: 8 MiB would last for about 4000 levels.
    volatile char pad[2048];
    pad[0] = static_cast<char>(depth);
    // The depth starts at 1 and grows, so the stack runs out long before this is true. It still
    // gives the recursion an end that the compiler must respect.
    if (depth < 0) return 0;
    // Reading pad after the call returns keeps this frame alive. A tail call could otherwise turn
    // the recursion into a loop that uses no stack.
    return Recurse(depth + 1) + pad[0];
}

void FaultByStackOverflow() {
    volatile int start = 1;
    Recurse(start);
}

// The child's console goes to a file the parent can read.
void ConsoleToFile() {
    // O_TRUNC empties the file, so the parent reads the output of the latest child and nothing
    // older.
    const int fd = open("crash-console.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd != -1) {
        // After dup2 descriptor 1 refers to the file by itself, so the first descriptor can be
        // closed. This runs in the child and leaves the parent's console alone.
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
}

std::string Report() { return ReadFile(CrashReport::ReportFileName()); }

// A death-test child runs the test again from its start; it must not remove
// what the children before it wrote.
bool InDeathTestChild() { return !GTEST_FLAG_GET(internal_run_death_test).empty(); }

// Starts each test without report or console file. Reports are appended, so a leftover file would
// upset the counts and the order checked below.
class CrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (InDeathTestChild()) return;
        // The result is ignored because a missing file is the normal case on a first run.
        unlink(CrashReport::ReportFileName());
        unlink("crash-console.txt");
    }
};

// ---- Codes and names ----------------------------------------------------------

TEST(CrashCodes, SignalsMapToFaultCodes) {
    // A made-up stack pointer that the fault addresses are measured against. sp - 8 and sp + 512
    // lie close to it and count as a stack overflow, while sp - 1 MiB is too far away and stays an
    // access violation.
    const uintptr_t sp = 0x7ffd00100000;
    const struct {
        int signal;
        int code;
        uintptr_t address;
        uint32_t expected;
        const char* name;
    } cases[] = {
        {SIGSEGV, SEGV_MAPERR, 0, 0xC0000005, "ACCESS_VIOLATION"},
        {SIGSEGV, SEGV_ACCERR, 0x1000, 0xC0000005, "ACCESS_VIOLATION"},
        {SIGSEGV, SEGV_MAPERR, sp - 8, 0xC00000FD, "STACK_OVERFLOW"},
        {SIGSEGV, SEGV_MAPERR, sp + 512, 0xC00000FD, "STACK_OVERFLOW"},
        {SIGSEGV, SEGV_MAPERR, sp - 1024 * 1024, 0xC0000005, "ACCESS_VIOLATION"},
        {SIGBUS, BUS_ADRALN, 0x1001, 0x80000002, "DATATYPE_MISALIGNMENT"},
        {SIGBUS, BUS_ADRERR, 0x1000, 0xC0000006, "IN_PAGE_ERROR"},
        {SIGFPE, FPE_INTDIV, 0, 0xC0000094, "INT_DIVIDE_BY_ZERO"},
        {SIGFPE, FPE_INTOVF, 0, 0xC0000095, "INT_OVERFLOW"},
        {SIGFPE, FPE_FLTDIV, 0, 0xC000008E, "FLT_DIVIDE_BY_ZERO"},
        {SIGFPE, FPE_FLTOVF, 0, 0xC0000091, "FLT_OVERFLOW"},
        {SIGFPE, FPE_FLTUND, 0, 0xC0000093, "FLT_UNDERFLOW"},
        {SIGFPE, FPE_FLTRES, 0, 0xC000008F, "FLT_INEXACT_RESULT"},
        {SIGFPE, FPE_FLTINV, 0, 0xC0000090, "FLT_INVALID_OPERATION"},
        {SIGFPE, FPE_FLTSUB, 0, 0xC000008C, "ARRAY_BOUNDS_EXCEEDED"},
        {SIGILL, ILL_ILLOPC, 0, 0xC000001D, "ILLEGAL_INSTRUCTION"},
        {SIGILL, ILL_PRVOPC, 0, 0xC0000096, "PRIV_INSTRUCTION"},
        {SIGABRT, SI_TKILL, 0, CrashReport::kAbortCode, "ABORT"},
    };
    for (const auto& c : cases) {
        // The mapping takes plain values, so no signal has to be raised here.
        const uint32_t code = CrashReport::ExceptionCode(c.signal, c.code, c.address, sp);
        EXPECT_EQ(code, c.expected) << c.name;
        EXPECT_STREQ(CrashReport::ExceptionName(code), c.name);
    }
    EXPECT_STREQ(CrashReport::ExceptionName(0xC0000008), "INVALID_HANDLE");
    // A code without a name gives a fixed text, not a null pointer.
    EXPECT_STREQ(CrashReport::ExceptionName(0x12345678), "UNKNOWN_EXCEPTION");
}

TEST(CrashCodes, InstalledAtLoadAndRemovable) {
    // This test has not called Install yet, so the handlers must have been there before it began.
    EXPECT_TRUE(CrashReport::IsInstalled());
    struct sigaction installed {};
    // With a null new action sigaction just reads the current one.
    sigaction(SIGSEGV, nullptr, &installed);
    EXPECT_TRUE(installed.sa_flags & SA_SIGINFO);
    // After a stack overflow there is no room left for a handler on the normal stack, so it has to
    // run on the alternate one. SA_SIGINFO above is what hands it the fault code and address.
    EXPECT_TRUE(installed.sa_flags & SA_ONSTACK);

    CrashReport::Remove();
    EXPECT_FALSE(CrashReport::IsInstalled());
    struct sigaction removed {};
    sigaction(SIGSEGV, nullptr, &removed);
    EXPECT_NE(reinterpret_cast<void*>(removed.sa_sigaction), reinterpret_cast<void*>(installed.sa_sigaction));

    EXPECT_TRUE(CrashReport::Install());
    EXPECT_TRUE(CrashReport::Install());  // idempotent
    struct sigaction again {};
    sigaction(SIGSEGV, nullptr, &again);
    // Installing again, even twice, must bring back the same handler that was found at the start.
    EXPECT_EQ(reinterpret_cast<void*>(again.sa_sigaction), reinterpret_cast<void*>(installed.sa_sigaction));
    stack_t stack {};
    // A null first argument makes this a query. Alternate stacks belong to a thread, so the answer
    // holds for the calling thread.
    ASSERT_EQ(sigaltstack(nullptr, &stack), 0);
    EXPECT_FALSE(stack.ss_flags & SS_DISABLE) << "the main thread has an alternate stack";
}

// ---- Real faults --------------------------------------------------------------

TEST_F(CrashTest, NullPointerReport) {
    // The child must still die of the signal itself after the report is written; an ordinary exit
    // would fail here. The empty pattern accepts whatever goes to stderr.
    EXPECT_EXIT(
        {
            ConsoleToFile();
            FaultByNull();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    // An exact comparison, so the child may print this line once and nothing else to stdout.
    EXPECT_EQ(ReadFile("crash-console.txt"), "BROX CRASHED, see brox_crash.dmp file for more information\n");

    const std::string report = Report();
    EXPECT_TRUE(std::regex_search(
        report, std::regex(R"(^//======== Crash as of \d\d/\d\d \d\d:\d\d:\d\d\.\d\d\d  =============\n)")))
        << report;
    EXPECT_NE(report.find("\nException code: C0000005 ACCESS_VIOLATION\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\nAccess address: 0000000000000000\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\n\nRegisters:\nRAX:"), std::string::npos) << report;
    // Register values differ from run to run, so just their labels are checked.
    for (const char* reg : {"\nR15:", "\nCS:RIP:", "\nSS:RSP:", "  RBP:", "\nDS:0000  ES:0000  FS:", "\nFlags:"}) {
        EXPECT_NE(report.find(reg), std::string::npos) << reg;
    }
    EXPECT_NE(report.find("\nCall stack: up to 100 levels\nAddress   Frame\n"), std::string::npos) << report;

    // The fault lies in this program: its module, section 1, an offset.
    std::smatch fault;
    // Group 1 is the fault address and group 2 the module. The matches point into report, which
    // therefore has to stay alive and unchanged while they are used.
    ASSERT_TRUE(std::regex_search(report, fault,
                                  std::regex(R"(\nFault address:  ([0-9A-F]{16}) 01:[0-9A-F]{16} (\S*engine_test_crash)\n)")))
        << report;
    // The stack starts at the faulting instruction, which is also RIP.
    EXPECT_NE(report.find("\n  0 " + fault[1].str() + "  "), std::string::npos) << report;
    EXPECT_NE(report.find("\nCS:RIP:"), std::string::npos);
    // The colon in front and the line end behind keep this from matching the "Fault address" line,
    // where blanks precede the address and the section follows it.
    EXPECT_NE(report.find(":" + fault[1].str() + "\n"), std::string::npos) << "RIP equals the fault address";
    // Later levels reach the test's own frames (this program's module).
    EXPECT_GE(Count(report, fault[2].str()), 3u) << report;
    // The closing line end lets the next appended report start on a line of its own.
    EXPECT_EQ(report.back(), '\n');
}

TEST_F(CrashTest, FaultKindsAndAppendedReports) {
    EXPECT_EXIT(FaultByZeroDivide(), ::testing::KilledBySignal(SIGFPE), "");
    EXPECT_EXIT(abort(), ::testing::KilledBySignal(SIGABRT), "");
    // The overflow also arrives as SIGSEGV; its report must still carry a code different from that
    // of the null write below.
    EXPECT_EXIT(FaultByStackOverflow(), ::testing::KilledBySignal(SIGSEGV), "");
    // The fault happens on a second thread, so the report must also work away from the main
    // thread. The signal kills the whole process and join does not return.
    EXPECT_EXIT(
        {
            std::thread worker(FaultByNull);
            worker.join();
        },
        ::testing::KilledBySignal(SIGSEGV), "");

    // Each report is appended after the ones before it, in order.
    const std::string report = Report();
    EXPECT_EQ(Count(report, "//======== Crash as of "), 4u) << report;
    EXPECT_EQ(Count(report, "\nCall stack: up to 100 levels\n"), 4u) << report;
    // The four codes differ, so each search finds the report of one particular child and the
    // offsets give their order.
    const size_t divide = report.find("Exception code: C0000094 INT_DIVIDE_BY_ZERO\n");
    const size_t aborted = report.find("Exception code: 40000015 ABORT\n");
    const size_t overflow = report.find("Exception code: C00000FD STACK_OVERFLOW\n");
    const size_t thread = report.find("Exception code: C0000005 ACCESS_VIOLATION\n");
    // The order checks need real offsets. npos is the largest size_t, so a missing last report
    // would otherwise pass as "after" the others.
    ASSERT_NE(divide, std::string::npos) << report;
    ASSERT_NE(aborted, std::string::npos) << report;
    ASSERT_NE(overflow, std::string::npos) << report;
    ASSERT_NE(thread, std::string::npos) << report;
    EXPECT_LT(divide, aborted);
    EXPECT_LT(aborted, overflow);
    EXPECT_LT(overflow, thread);
}

}  // namespace
