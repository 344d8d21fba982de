// The coders as the platforms see them: which names make which coder, the
// coders' figures and silence, the passthrough copy and refused buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "RtpCoderBase.h"

namespace {

using CoderPtr = std::unique_ptr<RtpCoderBase>;

// Only the addresses of these two matter: a coder must give back the same client and channel
// pointers it was made with.
int g_client;
int g_channel;

// The caller owns the coder that CreateCoder returns. For a refused name the pointer is empty,
// which the tests compare with nullptr.
CoderPtr Create(const std::string& implementation, const std::string& coderName) {
    return CoderPtr(RtpCoderBase::CreateCoder(&g_client, &g_channel, implementation, coderName));
}

// One pair of names as given to CreateCoder, followed by what the coder made from it must report.
struct AcceptedName {
    const char* implementation;
    const char* coder;
    const char* name;
    const char* extension;
    int payload;
    bool passthrough;
    unsigned char silence;
};

// The rows cover upper and lower case, aliases, class names, a path in the implementation and a
// rate suffix. A passthru marker in either name wins over the codec: "passthru/PCMA" gives an
// unchanged copy with ".raw", not the A-law coder. With "passthru/x" and "G729" the coder name is
// the one reported, and "passthruPCMU" is reported as "PCMU" but keeps ".raw", where plain "PCMU"
// has ".ulaw".
const AcceptedName kAccepted[] = {
    {"squeezer", "RtpCoderAlaw", "PCMA", ".alaw", 8, false, 0xD5},
    {"squeezer", "PCMA", "PCMA", ".alaw", 8, false, 0xD5},
    {"", "pcma", "PCMA", ".alaw", 8, false, 0xD5},
    {"Squeezer", "G711A", "PCMA", ".alaw", 8, false, 0xD5},
    {"squeezer/RtpCoderAlaw", "PCMA/8000", "PCMA", ".alaw", 8, false, 0xD5},
    {"", "ALaw", "PCMA", ".alaw", 8, false, 0xD5},
    {"squeezer", "RtpCoderUlaw", "PCMU", ".ulaw", 0, true, 0xFF},
    {"", "PCMU", "PCMU", ".ulaw", 0, true, 0xFF},
    {"squeezer", "g711u", "PCMU", ".ulaw", 0, true, 0xFF},
    {"SQUEEZER", "ULAW", "PCMU", ".ulaw", 0, true, 0xFF},
    {"passthru/", "", "passthru", ".raw", 0, true, 0xFF},
    {"passthru/PCMA", "", "PCMA", ".raw", 0, true, 0xFF},
    {"passthru/x", "G729", "G729", ".raw", 0, true, 0xFF},
    {"squeezer", "passthruPCMU", "PCMU", ".raw", 0, true, 0xFF},
    {"", "passthru", "passthru", ".raw", 0, true, 0xFF},
    {"other", "PassThruG722", "G722", ".raw", 0, true, 0xFF},
};

TEST(RtpCoder, AcceptedNamesMakeTheirCoder) {
    for (const AcceptedName& a : kAccepted) {
        SCOPED_TRACE(std::string(a.implementation) + " / " + a.coder);
        const CoderPtr coder = Create(a.implementation, a.coder);
        // Stops here on a null coder, since the checks below dereference it.
        ASSERT_NE(nullptr, coder);
        EXPECT_EQ(a.name, coder->GetName());
        EXPECT_EQ(a.extension, coder->GetExtension());
        EXPECT_EQ(a.payload, coder->GetPayloadNumber());
        EXPECT_EQ(a.passthrough, coder->IsPassthrough());
        // 160 bytes at 8000 bytes a second make a block of 20 ms.
        EXPECT_EQ(160, coder->GetBlockSize());
        EXPECT_EQ(8000, coder->GetSampleRate());
        EXPECT_EQ(8000, coder->GetByteRate());
        EXPECT_EQ(&g_client, coder->GetClient());
        EXPECT_EQ(&g_channel, coder->GetChannel());

        int length = 0;
        const unsigned char* silence = coder->GetSilenceFrame(length);
        // The frame is read up to this length below, so a wrong length must end the test first.
        ASSERT_EQ(160, length);
        EXPECT_TRUE(std::all_of(silence, silence + length, [&](unsigned char b) { return b == a.silence; }));
        // The platform's u-law silence encodes as the codec's silence.
        const std::vector<unsigned char> ulawSilence(length, 0xFF);
        std::vector<unsigned char> wire(length);
        // For A-law the 0xFF bytes must come out as 0xD5, for a passthrough coder they stay 0xFF;
        // either way the result has to equal the coder's own silence frame.
        ASSERT_EQ(length, coder->Encode(ulawSilence.data(), length, wire.data(), length));
        EXPECT_TRUE(std::equal(wire.begin(), wire.end(), silence));
    }
}

TEST(RtpCoder, RefusedNamesMakeNothing) {
    // Several of these are near misses of accepted names: "passthru" without its slash does not
    // select the copy, "PCMA8" is not "PCMA" with a suffix, an implementation path does not work
    // as a coder name, and an unknown implementation is refused for "PCMA" although it is accepted
    // with a passthru coder name.
    const std::pair<const char*, const char*> refused[] = {
        {"squeezer", "G729"}, {"", "G729"}, {"squeezer", "G723"}, {"", "G723"},      {"squeezer", "GSM"},
        {"", "GSM"},          {"squeezer", ""}, {"squeezer", "iLBC"}, {"other", "PCMA"}, {"passthru", "PCMU"},
        {"", "PCMA8"},        {"", "squeezer/RtpCoderAlaw"},
    };
    for (const auto& [implementation, coder] : refused) {
        EXPECT_EQ(nullptr, Create(implementation, coder)) << implementation << " / " << coder;
    }
}

TEST(RtpCoder, PayloadNumberCanBeNegotiated) {
    const CoderPtr coder = Create("passthru/", "");
    // This coder starts at payload number 0, so 101 can only come from the setter.
    coder->SetPayloadNumber(101);
    EXPECT_EQ(101, coder->GetPayloadNumber());
}

TEST(RtpCoder, InitStaticFromManyThreads) {
    std::vector<std::thread> threads;
    // Eight threads may enter the set-up at once, and one more call follows when they are done.
    // Repeated calls must do no harm, which the A-law encode at the end checks with one byte.
    for (int i = 0; i < 8; ++i) threads.emplace_back([] { RtpCoderBase::InitStatic(); });
    for (std::thread& t : threads) t.join();
    RtpCoderBase::InitStatic();
    const unsigned char ulawSilence = 0xFF;
    unsigned char alaw = 0;
    EXPECT_EQ(1, Create("squeezer", "PCMA")->Encode(&ulawSilence, 1, &alaw, 1));
    EXPECT_EQ(0xD5, alaw);
}

TEST(RtpCoder, PassthroughCopiesEveryByte) {
    std::vector<unsigned char> in(256);
    // Holds each byte value from 0 to 255 once, so a coder that altered even one value would show.
    std::iota(in.begin(), in.end(), 0);
    for (const char* name : {"passthruPCMU", "PCMU"}) {
        const CoderPtr coder = Create("squeezer", name);
        for (bool encode : {true, false}) {
            // The output has 44 bytes more than the input and is filled with a marker, so a write
            // beyond the 256 copied bytes changes one of them.
            std::vector<unsigned char> out(300, 0x5A);
            const int written = encode ? coder->Encode(in.data(), 256, out.data(), 300)
                                       : coder->Decode(in.data(), 256, out.data(), 300);
            EXPECT_EQ(256, written) << name;
            EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin())) << name;
            EXPECT_TRUE(std::all_of(out.begin() + 256, out.end(), [](unsigned char b) { return b == 0x5A; }))
                << name << ": wrote past the input's length";
        }
    }
}

TEST(RtpCoder, RefusesBadBuffers) {
    struct BufferCase {
        const char* label;
        int length;
        int outSize;
        // The two flags replace the buffer with a null pointer. Null is refused when there are
        // bytes to convert, but with length 0 both pointers may be null and the result is 0.
        bool noInput;
        bool noOutput;
        int result;
    };
    const BufferCase cases[] = {
        {"output one byte short", 160, 159, false, false, -1},
        {"no room at all", 1, 0, false, false, -1},
        {"negative length", -1, 160, false, false, -1},
        {"no input", 10, 160, true, false, -1},
        {"no output", 10, 160, false, true, -1},
        {"empty input", 0, 0, true, true, 0},
        {"exact fit", 160, 160, false, false, 160},
    };
    const std::vector<unsigned char> in(160, 0x11);
    for (const char* name : {"passthruX", "PCMU", "PCMA"}) {
        const CoderPtr coder = Create("squeezer", name);
        for (const BufferCase& c : cases) {
            for (bool encode : {true, false}) {
                // A new buffer for each call: bytes written by an earlier accepted call would
                // otherwise look like a write by a refused one.
                std::vector<unsigned char> out(160, 0x5A);
                const unsigned char* src = c.noInput ? nullptr : in.data();
                unsigned char* dst = c.noOutput ? nullptr : out.data();
                const int written = encode ? coder->Encode(src, c.length, dst, c.outSize)
                                           : coder->Decode(src, c.length, dst, c.outSize);
                EXPECT_EQ(c.result, written) << name << (encode ? " Encode, " : " Decode, ") << c.label;
                // A refusal must leave no partial output; with one byte of room missing, the 159
                // bytes that would fit are not written either.
                if (c.result < 0) {
                    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](unsigned char b) { return b == 0x5A; }))
                        << name << ": refused but wrote, " << c.label;
                }
            }
        }
    }
}

// The comfort-noise check: a frame of comfort noise (RFC 3389: a noise
// level of 0 to 127 with the top bit clear, then any reflection
// coefficients) is told from what is not, by every coder alike.
TEST(RtpCoder, TheComfortNoiseCheckTakesRfc3389FramesOnly) {
    struct Frame {
        const char* name;
        std::vector<unsigned char> payload;
        bool noise;
    };
    // Only the first byte decides: the later bytes of the long frame may have the top bit set, as
    // 0x80 and 0xFF do. Both silence frames are told apart by that same bit, since 0xFF and 0xD5
    // have it set.
    const Frame frames[] = {
        {"a noise level", {0x40}, true},
        {"the quietest level", {0x7F}, true},
        {"the loudest level", {0x00}, true},
        {"a level and ten reflection coefficients", {0x3A, 0x80, 0x12, 0xFF, 0x00, 0x7F, 0x01, 0x99, 0x42, 0xC3, 0x10}, true},
        {"nothing", {}, false},
        {"a level with the unused bit set", {0x80}, false},
        {"u-law silence", std::vector<unsigned char>(160, 0xFF), false},
        {"A-law silence", std::vector<unsigned char>(160, 0xD5), false},
    };
    for (const char* name : {"PCMA", "PCMU", "passthru"}) {
        const CoderPtr coder = Create("", name);
        ASSERT_NE(nullptr, coder);
        for (const Frame& frame : frames) {
            SCOPED_TRACE(std::string(name) + ": " + frame.name);
            EXPECT_EQ(frame.noise, coder->IsComfortNoise(frame.payload.data(), static_cast<int>(frame.payload.size())));
        }
        const unsigned char level = 0x40;
        // A null payload with a length and a negative length with a valid payload are both
        // answered with false.
        EXPECT_FALSE(coder->IsComfortNoise(nullptr, 1));
        EXPECT_FALSE(coder->IsComfortNoise(&level, -1));
    }
}

}  // namespace
