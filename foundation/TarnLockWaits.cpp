#include "TarnLockWaits.h"

#include <pthread.h>

#include <cstdint>

// The thread's own descriptor picks its shard: reading it costs no
// thread-local lookup, and a multiplicative hash spreads the descriptors,
// which lie a stack apart, over the shards.
size_t TarnLockWaits::ShardOfThisThread() {
    const auto self = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(reinterpret_cast<void*>(pthread_self())));
    return static_cast<size_t>((self * 0x9E3779B97F4A7C15ull) >> 60) % kShards;
}
