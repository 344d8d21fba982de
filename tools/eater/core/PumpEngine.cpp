/*
 * Turns each request datagram into a burst of blocks, sent through the caller's callback before
 * HandleRequest returns. A request sets the block allowance of its channel and may rewind it; Pump
 * then spends the allowance from the channel's stored position, so later requests continue where
 * earlier ones stopped. The block counter is shared by all channels.
 */
#include "PumpEngine.h"

#include <algorithm>
#include <cstdio>

#include "BroxMessage.h"

namespace {
// Goes through unsigned bytes, since a negative char would spread its sign bits over the higher
// bytes.
int32_t Little32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return int32_t(uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24);
}
}  // namespace

void PumpEngine::Describe(std::string transport, std::string role, int listenPort, int destPort, Monitor monitor) {
    m_transport = std::move(transport);
    m_role = std::move(role);
    m_listenPort = listenPort;
    m_destPort = destPort;
    m_monitor = std::move(monitor);
}

const CChanData* PumpEngine::Channel(uint32_t channel) const {
    auto it = m_channels.find(channel);
    return it == m_channels.end() ? nullptr : &it->second;
}

void PumpEngine::HandleRequest(const char* data, size_t length, const Send& send) {
    m_counters.totalBytes += length;
    ++m_counters.transm;
    if (length < kRequestSize) return;
    int32_t type = Little32(data), flags = Little32(data + 4), channel = Little32(data + 8);
    int32_t chunks = Little32(data + 12);
    if (type != 0 || !m_supplier) return;
    auto [it, added] = m_channels.try_emplace(uint32_t(channel));
    CChanData& chan = it->second;
    if (added) {
        chan.channel = channel;
        ++m_counters.channels;
    }
    // Replaces what an earlier request left over rather than adding to it; a negative count asks
    // for nothing.
    chan.remaining = std::max(chunks, 0);
    if (flags & 1) {
        chan.position = 0;
        chan.endSent = false;
    }
    Pump(chan, send);
}

void PumpEngine::Pump(CChanData& chan, const Send& send) {
    long sent = 0;
    while (chan.remaining > 0) {
        size_t left = m_image.size() - std::min(chan.position, m_image.size());
        size_t length = std::min(left, tools::BroxMessage::kMaxBlock);
        // An exhausted file still ends with one empty block flagged last, so
        // that the receiver always sees the end.
        if (length == 0 && chan.endSent) return;
        // Only a block shorter than the maximum is flagged last. With 1024-byte blocks, 2500 bytes
        // go out as 1024, 1024 and 452 (last), while 1024 bytes need a second, empty block.
        bool last = left < tools::BroxMessage::kMaxBlock;
        std::string datagram = tools::BroxMessage::PumpBlock(m_blockCounter++, last, chan.channel,
                                                             m_image.data() + chan.position, length);
        send(datagram);
        chan.position += length;
        chan.endSent = last;
        --chan.remaining;
        m_counters.totalBytes += datagram.size();
        // Counts the blocks of this request only, so the progress count starts again with the next
        // one.
        if (++sent % kRunningEvery == 0 && m_monitor) {
            char text[160];
            snprintf(text, sizeof text, "0 STRM-Running- %ld blks, %s %s, lstn %d, out %d", sent,
                     m_transport.c_str(), m_role.c_str(), m_listenPort, m_destPort);
            m_monitor(text);
        }
    }
}
