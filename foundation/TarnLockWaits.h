// How long the takes of every lock waited, in whole seconds by the coarse
// clock (slot 19: 19 seconds or more). Nearly every take of every lock
// counts here, so the counts are kept in shards on lines of their own and
// summed when read: threads taking locks at once never write one line.
#pragma once

#include <atomic>
#include <cstddef>

#include "TarnTypes.h"

class TARN_API TarnLockWaits {
public:
    static constexpr int kSlots = 20;

    // The count of one slot, as `TarnLockWaits[slot].load()` reads it.
    class Count {
    public:
        Count(const TarnLockWaits& waits, int slot) : m_waits(waits), m_slot(slot) {}
        unsigned load() const { return m_waits.Total(m_slot); }

    private:
        const TarnLockWaits& m_waits;
        int m_slot;
    };

    Count operator[](int slot) const { return Count(*this, slot); }

    // Slot outside 0..19 is clamped.
    void Add(long slot) {
        const int at = slot < 0 ? 0 : (slot >= kSlots ? kSlots - 1 : static_cast<int>(slot));
        m_Shards[ShardOfThisThread()].counts[at].fetch_add(1, std::memory_order_relaxed);
    }

    unsigned Total(int slot) const {
        if (slot < 0 || slot >= kSlots) return 0;
        unsigned total = 0;
        for (const Shard& shard : m_Shards) total += shard.counts[slot].load(std::memory_order_relaxed);
        return total;
    }

private:
    static constexpr size_t kShards = 16;

    struct alignas(64) Shard {
        std::atomic<unsigned> counts[kSlots] = {};
    };

    // A thread always counts in the same shard.
    static size_t ShardOfThisThread();

    Shard m_Shards[kShards];
};
