// The process's telephone-event writer: a ring of 20 slots, one written
// every 10 ms of the process clock. Requests name their platform; the platform's socket and
// destination are read under its session lock when the packet goes out,
// and a platform's requests are purged when its session ends. The thread
// sleeps while the ring is empty.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "MediawireApi.h"
#include "TarnThread.h"

class DtmfRequest;
class PlatformRtp;

class MEDIAWIRE_API DtmfWriter : public TarnThread {
public:
    static constexpr int kRingSize = 20;

    explicit DtmfWriter(TarnXercesHelper* config);
    ~DtmfWriter() override;

    std::string GetAsString() override;
    CRV MainLoop() override;
    void PrintThreadState() override;

    // Places a copy of the packet offset (0..19) steps ahead.
    void Schedule(const char* packet, int length, int offset, PlatformRtp* platform);
    // Drops every request of the platform; the count dropped.
    int Purge(PlatformRtp* platform);
    size_t GetQueued();

private:
    void WriteSlot(std::vector<std::unique_ptr<DtmfRequest>>& slot);

    std::mutex m_Mutex;  // the writer lock: ring and current slot
    std::condition_variable m_Wake;
    std::array<std::vector<std::unique_ptr<DtmfRequest>>, kRingSize> m_Ring;
    int m_nCurrent = 0;
    size_t m_nQueued = 0;
    bool m_bStopping = false;
    bool m_bRecheck = false;  // the clock moved
    int64_t m_nNext = 0;      // the next step's due time (process clock, microseconds)
    int m_nHook = 0;
};
