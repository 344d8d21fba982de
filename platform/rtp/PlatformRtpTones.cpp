// Telephone events (RFC 4733): sending through the writer's ring, and
// detection in received streams.
#include <cstring>

#include "ClassChannel.h"
#include "DtmfWriter.h"
#include "PlatformRtp.h"
#include "RtpCoderBase.h"
#include "RtpWire.h"
#include "TarnLockHold.h"

namespace {

// The low six bits of the second payload byte hold the level in dBm0 without its sign, here -10.
constexpr unsigned char kVolume = 0x0A;
// The end bit, which shares that byte with the volume.
constexpr unsigned char kEnd = 0x80;

// Timestamps compared in serial-number arithmetic (they wrap).
bool Before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

char DigitChar(int code) {
    static const char kDigits[] = "0123456789*#ABCD";
    return code >= 0 && code < 16 ? kDigits[code] : '?';
}

}  // namespace

// Passes event codes to WriteData with null data, the code standing in place of a length: '7'
// gives 7, '*' gives 10 and '#' gives 11. A null string sends nothing.
int PlatformRtp::PlayTone(const char* digits, const char*) {
    if (digits == nullptr) return 0;
    for (const char* at = digits; *at != '\0'; ++at) {
        int code = 0;
        if (*at >= '0' && *at <= '9') code = *at - '0';
        if (*at == '*') code = 10;
        if (*at == '#') code = 11;
        WriteData(nullptr, code);
    }
    return 0;
}

void PlatformRtp::SendDtmfPacket(int event) {
    if (m_pDtmfWriter == nullptr) return;
    // Paced audio stops from now until the event's last packet is out.
    m_nPendingDtmfs += m_nNumDtmfPackets + 2;
    m_pDtmfWriter->Enqueue(this, event);
    log(LOG_VERBOSE, "Scheduled %d additional touchtone %d packets, ttpl %d\n", m_nNumDtmfPackets + 1, event,
        m_nDtmfPayload);
}

// Counts in timestamp units, 8 to a millisecond: 5 packets of 20 ms span 800. The mask keeps the
// result within 16 bits, like the duration field.
uint32_t PlatformRtp::GetDtmfSpan() const {
    // The event's packet steps and one more: the gap before what follows.
    return static_cast<uint32_t>(m_nDtmfPacketDuration * 8 * m_nNumDtmfPackets) & 0xFFFF;
}

int PlatformRtp::GetDtmfStepSlots() { return m_nDtmfPacketDuration / DtmfWriter::kStepMs; }

// Makes the whole event ahead of sending. With 5 packets of 20 ms the durations are 0, 160, 320,
// 480 and 640, then 640 twice more; the three end packets share one step.
std::vector<PlatformRtp::DtmfPacket> PlatformRtp::BuildDtmfEvent(int event) const {
    // Each packet one interval after the one before, its duration grown by
    // that interval.
    const uint32_t step = static_cast<uint32_t>(m_nDtmfPacketDuration * 8) & 0xFFFF;
    const int slots = GetDtmfStepSlots();
    const int count = m_nNumDtmfPackets - 1;
    const uint32_t ssrc = GetSsrc();
    std::vector<DtmfPacket> packets;
    packets.reserve(static_cast<size_t>(count) + 3);
    auto add = [&](bool marker, uint32_t duration, bool end, int offset) {
        DtmfPacket packet{};
        auto* bytes = reinterpret_cast<unsigned char*>(packet.bytes);
        rtpwire::PutHeader(bytes, marker, m_nDtmfPayload, 0, 0, ssrc);
        // The four payload bytes are the event code, the end bit with the volume, and a 16-bit
        // duration.
        bytes[12] = static_cast<unsigned char>(event);
        bytes[13] = static_cast<unsigned char>((end ? kEnd : 0) | kVolume);
        rtpwire::Put16(bytes + 14, duration);
        packet.step = offset * slots;
        packets.push_back(packet);
    };
    // The marker is set on the first packet alone. With a single-packet event this one is also the
    // end.
    add(true, 0, count == 0, 0);
    uint32_t duration = 0;
    for (int i = 1; i <= count; ++i) {
        duration = static_cast<uint32_t>(i) * step;
        add(false, duration, i == count, i);
    }
    // The end packet twice more, right behind it (RFC 4733: three in all).
    for (int repeat = 0; repeat < 2; ++repeat) add(false, duration, true, count);
    return packets;
}

// Sorts received event packets into stale, late, repeated and new ones, and reports a digit once,
// at the first packet taken as new. The packets that follow just lengthen the silence in the
// recording.
void PlatformRtp::HandleDtmfPacket(const char* packet, int length) {
    auto* bytes = reinterpret_cast<const unsigned char*>(packet);
    m_nLastInSeq = rtpwire::Sequence(bytes);
    if (length < rtpwire::kHeaderSize + 4) return;
    const uint32_t timestamp = rtpwire::Timestamp(bytes);
    const bool marker = rtpwire::Marker(bytes);
    const uint32_t ssrc = rtpwire::Ssrc(bytes);
    const bool newTimestamp = timestamp != m_nLastDtmfTs;
    // Needs the previous stream's SSRC, a remembered timestamp and no marker; a packet with the
    // marker set goes on to the checks below.
    if (newTimestamp && !marker && ssrc == m_nStaleDtmfSsrc && m_StaleDtmf.Has(timestamp)) {
        log(LOG_INFO, "Touchtone packet of the previous call ignored, ts %u\n", timestamp);
        return;
    }
    if (newTimestamp != marker)
        log(LOG_VERBOSE, "Marker mismatch (packet swap?) %x %x %d\n", timestamp, m_nLastDtmfTs, marker ? 1 : 0);
    // A late packet of an event reported before the current one: ignored,
    // and the current event stays current. Any other new timestamp is a
    // new event, lower or higher (a peer may replay recorded events).
    if (newTimestamp && m_DtmfHistory.Has(timestamp)) {
        log(LOG_INFO, "TT identifier reduction %d-%d ignore\n", static_cast<int>(m_nLastDtmfTs),
            static_cast<int>(timestamp));
        return;
    }
    const int code = bytes[12];
    const unsigned duration = rtpwire::Get16(bytes + 14);
    RtpCoderBase* coder = GetCoder();
    // Done before the repeat check, since repeated packets carry the growing duration that
    // AddSilenceToRecording turns into silence.
    if (coder != nullptr && !coder->IsPassthrough()) AddSilenceToRecording(duration, true);
    if (code > 11) {
        log(LOG_WARNING, "Received illegal DTMF %d(%c). Ignored.\n", code, DigitChar(code));
        return;
    }
    // The setting decides whether the marker or a changed timestamp starts a new event.
    const bool isNew = m_bUseMarker ? marker : newTimestamp;
    if (!isNew) {
        log(LOG_VERBOSE, "Repeated touchtone packet ignored\n");
        ++m_nTtRepeat;
        return;
    }
    AddTtDistr();
    // The old timestamp enters the history when it is replaced, so packets of the current event
    // are not taken for late ones.
    m_DtmfHistory.Add(m_nLastDtmfTs);
    m_nLastDtmfTs = timestamp;
    m_nLastDtmfSsrc = ssrc;
    log(LOG_INFO, "Received touchtone %c(%d)\n", DigitChar(code), code);
    ReportDigit(code, true);
}

void PlatformRtp::ReportDigit(int code, bool forward) {
    ClassChannel* channel = m_pChannel;
    if (channel == nullptr) return;
    PlatformRtp* serverOut = Sibling(ClassChannel::SERVER_OUT);
    PlatformBaseMedia* media = channel->GetMedia();
    const bool conference = media != nullptr && media->m_bConference.load();
    // The digit is handled here if forwarding is not wanted, ServerOut is not streaming or a
    // conference is on. Otherwise ServerOut sends it on and the channel gets no event.
    if (!forward || serverOut == nullptr || !serverOut->IsStreaming() || conference) {
        channel->AddDigit(static_cast<unsigned char>(code));
        channel->m_bDigitFlag = false;
        channel->ProcessEvent(CE_DIGIT_AVAIL);
        if (conference) media->BridgeDtmf(static_cast<unsigned char>(code));
        return;
    }
    serverOut->SendRtpPacket(nullptr, code, false);
    log(LOG_INFO, "Sent touchtone to ServerOut\n");
}

// Prepares a received event packet for the peer, changing its payload type in place. False means
// that it is too short, late or has a code above 11; these cases leave the current event as it
// was.
bool PlatformRtp::RelayDtmf(PlatformRtp* peer, char* packet, int length) {
    auto* bytes = reinterpret_cast<unsigned char*>(packet);
    if (length < rtpwire::kHeaderSize + 4) return false;
    const uint32_t timestamp = rtpwire::Timestamp(bytes);
    const bool marker = rtpwire::Marker(bytes);
    const bool newEvent = timestamp != m_nHairpinDtmfTs;
    if (newEvent != marker)
        log(LOG_VERBOSE, "Hairpin tt: marker mismatch (packet swap?) %x %x %d\n", timestamp, m_nHairpinDtmfTs,
            marker ? 1 : 0);
    if (newEvent && m_HairpinHistory.Has(timestamp)) {
        log(LOG_INFO, "Hairpin tt: TT identifier reduction %d-%d ignore\n", static_cast<int>(m_nHairpinDtmfTs),
            static_cast<int>(timestamp));
        return false;
    }
    const int code = bytes[12];
    if (code > 11) return false;
    const unsigned duration = rtpwire::Get16(bytes + 14);
    const bool end = (bytes[13] & kEnd) != 0;
    AddSilenceToRecording(duration, true);
    // Keeps the marker bit and puts in the peer's payload type: 0xE5 with peer type 96 becomes
    // 0xE0.
    bytes[1] = static_cast<unsigned char>((bytes[1] & 0x80) | (peer->m_nDtmfPayload & 0x7F));
    log(LOG_VERBOSE, "<---- Hairpin tt %d, m %d, b1 %x\n", code, marker ? 1 : 0, bytes[1]);
    if (newEvent) {
        // Every packet of the event goes out with the timestamp the peer's
        // stream had when the event began.
        m_HairpinHistory.Add(m_nHairpinDtmfTs);
        m_nHairpinDtmfTs = timestamp;
        m_nHairpinOutTs = static_cast<uint32_t>(peer->m_nTimestamp.load());
        m_bHairpinEnded = false;
        AddTtDistr();
        log(LOG_INFO, "Received touchtone %c(%d)\n", DigitChar(code), code);
        ReportDigit(code, false);
    }
    // End packets are repeated, so the flag lets the first one alone move the peer's timestamp.
    if (end && !m_bHairpinEnded) {
        // The event's end: the peer's stream goes on behind it.
        m_bHairpinEnded = true;
        const uint32_t after = m_nHairpinOutTs + duration;
        int current = peer->m_nTimestamp.load();
        // Moves the timestamp forward only, to 16800 for a start of 16000 and a duration of 800. A
        // failed exchange reloads current, so the loop also stops if another thread has already
        // gone past.
        while (Before(static_cast<uint32_t>(current), after) &&
               !peer->m_nTimestamp.compare_exchange_weak(current, static_cast<int>(after))) {
        }
    }
    return true;
}

// Files the packet count of the event that has just been followed by a new one; counts above 14
// share the last bucket. The restart at 1 counts the new event's first packet.
void PlatformRtp::AddTtDistr() {
    const int bucket = m_nTtRepeat > 14 ? 14 : (m_nTtRepeat < 0 ? 0 : m_nTtRepeat);
    ++m_TtHist[bucket];
    m_nTtRepeat = 1;
}

void PlatformRtp::PrintTtDistr() {
    if (m_bFresh) return;
    unsigned sum = 0;
    for (auto& counter : m_TtHist) sum += counter.load();
    // An empty table has to stop here, as the sum divides below.
    if (sum == 0) {
        log(LOG_WARNING, "No stats yet\n");
        return;
    }
    std::string line = std::to_string(sum) + " - ";
    for (auto& counter : m_TtHist) {
        char item[16];
        // Whole percentages, rounded down: 3 of 8 shows as 37, so a line may add up to less than
        // 100.
        snprintf(item, sizeof(item), "%2d ", static_cast<int>(counter.load() * 100 / sum));
        line += item;
    }
    log(LOG_WARNING, "%s\n", line.c_str());
}
