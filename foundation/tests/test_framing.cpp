// The one framing routine of length-framed streams: what each rule item
// means, and the reasons a stream is refused.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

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
        {"A\r\nContent-Length:\r\n 2\r\n\r\nxy", R::Message, 28, ""},                   // a folded value (RFC 3261 7.3.1)
        {"A\r\nl:\r\n\t \r\n 0\r\n\r\n", R::Message, 17, ""},                          // folded twice
        {"A\r\nContent-Type: a\r\n b\r\nl: 0\r\n\r\n", R::Message, 32, ""},             // a folded announcement
        {"A\r\nContent-Length: 1\r\n 2\r\n\r\nxy", R::Refused, 0, "'1 2' is not a number"},
        {"A\r\nContent-Length:\r\n\r\n", R::Refused, 0, "Content-Length is empty"},      // a line end, no fold
        {"A\r\nX\nContent-Length: 2\r\n\r\n", R::Message, 26, ""},                     // a bare LF ends no line
        {"A\r\nContent-Length: 1\rl: 2\r\n\r\nx", R::Refused, 0, "is not a number"},     // nor a bare CR
        {"A\r\nNo colon here\r\nl: 1\r\n\r\nx", R::Message, 27, ""},                   // a line without a colon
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

// What a stream gives, message by message, and how it ends.
struct Outcome {
    std::vector<std::string> messages;
    LengthFraming::Result last = LengthFraming::Result::NeedMore;
    std::string reason;
    // The same messages and the same end; a head over the limit is told
    // apart by whether its end had come when it was refused.
    bool operator==(const Outcome& other) const {
        const auto overHead = [](const std::string& why) { return why.find("header block") != std::string::npos; };
        return messages == other.messages && last == other.last &&
               (reason == other.reason || (overHead(reason) && overHead(other.reason)));
    }
};

void PrintTo(const Outcome& outcome, std::ostream* out) {
    *out << ::testing::PrintToString(outcome.messages) << " then " << static_cast<int>(outcome.last) << " '"
         << outcome.reason << "'";
}

// The stream read in the given pieces by one framer, asked after each.
Outcome Framed(const FramingRule& rule, const std::vector<std::string>& reads) {
    Outcome outcome;
    LengthFraming framing(rule);
    for (const std::string& read : reads) {
        framing.Append(read);
        std::string message;
        while ((outcome.last = framing.Take(message, outcome.reason)) == LengthFraming::Result::Message) {
            outcome.messages.push_back(message);
        }
    }
    return outcome;
}

TEST(LengthFraming, AStreamReadsTheSameHoweverItIsCut) {
    const std::string streams[] = {
        "A\r\nl: 2\r\n\r\nxyB\r\nX: 1\r\n\r\n\r\n\r\nC\r\nContent-Length:\r\n 1\r\n\r\nz",  // keep-alives, a fold
        "A\r\nno colon\r\nnone\r\n\r\nB\r\nl: 3\r\n\r\nab",                                 // the last one waits
        "A\r\nl: 1\r\nl: 2\r\n\r\nxy",                                                   // refused
        "A\r\n" + std::string(70, 'x') + "\r\n\r\n",                                     // a head over 64 bytes
        "A\r\n\rl\n: 1\r\n\r\nx\r\r\n\n\r\nB\r\n\r\n",                                   // bare ends inside lines
    };
    for (const std::string& stream : streams) {
        const Outcome whole = Framed(kRule, {stream});
        for (size_t split = 0; split <= stream.size(); ++split) {
            EXPECT_EQ(Framed(kRule, {stream.substr(0, split), stream.substr(split)}), whole)
                << ::testing::PrintToString(stream) << " cut at " << split;
        }
        std::vector<std::string> bytes;
        for (char c : stream) bytes.emplace_back(1, c);
        EXPECT_EQ(Framed(kRule, bytes), whole) << ::testing::PrintToString(stream) << " a byte a read";
    }
    // What the framer reads whole is what one look at the text reads.
    std::string rest = streams[0];
    Outcome once;
    std::string message;
    while ((once.last = LengthFraming::Take(kRule, rest, message, once.reason)) == LengthFraming::Result::Message) {
        once.messages.push_back(message);
    }
    EXPECT_EQ(Framed(kRule, {streams[0]}), once);
    EXPECT_EQ(once.messages, (std::vector<std::string>{"A\r\nl: 2\r\n\r\nxy", "B\r\nX: 1\r\n\r\n",
                                                       "C\r\nContent-Length:\r\n 1\r\n\r\nz"}));
}

// A head of lines without a colon, in reads the size of a TCP segment:
// waited for up to the largest head, refused with its reason as soon as
// more has come without its end, and refused again on the next read; a
// cleared framer reads the next connection.
TEST(LengthFraming, AHeadOverTheLimitIsRefusedWithItsReason) {
    using R = LengthFraming::Result;
    const FramingRule sip = {"SIP", {"content-length", "l"}, {"content-type", "c"}, 65536, 65536, true};
    std::string head = "INVITE sip:a@b SIP/2.0\r\n";
    while (head.size() <= sip.maxHead) head += "xxxxxx\r\n";
    LengthFraming framing(sip);
    std::string message;
    std::string reason;
    size_t fed = 0;
    R result = R::NeedMore;
    for (; fed < head.size() && result == R::NeedMore; fed += 1460) {
        framing.Append(std::string_view(head).substr(fed, 1460));
        result = framing.Take(message, reason);
    }
    EXPECT_EQ(result, R::Refused);
    EXPECT_EQ(reason, "no end of the SIP header block within 65536 bytes");
    EXPECT_GT(fed, sip.maxHead);
    EXPECT_LE(fed, sip.maxHead + 1460) << "refused in the read that passed the limit";
    framing.Append("\r\n\r\n");
    EXPECT_EQ(framing.Take(message, reason), R::Refused);
    EXPECT_EQ(reason, "no end of the SIP header block within 65536 bytes");
    // The whole head at once, its end past the limit.
    size_t total = 0;
    EXPECT_EQ(LengthFraming::Measure(sip, head + "\r\n", total, reason), R::Refused);
    EXPECT_EQ(reason, "SIP header block over 65536 bytes");
    // A head of exactly the largest size is read.
    const std::string most = head.substr(0, sip.maxHead - 13) + std::string(9, 'y') + "\r\n\r\n";
    ASSERT_EQ(most.size(), sip.maxHead);
    EXPECT_EQ(LengthFraming::Measure(sip, most, total, reason), R::Message) << reason;
    framing.Clear();
    framing.Append(most);
    EXPECT_EQ(framing.Take(message, reason), R::Message) << reason;
    EXPECT_EQ(message, most);
}

// Measure and Take on one framer: the head's size once it is whole, the
// message cut without the keep-alives that came before it.
TEST(LengthFraming, MeasureThenTake) {
    using R = LengthFraming::Result;
    LengthFraming framing(kRule);
    size_t total = 0;
    std::string reason;
    framing.Append("\r\nA\r\nl: 2\r\n");
    EXPECT_EQ(framing.Measure(total, reason), R::NeedMore);
    EXPECT_EQ(framing.HeadSize(), std::string::npos);
    framing.Append("\r\nx");
    EXPECT_EQ(framing.Measure(total, reason), R::NeedMore);
    EXPECT_EQ(framing.HeadSize(), 13u);
    framing.Append("yB");
    EXPECT_EQ(framing.Measure(total, reason), R::Message);
    EXPECT_EQ(total, 15u);
    std::string message;
    EXPECT_EQ(framing.Take(message, reason), R::Message);
    EXPECT_EQ(message, "A\r\nl: 2\r\n\r\nxy");
    EXPECT_EQ(framing.Bytes(), "B");
}

}  // namespace
