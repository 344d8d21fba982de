// The one framing routine of length-framed streams: what each rule item
// means, and the reasons a stream is refused.
#include <gtest/gtest.h>

#include <string>

#include "LengthFraming.h"

namespace {

const FramingRule kRule = {"TEST", {"content-length", "l"}, {"content-type"}, 64, 10, true};

TEST(LengthFraming, ReadsEachRuleItem) {
    using R = LengthFraming::Result;
    const struct {
        const char* bytes;
        R result;
        size_t total;
        const char* reason;  // a piece of it
    } rows[] = {
        {"A\r\nContent-Length: 2\r\n\r\nxyz", R::Message, 26, ""},
        {"A\r\nl:2\r\n\r\nxy", R::Message, 12, ""},                                  // the compact name, no blank
        {"A\r\nCONTENT-LENGTH \t:\t 2 \r\n\r\nxy", R::Message, 30, ""},           // any case, blanks around
        {"\r\n\r\nA\r\n\r\n", R::Message, 9, ""},                                    // keep-alives counted in total
        {"A\r\nX-Content-Length: 5\r\n\r\n", R::Message, 26, ""},                     // another header's name
        {"A\r\nX: y\r\n Content-Length: 5\r\n\r\n", R::Message, 31, ""},              // a folded line names nothing
        {"A\r\nContent-Length: 2\r\n\r\nx", R::NeedMore, 0, ""},
        {"A\r\nContent-Length: 2\r\n", R::NeedMore, 0, ""},
        {"A\r\nContent-Type: text/plain\r\n\r\nxy", R::Refused, 0, "a body without content-length"},
        {"A\r\nContent-Length: 11\r\n\r\n", R::Refused, 0, "over the largest body of 10 bytes"},
        {"A\r\nContent-Length: 1e1\r\n\r\n", R::Refused, 0, "'1e1' is not a number"},
        {"A\r\nContent-Length: +1\r\n\r\n", R::Refused, 0, "is not a number"},
        {"A\r\nContent-Length: - 1\r\n\r\n", R::Refused, 0, "is not a number"},
        {"A\r\nContent-Length: -0\r\n\r\n", R::Refused, 0, "is negative"},
        {"A\r\nContent-Length:\r\n\r\n", R::Refused, 0, "Content-Length is empty"},
        {"A\r\nl: 1\r\nContent-Length: 2\r\n\r\nxy", R::Refused, 0, "two body lengths that differ (1 and 2)"},
        {"A\r\nContent-Length: 0000000000000000000000002\r\n\r\nxy", R::Message, 50, ""},  // leading zeros
    };
    for (const auto& row : rows) {
        size_t total = 0;
        std::string reason;
        EXPECT_EQ(LengthFraming::Measure(kRule, row.bytes, total, reason), row.result) << row.bytes;
        if (row.result == R::Message) {
            EXPECT_EQ(total, row.total) << row.bytes;
        }
        EXPECT_NE(reason.find(row.reason), std::string::npos) << row.bytes << ": " << reason;
    }
}

TEST(LengthFraming, HeadBoundAndTake) {
    using R = LengthFraming::Result;
    size_t total = 0;
    std::string reason;
    const std::string longHead = "A\r\nX: " + std::string(60, 'x') + "\r\n\r\n";
    EXPECT_EQ(LengthFraming::Measure(kRule, longHead, total, reason), R::Refused);
    EXPECT_NE(reason.find("TEST header block over 64 bytes"), std::string::npos) << reason;
    EXPECT_EQ(LengthFraming::Measure(kRule, std::string(64, 'x'), total, reason), R::NeedMore);
    EXPECT_EQ(LengthFraming::Measure(kRule, std::string(65, 'x'), total, reason), R::Refused);
    EXPECT_NE(reason.find("no end of the TEST header block within 64 bytes"), std::string::npos) << reason;

    std::string buffer = "\r\nA\r\nl: 1\r\n\r\nzB\r\n\r\nrest";
    std::string message;
    EXPECT_EQ(LengthFraming::Take(kRule, buffer, message, reason), R::Message);
    EXPECT_EQ(message, "A\r\nl: 1\r\n\r\nz");
    EXPECT_EQ(LengthFraming::Take(kRule, buffer, message, reason), R::Message);
    EXPECT_EQ(message, "B\r\n\r\n");
    EXPECT_EQ(LengthFraming::Take(kRule, buffer, message, reason), R::NeedMore);
    EXPECT_EQ(buffer, "rest");
}

}  // namespace
