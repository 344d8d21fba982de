// Unanswered UDP requests: recorded when sent, resent by the retransmitter
// on the channel's thread, given up after the last resend.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "ClassChannel.h"
#include "PlatformSip.h"
#include "SipPacketDescriptor.h"
#include "TarnLog.h"
#include "platform/Clock.h"

namespace {

// The unanswered messages, one per platform, split over shards of their own
// lock by platform: recording, cancelling and resending a call's message
// take no lock of the whole process; the retransmitter's pass takes the
// shards one after the other.
struct alignas(64) OutgoingShard {
    std::mutex mutex;
    std::map<PlatformSip*, std::unique_ptr<SipPacketDescriptor>> records;
};

constexpr size_t kOutgoingShards = 64;
OutgoingShard g_OutgoingShards[kOutgoingShards];

OutgoingShard& ShardOf(const PlatformSip* platform) {
    // Platforms are large objects: the address's low bits say little.
    const uint64_t mixed = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(platform)) * 0x9E3779B97F4A7C15ull;
    return g_OutgoingShards[(mixed >> 58) % kOutgoingShards];
}

constexpr long kFirstWait = 2;
constexpr unsigned kLastCounter = 6;

std::string FirstLine(const std::string& text) {
    const size_t end = text.find("\r\n");
    if (end != std::string::npos) return text.substr(0, end);
    return text.substr(0, std::min<size_t>(20, text.empty() ? 0 : text.size() - 1));
}

// The record given up in a pass: the last one past its limit.
struct GivenUp {
    PlatformSip* platform = nullptr;
    std::string line;
    long waited = 0;
};

}  // namespace

void PlatformSip::RecordForRetransmission(const std::string& text, const std::string& host, unsigned port) {
    const long now = tarn::plat::Clock::WallSeconds();
    auto record = std::make_unique<SipPacketDescriptor>(text, now + kFirstWait, host, port, now);
    OutgoingShard& shard = ShardOf(this);
    std::lock_guard<std::mutex> hold(shard.mutex);
    shard.records[this] = std::move(record);
}

void PlatformSip::RemoveFromRetransm() {
    std::unique_ptr<SipPacketDescriptor> record;
    {
        OutgoingShard& shard = ShardOf(this);
        std::lock_guard<std::mutex> hold(shard.mutex);
        auto found = shard.records.find(this);
        if (found != shard.records.end()) {
            record = std::move(found->second);
            shard.records.erase(found);
        }
    }
    m_pChannel->log(LOG_INFO, record ? "Cancel future packet retransmissions \n"
                                     : "Did not find the retransmission descriptor to cancel \n");
}

size_t PlatformSip::CountOutgoing() {
    size_t count = 0;
    for (OutgoingShard& shard : g_OutgoingShards) {
        std::lock_guard<std::mutex> hold(shard.mutex);
        count += shard.records.size();
    }
    return count;
}

void PlatformSip::RetransmitPass(long now, TarnLog* log) {
    GivenUp givenUp;
    for (OutgoingShard& shard : g_OutgoingShards) {
        std::lock_guard<std::mutex> hold(shard.mutex);
        for (auto& [platform, record] : shard.records) {
            if (record->m_nDue >= now) continue;
            const unsigned b = record->m_nCounter;
            record->m_nCounter = b + 1;
            if (b > kLastCounter) {
                givenUp = GivenUp{platform, FirstLine(record->m_sText), now - record->m_nSent};
                continue;
            }
            record->m_nDue += static_cast<long>(b) + 1;
            record->m_nCounter = b + 2;
            // The resend is the dialog's business: it runs on the channel's thread.
            PlatformSip* target = platform;
            const std::string text = record->m_sText;
            const std::string host = record->m_sHost;
            const int port = static_cast<int>(record->m_nPort);
            platform->PostToChannel([target, text, host, port] { target->ResendFromRetransmitter(text, host, port); });
        }
    }
    if (givenUp.platform == nullptr) return;
    {
        // Out of the list now, so it is given up once; an answer that came
        // meanwhile, or a newer message of the call, keeps the call. (The
        // counter runs 0, 2, 4, 6, 8 while resending; a record past its
        // last resend has an odd one above that.)
        OutgoingShard& shard = ShardOf(givenUp.platform);
        std::lock_guard<std::mutex> hold(shard.mutex);
        auto found = shard.records.find(givenUp.platform);
        if (found == shard.records.end() || found->second->m_nCounter <= kLastCounter + 2) return;
        shard.records.erase(found);
    }
    PlatformSip* target = givenUp.platform;
    if (log != nullptr) log->log(LOG_WARNING, "GUR-%d '%s'\n", target->GetChannel()->GetNumber(), givenUp.line.c_str());
    target->GetChannel()->SetState(CS_RELEASED);
    const std::string line = givenUp.line;
    const long waited = givenUp.waited;
    target->PostToChannel([target, line, waited] { target->GiveUp(line, waited); });
}

void PlatformSip::ResendFromRetransmitter(const std::string& text, const std::string& host, int port) {
    {
        // An answer handled since the pass ended the resending.
        OutgoingShard& shard = ShardOf(this);
        std::lock_guard<std::mutex> hold(shard.mutex);
        if (shard.records.find(this) == shard.records.end()) return;
    }
    if (SendOn(text, host, port, m_Dialog.m_sCallId, false)) {
        m_pChannel->log(LOG_INFO, "No reply for chan %d, retransmitted missing '%s'\n", m_pChannel->GetNumber(),
                        text.c_str());
    }
}

void PlatformSip::GiveUp(const std::string& line, long waited) {
    RemoveFromRetransm();
    if (line.compare(0, 7, "INVITE ") != 0) {
        m_pChannel->ProcessEvent(CE_CALL_GONE, nullptr);
        return;
    }
    const std::vector<std::string> cause{"no answer after " + std::to_string(waited) + " s"};
    m_pChannel->log(LOG_WARNING, "Call gone: %s\n", cause[0].c_str());
    m_pChannel->ProcessEvent(CE_CALL_GONE, &cause);
}

void PlatformSip::HandlePortUnreachable(const std::string& host, int port) {
    for (OutgoingShard& shard : g_OutgoingShards) {
        std::lock_guard<std::mutex> hold(shard.mutex);
        for (auto& [platform, record] : shard.records) {
            if (static_cast<int>(record->m_nPort) != port || record->m_sHost != host) continue;
            if (record->m_sText.compare(0, 7, "INVITE ") != 0) continue;
            PlatformSip* target = platform;
            platform->PostToChannel([target] { target->EndUnreachable(); });
        }
    }
}

void PlatformSip::EndUnreachable() {
    {
        // An answer handled meanwhile ended the wait: the far end is there.
        OutgoingShard& shard = ShardOf(this);
        std::lock_guard<std::mutex> hold(shard.mutex);
        auto found = shard.records.find(this);
        if (found == shard.records.end() || found->second->m_sText.compare(0, 7, "INVITE ") != 0) return;
    }
    if (m_State.Get() != SipState::SSSentInvite) return;
    RemoveFromRetransm();
    m_pChannel->SetState(CS_RELEASED);
    const std::vector<std::string> cause{"transport error: port unreachable"};
    m_pChannel->log(LOG_WARNING, "Call gone: %s\n", cause[0].c_str());
    m_pChannel->ProcessEvent(CE_CALL_GONE, &cause);
}
