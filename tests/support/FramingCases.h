// The raw-bytes cases every length-framed protocol is read against: split
// and merged reads, lengths 0, the largest, one over it, "12x", "-1",
// missing, given twice and folded onto the next line. Each protocol's tests feed them to its own
// framer.
#pragma once

#include <string>
#include <vector>

namespace vesk::test {

struct FramingCase {
    std::string name;
    std::vector<std::string> reads;
    std::vector<std::string> messages;  // whole, in order, as cut
    bool refused;                       // the stream is refused (after the messages)
};

// A message of the protocol: its start line, a CSeq, the length header
// (none when length is empty) and the body.
inline std::string FramedMessage(const std::string& startLine, const std::string& lengthHeader, const std::string& length,
                                 const std::string& body, const std::string& more = "") {
    return startLine + "\r\nCSeq: 1\r\n" + (length.empty() ? "" : lengthHeader + ": " + length + "\r\n") + more + "\r\n" +
           body;
}

inline std::vector<FramingCase> FramingCases(const std::string& startLine, const std::string& lengthHeader,
                                             size_t maxBody) {
    auto message = [&](const std::string& body) {
        return FramedMessage(startLine, lengthHeader, std::to_string(body.size()), body);
    };
    const std::string a = message("hello");
    const std::string b = message("");
    const std::string largest = message(std::string(maxBody, 'm'));
    const std::string missing = FramedMessage(startLine, lengthHeader, "", "");
    const std::string twiceSame = FramedMessage(startLine, lengthHeader, "3", "abc", lengthHeader + ": 3\r\n");
    // RFC 3261 7.3.1 (RFC 7230 3.2.4 alike): a line end and the blanks
    // after it within a header value read as one space.
    const std::string folded = FramedMessage(startLine, lengthHeader, "\r\n 5", "hello");
    const size_t inHead = a.find("CSeq") + 2;
    const size_t inBlank = a.find("\r\n\r\n") + 2;
    const size_t inBody = a.size() - 2;
    return {
        {"two messages in one read", {a + b}, {a, b}, false},
        {"split in the head, the empty line and the body",
         {a.substr(0, inHead), a.substr(inHead, inBlank - inHead), a.substr(inBlank, inBody - inBlank), a.substr(inBody)},
         {a},
         false},
        {"a message and half the next", {b + a.substr(0, inBlank), a.substr(inBlank)}, {b, a}, false},
        {"length 0", {b}, {b}, false},
        {"the largest body", {largest}, {largest}, false},
        {"the largest body plus one", {FramedMessage(startLine, lengthHeader, std::to_string(maxBody + 1), "x")}, {}, true},
        {"length 12x", {FramedMessage(startLine, lengthHeader, "12x", "x")}, {}, true},
        {"length -1", {FramedMessage(startLine, lengthHeader, "-1", "x")}, {}, true},
        {"length 99999999999999999999", {FramedMessage(startLine, lengthHeader, "99999999999999999999", "x")}, {}, true},
        {"no length: no body", {missing + b}, {missing, b}, false},
        {"the same length twice", {twiceSame}, {twiceSame}, false},
        {"two lengths that differ", {FramedMessage(startLine, lengthHeader, "3", "abcd", lengthHeader + ": 4\r\n")}, {}, true},
        {"incomplete body waits", {a.substr(0, a.size() - 1)}, {}, false},
        {"a folded length", {folded + b}, {folded, b}, false},
    };
}

}  // namespace vesk::test
