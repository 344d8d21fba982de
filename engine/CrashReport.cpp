/*
 * Catches fatal signals and appends a readable report to a file before letting the same signal end
 * the process. Loading the library runs Install, which warms up the code the handler needs, gives
 * the loading thread an alternate stack and swaps in OnFault while keeping the old handlers in
 * g_Previous. On a fault, OnFault claims g_nReportingThread, writes the header, registers and call
 * stack through fixed Line buffers, then resets the signal to its default action and raises it
 * again. Install and Remove serialise on g_InstallMutex, while the handler's own state is held in
 * atomics.
 */
#include "CrashReport.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

// Everything the handler reaches is async-signal-safe: open, write, close,
// clock_gettime, sigaction, raise and nanosleep, and numbers formatted by
// hand into fixed buffers. The unwinder and dladdr are not on the POSIX
// list; both are warmed up at installation (the unwinder's library and
// caches are loaded then) and only read the loader's tables afterwards.

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
// The heading in WriteCallStack spells this number out in its text, so the two must change
// together.
constexpr int kMaxLevels = 100;
// Frames of the handler itself come before the faulting one.
constexpr int kMaxWalked = kMaxLevels + 32;
// Has to hold the handler's whole call chain, including the unwinder, several Line buffers of 1
// KiB each and a Walk of 132 entries at 16 bytes, which is 2112 bytes.
constexpr size_t kAltStackSize = 128 * 1024;
// How far from the stack pointer, in either direction, a bad access still counts as a stack
// overflow.
constexpr uintptr_t kStackOverflowReach = 64 * 1024;
constexpr const char kConsoleText[] = "BROX CRASHED, see brox_crash.dmp file for more information\n";

// Entry i belongs to kSignals[i] and is meaningful only while g_bInstalled is true.
struct sigaction g_Previous[kSignalCount];
std::atomic<bool> g_bInstalled{false};
// std::mutex has a constexpr constructor, so it is ready when InstallAtLoad takes it, whatever the
// order of other initialisers.
std::mutex g_InstallMutex;
// The UTC offset of local time, taken at installation (localtime_r cannot
// run in a handler).
std::atomic<long> g_nUtcOffsetSeconds{0};
// The kernel id of the thread writing a report, 0 when none.
std::atomic<long> g_nReportingThread{0};

// ---- Fault codes ------------------------------------------------------------

struct CodeName {
    uint32_t code;
    const char* name;
};

// Searched from the top, so the order is free. Each nonzero code that ExceptionCode returns needs
// an entry here, or the report calls it UNKNOWN_EXCEPTION.
constexpr CodeName kCodeNames[] = {
    {0x80000001, "GUARD_PAGE"},
    {0x80000002, "DATATYPE_MISALIGNMENT"},
    {0x80000003, "BREAKPOINT"},
    {0x80000004, "SINGLE_STEP"},
    {0xC0000005, "ACCESS_VIOLATION"},
    {0xC0000006, "IN_PAGE_ERROR"},
    {0xC0000008, "INVALID_HANDLE"},
    {0xC000001D, "ILLEGAL_INSTRUCTION"},
    {0xC0000025, "NONCONTINUABLE_EXCEPTION"},
    {0xC0000026, "INVALID_DISPOSITION"},
    {0xC000008C, "ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008D, "FLT_DENORMAL_OPERAND"},
    {0xC000008E, "FLT_DIVIDE_BY_ZERO"},
    {0xC000008F, "FLT_INEXACT_RESULT"},
    {0xC0000090, "FLT_INVALID_OPERATION"},
    {0xC0000091, "FLT_OVERFLOW"},
    {0xC0000092, "FLT_STACK_CHECK"},
    {0xC0000093, "FLT_UNDERFLOW"},
    {0xC0000094, "INT_DIVIDE_BY_ZERO"},
    {0xC0000095, "INT_OVERFLOW"},
    {0xC0000096, "PRIV_INSTRUCTION"},
    {0xC00000FD, "STACK_OVERFLOW"},
    {CrashReport::kAbortCode, "ABORT"},
};

// ---- A line of the report, formatted without the C library ------------------

class Line {
public:
    // A null text adds nothing, which callers rely on for names from dladdr. What does not fit in
    // the buffer is dropped, so a very long symbol shortens the line rather than overrunning it.
    Line& Text(const char* text) {
        while (text && *text && m_length < sizeof(m_data)) m_data[m_length++] = *text++;
        return *this;
    }
    Line& Char(char c) {
        if (m_length < sizeof(m_data)) m_data[m_length++] = c;
        return *this;
    }
    // Upper-case hexadecimal, zero-padded to width digits (0: as many as needed).
    Line& Hex(uint64_t value, int width) {
        // Sixteen digits cover 64 bits. They are produced lowest first and written backwards: 0x2B
        // with width 4 stores B, 2, then emits two zeros and "2B", giving "002B". Zero still
        // yields one digit, and a value wider than width is not cut.
        char digits[16];
        int count = 0;
        do {
            digits[count++] = "0123456789ABCDEF"[value & 0xF];
            value >>= 4;
        } while (value != 0 && count < 16);
        for (int i = count; i < width; ++i) Char('0');
        while (count > 0) Char(digits[--count]);
        return *this;
    }
    // Decimal, padded to width with pad.
    Line& Dec(long value, int width, char pad) {
        char digits[24];
        int count = 0;
        const bool negative = value < 0;
        // Negating in unsigned arithmetic keeps the smallest long well defined, where -value would
        // overflow.
        unsigned long magnitude = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
        do {
            digits[count++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        // The sign counts towards the width and comes after the padding: -5 with width 3 and a
        // space gives " -5".
        if (negative) digits[count++] = '-';
        for (int i = count; i < width; ++i) Char(pad);
        while (count > 0) Char(digits[--count]);
        return *this;
    }
    // Repeats after partial writes and interruptions, and gives up on other errors because a
    // handler has nowhere to report them. The length is cleared either way, so the Line can be
    // filled again.
    void WriteTo(int fd) {
        const char* data = m_data;
        size_t left = m_length;
        while (left > 0) {
            const ssize_t done = write(fd, data, left);
            if (done < 0 && errno == EINTR) continue;
            if (done <= 0) break;
            data += done;
            left -= static_cast<size_t>(done);
        }
        m_length = 0;
    }

private:
    // Left uninitialised on purpose of cost: only the first m_length bytes are ever read.
    char m_data[1024];
    size_t m_length = 0;
};

void WriteText(int fd, const char* text) { Line().Text(text).WriteTo(fd); }

// ---- Local time -------------------------------------------------------------

// Month and day of a count of days since 1970-01-01 (proleptic Gregorian).
void CivilDate(long days, int& month, int& day) {
    // Moves day 0 to 1 March of year 0, so that a leap day is the last day of its year and never
    // shifts the months before it. An era is 400 years, or 146097 days. For days = 0, z is 719468,
    // era 4, doe 135080, yoe 369, doy 306 and mp 10, which gives day 1 of month 1.
    const long z = days + 719468;
    // Division truncates towards zero, so negative counts are shifted first to round down and keep
    // doe within 0 to 146096.
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const long doe = z - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months are counted from March as 0, and each run of five takes 153 days. Values 10 and 11
    // are January and February, hence the two cases for month below.
    const long mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
}

void AppendLocalTime(Line& line) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    long seconds = static_cast<long>(now.tv_sec) + g_nUtcOffsetSeconds.load();
    const int millis = static_cast<int>(now.tv_nsec / 1000000);
    long days = seconds / 86400;
    long rest = seconds % 86400;
    // For times before 1970 the remainder is negative. With seconds = -1, days 0 and rest -1
    // become -1 and 86399, that is 12/31 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    int month = 0, day = 0;
    CivilDate(days, month, day);
    line.Dec(month, 2, '0').Char('/').Dec(day, 2, '0').Char(' ');
    line.Dec(rest / 3600, 2, '0').Char(':').Dec(rest / 60 % 60, 2, '0').Char(':').Dec(rest % 60, 2, '0');
    line.Char('.').Dec(millis, 3, '0');
}

void TakeUtcOffset() {
    const time_t now = time(nullptr);
    struct tm local {};
    // If the conversion fails the offset keeps its earlier value, 0 at first, and report times are
    // then in UTC.
    if (localtime_r(&now, &local)) g_nUtcOffsetSeconds = local.tm_gmtoff;
}

// ---- Addresses and the stack ------------------------------------------------

// The logical address: section 1 (sectionWidth digits), the offset from the
// module's base, the module's file name.
void AppendLogicalAddress(Line& line, uintptr_t address, int sectionWidth) {
    Dl_info info {};
    // With a module based at 0x7F0000000000, address 0x7F0000001234 and width 4 give
    // "0001:0000000000001234" and the file name. An address in no module falls through to section
    // 0 with the absolute address and no name.
    if (dladdr(reinterpret_cast<void*>(address), &info) && info.dli_fbase) {
        line.Hex(1, sectionWidth).Char(':').Hex(address - reinterpret_cast<uintptr_t>(info.dli_fbase), 16);
        line.Char(' ').Text(info.dli_fname);
        return;
    }
    line.Hex(0, sectionWidth).Char(':').Hex(address, 16).Char(' ');
}

// The two arrays run in parallel, and only the first count entries are set.
struct Walk {
    uintptr_t pc[kMaxWalked];
    uintptr_t frame[kMaxWalked];
    int count = 0;
};

// Called by the unwinder once per frame, innermost first. Any result other than _URC_NO_REASON
// ends the walk, which is how a full array or a zero pc stops it.
_Unwind_Reason_Code CollectFrame(struct _Unwind_Context* context, void* argument) {
    auto* walk = static_cast<Walk*>(argument);
    if (walk->count >= kMaxWalked) return _URC_END_OF_STACK;
    int beforeInstruction = 0;
    const uintptr_t pc = _Unwind_GetIPInfo(context, &beforeInstruction);
    if (pc == 0) return _URC_END_OF_STACK;
    walk->pc[walk->count] = pc;
    walk->frame[walk->count] = _Unwind_GetCFA(context);
    ++walk->count;
    return _URC_NO_REASON;
}

void WriteCallStack(int fd, uintptr_t faultPc) {
    Walk walk;
    _Unwind_Backtrace(CollectFrame, &walk);
    // Start at the faulting frame; the handler's own frames come first.
    int first = 0;
    // The unwinder steps through the signal frame and reports the interrupted pc exactly, so
    // equality finds it. Without a match, as in WarmUp with 0, first stays 0 and the list starts
    // at the innermost collected frame.
    for (int i = 0; i < walk.count; ++i) {
        if (walk.pc[i] == faultPc) {
            first = i;
            break;
        }
    }
    WriteText(fd, "\nCall stack: up to 100 levels\n");
    WriteText(fd, "Address   Frame\n");
    for (int i = first, level = 0; i < walk.count && level < kMaxLevels; ++i, ++level) {
        Line line;
        line.Dec(level, 3, ' ').Char(' ').Hex(walk.pc[i], 16).Text("  ").Hex(walk.frame[i], 16).Text("  ");
        // A return address may already lie past the end of its function.
        const uintptr_t lookup = i == first ? walk.pc[i] : walk.pc[i] - 1;
        Dl_info info {};
        // dladdr knows only symbols in the dynamic table, so file-local functions usually appear
        // as module and offset instead.
        if (dladdr(reinterpret_cast<void*>(lookup), &info) && info.dli_sname && info.dli_saddr) {
            // The offset uses the real pc, not lookup. If a 0x40-byte function at 0x1000 ends in a
            // call, the return address 0x1040 is looked up as 0x103F, finds that function, and is
            // printed as +40.
            line.Text(info.dli_sname).Char('+').Hex(walk.pc[i] - reinterpret_cast<uintptr_t>(info.dli_saddr), 0);
        } else {
            AppendLogicalAddress(line, walk.pc[i], 4);
        }
        line.Char('\n').WriteTo(fd);
    }
    WriteText(fd, "\n");
}

// ---- The report -------------------------------------------------------------

void WriteRegisters(int fd, const ucontext_t* context) {
    // The REG_ indices and the segment packing below are those of x86-64 Linux.
    const greg_t* r = context->uc_mcontext.gregs;
    WriteText(fd, "\nRegisters:\n");
    static const struct {
        const char* name;
        int index;
    } kGeneral[] = {{"RAX:", REG_RAX}, {"RBX:", REG_RBX}, {"RCX:", REG_RCX}, {"RDX:", REG_RDX},
                    {"RSI:", REG_RSI}, {"RDI:", REG_RDI}, {"R8:", REG_R8},   {"R9:", REG_R9},
                    {"R10:", REG_R10}, {"R11:", REG_R11}, {"R12:", REG_R12}, {"R13:", REG_R13},
                    {"R14:", REG_R14}, {"R15:", REG_R15}};
    for (const auto& reg : kGeneral) {
        Line().Text(reg.name).Hex(static_cast<uint64_t>(r[reg.index]), 16).Char('\n').WriteTo(fd);
    }
    // cs, gs, fs and (on current kernels) ss, 16 bits each.
    const uint64_t segments = static_cast<uint64_t>(r[REG_CSGSFS]);
    // For example, 0x002B000000000033 splits into cs 0033, gs 0000, fs 0000 and ss 002B.
    const uint64_t cs = segments & 0xFFFF, gs = (segments >> 16) & 0xFFFF, fs = (segments >> 32) & 0xFFFF,
                   ss = (segments >> 48) & 0xFFFF;
    Line().Text("CS:RIP:").Hex(cs, 4).Char(':').Hex(static_cast<uint64_t>(r[REG_RIP]), 16).Char('\n').WriteTo(fd);
    Line()
        .Text("SS:RSP:")
        .Hex(ss, 4)
        .Char(':')
        .Hex(static_cast<uint64_t>(r[REG_RSP]), 16)
        .Text("  RBP:")
        .Hex(static_cast<uint64_t>(r[REG_RBP]), 16)
        .Char('\n')
        .WriteTo(fd);
    // The saved context holds no DS or ES, so zeros stand in for them.
    Line().Text("DS:").Hex(0, 4).Text("  ES:").Hex(0, 4).Text("  FS:").Hex(fs, 4).Text("  GS:").Hex(gs, 4).Char('\n').WriteTo(fd);
    Line().Text("Flags:").Hex(static_cast<uint64_t>(r[REG_EFL]) & 0xFFFFFFFFu, 8).Char('\n').WriteTo(fd);
}

void WriteReport(int fd, int signal, const siginfo_t* info, const ucontext_t* context) {
    // Without a context both pc and sp are 0. The register block is then left out, and
    // ExceptionCode cannot tell a stack overflow from another access violation.
    const uintptr_t faultPc = context ? static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RIP]) : 0;
    const uintptr_t sp = context ? static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RSP]) : 0;
    const uintptr_t dataAddress = info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
    const uint32_t code = CrashReport::ExceptionCode(signal, info ? info->si_code : 0, dataAddress, sp);

    // Each line goes to the file as soon as it is complete, so a second fault during the later
    // stack walk does not lose the lines already written.
    Line header;
    header.Text("//======== Crash as of ");
    AppendLocalTime(header);
    header.Text("  =============\n").WriteTo(fd);
    Line().Text("Exception code: ").Hex(code, 8).Char(' ').Text(CrashReport::ExceptionName(code)).Char('\n').WriteTo(fd);
    // The faulting instruction, and for a memory fault the address it touched.
    Line fault;
    fault.Text("Fault address:  ").Hex(faultPc, 16).Char(' ');
    AppendLogicalAddress(fault, faultPc, 2);
    fault.Char('\n').WriteTo(fd);
    // For the other signals si_addr is either the instruction itself or, for an abort, not an
    // address at all.
    if (signal == SIGSEGV || signal == SIGBUS) {
        Line().Text("Access address: ").Hex(dataAddress, 16).Char('\n').WriteTo(fd);
    }
    if (context) WriteRegisters(fd, context);
    WriteCallStack(fd, faultPc);
}

// Kernel thread ids are never 0, which leaves 0 free to mean that nobody is reporting.
long CurrentTid() { return static_cast<long>(syscall(SYS_gettid)); }

void EndBySignal(int signal) {
    // The default action must be in place before raise, or the pending signal would enter OnFault
    // again instead of ending the process.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    // Pending until the handler returns; a hardware fault would also come
    // back by itself when the instruction runs again.
    raise(signal);
}

void OnFault(int signal, siginfo_t* info, void* context) {
    // The handler returns to the interrupted code before or as the pending signal arrives, so
    // errno is put back as it was.
    const int savedErrno = errno;
    const long self = CurrentTid();
    long expected = 0;
    // The first thread to swap 0 for its id writes the report. On failure expected receives the
    // holder's id: the same id means that reporting itself faulted, so the wait is skipped and the
    // process ends at once.
    if (!g_nReportingThread.compare_exchange_strong(expected, self)) {
        if (expected != self) {
            // Another thread is writing its report: give it time to finish
            // (its end ends the process).
            for (int i = 0; i < 1000 && g_nReportingThread.load() != 0; ++i) {
                struct timespec pause {0, 10 * 1000 * 1000};
                nanosleep(&pause, nullptr);
            }
        }
        EndBySignal(signal);
        errno = savedErrno;
        return;
    }
    // O_APPEND keeps earlier reports in the file. If it cannot be opened, both the report and the
    // console message are skipped, but the process still ends by the signal.
    const int fd = open(CrashReport::ReportFileName(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd != -1) {
        WriteText(STDOUT_FILENO, kConsoleText);
        WriteReport(fd, signal, info, static_cast<const ucontext_t*>(context));
        fsync(fd);
        close(fd);
    }
    EndBySignal(signal);
    errno = savedErrno;
}

// ---- Alternate stacks -------------------------------------------------------

// The alternate stack this code gave a thread; freed when the thread ends.
class AltStack {
public:
    ~AltStack() {
        // Null when Ensure was never successful or found a stack that someone else had provided,
        // which is not ours to free.
        if (!m_base) return;
        stack_t current {};
        // The stack is switched off only if it is still this mapping, since the thread may have
        // set another one since. This must precede munmap, or a late signal would be delivered
        // onto unmapped memory.
        if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == m_base) {
            stack_t off {};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
        }
        munmap(m_base, m_size);
    }
    bool Ensure() {
        stack_t current {};
        // Keeps any enabled alternate stack, whether from an earlier call or from other code.
        if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return true;
        long minimum = sysconf(_SC_SIGSTKSZ);
        // sysconf may give -1, which counts as 0. A minimum of 8192 leaves 131072 bytes, while one
        // of 200000 exceeds that and gives 800000.
        m_size = kAltStackSize > static_cast<size_t>(minimum > 0 ? minimum : 0) ? kAltStackSize
                                                                                : static_cast<size_t>(minimum) * 4;
        void* base = mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) return false;
        stack_t stack {};
        stack.ss_sp = base;
        stack.ss_size = m_size;
        if (sigaltstack(&stack, nullptr) != 0) {
            munmap(base, m_size);
            return false;
        }
        // Set only after the kernel has accepted the stack, so after a failure the destructor has
        // nothing to undo.
        m_base = base;
        return true;
    }

private:
    void* m_base = nullptr;
    size_t m_size = 0;
};

void WarmUp() {
    // Comes before the open below, so the offset is taken even when /dev/null is unavailable.
    TakeUtcOffset();
    // Loads the unwinder and fills its caches, and resolves every call the
    // handler makes, so that nothing is loaded or allocated in the handler.
    const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd == -1) return;
    WriteCallStack(fd, 0);
    Line line;
    AppendLocalTime(line);
    AppendLogicalAddress(line, reinterpret_cast<uintptr_t>(&WarmUp), 4);
    line.WriteTo(fd);
    close(fd);
}

__attribute__((constructor)) void InstallAtLoad() { CrashReport::Install(); }
// Once the library is unmapped its handler address is invalid, so the earlier handlers have to be
// back by then.
__attribute__((destructor)) void RemoveAtUnload() { CrashReport::Remove(); }

}  // namespace

bool CrashReport::PrepareThread() {
    // Built on a thread's first call and destroyed at its exit, so each thread owns at most one
    // mapping from here.
    thread_local AltStack stack;
    return stack.Ensure();
}

bool CrashReport::Install() {
    std::lock_guard<std::mutex> guard(g_InstallMutex);
    if (g_bInstalled.load()) return true;
    WarmUp();
    // The result is not needed: without an alternate stack SA_ONSTACK has no effect and the
    // handler runs on the ordinary stack, where only overflows go unreported.
    PrepareThread();
    struct sigaction action {};
    action.sa_sigaction = OnFault;
    // SA_NODEFER is left out, so the signal being handled stays blocked and the raise in
    // EndBySignal waits for the return. The empty mask lets a different fault through during a
    // report, which OnFault recognises by its thread id.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < kSignalCount; ++i) {
        if (sigaction(kSignals[i], &action, &g_Previous[i]) != 0) {
            // Undoes the signals already taken, so a failed Install leaves no partial set behind.
            for (int j = 0; j < i; ++j) sigaction(kSignals[j], &g_Previous[j], nullptr);
            return false;
        }
    }
    g_bInstalled = true;
    return true;
}

void CrashReport::Remove() {
    std::lock_guard<std::mutex> guard(g_InstallMutex);
    // Without this check a call before Install would apply the zeroed g_Previous and reset the
    // signals to their defaults.
    if (!g_bInstalled.load()) return;
    for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &g_Previous[i], nullptr);
    g_bInstalled = false;
}

bool CrashReport::IsInstalled() { return g_bInstalled.load(); }

uint32_t CrashReport::ExceptionCode(int signal, int signalCode, uintptr_t faultAddress, uintptr_t stackPointer) {
    switch (signal) {
        case SIGSEGV: {
            // Both limits are inclusive. With sp 0x7FFC00020000, a push touching 0x7FFC0001FFF8 is
            // a stack overflow, while a null access gives 0x10000 on the left, far below sp, and
            // stays an access violation.
            const bool nearStack = stackPointer != 0 && faultAddress + kStackOverflowReach >= stackPointer &&
                                   faultAddress <= stackPointer + kStackOverflowReach;
            return nearStack ? 0xC00000FD : 0xC0000005;
        }
        // Other bus errors include touching a mapped page beyond the end of its file.
        case SIGBUS: return signalCode == BUS_ADRALN ? 0x80000002 : 0xC0000006;
        case SIGILL: return signalCode == ILL_PRVOPC ? 0xC0000096 : 0xC000001D;
        case SIGABRT: return kAbortCode;
        case SIGFPE:
            switch (signalCode) {
                case FPE_INTOVF: return 0xC0000095;
                case FPE_FLTDIV: return 0xC000008E;
                case FPE_FLTOVF: return 0xC0000091;
                case FPE_FLTUND: return 0xC0000093;
                case FPE_FLTRES: return 0xC000008F;
                case FPE_FLTINV: return 0xC0000090;
                case FPE_FLTSUB: return 0xC000008C;
                default: return 0xC0000094;  // FPE_INTDIV, and a SIGFPE sent by hand
            }
        // Code 0 is not in kCodeNames, so it is reported as UNKNOWN_EXCEPTION.
        default: return 0;
    }
}

const char* CrashReport::ExceptionName(uint32_t code) {
    // Returns string literals and allocates nothing, as the handler needs.
    for (const CodeName& entry : kCodeNames) {
        if (entry.code == code) return entry.name;
    }
    return "UNKNOWN_EXCEPTION";
}
