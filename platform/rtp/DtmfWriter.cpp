#include "DtmfWriter.h"

#include <sys/socket.h>

#include <chrono>

#include "DtmfRequest.h"
#include "PlatformRtp.h"
#include "RtpWire.h"
#include "TarnLog.h"
#include "TarnUtils.h"
#include "platform/Clock.h"

namespace {
// A session lock held longer than this by its owner: the packet is not
// written (the guarded socket is never read without the lock).
constexpr uint32_t kSendLockTag = 3247;
}  // namespace

DtmfWriter::DtmfWriter(TarnXercesHelper* config) : TarnThread("dtmf-writer", config, nullptr) {
    m_nHook = tarn::plat::Clock::AddMoveHook([this] {
        {
            std::lock_guard<std::mutex> hold(m_Mutex);
            m_bRecheck = true;
        }
        m_Wake.notify_all();
    });
}

DtmfWriter::~DtmfWriter() {
    tarn::plat::Clock::RemoveMoveHook(m_nHook);
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        m_bStopping = true;
    }
    m_Wake.notify_all();
    StopAndWait();
}

std::string DtmfWriter::GetAsString() { return "DtmfWriter, queued " + std::to_string(GetQueued()); }

void DtmfWriter::PrintThreadState() {
    if (m_pLog) m_pLog->log(LOG_WARNING, "%s, slot %d\n", GetAsString().c_str(), m_nCurrent);
}

size_t DtmfWriter::GetQueued() {
    std::lock_guard<std::mutex> hold(m_Mutex);
    size_t queued = m_nQueued;
    for (const auto& entry : m_Lanes) queued += entry.second.events.size();
    return queued;
}

void DtmfWriter::Enqueue(PlatformRtp* platform, int event) {
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        Lane& lane = m_Lanes[platform];
        platform->m_bDtmfLane.store(true, std::memory_order_release);
        lane.events.push_back(event);
        // The ring restarts its steps from the first request after a pause.
        // (An event that follows another from the writer keeps the writer's
        // own step: the clock may have moved on while it wrote the slot.)
        if (m_nQueued == 0) m_nNext = tarn::plat::Clock::MonoMicros() + kStepMs * 1000;
        if (!lane.sending) StartEvent(platform, lane, 0);
    }
    m_Wake.notify_all();
}

void DtmfWriter::StartEvent(PlatformRtp* platform, Lane& lane, int delay) {
    const int event = lane.events.front();
    lane.events.pop_front();
    lane.sending = true;
    const std::vector<PlatformRtp::DtmfPacket> packets = platform->BuildDtmfEvent(event);
    const uint32_t span = platform->GetDtmfSpan();
    for (size_t i = 0; i < packets.size(); ++i) {
        auto request = std::make_unique<DtmfRequest>(packets[i].bytes, 16, platform);
        request->m_bFirst = i == 0;
        request->m_bLast = i + 1 == packets.size();
        request->m_nSpan = span;
        Place(std::move(request), packets[i].step + delay);
    }
}

void DtmfWriter::Place(std::unique_ptr<DtmfRequest> request, int offset) {
    if (offset < 0) offset = 0;
    if (offset >= kRingSize - 1) offset = kRingSize - 2;  // never the slot being written
    const int64_t serial = request->m_nSerial;
    PlatformRtp* platform = request->m_pPlatform;
    const unsigned char payloadType = static_cast<unsigned char>(request->m_Packet[1]);
    int slot = m_nCurrent + offset + 1;
    if (slot >= kRingSize) slot -= kRingSize;
    m_Ring[static_cast<size_t>(slot)].push_back(std::move(request));
    ++m_nQueued;
    if (m_pLog && m_pLog->GetLevel() >= LOG_VERBOSE) {
        m_pLog->log(LOG_VERBOSE, "Added tt request #%lld for socket %d in %d loops, pt 0x%x, to go %d\n",
                    static_cast<long long>(serial), platform->m_nRtpOut.load(), offset, payloadType,
                    platform->m_nPendingDtmfs.load());
    }
}

int DtmfWriter::Purge(PlatformRtp* platform) {
    // A platform has packets in the ring only while it has a lane (the lane
    // goes when its last event's last packet is written): one that sends
    // no event, as most sessions that end, costs neither the writer's lock
    // nor a walk of the ring.
    if (!platform->m_bDtmfLane.load(std::memory_order_acquire)) return 0;
    int dropped = 0;
    std::lock_guard<std::mutex> hold(m_Mutex);
    auto lane = m_Lanes.find(platform);
    if (lane == m_Lanes.end()) return 0;
    for (auto& slot : m_Ring) {
        for (auto it = slot.begin(); it != slot.end();) {
            if ((*it)->m_pPlatform == platform) {
                it = slot.erase(it);
                ++dropped;
                --m_nQueued;
            } else {
                ++it;
            }
        }
    }
    dropped += static_cast<int>(lane->second.events.size());
    m_Lanes.erase(lane);
    platform->m_bDtmfLane.store(false, std::memory_order_release);
    return dropped;
}

CRV DtmfWriter::MainLoop() {
    IncreasePriority();
    // Steps on the process clock (tests drive it; a move is looked at again).
    while (!IsStopRequested()) {
        std::unique_lock<std::mutex> hold(m_Mutex);
        // Idle: sleep until something is scheduled.
        m_Wake.wait(hold, [&] { return m_bStopping || IsStopRequested() || m_nQueued != 0; });
        int64_t now = tarn::plat::Clock::MonoMicros();
        while (now < m_nNext && !m_bStopping && !IsStopRequested()) {
            m_bRecheck = false;
            m_Wake.wait_for(hold, std::chrono::microseconds(m_nNext - now),
                            [&] { return m_bStopping || IsStopRequested() || m_bRecheck; });
            now = tarn::plat::Clock::MonoMicros();
        }
        if (m_bStopping || IsStopRequested()) break;
        m_nNext += kStepMs * 1000;
        if (now - m_nNext > 100000) m_nNext = now + kStepMs * 1000;  // far behind: no burst to catch up
        MainLoopHook();
        m_nCurrent = m_nCurrent + 1 == kRingSize ? 0 : m_nCurrent + 1;
        WriteSlot(m_Ring[static_cast<size_t>(m_nCurrent)]);
    }
    if (m_pLog) m_pLog->log(LOG_INFO, "DtmfWriter main loop exited\n");
    return CRV_OK;
}

void DtmfWriter::Stamp(DtmfRequest& request) {
    PlatformRtp* platform = request.m_pPlatform;
    auto* bytes = reinterpret_cast<unsigned char*>(request.m_Packet);
    if (request.m_bFirst) {
        platform->m_nDtmfOutTs = static_cast<uint32_t>(platform->m_nTimestamp.fetch_add(static_cast<int>(request.m_nSpan)));
    }
    rtpwire::Put16(bytes + 2, static_cast<uint32_t>(platform->m_nSeq.fetch_add(1)));
    rtpwire::Put32(bytes + 4, platform->m_nDtmfOutTs);
}

void DtmfWriter::WriteSlot(std::vector<std::unique_ptr<DtmfRequest>>& slot) {
    // Platforms whose event ended in this step: their next event follows.
    std::vector<PlatformRtp*> ended;
    for (auto& request : slot) {
        PlatformRtp* platform = request->m_pPlatform;
        int socket = -1;
        ssize_t sent = -1;
        Stamp(*request);
        if (platform->m_pSessionLock->GetLock(kSendLockTag, nullptr, true)) {
            socket = platform->m_nRtpOut.load();
            if (socket >= 0) {
                sent = platform->SendLocked(socket, false, request->m_Packet, static_cast<size_t>(request->m_nLength));
            }
            platform->m_pSessionLock->Unlock(kSendLockTag);
        } else if (m_pLog) {
            m_pLog->log(LOG_WARNING, "Session lock busy, tt packet #%lld not written\n",
                        static_cast<long long>(request->m_nSerial));
        }
        int pending = platform->m_nPendingDtmfs.load();
        while (pending > 0 && !platform->m_nPendingDtmfs.compare_exchange_weak(pending, pending - 1)) {
        }
        if (sent == request->m_nLength) {
            if (m_pLog && m_pLog->GetLevel() >= LOG_VERBOSE)
                m_pLog->log(LOG_VERBOSE, "Written tt packet. Request #%lld len %d to sock %d, to go %d\n",
                            static_cast<long long>(request->m_nSerial), request->m_nLength, socket,
                            platform->m_nPendingDtmfs.load());
        } else if (m_pLog) {
            m_pLog->log(LOG_WARNING, "Unable to write out tt packet sock %d(closed?) - %d\n", socket,
                        static_cast<int>(sent));
        }
        if (request->m_bLast) ended.push_back(platform);
        --m_nQueued;
    }
    slot.clear();
    for (PlatformRtp* platform : ended) {
        auto lane = m_Lanes.find(platform);
        if (lane == m_Lanes.end()) continue;
        lane->second.sending = false;
        if (lane->second.events.empty()) {
            m_Lanes.erase(lane);
            platform->m_bDtmfLane.store(false, std::memory_order_release);
        } else {
            // One packet interval after the end, as the timestamps tell.
            StartEvent(platform, lane->second, PlatformRtp::GetDtmfStepSlots() - 1);
        }
    }
}
