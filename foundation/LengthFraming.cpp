/*
 * Finds where one message ends in a growing buffer and cuts it off. Scan does the measuring for
 * both forms of Take and Measure: it walks the head line by line with FindLineEnd, holds each
 * field until the next line shows that it is not folded, then lets ReadField pick out the body
 * length. Its position is kept in members as offsets into the buffer, so bytes may be added behind
 * but not removed in front without resetting them. A refusal is kept apart from that position and
 * outlasts Restart.
 */
#include "LengthFraming.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

// name (as sent) is one of names (lower case).
bool Named(const std::vector<std::string>& names, std::string_view name) {
    return std::any_of(names.begin(), names.end(), [name](const std::string& known) {
        // The sizes are compared first because std::equal reads as many characters of name as
        // known has. Only name is lowered, so a rule entry with a capital letter would match
        // nothing.
        return known.size() == name.size() &&
               std::equal(known.begin(), known.end(), name.begin(),
                          [](char a, unsigned char b) { return a == static_cast<char>(std::tolower(b)); });
    });
}

// A header value as one line: every line end with the blanks after it is
// one space; blanks around the value dropped.
std::string Unfolded(std::string_view value) {
    std::string text;
    text.reserve(value.size());
    for (size_t at = 0; at < value.size(); ++at) {
        if (value[at] == '\r' && at + 1 < value.size() && value[at + 1] == '\n') {
            at += 2;
            while (at < value.size() && IsBlank(value[at])) ++at;
            // The loop's own increment follows, so this steps back to land on the first character
            // after the blanks. "\r\n 0" becomes " 0" here and "0" after the trim below.
            --at;
            text += ' ';
            continue;
        }
        text += value[at];
    }
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The body length a header value gives: false with reason when it is not
// a plain decimal number within the rule's largest body.
bool ReadLength(const FramingRule& rule, const std::string& header, const std::string& value, size_t& length,
                std::string& reason) {
    const std::string shown = "'" + value.substr(0, 40) + "'";
    if (value.empty()) {
        reason = header + " is empty";
        return false;
    }
    const bool negative = value[0] == '-';
    const size_t first = negative ? 1 : 0;
    // The sign is set aside first, so "-5" passes this test and is refused below as negative,
    // while "-" alone, "+5" and "5 6" are refused here.
    if (first == value.size() || !std::all_of(value.begin() + static_cast<long>(first), value.end(),
                                              [](unsigned char c) { return std::isdigit(c) != 0; })) {
        reason = header + " " + shown + " is not a number";
        return false;
    }
    if (negative) {
        reason = header + " " + shown + " is negative";
        return false;
    }
    // Leading zeros do not count: "0042" has 2 digits, and "000" counts as 1. The limit of 18
    // keeps the sum below within a 64-bit size_t, so an overlong number is refused rather than
    // wrapped to a small one.
    const size_t digits = value.find_first_not_of('0') == std::string::npos ? 1 : value.size() - value.find_first_not_of('0');
    size_t number = 0;
    for (char c : value) number = digits > 18 ? number : number * 10 + static_cast<size_t>(c - '0');
    if (digits > 18 || number > rule.maxBody) {
        reason = header + " " + shown + " is over the largest body of " + std::to_string(rule.maxBody) + " bytes";
        return false;
    }
    length = number;
    return true;
}

}  // namespace

LengthFraming::LengthFraming(const FramingRule& rule) : m_pRule(&rule) {}

// Leaves m_sBytes and m_sRefusal alone: bytes behind a taken message are still to be measured, and
// a refused stream stays refused after Drop.
void LengthFraming::Restart() {
    m_nStart = 0;
    m_bStarted = false;
    m_bStartLine = true;
    m_nLine = 0;
    m_nSearched = 0;
    m_nField = std::string::npos;
    m_nFieldEnd = 0;
    m_bHaveLength = false;
    m_bAnnounced = false;
    m_nLength = 0;
    m_nHeadEnd = std::string::npos;
}

void LengthFraming::Clear() {
    m_sBytes.clear();
    m_sRefusal.clear();
    Restart();
}

LengthFraming::Result LengthFraming::Refuse(const std::string& why, std::string& reason) {
    m_sRefusal = why;
    reason = why;
    return Result::Refused;
}

size_t LengthFraming::FindLineEnd(std::string_view bytes, size_t bound) {
    // The LF of a CR LF; the CR before it belongs to the same line.
    size_t from = std::max(m_nSearched, m_nLine + 1);
    while (from < bound) {
        const void* hit = std::memchr(bytes.data() + from, '\n', bound - from);
        if (hit == nullptr) break;
        const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - bytes.data());
        // An LF without a CR before it does not end the line, and the search goes on behind it.
        // Starting at m_nLine + 1 or later keeps at - 1 inside the current line.
        if (bytes[at - 1] == '\r') return at - 1;
        from = at + 1;
    }
    // The next call starts at bound. If a read ended between CR and LF, the LF is then the first
    // byte looked at and its CR is still found just before it.
    m_nSearched = std::max(m_nSearched, bound);
    return std::string::npos;
}

bool LengthFraming::ReadField(std::string_view bytes, std::string& reason) {
    if (m_nField == std::string::npos) return true;
    const std::string_view field = bytes.substr(m_nField, m_nFieldEnd - m_nField);
    // Cleared before any return, so that a field is read once only.
    m_nField = std::string::npos;
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos) return true;  // names nothing
    size_t nameEnd = colon;
    while (nameEnd > 0 && IsBlank(field[nameEnd - 1])) --nameEnd;
    const std::string_view name = field.substr(0, nameEnd);
    // Only noted here, because the length header may come later in the head; Scan decides at the
    // empty line.
    if (Named(m_pRule->bodyHeaders, name)) m_bAnnounced = true;
    if (!Named(m_pRule->lengthHeaders, name)) return true;
    size_t value = 0;
    std::string why;
    if (!ReadLength(*m_pRule, std::string(name), Unfolded(field.substr(colon + 1)), value, why)) {
        Refuse(why, reason);
        return false;
    }
    // The numbers are compared, not the texts, so "5" and "05" agree and a repeated equal length
    // is accepted.
    if (m_bHaveLength && value != m_nLength) {
        Refuse("two body lengths that differ (" + std::to_string(m_nLength) + " and " + std::to_string(value) + ")",
               reason);
        return false;
    }
    m_bHaveLength = true;
    m_nLength = value;
    return true;
}

LengthFraming::Result LengthFraming::Scan(std::string_view bytes, size_t& total, std::string& reason) {
    if (!m_sRefusal.empty()) {
        reason = m_sRefusal;
        return Result::Refused;
    }
    // Once the head is whole, later calls skip to the size check at the end, however many reads
    // the body takes.
    if (m_nHeadEnd == std::string::npos) {
        if (!m_bStarted) {
            if (m_pRule->skipBlankLines) {
                while (m_nStart < bytes.size() && IsLineEnd(bytes[m_nStart])) ++m_nStart;
            }
            if (m_nStart == bytes.size()) return Result::NeedMore;
            m_bStarted = true;
            m_nLine = m_nSearched = m_nStart;
        }
        // Nothing past the largest head is looked at.
        const size_t limit = m_nStart + m_pRule->maxHead;
        const size_t bound = std::min(bytes.size(), limit);
        for (;;) {
            const size_t end = FindLineEnd(bytes, bound);
            if (end == std::string::npos) {
                // Without a line end, more bytes can help only while the buffer has not gone past
                // the limit.
                if (bytes.size() <= limit) return Result::NeedMore;
                const std::string name = m_pRule->name;
                const std::string most = std::to_string(m_pRule->maxHead);
                // Once, as the stream is refused: does the head end at all?
                const bool ends = bytes.find("\r\n\r\n", m_nStart) != std::string_view::npos;
                return Refuse(ends ? name + " header block over " + most + " bytes"
                                   : "no end of the " + name + " header block within " + most + " bytes",
                              reason);
            }
            if (m_bStartLine) {
                m_bStartLine = false;
            } else if (end == m_nLine) {
                // The last field has no line after it to release it, so the empty line does. For
                // "A\r\nContent-Length: 2\r\n\r\nhi" that line starts at 22, the head ends at 24
                // and total becomes 26.
                if (!ReadField(bytes, reason)) return Result::Refused;
                m_nHeadEnd = end + 2;
                break;
            } else if (IsBlank(bytes[m_nLine])) {
                // A folded line continues the field before it (after the
                // start line it names nothing).
                if (m_nField != std::string::npos) m_nFieldEnd = end;
            } else {
                if (!ReadField(bytes, reason)) return Result::Refused;
                m_nField = m_nLine;
                m_nFieldEnd = end;
            }
            m_nLine = m_nSearched = end + 2;
        }
        // With neither a length nor an announcing header, m_nLength stays 0 and the message ends
        // with its head.
        if (!m_bHaveLength && m_bAnnounced) {
            return Refuse("a body without " +
                              (m_pRule->lengthHeaders.empty() ? std::string("length") : m_pRule->lengthHeaders[0]),
                          reason);
        }
    }
    // Counted from the start of bytes, so it includes the blank lines before m_nStart.
    total = m_nHeadEnd + m_nLength;
    return bytes.size() < total ? Result::NeedMore : Result::Message;
}

LengthFraming::Result LengthFraming::Measure(size_t& total, std::string& reason) {
    return Scan(m_sBytes, total, reason);
}

LengthFraming::Result LengthFraming::Take(std::string& message, std::string& reason) {
    // Keep-alives before a message go as they come.
    if (m_pRule->skipBlankLines && !m_bStarted && m_sRefusal.empty()) {
        size_t lead = 0;
        while (lead < m_sBytes.size() && IsLineEnd(m_sBytes[lead])) ++lead;
        m_sBytes.erase(0, lead);
        // An earlier Measure may have moved m_nStart over blank lines that are now erased, so the
        // offset has to go back with them.
        m_nStart = 0;
    }
    size_t total = 0;
    const Result result = Scan(m_sBytes, total, reason);
    if (result != Result::Message) return result;
    // After a Measure that had already begun the message, the blank lines are still in the buffer;
    // m_nStart leaves them out of message, and the erase below removes them too.
    message.assign(m_sBytes, m_nStart, total - m_nStart);
    m_sBytes.erase(0, total);
    Restart();
    return result;
}

LengthFraming::Result LengthFraming::Measure(const FramingRule& rule, const std::string& bytes, size_t& total,
                                             std::string& reason) {
    LengthFraming framing(rule);
    return framing.Scan(bytes, total, reason);
}

LengthFraming::Result LengthFraming::Take(const FramingRule& rule, std::string& buffer, std::string& message,
                                          std::string& reason) {
    if (rule.skipBlankLines) {
        size_t lead = 0;
        while (lead < buffer.size() && IsLineEnd(buffer[lead])) ++lead;
        if (lead > 0) buffer.erase(0, lead);
    }
    size_t total = 0;
    LengthFraming framing(rule);
    const Result result = framing.Scan(buffer, total, reason);
    // On NeedMore or Refused the buffer keeps all but its leading blank lines. The framer is
    // local, so the next call measures from the beginning again and finds a refusal anew.
    if (result != Result::Message) return result;
    message.assign(buffer, 0, total);
    buffer.erase(0, total);
    return result;
}
