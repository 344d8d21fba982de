#include "WorkerListUse.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

// Only the service threads count themselves in (the message exchangers'
// and the status pages' threads, one use per message or page): the
// workers' own path never touches these.
std::atomic<int> g_nUsers{0};
std::atomic<bool> g_bOpen{false};
std::mutex g_Mutex;
std::condition_variable g_Idle;

}  // namespace

WorkerListUse::WorkerListUse() {
    // Counted in before the look at the flag, and the closer clears the
    // flag before it counts: one of the two always sees the other.
    g_nUsers.fetch_add(1);
    if (g_bOpen.load()) {
        m_bIn = true;
        return;
    }
    Leave();
}

WorkerListUse::~WorkerListUse() {
    if (m_bIn) Leave();
}

void WorkerListUse::Leave() {
    if (g_nUsers.fetch_sub(1) != 1 || g_bOpen.load()) return;
    std::lock_guard<std::mutex> hold(g_Mutex);
    g_Idle.notify_all();
}

void WorkerListUse::Close() {
    g_bOpen.store(false);
    std::unique_lock<std::mutex> hold(g_Mutex);
    g_Idle.wait(hold, [] { return g_nUsers.load() == 0; });
}

void WorkerListUse::Open() { g_bOpen.store(true); }
