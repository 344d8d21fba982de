// Giving freed memory back to the system (header only).
#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vxi {

// glibc keeps what a thread freed in that thread's arena, resident, for the
// thread's next allocations; this hands the free pages of every arena back.
// It walks all arenas under their locks: for after a large piece of work
// only, never once per call.
inline void giveBackMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace vxi
