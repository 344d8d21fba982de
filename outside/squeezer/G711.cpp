#include "G711.h"

#include <algorithm>

namespace {

constexpr int kUlawBias = 0x84;        // added to the 16-bit magnitude before the segment search
constexpr int kUlawClip = 8159;        // largest 14-bit magnitude u-law codes
constexpr int kAlawTop = 4095;         // largest 13-bit magnitude A-law codes
constexpr unsigned char kUlawMask = 0xFF;   // u-law sends every bit inverted
constexpr unsigned char kAlawMask = 0x55;   // A-law inverts the even bits

// Segment of a magnitude: 0-7, or 8 beyond the last one. Segment s of u-law
// ends at 2^(s+6)-1 (biased 14-bit scale), segment s of A-law at 2^(s+5)-1
// (13-bit scale).
int Segment(int magnitude, int firstEnd) {
    int segment = 0;
    for (int end = firstEnd; segment < 8 && magnitude > end; end = end * 2 + 1) ++segment;
    return segment;
}

int Saturate16(int pcm) { return std::clamp(pcm, -32768, 32767); }

}  // namespace

unsigned char linear2ulaw(int pcm) {
    int value = (Saturate16(pcm) + 2) >> 2;  // 14 bits, rounded
    unsigned char mask = kUlawMask;
    if (value < 0) {
        value = -value;
        mask = 0x7F;  // sign bit 0 on the wire
    }
    value = std::min(value, kUlawClip) + (kUlawBias >> 2);
    const int segment = Segment(value, 0x3F);
    if (segment >= 8) return static_cast<unsigned char>(0x7F ^ mask);
    const int code = (segment << 4) | ((value >> (segment + 1)) & 0x0F);
    return static_cast<unsigned char>(code ^ mask);
}

int ulaw2linear(unsigned char code) {
    code = static_cast<unsigned char>(code ^ kUlawMask);
    int value = ((code & 0x0F) << 3) + kUlawBias;
    value <<= (code & 0x70) >> 4;
    return (code & 0x80) ? kUlawBias - value : value - kUlawBias;
}

unsigned char linear2alaw(int pcm) {
    // 13 bits, rounded; the top few samples would round past the last code.
    int value = std::min((Saturate16(pcm) + 4) >> 3, kAlawTop);
    unsigned char mask = kAlawMask | 0x80;  // sign bit 1 for positive samples
    if (value < 0) {
        value = -value - 1;
        mask = kAlawMask;
    }
    const int segment = Segment(value, 0x1F);
    if (segment >= 8) return static_cast<unsigned char>(0x7F ^ mask);
    const int step = segment < 2 ? 1 : segment;
    const int code = (segment << 4) | ((value >> step) & 0x0F);
    return static_cast<unsigned char>(code ^ mask);
}

int alaw2linear(unsigned char code) {
    code = static_cast<unsigned char>(code ^ kAlawMask);
    const int segment = (code & 0x70) >> 4;
    int value = ((code & 0x0F) << 4) + 8;  // middle of the step
    if (segment > 0) value += 0x100;       // the segment's leading bit
    if (segment > 1) value <<= segment - 1;
    return (code & 0x80) ? value : -value;
}
