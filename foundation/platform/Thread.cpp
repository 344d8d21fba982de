#include "Thread.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>

#include "FutexHash.h"

namespace tarn::plat {

long CurrentThreadId() {
    thread_local long tid = static_cast<long>(syscall(SYS_gettid));
    return tid;
}

long CurrentProcessId() { return static_cast<long>(getpid()); }

int SetThreadNice(long tid, int nice) {
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0) return errno;
    return 0;
}

namespace {
struct StartBlock {
    ThreadEntry fn;
    void* arg;
};

// Threads started here that have not ended.
std::atomic<size_t> g_nLive{0};

void* Trampoline(void* p) {
    std::unique_ptr<StartBlock> block(static_cast<StartBlock*>(p));
    block->fn(block->arg);
    g_nLive.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
}
}  // namespace

namespace {
// The attributes of a thread with a stack of its own size; RAII over the
// attribute object.
class StackAttributes {
public:
    explicit StackAttributes(size_t bytes) {
        if (bytes == 0 || pthread_attr_init(&m_attr) != 0) return;
        m_inited = true;
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        size_t size = (bytes + page - 1) / page * page;
        if (size < static_cast<size_t>(PTHREAD_STACK_MIN)) size = static_cast<size_t>(PTHREAD_STACK_MIN);
        m_error = pthread_attr_setstacksize(&m_attr, size);
    }
    ~StackAttributes() {
        if (m_inited) pthread_attr_destroy(&m_attr);
    }
    StackAttributes(const StackAttributes&) = delete;
    StackAttributes& operator=(const StackAttributes&) = delete;
    const pthread_attr_t* get() const { return m_inited ? &m_attr : nullptr; }
    int error() const { return m_error; }

private:
    pthread_attr_t m_attr{};
    bool m_inited = false;
    int m_error = 0;
};
}  // namespace

int StartThread(ThreadEntry fn, void* arg, ThreadHandle& handle, size_t stackBytes) {
    StackAttributes attributes(stackBytes);
    if (attributes.error() != 0) return attributes.error();
    auto block = std::make_unique<StartBlock>(StartBlock{fn, arg});
    // Room among the futex waiters for the thread before it can wait.
    FitFutexHash(g_nLive.fetch_add(1, std::memory_order_relaxed) + 1);
    pthread_t thread;
    int rc = pthread_create(&thread, attributes.get(), Trampoline, block.get());
    if (rc != 0) {
        g_nLive.fetch_sub(1, std::memory_order_relaxed);
        return rc;
    }
    block.release();
    handle.native = static_cast<unsigned long>(thread);
    handle.valid = true;
    return 0;
}

void JoinThread(ThreadHandle& handle) {
    if (!handle.valid) return;
    pthread_join(static_cast<pthread_t>(handle.native), nullptr);
    handle.valid = false;
}

void DetachThread(ThreadHandle& handle) {
    if (!handle.valid) return;
    pthread_detach(static_cast<pthread_t>(handle.native));
    handle.valid = false;
}

size_t GiveBackIdleStack() {
    // Below this frame: this function's own locals and the system call it
    // makes (a few hundred bytes, more under a sanitizer); what the caller
    // does next grows into fresh pages. Every page kept costs each sleeping
    // thread 4 kB.
    constexpr uintptr_t kMarginBytes = 2u << 10;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
    void* lowest = nullptr;
    size_t size = 0;
    size_t guard = 0;
    const bool found = pthread_attr_getstack(&attributes, &lowest, &size) == 0;
    pthread_attr_getguardsize(&attributes, &guard);
    pthread_attr_destroy(&attributes);
    if (!found || lowest == nullptr) return 0;
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t low = (reinterpret_cast<uintptr_t>(lowest) + guard + page - 1) & ~(page - 1);
    const uintptr_t top = reinterpret_cast<uintptr_t>(lowest) + size;
    const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (here > top || here < low + kMarginBytes) return 0;
    const uintptr_t high = (here - kMarginBytes) & ~(page - 1);
    if (high <= low) return 0;
    if (madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED) != 0) return 0;
    return high - low;
}

}  // namespace tarn::plat
