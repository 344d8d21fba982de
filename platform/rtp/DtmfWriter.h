// The process's telephone-event writer: a ring of 20 slots, one written
// every 10 ms of the process clock. The events of one platform go out one
// after the other (RFC 4733): each event's packets are placed in the ring
// when the one before has ended, so a digit string longer than the ring
// waits in the platform's lane. Requests name their platform; the
// platform's socket and destination are read under its session lock when
// the packet goes out, and a platform's requests and lane are purged when
// its session ends. The thread sleeps while the ring is empty.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "MediawireApi.h"
#include "TarnThread.h"

class DtmfRequest;
class PlatformRtp;

class MEDIAWIRE_API DtmfWriter : public TarnThread {
public:
    static constexpr int kRingSize = 20;
    static constexpr int kStepMs = 10;  // one slot written per step

    explicit DtmfWriter(TarnXercesHelper* config);
    ~DtmfWriter() override;

    std::string GetAsString() override;
    CRV MainLoop() override;
    void PrintThreadState() override;

    // Queues one event of the platform: it goes out when the platform's
    // events queued before it have.
    void Enqueue(PlatformRtp* platform, int event);
    // Drops every request and queued event of the platform; the count dropped.
    int Purge(PlatformRtp* platform);
    // Packets in the ring and events waiting in lanes.
    size_t GetQueued();

private:
    // The events of one platform not yet in the ring, and whether one is.
    struct Lane {
        std::deque<int> events;
        bool sending = false;
    };
    // Under the writer lock: the lane's next event into the ring, its
    // first packet `delay` steps after the next one.
    void StartEvent(PlatformRtp* platform, Lane& lane, int delay);
    void Place(std::unique_ptr<DtmfRequest> request, int offset);
    void WriteSlot(std::vector<std::unique_ptr<DtmfRequest>>& slot);
    void Stamp(DtmfRequest& request);

    std::mutex m_Mutex;  // the writer lock: ring, lanes and current slot
    std::condition_variable m_Wake;
    std::array<std::vector<std::unique_ptr<DtmfRequest>>, kRingSize> m_Ring;
    std::unordered_map<PlatformRtp*, Lane> m_Lanes;
    int m_nCurrent = 0;
    size_t m_nQueued = 0;
    bool m_bStopping = false;
    bool m_bRecheck = false;  // the clock moved
    int64_t m_nNext = 0;      // the next step's due time (process clock, microseconds)
    int m_nHook = 0;
};
