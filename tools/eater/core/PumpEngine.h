// Answers pump requests with numbered blocks of one file held in memory.
// A request is four little-endian 32-bit integers: type (0 = pump), flags
// (bit 0 rewinds), channel number and the number of blocks wanted.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "CChanData.h"
#include "EaterCounters.h"

class PumpEngine {
public:
    static constexpr size_t kRequestSize = 16;
    static constexpr long kRunningEvery = 100000;

    using Send = std::function<void(const std::string& datagram)>;
    using Monitor = std::function<void(const std::string& text)>;

    // Without a file image (a consumer) requests are counted and answered with nothing.
    explicit PumpEngine(EaterCounters& counters) : m_counters(counters) {}
    void SetImage(std::string image) {
        m_image = std::move(image);
        m_supplier = true;
    }
    // What the progress line names: transport, role, listen and destination port.
    void Describe(std::string transport, std::string role, int listenPort, int destPort, Monitor monitor);

    // One received datagram; every block goes out through send.
    void HandleRequest(const char* data, size_t length, const Send& send);

    const CChanData* Channel(uint32_t channel) const;

private:
    void Pump(CChanData& chan, const Send& send);

    EaterCounters& m_counters;
    std::string m_image;
    bool m_supplier = false;
    std::map<uint32_t, CChanData> m_channels;
    int m_blockCounter = 0;
    std::string m_transport, m_role;
    int m_listenPort = 0, m_destPort = 0;
    Monitor m_monitor;
};
