// The one line framer of line protocols: each rule's line end and what it
// drops before a line, the longest line, and the same lines however the
// stream is cut into reads.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "LineFraming.h"

namespace {

const LineRule kCr = {"CR", LineEnd::Cr, LineSkip::Unprintable, 8};
const LineRule kLf = {"LF", LineEnd::Lf, LineSkip::Nothing, 8};
const LineRule kCrLf = {"CRLF", LineEnd::CrLf, LineSkip::LineEnds, 8};

struct Outcome {
    std::vector<std::string> lines;
    std::string pending;  // "" when refused
    std::string reason;   // "" unless refused
    bool operator==(const Outcome& other) const {
        return lines == other.lines && pending == other.pending && reason == other.reason;
    }
};

void PrintTo(const Outcome& outcome, std::ostream* out) {
    *out << ::testing::PrintToString(outcome.lines) << " pending " << ::testing::PrintToString(outcome.pending)
         << " refused '" << outcome.reason << "'";
}

Outcome Framed(const LineRule& rule, const std::vector<std::string>& reads) {
    Outcome outcome;
    LineFraming framing(rule);
    for (const std::string& read : reads) {
        framing.Append(read);
        std::string line;
        LineFraming::Result result;
        while ((result = framing.Take(line, outcome.reason)) == LineFraming::Result::Line) outcome.lines.push_back(line);
        if (result == LineFraming::Result::Refused) return outcome;
        outcome.reason.clear();
    }
    outcome.pending = std::string(framing.Pending());
    return outcome;
}

TEST(LineFraming, EachRuleAsATable) {
    const struct {
        const LineRule& rule;
        std::string given;
        Outcome framed;
    } rows[] = {
        {kCr, "a\rb\r", {{"a", "b"}, "", ""}},
        {kCr, "\r\n a\r\n\x01 b\rc", {{"a", "b"}, "c", ""}},         // the LF after CR and blanks before a line
        {kCr, std::string("x\0y\rz", 5), {{std::string("x\0y", 3)}, "z", ""}},  // inside a line, kept
        {kCr, "a\nb\r", {{"a\nb"}, "", ""}},                          // LF is no end here
        {kCr, "12345678\r", {{"12345678"}, "", ""}},                  // the longest line
        {kCr, "12345678", {{}, "12345678", ""}},                      // ... may wait for its end
        {kCr, "123456789", {{}, "", "no end of a CR line within 8 bytes"}},
        {kCr, "ab\r123456789\rc\r", {{"ab"}, "", "no end of a CR line within 8 bytes"}},  // a whole line too
        {kLf, "a\nb\r\n\n", {{"a", "b\r", ""}, "", ""}},              // CR stays, empty lines count
        {kLf, "a\rb", {{}, "a\rb", ""}},
        {kCrLf, "a\r\nb\n\r\n\nc\r", {{"a", "b"}, "c\r", ""}},        // CR LF or LF; empty lines dropped
        {kCrLf, "12345678\r\n", {{"12345678"}, "", ""}},              // the CR is not the line's
        {kCrLf, "12345678\r", {{}, "12345678\r", ""}},                // ... and may wait for its LF
        {kCrLf, "123456789\n", {{}, "", "no end of a CRLF line within 8 bytes"}},
        {kCrLf, " a \r\n", {{" a "}, "", ""}},                        // blanks are the line's
    };
    for (const auto& row : rows) {
        const std::string shown = std::string(row.rule.name) + " " + ::testing::PrintToString(row.given);
        EXPECT_EQ(Framed(row.rule, {row.given}), row.framed) << shown;
        // A line in two reads, two lines in one: the same lines.
        for (size_t split = 0; split <= row.given.size(); ++split) {
            EXPECT_EQ(Framed(row.rule, {row.given.substr(0, split), row.given.substr(split)}), row.framed)
                << shown << " cut at " << split;
        }
        std::vector<std::string> bytes;
        for (char c : row.given) bytes.emplace_back(1, c);
        EXPECT_EQ(Framed(row.rule, bytes), row.framed) << shown << " a byte a read";
    }
}

TEST(LineFraming, ARefusalStaysUntilCleared) {
    LineFraming framing(kLf);
    std::string line;
    std::string reason;
    framing.Append("123456789");
    EXPECT_EQ(framing.Take(line, reason), LineFraming::Result::Refused);
    framing.Append("\nok\n");
    reason.clear();
    EXPECT_EQ(framing.Take(line, reason), LineFraming::Result::Refused);
    EXPECT_EQ(reason, "no end of a LF line within 8 bytes");
    framing.Clear();
    framing.Append("ok\n");
    EXPECT_EQ(framing.Take(line, reason), LineFraming::Result::Line);
    EXPECT_EQ(line, "ok");
    EXPECT_EQ(framing.Take(line, reason), LineFraming::Result::NeedMore);
    EXPECT_TRUE(framing.Pending().empty());
}

}  // namespace
