/*
 * Encoding and decoding are the same plain copy through one shared helper, so both directions keep
 * the length and refuse the same buffers.
 */
#include "RtpCoderPassthru.h"

#include <algorithm>
#include <utility>

namespace {
constexpr unsigned char kUlawSilence = 0xFF;
}

RtpCoderPassthru::RtpCoderPassthru(void* clientIn, void* channel, std::string name, std::string extension,
                                   int payloadNumber)
    : RtpCoderBase(clientIn, channel, std::move(name), std::move(extension), payloadNumber, true, kUlawSilence) {}

int RtpCoderPassthru::Encode(const unsigned char* in, int length, unsigned char* out, int outSize) {
    return Copy(in, length, out, outSize);
}

int RtpCoderPassthru::Decode(const unsigned char* in, int length, unsigned char* out, int outSize) {
    return Copy(in, length, out, outSize);
}

int RtpCoderPassthru::Copy(const unsigned char* in, int length, unsigned char* out, int outSize) {
    // The check runs before any write, so a refused call returns -1 with the output untouched.
    if (!CanConvert(in, length, out, outSize)) return -1;
    std::copy_n(in, length, out);
    return length;
}
