// Threads, ids and priorities over pthreads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "../TarnTypes.h"

namespace tarn::plat {

// The kernel thread id of the caller.
TARN_API long CurrentThreadId();
TARN_API long CurrentProcessId();

// Lowest/highest nice values we use for "lowest" and "above normal".
constexpr int kPriorityLowest = 19;
constexpr int kPriorityAboveNormal = -1;
constexpr int kPriorityNormal = 0;

// Best effort; returns 0 or the errno of the refusal.
TARN_API int SetThreadNice(long tid, int nice);

// Starts a detached-or-joinable thread running fn(arg); returns 0 or errno.
// stackBytes 0 gives the system's default stack; any other size is rounded
// up to whole pages (and to the system's least).
typedef void (*ThreadEntry)(void*);
struct ThreadHandle {
    unsigned long native = 0;  // pthread_t
    bool valid = false;
};
TARN_API int StartThread(ThreadEntry fn, void* arg, ThreadHandle& handle, size_t stackBytes = 0);
TARN_API void JoinThread(ThreadHandle& handle);
TARN_API void DetachThread(ThreadHandle& handle);

// Hands the pages of the caller's stack below its current frame (less a
// margin for what it calls next) back to the system: a thread about to sleep
// long between pieces of work keeps resident only what it uses while it
// sleeps. The pages come back, zeroed, when the stack grows into them again.
// Returns the bytes given back (0 when the stack cannot be found).
TARN_API size_t GiveBackIdleStack();

// The calling thread's own T, made by make() on the thread's first call:
// thread-local storage holds only a pointer to it. A thread is given all of
// a library's thread-locals at once, as soon as it touches any of them, so
// what is large (scratch buffers, generators) belongs here.
template <class T, class Make>
T& PerThread(Make make) {
    thread_local std::unique_ptr<T> own;
    if (!own) own = make();
    return *own;
}

// The same for scratch space, made without being cleared.
template <class T>
T& PerThread() {
    return PerThread<T>([] { return std::make_unique_for_overwrite<T>(); });
}

}  // namespace tarn::plat
