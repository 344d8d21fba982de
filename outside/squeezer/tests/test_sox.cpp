// The G.711 conversions and the A-law coder against sox, for every 16-bit
// sample and every 8-bit code.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "G711.h"
#include "RtpCoderBase.h"
#include "SoxReference.h"

namespace {

using Values = std::vector<int>;

// One comparison: the input in the first sox type goes through the others
// in turn; ours turns the input values into the expected output values.
struct SoxCase {
    // Also becomes the last part of the test's name, so it must be unique and made of letters,
    // digits and underscores only.
    const char* label;
    std::vector<std::string> types;  // "s16" (every sample), "ul", "al" (every code)
    // Must return one value for each input value in the same order, as the results are compared
    // index by index.
    std::function<Values(const Values&)> ours;
};

// Names the case in gtest's messages instead of dumping its bytes.
void PrintTo(const SoxCase& c, std::ostream* os) { *os << c.label; }

Values Map(const Values& input, const std::function<int(int)>& convert) {
    Values output;
    output.reserve(input.size());
    for (int value : input) output.push_back(convert(value));
    return output;
}

// Through an A-law coder from the library, as the platforms use it.
Values ThroughAlawCoder(const Values& input, bool encode, bool decode) {
    // The coder's encode turns u-law into A-law and its decode turns A-law into u-law. With both
    // flags set, the decode reads what the encode wrote.
    std::unique_ptr<RtpCoderBase> coder(RtpCoderBase::CreateCoder(nullptr, nullptr, "squeezer", "RtpCoderAlaw"));
    std::vector<unsigned char> bytes(input.begin(), input.end());
    std::vector<unsigned char> out(bytes.size());
    const int length = static_cast<int>(bytes.size());
    if (encode) {
        EXPECT_EQ(length, coder->Encode(bytes.data(), length, out.data(), length));
        bytes = out;
    }
    if (decode) {
        EXPECT_EQ(length, coder->Decode(bytes.data(), length, out.data(), length));
        bytes = out;
    }
    return {bytes.begin(), bytes.end()};
}

std::vector<unsigned char> ToBytes(const Values& values, const std::string& type) {
    // Codes take one byte each. Samples take two, in the machine's own byte order, which is also
    // what sox uses for raw s16 data by default.
    if (type != "s16") return {values.begin(), values.end()};
    std::vector<unsigned char> bytes(values.size() * 2);
    for (size_t i = 0; i < values.size(); ++i) {
        const auto sample = static_cast<int16_t>(values[i]);
        std::memcpy(&bytes[i * 2], &sample, 2);
    }
    return bytes;
}

Values FromBytes(const std::vector<unsigned char>& bytes, const std::string& type) {
    if (type != "s16") return {bytes.begin(), bytes.end()};
    Values values(bytes.size() / 2);
    for (size_t i = 0; i < values.size(); ++i) {
        // Read as a signed 16-bit value, so that a negative sample such as -32124 stays negative
        // when it is widened to int.
        int16_t sample;
        std::memcpy(&sample, &bytes[i * 2], 2);
        values[i] = sample;
    }
    return values;
}

Values EveryInput(const std::string& type) {
    Values values;
    // Gives 65536 samples or 256 codes.
    const int first = type == "s16" ? -32768 : 0, last = type == "s16" ? 32767 : 255;
    for (int value = first; value <= last; ++value) values.push_back(value);
    return values;
}

class SoxReferenceTest : public ::testing::TestWithParam<SoxCase> {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so a machine without sox reports
        // skipped tests, not failed ones.
        if (!SoxReference::Available()) {
            GTEST_SKIP() << "sox is not on PATH (apt-get install sox): no reference to compare the G.711 "
                            "conversions with";
        }
    }
};

TEST_P(SoxReferenceTest, AgreesOnEveryInput) {
    const SoxCase& c = GetParam();
    const Values input = EveryInput(c.types.front());
    std::vector<unsigned char> bytes = ToBytes(input, c.types.front());
    // Each step feeds the output of the one before: "ul", "al", "ul" runs sox twice. A failed
    // conversion returns no bytes, which the size check below then catches.
    for (size_t i = 1; i < c.types.size(); ++i) bytes = SoxReference::Convert(bytes, c.types[i - 1], c.types[i]);
    const Values sox = FromBytes(bytes, c.types.back());
    const Values ours = c.ours(input);
    // Has to stop the test, because the loop below indexes sox's values by the input's size.
    ASSERT_EQ(input.size(), sox.size()) << "sox gave a different number of values";
    int differences = 0;
    for (size_t i = 0; i < input.size(); ++i) {
        if (ours[i] == sox[i]) continue;
        // Shows the first eight differences and only counts the rest, so a fault across all 65536
        // samples doesn't flood the log.
        if (++differences <= 8) ADD_FAILURE() << "input " << input[i] << ": ours " << ours[i] << ", sox " << sox[i];
    }
    EXPECT_EQ(0, differences);
}

// The round trip is compared with sox's own round trip and not with the input: the two laws have
// different steps, so some u-law codes don't come back as they were.
const SoxCase kSoxCases[] = {
    {"linear2ulaw", {"s16", "ul"}, [](const Values& in) { return Map(in, linear2ulaw); }},
    {"linear2alaw", {"s16", "al"}, [](const Values& in) { return Map(in, linear2alaw); }},
    {"ulaw2linear", {"ul", "s16"}, [](const Values& in) { return Map(in, [](int c) { return ulaw2linear(c); }); }},
    {"alaw2linear", {"al", "s16"}, [](const Values& in) { return Map(in, [](int c) { return alaw2linear(c); }); }},
    {"AlawEncode", {"ul", "al"}, [](const Values& in) { return ThroughAlawCoder(in, true, false); }},
    {"AlawDecode", {"al", "ul"}, [](const Values& in) { return ThroughAlawCoder(in, false, true); }},
    {"AlawRoundTrip", {"ul", "al", "ul"}, [](const Values& in) { return ThroughAlawCoder(in, true, true); }},
};

INSTANTIATE_TEST_SUITE_P(G711, SoxReferenceTest, ::testing::ValuesIn(kSoxCases),
                         [](const ::testing::TestParamInfo<SoxCase>& info) { return info.param.label; });

}  // namespace
