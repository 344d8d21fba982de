// Cutting a byte stream into messages framed the way SIP over TCP, RTSP,
// MRCP and HTTP frame them: a header block up to its empty line, then a
// body whose length one header gives. Each protocol states its rule as
// data; one routine reads every stream by its rule. A length that is
// missing where a body is announced, negative, not a plain number, given
// twice with different values or over the protocol's largest message is
// a clear refusal with the reason, never a silent 0.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct FramingRule {
    const char* name;                        // the protocol, in reasons
    std::vector<std::string> lengthHeaders;  // the names that give the body's length, lower case
    std::vector<std::string> bodyHeaders;    // names that announce a body: without a length it is refused
    size_t maxHead;                          // the largest header block, its empty line included
    size_t maxBody;                          // the largest body
    bool skipBlankLines;                     // line ends before a message are keep-alives
};

class LengthFraming {
public:
    enum class Result { NeedMore, Message, Refused };

    // The size of the first message of bytes (blank lines before it
    // included when the rule skips them). Message: total is its size;
    // NeedMore: not all of it is there yet; Refused: reason says why.
    static Result Measure(const FramingRule& rule, const std::string& bytes, size_t& total, std::string& reason);
    // Cuts the first whole message off buffer (without the blank lines
    // before it) into message.
    static Result Take(const FramingRule& rule, std::string& buffer, std::string& message, std::string& reason);
};
