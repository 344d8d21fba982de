// Cutting a byte stream into messages framed the way SIP over TCP, RTSP,
// MRCP and HTTP frame them: a header block up to its empty line, then a
// body whose length one header gives. Each protocol states its rule as
// data; one routine reads every stream by its rule. A length that is
// missing where a body is announced, negative, not a plain number, given
// twice with different values or over the protocol's largest message is
// a clear refusal with the reason, never a silent 0.
//
// Lines end with CR LF. A line that begins with a blank continues the
// header before it (RFC 3261 7.3.1, RFC 7230 3.2.4): the line end and the
// blanks read as one space, so a folded "Content-Length:\r\n 0" is 0.
//
// Measuring is linear in the bytes of the stream, whatever they are and
// however they are cut into reads: the head is never looked at past the
// rule's largest head, each header is read once when its line is whole,
// and a stream's framer resumes where its last read stopped (a head that
// trickles in, or a body behind a whole head, costs nothing again).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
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

    // The framer of one stream; the rule must outlive it.
    explicit LengthFraming(const FramingRule& rule);

    // What a read gave.
    void Append(const char* data, size_t size) { m_sBytes.append(data, size); }
    void Append(std::string_view data) { m_sBytes.append(data); }
    // Cuts the first whole message (without the blank lines before it)
    // off the stream into message. Refused: reason says why, and so does
    // every later call until Clear.
    Result Take(std::string& message, std::string& reason);
    // The size of the first message without cutting it. Message: total is
    // its size; NeedMore: not all of it is there yet.
    Result Measure(size_t& total, std::string& reason);
    // Where the first message's head ends (just past its empty line), once
    // it is whole; npos before.
    size_t HeadSize() const { return m_nHeadEnd; }
    // The bytes read and not yet taken.
    const std::string& Bytes() const { return m_sBytes; }
    // Drops the first n bytes read, between two messages (a keep-alive the
    // reader has answered itself); measuring starts again behind them.
    void Drop(size_t n) {
        m_sBytes.erase(0, n);
        Restart();
    }
    // Drops every byte and every refusal (a new connection).
    void Clear();

    // One look at a whole text, with a framer of its own. Measure: the
    // size of the first message of bytes (blank lines before it included
    // when the rule skips them). Take: cuts the first whole message off
    // buffer (without the blank lines before it) into message.
    static Result Measure(const FramingRule& rule, const std::string& bytes, size_t& total, std::string& reason);
    static Result Take(const FramingRule& rule, std::string& buffer, std::string& message, std::string& reason);

private:
    // Measures the first message of bytes, which hold what the last call
    // saw and perhaps more behind it.
    Result Scan(std::string_view bytes, size_t& total, std::string& reason);
    // The CR of the line end that ends the line being read, within the
    // first `bound` bytes; npos when it is not there (yet).
    size_t FindLineEnd(std::string_view bytes, size_t bound);
    // Reads the header field held since its last line came; false (with
    // reason) when it refuses the stream.
    bool ReadField(std::string_view bytes, std::string& reason);
    Result Refuse(const std::string& why, std::string& reason);
    void Restart();

    const FramingRule* m_pRule;
    std::string m_sBytes;
    // Where measuring the first message stands.
    size_t m_nStart = 0;         // where the message begins (past the blank lines skipped)
    bool m_bStarted = false;     // a byte of the message has been seen
    bool m_bStartLine = true;    // the line being read is the start line
    size_t m_nLine = 0;          // the line being read
    size_t m_nSearched = 0;      // its end is not before this
    size_t m_nField = std::string::npos;  // the header field held, its folded lines included
    size_t m_nFieldEnd = 0;
    bool m_bHaveLength = false;
    bool m_bAnnounced = false;
    size_t m_nLength = 0;
    size_t m_nHeadEnd = std::string::npos;
    std::string m_sRefusal;
};
