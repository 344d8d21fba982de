// The crash report of the engine library: a fault that nothing handles
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) appends a text report of the
// fault, the registers and the call stack to "brox_crash.dmp" in the working
// folder, tells the console, and then ends the process by the same signal.
//
// The handlers are installed when brox_lib is loaded and removed when it is
// unloaded; they run on an alternate signal stack (set up for the thread
// that loads the library, and for any thread that calls PrepareThread), so
// that a stack overflow is reported too.
#pragma once

#include <cstdint>

#include "BroxTypes.h"

class BROX_API CrashReport {
public:
    // The code given to an abort (SIGABRT), outside the table of fault
    // codes: the code of an application's fatal exit.
    static constexpr uint32_t kAbortCode = 0x40000015;

    // Idempotent; true when the handlers are in place.
    static bool Install();
    // Puts the previous handlers back.
    static void Remove();
    static bool IsInstalled();
    // Gives the calling thread an alternate signal stack when it has none
    // (freed when the thread ends); false when none could be set up.
    static bool PrepareThread();

    static const char* ReportFileName() { return "brox_crash.dmp"; }

    // The fault code of a signal: its number, its si_code, the faulting
    // data address and the stack pointer at the fault (a segmentation fault
    // next to the stack pointer is a stack overflow).
    static uint32_t ExceptionCode(int signal, int signalCode, uintptr_t faultAddress, uintptr_t stackPointer);
    // The name of a fault code; "UNKNOWN_EXCEPTION" outside the table.
    static const char* ExceptionName(uint32_t code);
};
