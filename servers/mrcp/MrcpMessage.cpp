/*
 * MRCP messages are read and completed as plain strings; no parsed form is kept, so each call
 * searches the text again. FindBodyStart, which finds where a header block ends, underlies most of
 * the readers. In version 1 the MRCP text is the body of an RTSP message and MrcpPart cuts it out,
 * while in version 2 the message is used whole; MrcpHeaders, RequestId and BodyParts build on
 * that. When a template is filled, FillContentLength has to come after the marks in the body,
 * because it counts the body as it stands.
 */
#include "MrcpMessage.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "TarnLog.h"
#include "TarnUtils.h"

namespace {

constexpr size_t kMaxHeaderValue = 2000;

// Without the unsigned cast, bytes from 0x80 up, as in UTF-8 text, could be negative and be
// skipped as blanks at the start of a body.
bool Printable(char c) { return static_cast<unsigned char>(c) > 32; }

// The body start of text (see MrcpMessage::BodyStart), without the log.
size_t FindBodyStart(const std::string& text) {
    size_t end = std::string::npos;
    // The marks are tried in order of preference, not of position: a bare "\n\n" counts only when
    // the text holds neither of the other two.
    for (const char* mark : {"\r\n\r\n", "\r\r", "\n\n"}) {
        const size_t found = text.find(mark);
        if (found != std::string::npos) {
            end = found + std::strlen(mark);
            break;
        }
    }
    // No mark gives npos, but a header block with nothing printable after it gives text.size(), so
    // callers can tell a missing end of headers from an empty body.
    if (end == std::string::npos) return end;
    while (end < text.size() && !Printable(text[end])) ++end;
    return end;
}

size_t SkipBlanks(const std::string& text, size_t at) {
    while (at < text.size() && text[at] == ' ') ++at;
    return at;
}

// Returns at unchanged when no digit stands there, which is how IsMethod notices a missing request
// id.
size_t SkipDigits(const std::string& text, size_t at) {
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    return at;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t begin = 0;
    // The test includes text.size(), so text ending in '\n' yields a last empty line and empty
    // text yields one empty line. A '\r' stays on its line: "a\r\nb" gives "a\r" and "b".
    while (begin <= text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return lines;
}

// The boundary named by a multipart Content-Type line: quoted or not.
std::string Boundary(const std::string& line) {
    // Only the label is matched without regard to case; the boundary is cut from the original
    // line, since delimiters in the body must match it exactly.
    const size_t label = TarnUtils::ToLower(line).find("boundary=");
    if (label == std::string::npos) return "";
    size_t begin = label + 9;
    if (begin < line.size() && line[begin] == '"') {
        const size_t close = line.find('"', begin + 1);
        // An unclosed quote counts as no boundary, and BodyParts then returns no parts.
        return close == std::string::npos ? "" : line.substr(begin + 1, close - begin - 1);
    }
    size_t end = begin;
    while (end < line.size() && line[end] != ';' && line[end] != '\r' && line[end] != ' ') ++end;
    return line.substr(begin, end - begin);
}

}  // namespace

const char* const MrcpMessage::kLengthField = "$%#LEN$%^$";

void MrcpMessage::Fill(std::string& text, const std::string& name, const std::string& value) {
    const std::string mark = "$$$" + name + "$$$";
    size_t at = 0;
    while ((at = text.find(mark, at)) != std::string::npos) {
        text.replace(at, mark.size(), value);
        // Continuing behind the inserted value keeps a value that itself contains the mark from
        // being replaced again without end.
        at += value.size();
    }
}

void MrcpMessage::FillContentLength(std::string& text) {
    const std::string mark = "$$$CLEN$$$";
    const size_t field = text.find(mark);
    if (field == std::string::npos) return;
    // For "Content-Length: $$$CLEN$$$\r\n\r\nabcd" the empty line is found at 26 and the text is
    // 34 long, so the body counts 34 - 30 = 4 bytes.
    const size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) {
        Fill(text, "CLEN", "0");
        return;
    }
    // The field stands in the header: the body after the empty line does
    // not change when it is filled.
    const size_t body = text.size() - (end + 4);
    Fill(text, "CLEN", std::to_string(body));
}

void MrcpMessage::FillLengthField(std::string& text) {
    const std::string field = kLengthField;
    const std::string length = TarnUtils::itos(static_cast<int32_t>(text.size()), 10);
    size_t at = 0;
    while ((at = text.find(field, at)) != std::string::npos) {
        text.replace(at, field.size(), length);
        at += length.size();
    }
}

size_t MrcpMessage::BodyStart(const std::string& text) {
    const size_t start = FindBodyStart(text);
    if (start == std::string::npos && g_pLog != nullptr)
        g_pLog->log(LOG_VERBOSE, "Could not terminate MRCP packet body '%s'\n", text.c_str());
    return start;
}

std::string MrcpMessage::HeaderValue(const std::string& text, const std::string& label) {
    const size_t start = FindBodyStart(text);
    const std::string head = start == std::string::npos ? text : text.substr(0, start);
    // The search stops at the end of the headers, so body text cannot match. The value starts
    // right behind the label: "CSeq:" on "CSeq: 12" gives "12", while "CSeq" would leave the colon
    // in the value.
    const size_t found = TarnUtils::ToLower(head).find(TarnUtils::ToLower(label));
    if (found == std::string::npos) return "";
    size_t begin = SkipBlanks(head, found + label.size());
    size_t end = begin;
    while (end < head.size() && head[end] != '\r' && head[end] != '\n') ++end;
    // The cap applies before trailing spaces are removed, so the result can be shorter than the
    // cap even for a longer value.
    std::string value = head.substr(begin, std::min(end - begin, kMaxHeaderValue));
    while (!value.empty() && value.back() == ' ') value.pop_back();
    return value;
}

std::vector<std::string> MrcpMessage::HeaderLines(const std::string& part) {
    const size_t start = FindBodyStart(part);
    const std::string head = start == std::string::npos ? part : part.substr(0, start);
    std::vector<std::string> lines;
    for (const std::string& line : Lines(head)) {
        std::string trimmed = TarnUtils::TrimNotAlphaNum(TarnUtils::TrimNotAlphaNum(line, true), false);
        if (!trimmed.empty()) lines.push_back(trimmed);
    }
    return lines;
}

std::string MrcpMessage::Body(const std::string& part) {
    const size_t start = FindBodyStart(part);
    return start == std::string::npos ? std::string() : part.substr(start);
}

std::vector<std::string> MrcpMessage::ParameterLines(const std::string& message) {
    const size_t start = FindBodyStart(message);
    if (start == std::string::npos) return {};
    // The first line of the body is passed over and the rest are returned, including those behind
    // a further empty line. A body of a single line without '\n' has no parameters.
    const size_t first = message.find('\n', start);
    if (first == std::string::npos) return {};
    std::vector<std::string> lines;
    for (std::string& line : Lines(message.substr(first + 1))) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

std::string MrcpMessage::MrcpPart(const std::string& message, int version) {
    if (version == 2) return message;
    const size_t start = FindBodyStart(message);
    // A version 1 message whose headers do not end gives an empty part, from which RequestId
    // returns an empty string and BodyParts no parts.
    return start == std::string::npos ? std::string() : message.substr(start);
}

std::string MrcpMessage::MrcpHeaders(const std::string& message, int version) {
    const std::string part = MrcpPart(message, version);
    const size_t end = part.find("\r\n\r\n");
    // Two bytes of the mark are kept, so the last header line still ends in "\r\n".
    return end == std::string::npos ? part : part.substr(0, end + 2);
}

std::string MrcpMessage::RequestId(const std::string& message, const std::string& method, int version) {
    const std::string part = MrcpPart(message, version);
    const std::string line = part.substr(0, part.find("\r\n"));
    // The method is looked for anywhere in the first line because its place differs by version:
    // "SPEAK 543257 MRCP/1.0" and "MRCP/2.0 154 SPEAK 543257" both give "543257". Anything but a
    // digit after the method gives an empty string.
    const size_t found = line.find(method + " ");
    if (found == std::string::npos) return "";
    const size_t begin = SkipBlanks(line, found + method.size());
    return line.substr(begin, SkipDigits(line, begin) - begin);
}

std::vector<std::string> MrcpMessage::BodyParts(const std::string& message, int version) {
    const std::string headers = MrcpHeaders(message, version);
    for (const std::string& line : Lines(headers)) {
        const std::string lower = TarnUtils::ToLower(line);
        // The type and the word multipart must stand on the same line; a header folded onto a
        // second line is not joined.
        if (lower.find("content-type:") == std::string::npos || lower.find("multipart") == std::string::npos) continue;
        const std::string boundary = Boundary(line);
        if (boundary.empty()) {
            if (g_pLog != nullptr) g_pLog->log(LOG_INFO, "Multipart content with no boundaries ignored\n");
            return {};
        }
        // The parts between the delimiters; the preamble and what follows
        // the closing delimiter are not parts.
        const std::string delimiter = "--" + boundary;
        const std::string body = Body(MrcpPart(message, version));
        std::vector<std::string> parts;
        size_t at = body.find(delimiter);
        // With boundary b, "--b\r\nA\r\n--b--" has delimiters at 0 and 8. The first pass takes the
        // bytes from 3 up to 6, "\r\nA", leaving out the line break that belongs to the next
        // delimiter; the second sees "--" at 11 and ends.
        while (at != std::string::npos) {
            size_t begin = at + delimiter.size();
            if (body.compare(begin, 2, "--") == 0) break;
            const size_t next = body.find(delimiter, begin);
            // Text after a delimiter counts as a part only when another delimiter follows, so a
            // part that was cut short is left out.
            if (next == std::string::npos) break;
            size_t end = next;
            if (end >= 2 && body.compare(end - 2, 2, "\r\n") == 0) end -= 2;
            parts.push_back(body.substr(begin, end > begin ? end - begin : 0));
            at = next;
        }
        return parts;
    }
    const std::string part = MrcpPart(message, version);
    // Without a multipart type the whole MRCP part, headers included, is the only part, provided
    // its headers end.
    if (part.empty() || FindBodyStart(part) == std::string::npos) return {};
    return {part};
}

bool MrcpMessage::IsMethod(const std::string& message, const std::string& method, int version) {
    if (version != 2) {
        // Only "\r\n\r\n" is accepted here and no blanks are skipped after it, so the method must
        // be the very first text of the body.
        const size_t crlf = message.find("\r\n\r\n");
        if (crlf == std::string::npos) return false;
        const std::string text = message.substr(crlf + 4);
        if (text.compare(0, method.size(), method) != 0) return false;
        size_t at = method.size();
        // The space is required so that a method does not match a longer name that begins with it,
        // as STOP would match STOPPED.
        if (at >= text.size() || text[at] != ' ') return false;
        at = SkipBlanks(text, at);
        const size_t digits = SkipDigits(text, at);
        if (digits == at) return false;
        at = SkipBlanks(text, digits);
        return text.compare(at, 8, "MRCP/1.0") == 0;
    }
    if (!IsVersion2(message)) return false;
    // Index 8 is the space after "MRCP/2.0", and IsVersion2 has made sure a digit follows it. In
    // "MRCP/2.0 154 SPEAK 543257" this passes over 154 and stops at 12; the next step reaches the
    // method at 13.
    size_t at = SkipDigits(message, SkipBlanks(message, 8));
    at = SkipBlanks(message, at);
    if (message.compare(at, method.size(), method) != 0) return false;
    at += method.size();
    if (at >= message.size() || message[at] != ' ') return false;
    at = SkipBlanks(message, at);
    const size_t digits = SkipDigits(message, at);
    if (digits == at) return false;
    at = SkipBlanks(message, digits);
    // The line must end right after the request id. An event carries a request state there, so it
    // is not taken for a request.
    return message.compare(at, 2, "\r\n") == 0;
}

bool MrcpMessage::IsVersion2(const std::string& message) {
    return message.compare(0, 9, "MRCP/2.0 ") == 0 && message.size() > 9 &&
           std::isdigit(static_cast<unsigned char>(message[9]));
}

bool MrcpMessage::SplitParameter(const std::string& line, std::string& name, std::string& value) {
    const std::vector<std::string> pieces = TarnUtils::Split(line, ':');
    // A line that does not split into exactly two pieces is refused, and name and value keep what
    // they held before.
    if (pieces.size() != 2) return false;
    name = TarnUtils::TrimNotAlphaNum(TarnUtils::TrimNotAlphaNum(pieces[0], true), false);
    value = TarnUtils::TrimNotAlphaNum(TarnUtils::TrimNotAlphaNum(pieces[1], true), false);
    return true;
}
