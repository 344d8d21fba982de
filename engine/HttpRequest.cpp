/*
 * Turns received bytes into an HTTP request and provides helpers for its target, file path and
 * uploaded file. Parse leaves it to LengthFraming to find where the head and body end, then splits
 * the request line, keeps the header lines for Header to search, and copies the body once it is
 * complete. A caller that gets NeedMore calls again with the same framing and the same object,
 * since the head fields are filled only once. The remaining functions work on the text passed to
 * them and keep no state.
 */
#include "HttpRequest.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace {

std::string Lower(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // plain char can give for bytes above 0x7F.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string Trim(const std::string& text) {
    const size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos) return "";
    const size_t end = text.find_last_not_of(" \t\r");
    return text.substr(start, end - start + 1);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of attribute name in a header value ("a; name=value; ..."),
// quotes removed; found false when absent.
std::string Attribute(const std::string& header, const std::string& name, bool& found) {
    found = false;
    const std::string lower = Lower(header);
    for (size_t at = lower.find(name + "="); at != std::string::npos; at = lower.find(name + "=", at + 1)) {
        // The name must start an attribute: a search for "name" also hits the end of "filename=",
        // where the character before is 'e', and goes on from there.
        if (at > 0 && lower[at - 1] != ' ' && lower[at - 1] != ';' && lower[at - 1] != '\t') continue;
        size_t start = at + name.size() + 1;
        found = true;
        if (start < header.size() && header[start] == '"') {
            const size_t end = header.find('"', start + 1);
            if (end == std::string::npos) return header.substr(start + 1);
            // The search runs on the lower-cased copy but the value is cut from the original, so
            // its case is kept; a multipart boundary depends on that.
            return header.substr(start + 1, end - start - 1);
        }
        const size_t end = header.find_first_of(";\r\n", start);
        return Trim(header.substr(start, end == std::string::npos ? std::string::npos : end - start));
    }
    return "";
}

}  // namespace

const FramingRule HttpRequest::kFraming = {"HTTP", {"content-length"}, {}, kMaxHead, kMaxBody, false};

HttpRequest::Status HttpRequest::Parse(const std::string& received) {
    LengthFraming framing(kFraming);
    framing.Append(received);
    return Parse(framing);
}

HttpRequest::Status HttpRequest::Parse(LengthFraming& framing) {
    // Noted before Measure runs, to tell the call that completes the head from later ones. That
    // first call parses the head even if the body is still due, so the headers can be read early;
    // later calls return NeedMore at once until the body is there.
    const bool headRead = framing.HeadSize() != std::string::npos;
    size_t total = 0;
    const LengthFraming::Result framed = framing.Measure(total, m_sRefusal);
    if (framed == LengthFraming::Result::Refused) return Status::Bad;
    if (framing.HeadSize() == std::string::npos || (headRead && framed == LengthFraming::Result::NeedMore)) {
        return Status::NeedMore;
    }
    const std::string& received = framing.Bytes();
    const size_t headEnd = framing.HeadSize() - 4;  // its empty line
    const size_t lineEnd = received.find("\r\n");
    const std::string line = received.substr(0, lineEnd);
    // Exactly three words: method, target, protocol.
    const size_t first = line.find(' ');
    const size_t second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
    // For "GET / HTTP/1.1" first is 3 and second is 5. A leading space, two spaces in a row, a
    // fourth word or an empty protocol is refused.
    if (first == 0 || second == std::string::npos || second == first + 1 || line.find(' ', second + 1) != std::string::npos ||
        second + 1 >= line.size()) {
        return Status::Bad;
    }
    // The method is stored in lower case, so callers have to compare with "get", not "GET"; target
    // and protocol keep their case.
    m_sMethod = Lower(line.substr(0, first));
    m_sTarget = line.substr(first + 1, second - first - 1);
    m_sProtocol = line.substr(second + 1);
    if (m_sProtocol.rfind("HTTP/", 0) != 0) return Status::Bad;
    m_sHead = received.substr(lineEnd + 2, headEnd - lineEnd - 2);
    m_bHeadComplete = true;
    // This check has to follow the filling of m_sHead, which is where Header looks.
    if (Lower(Header("Transfer-Encoding")).find("chunked") != std::string::npos) {
        m_sRefusal = "chunked bodies are not taken";
        return Status::Bad;
    }
    const size_t bodyStart = headEnd + 4;
    // The total covers head and body: 150 bytes with the body starting at 120 leave 30. It is set
    // before the NeedMore return, so the length is known while the body is still arriving.
    m_nContentLength = total - bodyStart;
    if (framed == LengthFraming::Result::NeedMore) return Status::NeedMore;
    m_sBody = received.substr(bodyStart, m_nContentLength);
    return Status::Complete;
}

std::string HttpRequest::Header(const std::string& name) const {
    const std::string sought = Lower(name) + ":";
    size_t at = 0;
    while (at < m_sHead.size()) {
        size_t end = m_sHead.find("\r\n", at);
        if (end == std::string::npos) end = m_sHead.size();
        const std::string line = m_sHead.substr(at, end - at);
        // The first matching line wins. The colon is part of the comparison, so "Host" does not
        // match "Hostname:". A missing header and an empty one both give "".
        if (Lower(line.substr(0, sought.size())) == sought) return Trim(line.substr(sought.size()));
        at = end + 2;
    }
    return "";
}

bool HttpRequest::ExpectsContinue() const { return Lower(Header("Expect")) == "100-continue"; }

std::string HttpRequest::PercentDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // "%2F" becomes 2 * 16 + 15 = 47, a slash. An incomplete or wrong sequence is copied as it
        // stands, and decoded text is not decoded again: "%252F" gives "%2F".
        if (text[i] == '%' && i + 2 < text.size() + 0 && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
            continue;
        }
        out += text[i];
    }
    return out;
}

void HttpRequest::SplitTarget(const std::string& target, std::string& path,
                              std::map<std::string, std::string>& query) {
    const size_t mark = target.find('?');
    path = target.substr(0, mark);
    if (mark == std::string::npos) return;
    const std::string items = target.substr(mark + 1);
    size_t at = 0;
    while (at <= items.size()) {
        size_t end = items.find('&', at);
        if (end == std::string::npos) end = items.size();
        const std::string item = items.substr(at, end - at);
        const size_t equals = item.find('=');
        // Names and values are lower-cased but not percent-decoded. "Run=On&&b" gives run = "on"
        // and b = ""; the empty item is skipped, and a repeated name keeps its last value.
        if (!item.empty()) query[Lower(item.substr(0, equals))] = equals == std::string::npos ? "" : Lower(item.substr(equals + 1));
        at = end + 1;
    }
}

std::string HttpRequest::SafeFileName(const std::string& path, bool& refused) {
    refused = false;
    // Decoding and the change of backslashes come before the checks, so "%2e%2e" and "..\" are
    // seen as the parent directory too.
    std::string name = PercentDecode(path);
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.find('\0') != std::string::npos) {
        refused = true;
        return "";
    }
    size_t at = 0;
    while (at <= name.size()) {
        size_t end = name.find('/', at);
        if (end == std::string::npos) end = name.size();
        // Compares whole path segments: "a/../b" is refused while "a..b" is allowed.
        if (name.compare(at, end - at, "..") == 0 && end - at == 2) {
            refused = true;
            return "";
        }
        at = end + 1;
    }
    while (!name.empty() && name[0] == '/') name.erase(0, 1);
    // "/" becomes "index.html" and "/docs/" becomes "docs/index.html".
    if (name.empty() || name.back() == '/') name += "index.html";
    return name;
}

// Returns the first part that carries a file name and passes over the others. The two outputs are
// written only when the result is true.
bool HttpRequest::ParseMultipart(const std::string& contentType, const std::string& body, std::string& fileName,
                                 std::string& data) {
    bool found = false;
    const std::string boundary = Attribute(contentType, "boundary", found);
    if (!found || boundary.empty() || boundary.size() > 200) return false;
    const std::string delimiter = "--" + boundary;
    size_t at = body.find(delimiter);
    while (at != std::string::npos) {
        size_t start = at + delimiter.size();
        if (body.compare(start, 2, "--") == 0) return false;  // the closing delimiter
        if (body.compare(start, 2, "\r\n") != 0) return false;
        start += 2;
        // The line break before a delimiter belongs to the delimiter, not to the data. That is why
        // the loop goes on at next + 2, where the dashes begin.
        const size_t next = body.find("\r\n" + delimiter, start);
        if (next == std::string::npos) return false;
        const std::string part = body.substr(start, next - start);
        const size_t headEnd = part.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            // The two extra characters keep the last header's line break, so the search in the
            // loop below finds an end for each line.
            const std::string head = part.substr(0, headEnd + 2);
            std::string disposition;
            size_t line = 0;
            while (line < head.size()) {
                const size_t end = head.find("\r\n", line);
                const std::string text = head.substr(line, end - line);
                // 20 is the length of "content-disposition:".
                if (Lower(text).rfind("content-disposition:", 0) == 0) disposition = text.substr(20);
                line = end + 2;
            }
            bool named = false;
            std::string name = Attribute(disposition, "filename", named);
            if (named) {
                // A name sent with a path keeps only its last part: "C:\docs\a.txt" gives "a.txt".
                const size_t slash = name.find_last_of("/\\");
                if (slash != std::string::npos) name = name.substr(slash + 1);
                if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) return false;
                fileName = name;
                data = part.substr(headEnd + 4);
                return true;
            }
        }
        at = next + 2;
    }
    return false;
}
