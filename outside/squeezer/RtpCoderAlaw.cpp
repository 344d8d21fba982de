/*
 * Converts between the platform's u-law bytes and A-law wire bytes by looking each one up in the
 * shared G711Transcoder tables, so output and input have equal length.
 */
#include "RtpCoderAlaw.h"

#include <algorithm>

namespace {
constexpr int kPcmaPayload = 8;
// 0xD5 ^ 0x55 = 0x80: sign bit set, segment 0, step 0, which alaw2linear turns into 8.
constexpr unsigned char kAlawSilence = 0xD5;  // linear 0 (+8)
}

RtpCoderAlaw::RtpCoderAlaw(void* clientIn, void* channel)
    : RtpCoderBase(clientIn, channel, "PCMA", ".alaw", kPcmaPayload, false, kAlawSilence),
      m_Tables(G711Transcoder::Instance()) {}

int RtpCoderAlaw::Encode(const unsigned char* in, int length, unsigned char* out, int outSize) {
    if (!CanConvert(in, length, out, outSize)) return -1;
    std::transform(in, in + length, out, [this](unsigned char code) { return m_Tables.UlawToAlaw(code); });
    return length;
}

int RtpCoderAlaw::Decode(const unsigned char* in, int length, unsigned char* out, int outSize) {
    if (!CanConvert(in, length, out, outSize)) return -1;
    std::transform(in, in + length, out, [this](unsigned char code) { return m_Tables.AlawToUlaw(code); });
    return length;
}
