// The kernel's table of sleeping futex waiters, sized to the process's
// threads. Since Linux 6.17 a process has a table of its own, which the
// kernel sizes at four slots a thread for no more threads than cores: a
// process with thousands of threads asleep (a session each) would have a
// hundred waiters in every slot, and every wake-up walks its slot. Sized
// here as threads start.
#pragma once

#include <cstddef>

#include "../TarnTypes.h"

namespace tarn::plat {

// Makes room for the given number of threads (four slots each, grown only,
// never shrunk): a thread's start calls it. Nothing happens while the
// kernel's own size covers them, nor on a kernel without a table of the
// process's own.
TARN_API void FitFutexHash(size_t threads);

// The slots of the process's own table (0: the kernel shares one table
// among all processes, or cannot tell).
TARN_API size_t FutexHashSlots();

}  // namespace tarn::plat
