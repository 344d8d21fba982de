// Byte-level helpers of the RTP and RTCP wire formats (RFC 3550) and of
// telephone events (RFC 4733). All numbers big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace rtpwire {

// Fields are written and read in place through raw pointers with no bounds checks, so the caller
// guarantees the room. PutHeader fills exactly this many bytes, the readers take each field from
// the offset it wrote, and BuildRtcp stacks its RTCP packets back to back in one buffer.
constexpr int kHeaderSize = 12;
constexpr int kMaxPayload = 2900;

// Storing byte by byte needs no alignment; higher bits are dropped, so 0x12345 is stored as 23 45.
inline void Put16(unsigned char* at, uint32_t value) {
    at[0] = static_cast<unsigned char>(value >> 8);
    at[1] = static_cast<unsigned char>(value);
}
inline void Put32(unsigned char* at, uint32_t value) {
    at[0] = static_cast<unsigned char>(value >> 24);
    at[1] = static_cast<unsigned char>(value >> 16);
    at[2] = static_cast<unsigned char>(value >> 8);
    at[3] = static_cast<unsigned char>(value);
}
inline uint16_t Get16(const unsigned char* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }
// Each byte is widened before its shift: a first byte of 0x80 or more shifted by 24 would not fit
// a signed int.
inline uint32_t Get32(const unsigned char* at) {
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
           static_cast<uint32_t>(at[2]) << 8 | at[3];
}

// The fixed header: version 2, no padding, extension or CSRC.
inline void PutHeader(unsigned char* packet, bool marker, int payloadType, uint32_t sequence, uint32_t timestamp,
                      uint32_t ssrc) {
    packet[0] = 0x80;
    // Marker and type share this byte: type 101 with the marker set gives 0xE5.
    packet[1] = static_cast<unsigned char>((marker ? 0x80 : 0) | (payloadType & 0x7F));
    Put16(packet + 2, sequence & 0xFFFF);
    Put32(packet + 4, timestamp);
    Put32(packet + 8, ssrc);
}

inline int PayloadType(const unsigned char* packet) { return packet[1] & 0x7F; }
inline bool Marker(const unsigned char* packet) { return (packet[1] & 0x80) != 0; }
inline uint16_t Sequence(const unsigned char* packet) { return Get16(packet + 2); }
inline uint32_t Timestamp(const unsigned char* packet) { return Get32(packet + 4); }
inline uint32_t Ssrc(const unsigned char* packet) { return Get32(packet + 8); }

// Appends an RTCP sender report, source description (CNAME) and, with
// bye, a goodbye with its reason to out; the bytes written.
inline size_t BuildRtcp(unsigned char* out, uint32_t ssrc, uint32_t ntpSeconds, uint32_t rtpTimestamp,
                        uint32_t packets, uint32_t octets, const std::string& cname, bool bye,
                        const std::string& reason) {
    // With both texts at their 255-byte limit the result takes 28 + 268 + 264 = 560 bytes, which
    // out must hold.
    size_t at = 0;
    out[at++] = 0x80;
    out[at++] = 200;
    // RTCP lengths count 32-bit words less one: these 28 bytes are 7 words, hence 6.
    Put16(out + at, 6);
    at += 2;
    Put32(out + at, ssrc);
    Put32(out + at + 4, ntpSeconds);
    // The fraction of the NTP time stays zero, so the report's wall clock is exact only to the
    // second.
    Put32(out + at + 8, 0);
    Put32(out + at + 12, rtpTimestamp);
    Put32(out + at + 16, packets);
    Put32(out + at + 20, octets);
    at += 24;

    const size_t name = cname.size() > 255 ? 255 : cname.size();
    // SSRC, type, length, text, a null item, padding to 32 bits.
    const size_t chunk = (4 + 2 + name + 1 + 3) / 4 * 4;
    out[at] = 0x81;
    out[at + 1] = 202;
    Put16(out + at + 2, static_cast<uint32_t>(chunk / 4));
    Put32(out + at + 4, ssrc);
    out[at + 8] = 1;
    out[at + 9] = static_cast<unsigned char>(name);
    memcpy(out + at + 10, cname.data(), name);
    // Zeroes at least one byte, the terminating null item: a 5-byte name gives a chunk of 12 with
    // one zero, a 6-byte name 16 with four.
    memset(out + at + 10 + name, 0, chunk - 6 - name);
    at += 4 + chunk;

    if (bye) {
        const size_t text = reason.size() > 255 ? 255 : reason.size();
        const size_t body = (4 + 1 + text + 3) / 4 * 4;
        out[at] = 0x81;
        out[at + 1] = 203;
        Put16(out + at + 2, static_cast<uint32_t>(body / 4));
        Put32(out + at + 4, ssrc);
        out[at + 8] = static_cast<unsigned char>(text);
        memcpy(out + at + 9, reason.data(), text);
        // Unlike the name, the reason needs no terminator: 3 bytes fill the body of 8 exactly, and
        // an empty one leaves three zeros.
        memset(out + at + 9 + text, 0, body - 5 - text);
        at += 4 + body;
    }
    return at;
}

}  // namespace rtpwire
