#include "Thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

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

void* Trampoline(void* p) {
    std::unique_ptr<StartBlock> block(static_cast<StartBlock*>(p));
    block->fn(block->arg);
    return nullptr;
}
}  // namespace

int StartThread(ThreadEntry fn, void* arg, ThreadHandle& handle) {
    auto block = std::make_unique<StartBlock>(StartBlock{fn, arg});
    pthread_t thread;
    int rc = pthread_create(&thread, nullptr, Trampoline, block.get());
    if (rc != 0) return rc;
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

}  // namespace tarn::plat
