// The G.711 conversions on their own: the fixed points of both laws, every
// code surviving decode and encode, and saturation beyond 16 bits.
#include <gtest/gtest.h>

#include <climits>

#include "G711.h"

namespace {

struct KnownCode {
    const char* law;
    unsigned char code;
    int linear;
};

// Zero, the smallest steps and the loudest codes of each sign.
const KnownCode kKnownCodes[] = {
    {"ulaw", 0xFF, 0},      {"ulaw", 0x7F, 0},     {"ulaw", 0xFE, 8},       {"ulaw", 0x7E, -8},
    {"ulaw", 0x80, 32124},  {"ulaw", 0x00, -32124}, {"alaw", 0xD5, 8},      {"alaw", 0x55, -8},
    {"alaw", 0xAA, 32256},  {"alaw", 0x2A, -32256},
};

TEST(G711, DecodesKnownCodes) {
    for (const KnownCode& k : kKnownCodes) {
        const bool ulaw = k.law[0] == 'u';
        EXPECT_EQ(k.linear, ulaw ? ulaw2linear(k.code) : alaw2linear(k.code))
            << k.law << " code 0x" << std::hex << int(k.code);
    }
}

TEST(G711, EveryCodeSurvivesDecodeAndEncode) {
    for (int code = 0; code < 256; ++code) {
        const auto byte = static_cast<unsigned char>(code);
        // u-law has two zeros; the negative one encodes as the positive.
        EXPECT_EQ(code == 0x7F ? 0xFF : code, linear2ulaw(ulaw2linear(byte))) << "u-law 0x" << std::hex << code;
        EXPECT_EQ(code, linear2alaw(alaw2linear(byte))) << "A-law 0x" << std::hex << code;
    }
}

TEST(G711, SaturatesBeyondSixteenBits) {
    for (int pcm : {32768, 40000, 1 << 20, INT_MAX}) {
        EXPECT_EQ(linear2ulaw(32767), linear2ulaw(pcm)) << pcm;
        EXPECT_EQ(linear2alaw(32767), linear2alaw(pcm)) << pcm;
    }
    for (int pcm : {-32769, -40000, -(1 << 20), INT_MIN}) {
        EXPECT_EQ(linear2ulaw(-32768), linear2ulaw(pcm)) << pcm;
        EXPECT_EQ(linear2alaw(-32768), linear2alaw(pcm)) << pcm;
    }
    EXPECT_EQ(0x80, linear2ulaw(INT_MAX));
    EXPECT_EQ(0x00, linear2ulaw(INT_MIN));
    EXPECT_EQ(0xAA, linear2alaw(INT_MAX));
    EXPECT_EQ(0x2A, linear2alaw(INT_MIN));
}

}  // namespace
