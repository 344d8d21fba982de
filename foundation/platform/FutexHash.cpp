#include "FutexHash.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <mutex>

namespace tarn::plat {

namespace {
// prctl's futex table options (Linux 6.17), not in older headers.
constexpr int kFutexHash = 78;
constexpr unsigned long kSetSlots = 1;
constexpr unsigned long kGetSlots = 2;

constexpr size_t kSlotsPerThread = 4;
constexpr size_t kLeastSlots = 16;
// 64 bytes a slot: 4 MB at most.
constexpr size_t kMostSlots = size_t{1} << 16;

std::mutex g_Mutex;
// The size set (0: none yet); grown under the mutex, read without it.
std::atomic<size_t> g_Slots{0};
bool g_Refused = false;

size_t Cores() {
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    return cores > 0 ? static_cast<size_t>(cores) : 1;
}
}  // namespace

void FitFutexHash(size_t threads) {
    // The kernel sizes the table itself for up to a thread a core; once a
    // size is set here, it leaves the table to us.
    if (threads <= Cores()) return;
    const size_t wanted = std::bit_ceil(std::clamp(threads * kSlotsPerThread, kLeastSlots, kMostSlots));
    if (g_Slots.load(std::memory_order_relaxed) >= wanted) return;
    std::lock_guard<std::mutex> hold(g_Mutex);
    if (g_Refused || g_Slots.load(std::memory_order_relaxed) >= wanted) return;
    // An older kernel knows no such option; one that shares its table with
    // every process refuses a size: both keep what they have.
    if (prctl(kFutexHash, kSetSlots, wanted, 0UL, 0UL) != 0) {
        g_Refused = true;
        return;
    }
    g_Slots.store(wanted, std::memory_order_relaxed);
}

size_t FutexHashSlots() {
    const int slots = prctl(kFutexHash, kGetSlots, 0UL, 0UL, 0UL);
    return slots > 0 ? static_cast<size_t>(slots) : 0;
}

}  // namespace tarn::plat
