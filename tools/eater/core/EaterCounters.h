// Counters the window shows; the pump thread writes some of them.
#pragma once

#include <atomic>
#include <cstdint>

struct EaterCounters {
    std::atomic<uint64_t> totalBytes{0};  // received on TCP and UDP, sent by the pump
    std::atomic<long> transm{0};          // datagrams received
    std::atomic<int> connections{0};      // open TCP connections
    std::atomic<int> channels{0};         // entries of the channel table
    std::atomic<long> pumpLoops{0};       // receive attempts of the pump
};
