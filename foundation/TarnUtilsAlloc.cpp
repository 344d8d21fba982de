// Tracked allocation: raw buffers recorded with the source place that made
// them while the object registry is active, so leaks can be listed.
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "TarnCounter.h"
#include "TarnLock.h"
#include "TarnLog.h"
#include "TarnUtils.h"

std::map<void*, std::string>& TarnUtils::m_Allocations = *new std::map<void*, std::string>();
TarnLock* TarnUtils::m_pAllocLock = nullptr;
std::atomic<int> TarnUtils::m_nAllocDiff{0};

namespace {

constexpr uint32_t kLargeAllocation = 2500000;
constexpr uint32_t kTagNew = 5432;
constexpr uint32_t kTagDelete = 5433;
constexpr uint32_t kTagPrint = 5434;

std::once_flag g_allocLockOnce;

// The map's lock; made here when library start-up has not made it yet.
// Every user passes through the once flag, which also publishes the
// pointer to every thread.
TarnLock* AllocLock() {
    std::call_once(g_allocLockOnce, [] {
        if (!TarnUtils::m_pAllocLock) TarnUtils::m_pAllocLock = new TarnLock();
    });
    return TarnUtils::m_pAllocLock;
}

const char* OrNull(const char* text) { return text ? text : "(vesknull)"; }

}  // namespace

void* TarnUtils::tarn_new(uint32_t size, const char* file, int line, void* external) {
    ++m_nAllocDiff;
    if (size > kLargeAllocation && g_pLog) {
        g_pLog->log(LOG_WARNING, "Allocation size is %d bytes\n", static_cast<int>(size));
    }
    void* block = external;
    if (!external) {
        block = malloc(size);
        if (!block && g_pLog) {
            g_pLog->log(LOG_WARNING, "Unable to allocated %d bytes, errno %d\n", static_cast<int>(size), errno);
        }
    }
    if (!TarnCounter::m_bActive.load()) return block;

    std::string place = std::string(OrNull(file)) + ":" + std::to_string(line);
    TarnLock* lock = AllocLock();
    if (lock->GetLock(kTagNew)) {
        m_Allocations[block] = std::move(place);
        lock->Unlock(kTagNew);
    }
    if (g_pLog) {
        g_pLog->log(LOG_VERBOSE, "Allocated %s at %p (%s:%d)\n", external ? "externally" : "here", block,
                    OrNull(file), line);
    }
    return block;
}

void TarnUtils::tarn_delete(void* block, bool free, const char* file, int line) {
    --m_nAllocDiff;
    if (TarnCounter::m_bActive.load()) {
        bool found = false;
        TarnLock* lock = AllocLock();
        if (lock->GetLock(kTagDelete)) {
            auto entry = m_Allocations.find(block);
            found = entry != m_Allocations.end();
            if (found) m_Allocations.erase(entry);
            lock->Unlock(kTagDelete);
        }
        if (g_pLog) {
            if (found) {
                g_pLog->log(LOG_VERBOSE, "Deleted at %p, file '%s' line '%d\n", block, OrNull(file), line);
            } else {
                g_pLog->log(LOG_WARNING, "Attempt to delete unknown allocation at %p (%s, %d) should_free %d\n",
                            block, OrNull(file), line, free ? 1 : 0);
            }
        }
    }
    if (free) ::free(block);  // releasing a null block does nothing
}

void TarnUtils::PrintAlloc(const std::string& mode) {
    // The entries are copied under the lock and written after it is
    // released, so no allocation waits on the log's file.
    std::vector<std::pair<void*, std::string>> entries;
    size_t total = 0;
    TarnLock* lock = AllocLock();
    if (lock->GetLock(kTagPrint)) {
        total = m_Allocations.size();
        if (mode == "full") entries.assign(m_Allocations.begin(), m_Allocations.end());
        lock->Unlock(kTagPrint);
    }
    if (!g_pLog) return;
    for (const auto& [address, place] : entries) {
        g_pLog->log(LOG_WARNING, "from %s at %p\n", place.c_str(), address);
    }
    g_pLog->log(LOG_WARNING, "Total %d, diff %d\n", static_cast<int>(total), m_nAllocDiff.load());
}

size_t TarnUtils::GetAllocationCount() {
    size_t total = 0;
    TarnLock* lock = AllocLock();
    if (lock->GetLock(kTagPrint)) {
        total = m_Allocations.size();
        lock->Unlock(kTagPrint);
    }
    return total;
}
