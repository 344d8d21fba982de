// What an endpoint puts on the wire: RTP audio packets, RTCP reports, and
// the cutting of audio into packets.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "ClassChannel.h"
#include "ClassGlobals.h"
#include "PlatformRtp.h"
#include "RtpCoderBase.h"
#include "RtpSendBatch.h"
#include "RtpWire.h"
#include "TarnLockHold.h"
#include "TarnUtils.h"
#include "platform/Clock.h"
#include "platform/Thread.h"

namespace {

// Per-thread scratch: the packet being built (header and payload; the
// coder writes straight behind the header).
struct SendScratch {
    // The coder is offered 100 bytes more than kMaxPayload, so a result slightly too long still
    // fits here and is then refused by its size.
    unsigned char packet[rtpwire::kHeaderSize + rtpwire::kMaxPayload + 100];
    unsigned char rtcp[600];
};

std::atomic<long> g_lastNullCoderLog{0};

}  // namespace

int PlatformRtp::WriteData(const char* data, int length) { return WriteData(data, length, false); }

// A null block means a touchtone, with length passed on as its code. Audio is cut into packets of
// m_nPacketSize, the last one shorter: 400 bytes at a packet size of 160 go out as 160, 160 and
// 80. The result is 0 even when a packet was dropped.
int PlatformRtp::WriteData(const char* data, int length, bool filler) {
    if (data == nullptr) {
        SendRtpPacket(nullptr, length, filler);
        log(LOG_VERBOSE, "Wrote a touchtone %d\n", length);
        return 0;
    }
    // Without a packet size the whole block is one packet. A length of zero or less never enters
    // the loop, so a step of zero cannot make it spin.
    const int block = m_nPacketSize > 0 ? m_nPacketSize : length;
    for (int at = 0; at < length; at += block) {
        const int size = length - at < block ? length - at : block;
        SendRtpPacket(data + at, size, filler);
    }
    // Recordings take the caller's block whole and before coding, so they do not depend on packet
    // size or coder.
    if (m_pOutFile != nullptr) WriteRecording(m_pOutFile, data, length);
    if (m_pCallFile != nullptr || m_pCallPartner.load() != nullptr) AddToCallRecording(data, length);
    return 0;
}

// Codes or copies the block behind the space left for the header, and only then takes a sequence
// number and fills the header in. A block refused on the way therefore leaves no gap in the
// numbering.
void PlatformRtp::SendRtpPacket(const char* data, int length, bool filler) {
    if (data == nullptr) {
        SendDtmfPacket(length);
        return;
    }
    // The length is checked before anything is coded or copied.
    if (length > rtpwire::kMaxPayload || length < 0) {
        log(LOG_WARNING, "Rtp buffer too short, len %d\n", length);
        return;
    }
    RtpCoderBase* coder = GetCoder();
    // Read once, so that the coder looked up and the type in the header agree even if the field
    // changes meanwhile.
    const int payloadType = m_nAudioPayload;
    unsigned char* packet = tarn::plat::PerThread<SendScratch>().packet;
    unsigned char* payload = packet + rtpwire::kHeaderSize;
    const int room = static_cast<int>(sizeof(SendScratch::packet)) - rtpwire::kHeaderSize;
    int size = length;
    bool coded = false;
    // Payload 0 without a coder is u-law as it is: used unchanged.
    if (payloadType != 0) {
        auto found = m_CoderMap.find(payloadType);
        if (found == m_CoderMap.end()) {
            log(LOG_WARNING, "Unable to find coder for payload type %d on \n", payloadType);
        } else if (found->second == nullptr) {
            const long now = m_nCurTime.load();
            long last = g_lastNullCoderLog.load();
            // The time is shared by all endpoints, and the exchange lets one of several threads
            // arriving together do the logging. With the last warning at 100, second 104 stays
            // quiet and 105 logs.
            if (now - last >= 5 && g_lastNullCoderLog.compare_exchange_strong(last, now))
                log(LOG_WARNING, "Coder %d negotiated but unavailable\n", payloadType);
        } else {
            if (found->second != coder) {
                log(LOG_INFO, "Channel payload switch from '%s' to '%s' on '%s'\n",
                    coder != nullptr ? coder->GetName().c_str() : "", found->second->GetName().c_str(),
                    m_sName.c_str());
                coder = found->second;
                SetCoder(coder);
            }
            if (!coder->IsPassthrough()) {
                // size becomes the coded length, while length stays that of the input, which the
                // timestamp step below needs.
                size = coder->Encode(reinterpret_cast<const unsigned char*>(data), length, payload, room);
                coded = true;
                if (size < 0 || size > rtpwire::kMaxPayload) {
                    log(LOG_WARNING, "Rtp buffer too short, len %d\n", size);
                    return;
                }
            }
        }
    }
    if (!coded) memcpy(payload, data, static_cast<size_t>(length));
    if (size == 0) {
        log(LOG_INFO, "Coder returned empty frame - not sending\n");
        return;
    }
    // Loss recovery works on this copy, never on the caller's block.
    if (m_nEndpoint == ClassChannel::CLIENT_OUT) ManageLoss(reinterpret_cast<char*>(payload), size, filler);

    // The timestamp counts samples, not bytes. Input coded here counts one sample per byte;
    // passthrough data is scaled by its rates: 20 bytes at 8000 samples and 1000 bytes a second
    // are 20 * 8 = 160 samples. The tests for zero keep the division from failing.
    int samples = length;
    if (coder != nullptr && coder->IsPassthrough() && coder->GetSampleRate() != 0 && coder->GetByteRate() != 0)
        samples = length * (coder->GetSampleRate() / coder->GetByteRate());
    const uint32_t sequence = static_cast<uint32_t>(m_nSeq.fetch_add(1));
    // fetch_add returns the value before the step: the packet carries the time of its first
    // sample, and the next one starts where it ends.
    const uint32_t timestamp = static_cast<uint32_t>(m_nTimestamp.fetch_add(samples));
    rtpwire::PutHeader(packet, false, payloadType, sequence, timestamp, GetSsrc());
    if (LogOn(LOG_VERBOSE)) {
        log(LOG_VERBOSE, "RTP: out s %d, pt %d len %d rate %d/%d, to '%s:%d' from at %p, data at %p, sil %d\n",
            static_cast<int>(sequence & 0xFFFF), payloadType, size, m_nRate.load(), m_nByteRate.load(),
            m_sRemoteHost.c_str(), m_nRemotePort, static_cast<void*>(this), static_cast<const void*>(data),
            filler ? 1 : 0);
    }
    // Payload bytes without the header, as an RTCP sender report counts them.
    m_nOctets += static_cast<uint32_t>(size);
    SendPacket(reinterpret_cast<const char*>(packet), static_cast<unsigned>(size + rtpwire::kHeaderSize),
               false);
}

// The lock covers both reading the socket and sending on it: a descriptor closed in between could
// be reused, and the datagram would leave on a stranger's socket. For a batched datagram, success
// here means only that the batch took it; the outcome comes later through SentInBatch.
void PlatformRtp::SendPacket(const char* data, unsigned length, bool rtcp) {
    int socket;
    {
        // The socket is read under the session lock: the streamer that
        // closes it holds the same lock.
        TarnLockHold hold(m_pSessionLock.get(), 1650);
        socket = rtcp ? m_nRtcpOut.load() : m_nRtpOut.load();
        if (socket >= 0) {
            const ssize_t sent = SendLocked(socket, rtcp, data, length);
            if (sent != static_cast<ssize_t>(length)) {
                LogSendError(sent, length, errno, socket);
                return;
            }
        }
    }
    if (socket < 0) {
        log(LOG_VERBOSE, "RTP platform at %p, socket closed, nothing written\n", static_cast<void*>(this));
        return;
    }
    if (m_bLogAudio.load() && LogOn(LOG_VERBOSE)) {
        log(LOG_VERBOSE, "<--- RTP out (%s): %s %d bytes, to sock %d, platform at %p\n", rtcp ? "rtcp" : "rtp",
            m_sName.c_str(), static_cast<int>(length), socket, static_cast<void*>(this));
    }
    // Shared by every thread that sends: added in lots.
    thread_local uint64_t unreported = 0;
    // Bytes, headers included, pile up per thread before they touch the shared counter. With
    // 172-byte packets the 382nd brings the sum to 65704, which is then added whole. While g_class
    // is null the sum is kept.
    unreported += length;
    if (unreported >= 65536 && g_class != nullptr) {
        g_class->m_nBytesOut += unreported;
        unreported = 0;
    }
}

ssize_t PlatformRtp::SendLocked(int socket, bool rtcp, const char* data, size_t length) {
    const sockaddr_in& address = rtcp ? m_RtcpAddr : m_RtpAddr;
    Destination& destination = rtcp ? m_RtcpConnected : m_RtpConnected;
    const bool shared = rtcp ? m_bSharedRtcpOut.load() : m_bSharedRtpOut.load();
    const bool same = destination.known && destination.address.sin_family == address.sin_family &&
                      destination.address.sin_port == address.sin_port &&
                      destination.address.sin_addr.s_addr == address.sin_addr.s_addr;
    // A shared socket is not connected here: a connected UDP socket takes datagrams from its peer
    // alone, and the input endpoint receives on this one. An own socket is connected again when
    // the far end's address changes.
    if (!shared && !same) {
        destination.address = address;
        // Set even if connect fails, so that it is not tried again on each packet; sendto serves
        // until the address changes.
        destination.known = true;
        destination.connected =
            connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    }
    constexpr int kFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
    // An output streamer sends its endpoints' datagrams in batches: on this
    // endpoint's own socket, connected, which closes only on that streamer;
    // or, with its destination, on the socket shared with the input
    // endpoint, which closes only while the streamer holds no batch.
    if (shared || !destination.connected) {
        RtpSendBatch* batch = shared ? RtpSendBatch::Current() : nullptr;
        // Add copies the datagram, so the caller's scratch buffer is free for the next packet at
        // once.
        if (batch != nullptr && batch->Add(this, socket, data, length, &address)) return static_cast<ssize_t>(length);
        return sendto(socket, data, length, kFlags, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    }
    if (RtpSendBatch* batch = RtpSendBatch::Current()) {
        if (batch->Add(this, socket, data, length)) return static_cast<ssize_t>(length);
    }
    const ssize_t sent = send(socket, data, length, kFlags);
    if (sent >= 0) return sent;
    // A connected socket reports an ICMP error of its destination (a port
    // not listening) on its next send, which did not go; an unconnected one
    // is told nothing and sends. It goes again.
    return send(socket, data, length, kFlags);
}

// Takes the outcome of one batched send: bytes sent or a negative error number. Anything but the
// full length gets one more plain send, and only a failure of that one is logged.
void PlatformRtp::SentInBatch(int socket, const char* data, size_t length, int result, const sockaddr_in* to) {
    if (result == static_cast<int>(length)) return;
    constexpr int kFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
    const ssize_t sent = to != nullptr ? sendto(socket, data, length, kFlags, reinterpret_cast<const sockaddr*>(to),
                                                sizeof(*to))
                                       : send(socket, data, length, kFlags);
    if (sent != static_cast<ssize_t>(length)) LogSendError(sent, length, sent < 0 ? errno : 0, socket);
}

void PlatformRtp::LogSendError(ssize_t sent, size_t length, int error, int socket) {
    log(LOG_WARNING, "RTP out error: %d-%d bytes, error %d, sock %d\n", static_cast<int>(sent),
        static_cast<int>(length), error, socket);
}

void PlatformRtp::SendRtcpPacket(bool bye) {
    char cname[160];
    snprintf(cname, sizeof(cname), "vesk-chan-%04d@%s", m_pChannel != nullptr ? m_pChannel->GetNumber() : 0,
             TarnUtils::GetMyIpAddress().c_str());
    unsigned char* rtcp = tarn::plat::PerThread<SendScratch>().rtcp;
    // The packet count is how far the sequence counter has moved: from 1000 to 1250 it is 250.
    const size_t length = rtpwire::BuildRtcp(
        rtcp, GetSsrc(), static_cast<uint32_t>(tarn::plat::Clock::WallSeconds()),
        static_cast<uint32_t>(m_nTimestamp.load()), static_cast<uint32_t>(m_nSeq.load() - m_nSeqStart.load()),
        m_nOctets.load(), cname,
        bye, "-VESK rtp ended-");
    SendPacket(reinterpret_cast<const char*>(rtcp), static_cast<unsigned>(length), true);
}
