// The receive path: a datagram read by the input streamer is filtered,
// relayed (hairpin, recogniser shortcut), counted, decoded and routed.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ClassChannel.h"
#include "ClassGlobals.h"
#include "ClassPlayElement.h"
#include "PlatformRtp.h"
#include "RtpCoderBase.h"
#include "RtpWire.h"
#include "TarnUtils.h"
#include "platform/Clock.h"
#include "platform/Thread.h"

namespace {

// Per-thread scratch of the receive path: the datagram and its decoded
// audio (a payload is at most a datagram).
struct ReceiveScratch {
    // A longer datagram is cut to 2000 bytes by recv. The decoded audio has a buffer of its own,
    // so decoding does not overwrite its input. Both hold only until the thread handles its next
    // packet.
    char packet[2000];
    unsigned char decoded[2000 * 20];
};

// Separate stamps keep one kind of warning from holding back the other. Both are shared by all
// streams.
std::atomic<long> g_lastCoderLog{0};
std::atomic<long> g_lastNoiseLog{0};

// now: the coarse clock (seconds).
bool RateLimited(std::atomic<long>& last, long now) {
    // True means do not log. With a last stamp of 100, a call at 104 is held back and one at 105
    // gets through and stores 105. When two threads arrive together, the exchange lets one of them
    // through.
    long before = last.load();
    return now - before < 5 || !last.compare_exchange_strong(before, now);
}

}  // namespace

// Reads one datagram for each call and hands it to HandlePacket. A negative listener means the
// socket is not open, and nothing is read.
void PlatformRtp::RtpEventHandler(PlatformRtp* platform, bool rtcp) {
    if (platform == nullptr) return;
    std::atomic<int>& listener = rtcp ? platform->m_nRtcpListener : platform->m_nRtpListener;
    const int socket = listener.load();
    if (socket < 0) return;
    ReceiveScratch& scratch = tarn::plat::PerThread<ReceiveScratch>();
    // Without MSG_DONTWAIT, a call with no data waiting would block the thread.
    const ssize_t got = recv(socket, scratch.packet, sizeof(scratch.packet), MSG_DONTWAIT);
    if (got < 0) {
        // Copied at once, because later calls such as logging may change errno.
        const int error = errno;
        // Nothing there, or an ICMP report of a peer that is not listening
        // (yet): the listener stays open.
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNREFUSED ||
            error == ECONNRESET)
            return;
        // Other errors are logged and the socket stays in use. EBADF and ENOTSOCK say that the
        // descriptor itself is gone, so those go on to the close below.
        if (error != EBADF && error != ENOTSOCK) {
            platform->log(LOG_WARNING, "RTP: read returned error %d, socket %d\n", error, socket);
            return;
        }
        platform->log(LOG_WARNING, "RTP: read returned error, socket %d\n", socket);
        if (platform->m_pChannel != nullptr && platform->m_nEndpoint == ClassChannel::CLIENT_IN) {
            PlatformRtp* out = platform->Sibling(ClassChannel::CLIENT_OUT);
            // The output may share this descriptor. The system can give the same number to another
            // socket, so the output must forget it or it could send there.
            if (out != nullptr && out->m_nRtpOut.load() == socket) out->m_nRtpOut = -1;
        }
        platform->m_bCloseIn = true;
        platform->CloseInputSockets();  // on its streamer: at once
        return;
    }
    platform->HandlePacket(scratch.packet, static_cast<int>(got), rtcp);
}

// The order of the tests decides what a packet still does. Comfort noise of type 13 and packets
// relayed directly leave before the loss counters, and telephone events leave before the gap is
// measured. What remains is audio or the negotiated comfort noise, and goes to HandleIncomingData.
void PlatformRtp::HandlePacket(char* packet, int length, bool rtcp) {
    // The layer's byte count is shared by every streamer: each thread adds
    // its bytes in lots.
    thread_local uint64_t unreported = 0;
    unreported += static_cast<uint64_t>(length);
    // The remainder stays with the thread, so the shared count lags by less than 65536 bytes for
    // each thread. While g_class is null, the bytes go on adding up here.
    if (unreported >= 65536 && g_class != nullptr) {
        g_class->m_nBytesIn += unreported;
        unreported = 0;
    }
    if (rtcp) {
        log(LOG_VERBOSE, "Received RTCP packet, len %d, ignoring\n", length);
        return;
    }
    // The header fields read below need the full fixed header; an empty datagram ends here too.
    if (length < rtpwire::kHeaderSize) return;
    ClassChannel* channel = m_pOwner;
    // The delay counts in whole seconds: 1500 ms acts as 1 second, and anything under 1000 ms
    // drops nothing.
    if (m_nEndpoint == ClassChannel::CLIENT_IN && m_nInitialDelay > 0 && channel != nullptr &&
        m_nCurTime.load() - channel->m_nCallStartTime.load() < m_nInitialDelay / 1000) {
        log(LOG_VERBOSE, "Ignoring incoming rtp - less then %d sec from start\n", m_nInitialDelay / 1000);
        return;
    }
    auto* bytes = reinterpret_cast<unsigned char*>(packet);
    const int payloadType = rtpwire::PayloadType(bytes);
    if (m_bLogAudio.load() && LogOn(LOG_VERBOSE)) {
        log(LOG_VERBOSE, "---> Rtp in: %s (%d,%d) from %d, len %d, conf %d \n", m_sName.c_str(), payloadType,
            rtpwire::Sequence(bytes), 0, length, m_bConference.load() ? 1 : 0);
    }
    // 13 is the static RTP payload type for comfort noise. A type agreed for the session is
    // m_nCnPayload, which HandleIncomingData handles.
    if (payloadType == 13) {
        log(LOG_VERBOSE, "Ignoring comfort noise packet\n");
        return;
    }
    // The recogniser shortcut hands the received datagram on without decoding, and its sequence
    // number, timestamp and source id are not rewritten here. When ServerOut is not streaming, the
    // packet takes the normal path below.
    if (m_bRecogHairpin && m_nEndpoint == ClassChannel::CLIENT_IN &&
        (payloadType == 0 || (m_nDtmfPayload != 0 && payloadType == m_nDtmfPayload))) {
        PlatformRtp* serverOut = Sibling(ClassChannel::SERVER_OUT);
        if (serverOut != nullptr && serverOut->IsStreaming()) {
            if (payloadType == m_nDtmfPayload)
                bytes[1] = static_cast<unsigned char>((bytes[1] & 0x80) | (serverOut->m_nDtmfPayload & 0x7F));
            log(LOG_VERBOSE, "Sending directly to ServerOut, pt 0x%x\n", bytes[1]);
            serverOut->SendPacket(packet, static_cast<unsigned>(length), false);
            return;
        }
    }
    // True means the packet is used up, whether it was sent on or swallowed. By then its header
    // may have been rewritten for the peer, so it must not be processed further.
    if (Hairpin(payloadType, packet, length)) return;
    // Telephone events have a payload type of their own (none before a
    // session names it).
    if (m_nDtmfPayload != 0 && payloadType == m_nDtmfPayload) {
        HandleDtmfPacket(packet, length);
        return;
    }
    HandleLoss(packet);
    // The gap travels to HandleIncomingData in a member and is cleared afterwards, so it applies
    // to this one block.
    m_nGapBytes = ReceivedGap(bytes, length - rtpwire::kHeaderSize);
    HandleIncomingData(packet + rtpwire::kHeaderSize, length - rtpwire::kHeaderSize, payloadType);
    m_nGapBytes = 0;
}

// Returns how many samples are missing before this packet, going by its timestamp but never by
// more than the time that really passed since the last one. If 1600 was expected and 2080 arrives
// after 80 ms, the gap is 480, as 640 samples of time allow it. A jump of 80000 after 20 ms gives
// only 160.
int PlatformRtp::ReceivedGap(const unsigned char* packet, int payloadLength) {
    // Audio recorded as it comes (a passthrough coder) or at another rate
    // has no silence to make.
    RtpCoderBase* coder = GetCoder();
    if (coder != nullptr && (coder->IsPassthrough() || coder->GetSampleRate() != 8000)) return 0;
    const uint32_t timestamp = rtpwire::Timestamp(packet);
    const uint32_t ssrc = rtpwire::Ssrc(packet);
    const int64_t now = tarn::plat::Clock::MonoMicros();
    int gap = 0;
    // The first packet and one from a new source have nothing to compare with: they report no gap
    // and set the new starting point.
    if (m_bRecvKnown && ssrc == m_nRecvSsrc) {
        // The signed difference survives the wrap of the 32-bit timestamp: 0x10 after an expected
        // 0xFFFFFFF0 is 32 ahead, not far behind.
        const int32_t ahead = static_cast<int32_t>(timestamp - m_nRecvNextTs);
        // A late (or repeated) packet: the stream's time stays where it was.
        if (ahead < 0) return 0;
        const int64_t elapsed = (now - m_nRecvUs) * 8 / 1000;
        gap = static_cast<int>(std::min<int64_t>(ahead, std::max<int64_t>(elapsed, 0)));
    }
    // Turns payload bytes into samples: at a byte rate of 1000, 20 bytes are 20 * 8000 / 1000 =
    // 160 samples. Without a coder, or with a byte rate of 0, one byte counts as one sample.
    const int samples = coder != nullptr && coder->GetByteRate() != 0
                            ? payloadLength * coder->GetSampleRate() / coder->GetByteRate()
                            : payloadLength;
    m_nRecvNextTs = timestamp + static_cast<uint32_t>(samples);
    m_nRecvSsrc = ssrc;
    m_nRecvUs = now;
    m_bRecvKnown = true;
    return gap;
}

// Sends a packet straight to the conference peer without decoding it. False leaves the packet to
// the normal path, which is why every condition is tested before the counters and recordings are
// touched.
bool PlatformRtp::Hairpin(int payloadType, char* packet, int length) {
    PlatformRtp* peer = m_pPeer.load();
    if (!m_bConference.load() || peer == nullptr) return false;
    if (payloadType != m_nAudioPayload && payloadType != m_nDtmfPayload) return false;
    const int payloadLength = length - rtpwire::kHeaderSize;
    auto* bytes = reinterpret_cast<unsigned char*>(packet);
    uint32_t timestamp;
    // An event payload of 0 means that none is agreed. A packet of type 0 that matches it is
    // therefore no event, and it is relayed only when 0 is also the audio type.
    if (payloadType == m_nAudioPayload || m_nDtmfPayload == 0) {
        if (payloadType != m_nAudioPayload) return false;
        // Blocks still queued at the peer must play first; a direct packet would overtake them.
        if (!peer->IsPlayQueueEmpty()) return false;
        ClassChannel* peerChannel = peer->GetChannel();
        // Call analysis works on decoded blocks, which a relayed packet never becomes, so both
        // sides must be in mode 1.
        const bool analysisOff = (m_pChannel == nullptr || m_pChannel->GetCallAnalysis().mode == 1) &&
                                 (peerChannel == nullptr || peerChannel->GetCallAnalysis().mode == 1);
        if (!peer->m_bConference.load() || peer->m_nAudioPayload != m_nAudioPayload || !analysisOff) return false;
        if (!peer->IsStreaming()) {
            log(LOG_VERBOSE, "Peer is silenced, buffer ignored\n");
            return false;
        }
        // Read once: the peer's rate may be cleared meanwhile.
        const int peerRate = peer->m_nByteRate.load();
        // A cleared rate would divide by zero; 8000 stands in. The peer gets the length in
        // milliseconds: 160 bytes at 8000 add 20.
        const int byteRate = peerRate != 0 ? peerRate : 8000;
        peer->m_nDataLeft += payloadLength * 1000 / byteRate;
        const char* payload = packet + rtpwire::kHeaderSize;
        // A relayed packet never reaches HandleIncomingData, so its recordings are written here,
        // with the payload as it came.
        if (m_pInFile != nullptr) WriteRecording(m_pInFile, payload, payloadLength);
        if (peer->m_pOutFile != nullptr) peer->WriteRecording(peer->m_pOutFile, payload, payloadLength);
        if (m_pCallFile != nullptr) AddToCallRecording(payload, payloadLength);
        // The packet carries the value from before the addition, and the peer's next audio starts
        // where this block ends.
        timestamp = static_cast<uint32_t>(peer->m_nTimestamp.fetch_add(payloadLength));
    } else {
        if (!peer->IsStreaming()) {
            log(LOG_VERBOSE, "Peer is silenced, dtmf ignored\n");
            return false;
        }
        // An event packet that RelayDtmf turns down is swallowed: true keeps HandlePacket from
        // handling it as an event of its own.
        if (!RelayDtmf(peer, packet, length)) return true;
        timestamp = m_nHairpinOutTs;
    }
    if (m_pChannel != nullptr) m_pChannel->m_nActivityTime = tarn::plat::Clock::WallSeconds();
    // The packet takes the peer's source id, sequence number and timestamp, so the receiver sees
    // one continuous stream even when relayed and locally played packets alternate. The atomic
    // counter gives each packet its own number.
    rtpwire::Put32(bytes + 8, peer->GetSsrc());
    rtpwire::Put16(bytes + 2, static_cast<uint32_t>(peer->m_nSeq.fetch_add(1)));
    rtpwire::Put32(bytes + 4, timestamp);
    peer->SendPacket(packet, static_cast<unsigned>(length), false);
    return true;
}

// Compares the sequence number with the last one. After 10, a packet 14 is 3 ahead of the expected
// 11: three lost packets, one loss. A second 10 is 65535 ahead, so it counts as both swapped and
// duplicate. The 16-bit casts make 0 the successor of 65535.
void PlatformRtp::HandleLoss(const char* packet) {
    const uint16_t sequence = rtpwire::Sequence(reinterpret_cast<const unsigned char*>(packet));
    const uint16_t previous = m_nLastInSeq;
    const uint16_t expected = static_cast<uint16_t>(previous + 1);
    // A previous number of 0 stands for nothing received yet, so the first packet of a stream is
    // not counted as a loss.
    if (sequence != expected && previous != 0) {
        // Ahead by less than half the number space: packets went missing;
        // otherwise this one is late (or repeated).
        const uint16_t ahead = static_cast<uint16_t>(sequence - expected);
        if (ahead < 0x8000) {
            m_nStatLoss += ahead;
            ++m_nStatLosses;
        } else {
            ++m_nStatSwap;
        }
        if (sequence == previous) ++m_nStatDupl;
        log(LOG_INFO, "Loss on %lx: %d - %d, now %d\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)),
            previous, sequence, expected);
    } else if (sequence != expected) {
        log(LOG_VERBOSE, "Loss on %lx: %d - %d, now %d\n",
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)), previous, sequence, expected);
    }
    m_nLastInSeq = sequence;
}

// Takes a payload without its header, finds the coder, decodes it and gives the block to each
// consumer in turn. The block lies in the thread's scratch or in the packet itself, so a consumer
// that keeps the audio longer needs its own copy.
void PlatformRtp::HandleIncomingData(const char* data, int length, int payloadType) {
    ClassChannel* channel = m_pOwner;
    if (channel != nullptr) channel->m_nActivityTime = tarn::plat::Clock::WallSeconds();
    RtpCoderBase* current = GetCoder();
    // Passthrough audio is not decoded, so it is kept only for a recording: record state 2 or 3,
    // or an open input file.
    if (current != nullptr && current->IsPassthrough() && channel != nullptr && channel->GetRecordState() != 2 &&
        channel->GetRecordState() != 3 && m_pInFile == nullptr) {
        log(LOG_VERBOSE, "Passthrough and not recording - rejected\n");
        return;
    }
    PlatformBaseMedia* media = channel != nullptr ? channel->GetMedia() : nullptr;
    // The arrival of a packet sets the flag, not its loudness; a comfort noise frame below clears
    // it again.
    if (m_nEndpoint == ClassChannel::CLIENT_IN && media != nullptr && !media->m_bSpeech.load()) {
        log(LOG_VERBOSE, "Speech onset\n");
        media->m_bSpeech = true;
    }
    // ServerIn relays to ClientOut, ClientIn to ServerOut: only the one
    // this endpoint may feed is looked up.
    PlatformRtp* clientOut = m_nEndpoint == ClassChannel::SERVER_IN ? Sibling(ClassChannel::CLIENT_OUT) : nullptr;
    PlatformRtp* serverOut = m_nEndpoint == ClassChannel::CLIENT_IN ? Sibling(ClassChannel::SERVER_OUT) : nullptr;
    // Saves the decoding when nobody would use the block. A new consumer further down must be
    // added to this test, or its data is dropped during a call. Outside CS_IN_CALL, and with echo
    // on, every block goes on.
    if (channel != nullptr && channel->GetState() == CS_IN_CALL && (media == nullptr || !media->m_bEcho.load())) {
        bool wanted = m_DataHook != nullptr || m_pInFile != nullptr || m_pCallFile != nullptr ||
                      m_pCallPartner.load() != nullptr ||
                      (m_nEndpoint == ClassChannel::SERVER_IN && clientOut != nullptr && clientOut->IsStreaming());
        if (m_nEndpoint == ClassChannel::CLIENT_IN) {
            wanted = wanted || m_bConference.load() || channel->GetCallAnalysis().mode != 1 ||
                     (serverOut != nullptr && serverOut->IsStreaming()) || channel->IsRecordingToFile() ||
                     channel->GetRecordState() != 1 || (media != nullptr && media->m_pWriteBack != nullptr);
        }
        if (!wanted) {
            log(LOG_VERBOSE, "Buffer discarded, not decoded\n");
            return;
        }
    }
    // The coder of this payload type (payload 0 without a coder is u-law
    // and stays as it is).
    if (payloadType != 0 && ((payloadType != m_nAudioPayload && payloadType != m_nCnPayload) || current == nullptr)) {
        RtpCoderBase* coder = FindCoder(payloadType);
        if (coder == nullptr) {
            if (!RateLimited(g_lastCoderLog, m_nCurTime.load())) {
                log(LOG_WARNING, "Unable to get coder for payload %d, coders '%s', current %d\n", payloadType,
                    CoderNames().c_str(), m_nAudioPayload);
            }
            return;
        }
        if (coder != current) {
            log(LOG_INFO, "Found coder for %d - '%s'\n", payloadType, coder->GetName().c_str());
            // When one coder replaces another, the input recording is closed and opened again, so
            // blocks of the two do not end up in one file. A first coder leaves the open file
            // alone.
            const bool changed = current != nullptr;
            SetCoder(coder);
            current = coder;
            m_nByteRate = current->GetByteRate();
            m_nAudioPayload = static_cast<uint8_t>(payloadType);
            m_nPacketSize = current->GetBlockSize();
            if (changed && m_nEndpoint == ClassChannel::CLIENT_IN && m_pInFile != nullptr) {
                CloseRecordingFile(m_pInFile);
                std::string unused;
                OpenRecordingFiles(unused, false);
            }
        }
    }
    // Stays on the payload for u-law and passthrough audio; decoding moves it to the scratch
    // buffer.
    const char* block = data;
    int size = length;
    if (payloadType != 0 && current != nullptr) {
        if (current->IsPassthrough()) {
            log(LOG_VERBOSE, "Recording with passthru coder, will not decode\n");
        } else if (payloadType == m_nCnPayload) {
            // The coder tells comfort noise from what is not: only a frame
            // of comfort noise says the far end's speech paused (and holds
            // off the inactivity limit); anything else on that payload type
            // is dropped.
            if (!current->IsComfortNoise(reinterpret_cast<const unsigned char*>(data), length)) {
                if (!RateLimited(g_lastNoiseLog, m_nCurTime.load()))
                    log(LOG_WARNING, "Payload %d of %d bytes is no comfort noise, dropped\n", payloadType, length);
                return;
            }
            log(LOG_VERBOSE, "Comfort noise, assuming va is now off\n");
            if (media != nullptr && !media->m_bSpeech.load()) log(LOG_WARNING, "Comfort noise, when vad is off\n");
            // Ten hours ahead, so a paused far end does not look inactive. The next block sets the
            // current time again, and the limit counts from there.
            if (channel != nullptr) channel->m_nActivityTime = tarn::plat::Clock::WallSeconds() + 36000;
            if (media != nullptr) media->m_bSpeech = false;
            return;
        } else {
            unsigned char* decoded = tarn::plat::PerThread<ReceiveScratch>().decoded;
            size = current->Decode(reinterpret_cast<const unsigned char*>(data), length, decoded,
                                    static_cast<int>(sizeof(ReceiveScratch::decoded)));
            if (size < 0) return;
            block = reinterpret_cast<const char*>(decoded);
        }
    }
    // Echo is the block's only use: it is played back and is neither recorded, analysed nor passed
    // on.
    if (media != nullptr && media->m_bEcho.load() && channel != nullptr) {
        channel->AddPlayElement(block, size, false, L"", "");
        return;
    }
    // What went missing before the block is silence (less what the events
    // in between wrote).
    const int gap = m_nGapBytes;
    if (m_pInFile != nullptr) {
        // Must come before the block to keep the recording in time. A gap of 480 with 160 already
        // written for events adds 320 bytes of silence.
        if (gap > static_cast<int>(m_nEventSilence)) WriteInputSilence(static_cast<unsigned>(gap) - m_nEventSilence);
        WriteRecording(m_pInFile, block, size);
    }
    // Cleared even when no file is open, so the count covers just the events since the last block.
    m_nEventSilence = 0;
    if ((m_pCallFile != nullptr || m_pCallPartner.load() != nullptr) && size > 12) AddToCallRecording(block, size);
    if (m_nEndpoint == ClassChannel::CLIENT_IN && channel != nullptr) {
        // Runs before the recording step below: when this block completes the final silence, the
        // record state is already 1 and the block is not added.
        if (channel->GetCallAnalysis().mode != 1)
            DoCallAnalysis(reinterpret_cast<const unsigned char*>(block), size);
        // In a conference the block goes to the conference alone; ServerOut, the record elements
        // and the write-back get it only outside one.
        if (m_bConference.load() && media != nullptr) {
            media->ConferenceDataIn(block, size);
        } else {
            if (serverOut != nullptr && serverOut->IsStreaming()) {
                ClassPlayElement* element = ClassPlayElement::New(block, size, false, L"", "");
                if (m_bLogAudio.load() && LogOn(LOG_VERBOSE))
                    log(LOG_VERBOSE, "Given to ServerOut, block #%lld\n", static_cast<long long>(element->GetSerial()));
                serverOut->AddPlayElement(element);
            }
            if (channel->GetRecordState() != 1 && !channel->IsRecordingToFile())
                channel->AddRecordElement(block, size, false, L"");
            if (media != nullptr && media->m_pWriteBack != nullptr) {
                media->MediaWrite(block, size);
                if (m_bLogAudio.load()) log(LOG_VERBOSE, "Recorded %d bytes back to client\n", size);
            }
        }
    }
    if (m_nEndpoint == ClassChannel::SERVER_IN && clientOut != nullptr && clientOut->IsStreaming()) {
        // The exchange returns true once, so only the first server block clears what ClientOut
        // still counted as left to play.
        if (m_bFirstServerData.exchange(false)) {
            log(LOG_INFO, "First data from ServerIn, discarding client data\n");
            clientOut->m_nDataLeft = 0;
        }
        ClassPlayElement* element = ClassPlayElement::New(block, size, false, L"", "");
        log(LOG_VERBOSE, "Given to ClientOut, block #%lld\n", static_cast<long long>(element->GetSerial()));
        clientOut->AddPlayElement(element);
    }
    if (m_DataHook != nullptr) {
        // The hook gets copies of the length and type, so the call after it works with the
        // original values.
        int hookLength = size;
        int hookPayload = payloadType;
        m_DataHook(m_pDataHookUser, block, hookLength, hookPayload);
    }
    if (m_nEndpoint == ClassChannel::CLIENT_IN && channel != nullptr)
        channel->ProcessIncomingDataBlock(block, size, payloadType, gap);
}
