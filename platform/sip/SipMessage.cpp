/*
 * Indexes one received SIP message and judges whether it can be handled. The constructor runs
 * Read, which finds the bounds of start line, header block and body, fills the start-line members,
 * the fields and the body length in that order, and sets m_sProblem last. Fields are kept as
 * offsets into m_sText, with a separate string in m_Unfolded only for folded values. Lookups turn
 * the asked name into a number once and scan the fields in order. The index is filled even when a
 * problem is found, so callers have to ask for the problem separately.
 */
#include "SipMessage.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

namespace {

constexpr std::string_view kVersion = "SIP/2.0";

// RFC 3261 7.3.3 and the extensions that name compact forms (REFER, events).
const char* CompactName(char compact) {
    // The cast keeps bytes above 127 from reaching tolower as negative numbers, which would be
    // undefined.
    switch (std::tolower(static_cast<unsigned char>(compact))) {
        case 'i': return "call-id";
        case 'm': return "contact";
        case 'e': return "content-encoding";
        case 'l': return "content-length";
        case 'c': return "content-type";
        case 'f': return "from";
        case 's': return "subject";
        case 'k': return "supported";
        case 't': return "to";
        case 'v': return "via";
        case 'r': return "refer-to";
        case 'o': return "event";
        case 'u': return "allow-events";
        default: return nullptr;
    }
}

// The names every message's way asks for, numbered from 1: a field and a
// question compare by number when both are among them.
constexpr std::string_view kKnownNames[] = {
    "via", "from", "to", "call-id", "cseq", "contact", "content-length", "content-type", "record-route", "route",
    "max-forwards", "event", "subscription-state", "expires", "www-authenticate", "proxy-authenticate", "refer-to",
    "allow-events", "subject", "supported", "content-encoding",
};

// Both are places in kKnownNames counted from 1 (content-length is the seventh entry, record-route
// the ninth), so they must change when entries are inserted or moved before them.
constexpr int kContentLength = 7;
constexpr int kRecordRoute = 9;

bool Blank(char c) { return c == ' ' || c == '\t'; }

// The number of a known name (full or compact, any case), 0 for others.
int NameId(std::string_view name) {
    if (name.size() == 1) {
        if (const char* full = CompactName(name[0])) name = full;
    }
    if (name.empty()) return 0;
    const char first = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    for (size_t i = 0; i < std::size(kKnownNames); ++i) {
        const std::string_view known = kKnownNames[i];
        // Length and first letter are compared before strncasecmp is called. Only the asked name's
        // first letter was lowered, so the table's entries have to stay lower-case.
        if (known.size() == name.size() && known[0] == first &&
            strncasecmp(known.data() + 1, name.data() + 1, name.size() - 1) == 0) {
            return static_cast<int>(i) + 1;
        }
    }
    return 0;
}

// The result is a view into the same characters, not a copy; ReadFields depends on that when it
// works out a value's offset from its data pointer.
std::string_view TrimView(std::string_view text) {
    while (!text.empty() && (Blank(text.front()) || text.front() == '\r' || text.front() == '\n')) text.remove_prefix(1);
    while (!text.empty() && (Blank(text.back()) || text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    return text;
}

bool IsToken(std::string_view text) {
    static const auto kToken = [] {
        std::array<bool, 256> table{};
        for (int c = 0; c < 256; ++c) table[c] = std::isalnum(c) != 0;
        for (char c : std::string_view("-.!%*_+`'~")) table[static_cast<unsigned char>(c)] = true;
        return table;
    }();
    if (text.empty()) return false;
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return kToken[c]; });
}

bool AllDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::vector<std::string_view> Words(std::string_view text) {
    std::vector<std::string_view> words;
    // Every single space parts two words, so "a  b" gives "a", "" and "b", and an empty text gives
    // one empty word. Check counts on this to refuse a request line with extra spaces.
    for (size_t at = 0; at <= text.size();) {
        const size_t blank = text.find(' ', at);
        words.push_back(text.substr(at, blank == std::string_view::npos ? std::string_view::npos : blank - at));
        if (blank == std::string_view::npos) break;
        at = blank + 1;
    }
    return words;
}

// A Record-Route element: an optional display name, then <URI> with a
// scheme, then parameters.
bool IsNameAddr(std::string_view element) {
    // For example, "Bob <sip:a;lr>;x=1" passes with the display name "Bob", the URI "sip:a;lr",
    // the scheme "sip" and the rest ";x=1"; "sip:a" alone fails for want of brackets.
    const size_t open = element.find('<');
    const size_t close = open == std::string_view::npos ? open : element.find('>', open);
    if (close == std::string_view::npos) return false;
    const std::string_view uri = element.substr(open + 1, close - open - 1);
    const size_t colon = uri.find(':');
    if (colon == std::string_view::npos || colon == 0 || !IsToken(uri.substr(0, colon))) return false;
    if (uri.find_first_of(" \t<>\"") != std::string_view::npos) return false;
    const std::string_view display = TrimView(element.substr(0, open));
    const bool quoted = display.size() >= 2 && display.front() == '"' && display.back() == '"';
    bool words = true;
    for (std::string_view word : Words(display)) words = words && (word.empty() || IsToken(word));
    const std::string_view after = TrimView(element.substr(close + 1));
    return (display.empty() || quoted || words) && (after.empty() || after.front() == ';');
}

}  // namespace

// The text must be in place before Read runs, because every Span is an offset into it. Offsets,
// unlike views, also stay right when the message is copied or moved.
SipMessage::SipMessage(std::string text) : m_sText(std::move(text)) { Read(); }

std::string SipMessage::CanonicalName(std::string_view name) {
    name = TrimView(name);
    if (name.size() == 1) {
        if (const char* full = CompactName(name[0])) return full;
    }
    std::string lowered(name);
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lowered;
}

// Two header names alike: in any case, a compact form standing for its
// full name.
bool SameName(std::string_view one, std::string_view other) {
    if (one.size() == 1) {
        if (const char* full = CompactName(one[0])) one = full;
    }
    if (other.size() == 1) {
        if (const char* full = CompactName(other[0])) other = full;
    }
    return one.size() == other.size() && strncasecmp(one.data(), other.data(), one.size()) == 0;
}

bool SipMessage::Named(const Field& field, std::string_view name, int id) const {
    // When either side has a number, the numbers alone decide, so a known name never matches an
    // unknown one. The text is compared only when both are 0, which needs id to come from NameId
    // of the same trimmed name.
    if (id != 0 || field.id != 0) return id == field.id;
    return SameName(Piece(field.name), name);
}

// The view points into m_sText or m_Unfolded and must not outlive the message. A missing field and
// an empty one both give an empty view; Has tells them apart.
std::string_view SipMessage::Find(std::string_view name) const {
    name = TrimView(name);
    const int id = NameId(name);
    for (const Field& field : m_Fields) {
        if (Named(field, name, id)) return Value(field);
    }
    return {};
}

std::string_view SipMessage::Value(const Field& field) const {
    if (field.unfolded >= 0) return m_Unfolded[static_cast<size_t>(field.unfolded)];
    return Piece(field.value);
}

std::string SipMessage::Header(std::string_view name) const { return std::string(Find(name)); }

std::vector<std::string> SipMessage::Headers(std::string_view name) const {
    name = TrimView(name);
    const int id = NameId(name);
    std::vector<std::string> values;
    for (const Field& field : m_Fields) {
        if (Named(field, name, id)) values.emplace_back(Value(field));
    }
    return values;
}

bool SipMessage::Has(std::string_view name) const {
    name = TrimView(name);
    const int id = NameId(name);
    return std::any_of(m_Fields.begin(), m_Fields.end(), [&](const Field& field) { return Named(field, name, id); });
}

std::vector<std::string> SipMessage::Lines(std::string_view name) const {
    name = TrimView(name);
    const int id = NameId(name);
    std::vector<std::string> lines;
    for (const Field& field : m_Fields) {
        if (!Named(field, name, id)) continue;
        std::string line(Piece(field.line));
        // The line span still holds its folds. In "To: a\r\n\t b" the fold starts at 5 and its
        // blanks end at 9, so those four characters become one blank and the line reads "To: a b".
        for (size_t fold = line.find("\r\n"); fold != std::string::npos; fold = line.find("\r\n", fold)) {
            size_t end = fold + 2;
            while (end < line.size() && Blank(line[end])) ++end;
            line.replace(fold, end - fold, " ");
        }
        lines.push_back(line);
    }
    return lines;
}

// The results are positions in the raw text, so this walks m_sText itself and not the unfolded
// value.
bool SipMessage::FirstElement(std::string_view name, size_t& at, size_t& length) const {
    name = TrimView(name);
    const int id = NameId(name);
    for (const Field& field : m_Fields) {
        if (!Named(field, name, id)) continue;
        // The end comes from the line span, since a folded field's value span covers its first
        // line alone. If nothing follows the colon on that line, skipping CR and LF below moves on
        // into the continuation.
        const size_t end = field.line.at + field.line.length;
        size_t from = field.value.at;
        while (from < end && (Blank(m_sText[from]) || m_sText[from] == '\r' || m_sText[from] == '\n')) ++from;
        size_t to = from;
        for (bool quoted = false; to < end; ++to) {
            const char c = m_sText[to];
            // Inside quotes a backslash hides the next character, so an escaped quote does not end
            // the string. A backslash as the last character carries the index past the field,
            // which the clamp after the loop takes back.
            if (quoted && c == '\\') {
                ++to;
                continue;
            }
            if (c == '"') quoted = !quoted;
            if (c == ',' && !quoted) break;
        }
        to = std::min(to, end);
        while (to > from && (Blank(m_sText[to - 1]) || m_sText[to - 1] == '\r' || m_sText[to - 1] == '\n')) --to;
        // An empty first element ends the search: later fields of the same name are not tried, and
        // at and length stay untouched.
        if (to == from) return false;
        at = from;
        length = to - from;
        return true;
    }
    return false;
}

std::vector<std::string> SipMessage::SplitList(std::string_view value) {
    std::vector<std::string> elements;
    bool quoted = false;
    int angle = 0;
    size_t start = 0;
    for (size_t i = 0; i <= value.size(); ++i) {
        // A comma is supplied past the last character, so the final element is cut by the same
        // code as the others.
        const char c = i < value.size() ? value[i] : ',';
        if (quoted) {
            if (c == '\\') ++i;
            if (c == '"') quoted = false;
            continue;
        }
        if (c == '"') quoted = true;
        if (c == '<') ++angle;
        if (c == '>' && angle > 0) --angle;
        // Commas inside brackets are passed over, except the supplied final one. In "<sip:a,b>, c"
        // the comma at 6 is skipped at depth 1 and the one at 9 cuts, giving "<sip:a,b>" and "c".
        if (c != ',' || (angle > 0 && i < value.size())) continue;
        const std::string_view element = TrimView(value.substr(start, i - start));
        if (!element.empty()) elements.emplace_back(element);
        start = i + 1;
    }
    return elements;
}

// ---------------------------------------------------------------------------
// Reading

void SipMessage::Read() {
    const size_t blank = m_sText.find("\r\n\r\n");
    // Without an empty line the whole text counts as headers and the body is empty.
    m_nHeaderEnd = blank == std::string::npos ? m_sText.size() : blank;
    m_nBodyAt = blank == std::string::npos ? m_sText.size() : blank + 4;
    const size_t lineEnd = m_sText.find("\r\n");
    m_nStartLineEnd = lineEnd == std::string::npos || lineEnd > m_nHeaderEnd ? m_nHeaderEnd : lineEnd;
    // The order matters: ReadBody looks up Content-Length among the fields, and Check uses
    // everything read before it.
    ReadStartLine();
    if (m_nStartLineEnd < m_nHeaderEnd) ReadFields(m_nStartLineEnd + 2, m_nHeaderEnd);
    ReadBody();
    m_sProblem = blank == std::string::npos ? "no end of the header block" : Check();
}

void SipMessage::ReadStartLine() {
    const std::string_view line = StartLine();
    if (line.substr(0, kVersion.size() + 1) == "SIP/2.0 ") {
        m_bResponse = true;
        // At most three characters are converted here, digits or not; Check later refuses a code
        // that is not exactly three digits.
        m_nStatus = atoi(std::string(line.substr(kVersion.size() + 1, 3)).c_str());
        return;
    }
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return;
    m_Method = Span{0, static_cast<uint32_t>(blank)};
    // In "INVITE sip:a SIP/2.0" the blanks lie at 6 and 12, so the URI starts at 7 with length 5.
    // Without a second blank it runs to the line's end, and Check refuses the line by its word
    // count.
    const size_t second = line.find(' ', blank + 1);
    const size_t end = second == std::string_view::npos ? line.size() : second;
    m_RequestUri = Span{static_cast<uint32_t>(blank + 1), static_cast<uint32_t>(end - blank - 1)};
}

void SipMessage::ReadFields(size_t from, size_t end) {
    m_Fields.reserve(24);
    for (size_t at = from; at < end;) {
        size_t next = m_sText.find("\r\n", at);
        // The last header line has its CRLF at end itself or, in a text without an empty line,
        // perhaps none, so the line is cut at end.
        if (next == std::string::npos || next > end) next = end;
        const std::string_view line = std::string_view(m_sText).substr(at, next - at);
        if (!line.empty() && Blank(line.front())) {
            // A folded line continues the field before it.
            if (m_Fields.empty()) {
                if (m_sReadProblem.empty()) m_sReadProblem = "folded line before any header";
            } else {
                Field& field = m_Fields.back();
                // The first fold copies the value into m_Unfolded, and further folds append to
                // that copy. From then on Value returns the copy instead of the span.
                if (field.unfolded < 0) {
                    field.unfolded = static_cast<int32_t>(m_Unfolded.size());
                    m_Unfolded.emplace_back(Piece(field.value));
                }
                const std::string_view more = TrimView(line);
                std::string& value = m_Unfolded[static_cast<size_t>(field.unfolded)];
                if (!more.empty()) value += (value.empty() ? "" : " ") + std::string(more);
                // The line span grows over the continuation, because Lines and FirstElement read
                // the folded text through it.
                field.line.length = static_cast<uint32_t>(next - field.line.at);
            }
            at = next + 2;
            continue;
        }
        const size_t colon = line.find(':');
        std::string_view name = colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
        while (!name.empty() && Blank(name.back())) name.remove_suffix(1);
        if (name.empty() || !IsToken(name)) {
            // Only the first reading problem is kept. The bad line is left out of the index and
            // reading goes on with the next one.
            if (m_sReadProblem.empty()) m_sReadProblem = "header line without a name and colon";
            at = next + 2;
            continue;
        }
        const std::string_view value = TrimView(line.substr(colon + 1));
        Field field;
        field.name = Span{static_cast<uint32_t>(at), static_cast<uint32_t>(name.size())};
        // The trimmed value is still a view into m_sText, so the pointer difference is its offset.
        field.value = Span{static_cast<uint32_t>(value.data() - m_sText.data()), static_cast<uint32_t>(value.size())};
        field.line = Span{static_cast<uint32_t>(at), static_cast<uint32_t>(line.size())};
        field.unfolded = -1;
        field.id = NameId(name);
        m_Fields.push_back(field);
        at = next + 2;
    }
}

void SipMessage::ReadBody() {
    const size_t rest = BytesAfterHeaders();
    m_nBodyLength = rest;
    const std::string_view length = Find("content-length");
    // Over UDP a message without Content-Length runs to the datagram's end.
    if (!AllDigits(length) || length.size() > 9) return;
    m_nBodyLength = std::min(rest, static_cast<size_t>(atol(std::string(length).c_str())));
}

// ---------------------------------------------------------------------------
// Is it a SIP message at all: a request line or status line of version
// SIP/2.0, the headers every message needs, one CSeq that agrees with the
// method, one Content-Length that is a number no larger than the body, and
// Record-Route entries that are addresses.

std::string SipMessage::Check() const {
    // With no zero byte, find returns npos, which is never below m_nHeaderEnd. A zero byte in the
    // body is allowed.
    if (m_sText.find('\0') < m_nHeaderEnd) return "zero byte in the headers";
    const std::string_view first = StartLine();
    const std::vector<std::string_view> words = Words(first);
    std::string_view method;
    if (m_bResponse) {
        // Only the first two words are needed, since a reason phrase may have several words or be
        // missing.
        if (words.size() < 2 || words[1].size() != 3 || !AllDigits(words[1])) return "bad status code";
        if (m_nStatus < 100 || m_nStatus > 699) return "status code out of range";
    } else {
        if (words.size() != 3) return "request line is not three words";
        if (!IsToken(words[0])) return "bad method";
        if (words[2] != kVersion) return "bad version";
        if (words[1].find(':') == std::string_view::npos || words[1].find_first_of("<>\"") != std::string_view::npos) {
            return "bad request URI";
        }
        method = words[0];
    }
    if (!m_sReadProblem.empty()) return m_sReadProblem;
    for (const char* name : {"via", "from", "to", "call-id", "cseq"}) {
        // An empty value counts as a missing header here.
        if (Find(name).empty()) return std::string("no ") + name + " header";
    }
    const std::vector<std::string_view> cseq = Words(Find("cseq"));
    std::vector<std::string_view> parts;
    for (std::string_view part : cseq) {
        if (!part.empty()) parts.push_back(part);
    }
    // Ten digits are enough for the largest number allowed, 2147483647, and keep strtoull from
    // overflowing.
    if (parts.size() != 2 || !AllDigits(parts[0]) || parts[0].size() > 10) return "bad CSeq";
    if (strtoull(std::string(parts[0]).c_str(), nullptr, 10) > 0x7fffffffULL) return "CSeq number too large";
    // The method is empty for a response, which has none of its own to compare. The comparison is
    // case-sensitive.
    if (!method.empty() && parts[1] != method) return "CSeq method differs from the request's";
    long declared = -1;
    for (const Field& field : m_Fields) {
        if (!Named(field, "content-length", kContentLength)) continue;
        const std::string_view length = Value(field);
        if (!AllDigits(length) || length.size() > 9) return "bad Content-Length";
        const long value = atol(std::string(length).c_str());
        // Repeated fields pass when their numbers agree, so "7" and "007" count as the same.
        if (declared >= 0 && value != declared) return "Content-Length given twice, differently";
        declared = value;
    }
    // A length shorter than the remaining bytes is accepted; Body then leaves the extra bytes out.
    if (declared >= 0 && static_cast<size_t>(declared) > BytesAfterHeaders()) return "Content-Length beyond the body";
    return CheckRecordRoute();
}

std::string SipMessage::CheckRecordRoute() const {
    for (const Field& field : m_Fields) {
        if (!Named(field, "record-route", kRecordRoute)) continue;
        const std::vector<std::string> elements = SplitList(Value(field));
        // A value of nothing but blanks and commas yields no elements.
        if (elements.empty()) return "empty Record-Route";
        for (const std::string& element : elements) {
            if (!IsNameAddr(element)) return "bad Record-Route '" + element.substr(0, 80) + "'";
        }
    }
    return "";
}
