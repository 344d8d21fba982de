// Text helpers of TarnUtils: case, numbers, splitting, trimming, narrow and
// wide text, escapes, URIs, string maps and the hex dump.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <string_view>

#include "TarnLog.h"
#include "TarnUtils.h"

// Converts and takes apart text without regard to the process locale: numbers, splitting,
// trimming, narrow and wide strings, escapes, URIs and simple XML-like maps. Small helpers and
// templates at the top do the work, and the public methods mostly choose the character type or the
// predicate. ReadXmlPairs picks one of two parsers by its separator, and the record parser decodes
// its pieces with DecodeSpecial. The flag here is shared state: it makes w2t and t2w use a framed
// hexadecimal form instead of one byte per character, so both ends of a conversion need the same
// setting.
bool TarnUtils::m_bWide = false;

namespace {

// Character classes of the "C" locale, per byte taken as unsigned. Kept
// local so that a locale set elsewhere in the process changes nothing.
inline bool IsSpaceC(unsigned c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool IsDigitC(unsigned c) { return c >= '0' && c <= '9'; }
inline bool IsAlphaC(unsigned c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsAlnumC(unsigned c) { return IsAlphaC(c) || IsDigitC(c); }
inline bool IsPrintC(unsigned c) { return c >= 0x20 && c <= 0x7E; }
inline unsigned char ToLowerC(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
inline unsigned char ToUpperC(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c; }
// Limited to ASCII, so a no-break space is not trimmed. The test against 0 matters where wchar_t
// is signed.
inline bool IsWideSpace(wchar_t c) { return c >= 0 && c <= 0x7F && IsSpaceC(static_cast<unsigned>(c)); }

// Plain char may be signed: byte 0xE9 would be -23 and fail or corrupt range tests and widening.
inline unsigned char Byte(char c) { return static_cast<unsigned char>(c); }

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hexadecimal digits as one 16-bit code unit; -1 when one is not a
// hexadecimal digit.
long HexUnit(const char* p) {
    long unit = 0;
    for (int i = 0; i < 4; ++i) {
        int d = HexDigit(p[i]);
        if (d < 0) return -1;
        // Each digit shifts the earlier ones up by four bits, so "0041" gives 65. A NUL is no
        // digit, so the loop does not read past the end of a terminated string.
        unit = (unit << 4) | d;
    }
    return unit;
}

constexpr const char kEncStart[] = "<vesk_encoded>";
constexpr const char kEncEnd[] = "</vesk_encoded>";
// sizeof counts the NUL, hence the minus one: the marks are 14 and 15 characters long, 29
// together.
constexpr size_t kEncStartLen = sizeof(kEncStart) - 1;
constexpr size_t kEncEndLen = sizeof(kEncEnd) - 1;

// Wide text for a "%S" log argument: anything outside printable ASCII
// becomes '?', so the C library never fails to convert it.
std::wstring LogSafe(const std::wstring& text) {
    std::wstring out(text);
    for (auto& c : out) {
        if (c < 0x20 || c > 0x7E) c = L'?';
    }
    return out;
}

// Shared by the narrow and wide Split. Empty pieces are kept, so n separators give n + 1 pieces:
// "a,,b" gives "a", "" and "b", and empty text gives one empty piece.
template <typename S>
std::vector<S> SplitAny(const S& text, const S& separator) {
    std::vector<S> pieces;
    // An empty separator would match at the same position forever; the text comes back whole
    // instead.
    if (separator.empty()) {
        pieces.push_back(text);
        return pieces;
    }
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        if (at == S::npos) break;
        pieces.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

// Drops leading characters of the class, or trailing ones; the trailing
// scan stops at the first character without testing it.
template <typename S, typename Pred>
S TrimWith(const S& text, bool front, Pred drop) {
    // Also protects the trailing scan, where size() - 1 would wrap around on empty text.
    if (text.empty()) return text;
    if (front) {
        size_t i = 0;
        while (i < text.size() && drop(text[i])) ++i;
        return text.substr(i);
    }
    // Three blanks trimmed from the back therefore leave one blank, while the front scan would
    // remove them all.
    size_t i = text.size() - 1;
    while (i > 0 && drop(text[i])) --i;
    return text.substr(0, i + 1);
}

// Replaces every occurrence, searching on behind the inserted text.
template <typename S>
int ReplaceAll(S& text, const S& sought, const S& replacement, long& passes) {
    passes = 0;
    // Equal strings would change nothing, and an empty one would match without moving on. Both
    // leave the text and the pass count as they are.
    if (sought.empty() || sought == replacement) return 0;
    size_t at = text.find(sought);
    if (at == S::npos) return 0;
    S out;
    out.reserve(text.size());
    size_t start = 0;
    while (at != S::npos) {
        out.append(text, start, at - start);
        out.append(replacement);
        ++passes;
        // Inserted text is not searched, so replacing "a" with "aa" ends after one pass per
        // original "a".
        start = at + sought.size();
        at = text.find(sought, start);
    }
    out.append(text, start, S::npos);
    text.swap(out);
    // The result is the number of characters inserted, not the number of matches: "a-b-c" with "-"
    // replaced by "+++" returns 6. An empty replacement returns 0 even though the text has
    // changed.
    return static_cast<int>(passes * static_cast<long>(replacement.size()));
}

// Number of passes from which Replace writes a warning. The replacement is complete by then; the
// value affects logging alone.
constexpr long kLoopingPasses = 9001;

std::string TrimBoth(const std::string& text) {
    // After the front pass the text is empty or starts with a non-space, so the character that the
    // back pass leaves untested cannot be a blank.
    return TarnUtils::TrimSpaces(TarnUtils::TrimSpaces(text, true), false);
}

void MalformedXml(const std::string& text) {
    if (g_pLog) g_pLog->log(LOG_WARNING, "Malformed xml data '%s'\n", text.c_str());
}

// Flat elements "<name>text</name>...", optionally inside one outer
// element; each element's name and trimmed text become one pair.
void ReadFlatElements(std::string body, TarnStringMap& map) {
    // The parameter is a copy, so it can be trimmed and unwrapped without touching the caller's
    // text.
    body = TrimBoth(body);
    // An XML declaration or processing instruction in front is skipped.
    while (body.compare(0, 2, "<?") == 0) {
        size_t end = body.find("?>");
        if (end == std::string::npos) break;
        body = TrimBoth(body.substr(end + 2));
    }
    // One outer element whose content is itself elements is unwrapped.
    if (body.size() > 2 && body[0] == '<') {
        size_t gt = body.find('>');
        // Leaves out "<>" and self-closing tags, which have no content to unwrap.
        if (gt != std::string::npos && gt > 1 && body[gt - 1] != '/') {
            std::string tag = body.substr(1, gt - 1);
            std::string name = tag.substr(0, tag.find_first_of(" \t\r\n"));
            std::string close = "</" + name + ">";
            // The size test keeps the length of the inner text from wrapping below zero.
            if (body.size() >= gt + 1 + close.size() &&
                body.compare(body.size() - close.size(), close.size(), close) == 0) {
                std::string inner = TrimBoth(body.substr(gt + 1, body.size() - close.size() - gt - 1));
                // "<a><b>1</b></a>" becomes "<b>1</b>", while "<b>1</b>" stays because its content
                // is plain text. One level is removed, not more.
                if (!inner.empty() && inner[0] == '<') body = inner;
            }
        }
    }
    size_t pos = 0;
    while (pos < body.size()) {
        while (pos < body.size() && IsSpaceC(Byte(body[pos]))) ++pos;
        if (pos >= body.size()) break;
        // Text in front of a tag counts as malformed. Reading stops there, but the pairs found so
        // far stay in the map.
        size_t gt = body[pos] == '<' ? body.find('>', pos) : std::string::npos;
        // Rejecting "<>" here also ensures that the tag is not empty when its last character is
        // read below.
        if (gt == std::string::npos || gt == pos + 1 || body[pos + 1] == '/') {
            MalformedXml(body.substr(pos));
            return;
        }
        std::string tag = body.substr(pos + 1, gt - pos - 1);
        bool empty = tag.back() == '/';
        if (empty) tag.pop_back();
        // Attributes are dropped: '<b x="1">' is stored under "b".
        std::string name = tag.substr(0, tag.find_first_of(" \t\r\n"));
        if (name.empty()) {
            MalformedXml(body.substr(pos));
            return;
        }
        if (empty) {
            map[name] = "";
            pos = gt + 1;
            continue;
        }
        std::string close = "</" + name + ">";
        size_t end = body.find(close, gt + 1);
        if (end == std::string::npos) {
            MalformedXml(body.substr(pos));
            return;
        }
        // The content is stored as raw text, so inner elements remain as markup:
        // "<p><q>1</q></p><r/>" gives p the value "<q>1</q>". A repeated name overwrites the
        // earlier value.
        map[name] = TrimBoth(body.substr(gt + 1, end - gt - 1));
        pos = end + close.size();
    }
}

// Attribute record "<name key=value key=value/>" split at the separator.
// Text without the spaces around it and one pair of quotes, as a view.
std::string_view Unquoted(std::string_view text) {
    // The result points into the argument's characters and must not outlive them.
    size_t start = 0;
    while (start < text.size() && IsSpaceC(Byte(text[start]))) ++start;
    size_t end = text.size();
    while (end > start && IsSpaceC(Byte(text[end - 1]))) --end;
    text = text.substr(start, end - start);
    // Blanks inside the quotes survive. A closing quote is removed only behind an opening one, and
    // an opening quote goes even when no closing one follows.
    if (!text.empty() && text.front() == '"') {
        text.remove_prefix(1);
        if (!text.empty() && text.back() == '"') text.remove_suffix(1);
    }
    return text;
}

// The pieces are read in place: a record on the call path makes no copies
// but its names and values.
void ReadRecord(const std::string& text, TarnStringMap& map, const std::string& separator) {
    std::string_view body = text;
    // Needs text that is not empty; ReadXmlPairs returns early for empty text.
    if (body[0] == '<') {
        // Drops the first and last characters without testing that the last is '>'. "<a k=1/>"
        // becomes "a k=1" after the slash goes too.
        body = body.size() >= 2 ? body.substr(1, body.size() - 2) : std::string_view();
        if (!body.empty() && body.back() == '/') body.remove_suffix(1);
    }
    bool first = true;
    size_t start = 0;
    // The separator must not be empty, or find would return the same position again and the loop
    // would not end. ReadXmlPairs sends that case to ReadFlatElements.
    for (bool last = false; !last;) {
        const size_t at = body.find(separator, start);
        last = at == std::string_view::npos;
        const std::string_view raw = last ? body.substr(start) : body.substr(start, at - start);
        if (!last) start = at + separator.size();
        // A first piece without '=' is the element's name.
        const bool named = first && raw.find('=') == std::string_view::npos;
        first = false;
        if (named) continue;
        // Declared outside the branch below because the view may point into it until the end of
        // the pass.
        std::string decoded;
        std::string_view piece = raw;
        if (raw.find('\\') != std::string_view::npos) {
            // Decoding comes after splitting, so an encoded separator does not split: with a blank
            // as separator, "k=a\032b" is one piece with the value "a b".
            decoded = TarnUtils::DecodeSpecial(std::string(raw));
            piece = decoded;
        }
        // Doubled separators produce empty pieces, which are skipped without a warning.
        if (piece.empty() || piece == " ") continue;
        const size_t eq = piece.find('=');
        if (eq == std::string_view::npos) {
            MalformedXml(std::string(piece));
            continue;
        }
        // Split at the first '=', so "k=a=b" gives "a=b". A later pair of the same name replaces
        // the earlier one.
        map[std::string(Unquoted(piece.substr(0, eq)))] = Unquoted(piece.substr(eq + 1));
    }
}

}  // namespace

// ---- Case, numbers, scanning ---------------------------------------------

std::string TarnUtils::ToLower(const std::string& text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(ToLowerC(Byte(c)));
    return out;
}

std::string TarnUtils::ToUpper(const std::string& text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(ToUpperC(Byte(c)));
    return out;
}

std::string TarnUtils::itos(int32_t value, int32_t width) {
    return litos(value, width);
}

std::string TarnUtils::litos(int64_t value, int32_t width) {
    char buffer[100];
    if (width <= 0) {
        snprintf(buffer, sizeof(buffer), "%lld", static_cast<long long>(value));
    } else {
        // Leaves room for the NUL in the 100-byte buffer. The width includes the sign: -5 with
        // width 4 gives "-005".
        if (width > 99) width = 99;
        snprintf(buffer, sizeof(buffer), "%0*lld", static_cast<int>(width), static_cast<long long>(value));
    }
    return buffer;
}

std::string TarnUtils::ltos(int64_t value, bool group) {
    std::string digits = litos(value, 0);
    if (!group) return digits;
    std::string sign;
    // The sign is set aside so that it is not counted as a digit; -123456 would otherwise become
    // "-,123,456".
    if (!digits.empty() && digits[0] == '-') {
        sign = "-";
        digits.erase(0, 1);
    }
    std::string out;
    out.reserve(digits.size() + digits.size() / 3 + 1);
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever the digits left are a multiple of three: 1234567 has 6 left at
        // index 1 and 3 at index 4, giving "1,234,567".
        if (i != 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return sign + out;
}

uint32_t TarnUtils::GetHash(const std::string& text) {
    uint32_t hash = 234290420u;
    for (char c : text) {
        // The signed cast gives the same hash whether plain char is signed or not, and the sum
        // wraps at 32 bits. Order does not count, so "ab" and "ba" share a hash, and equal hashes
        // do not prove equal text.
        hash += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c))) * 23948729u;
    }
    return hash;
}

const char* TarnUtils::stristr(const char* text, const char* sought) {
    // Unlike strstr, an empty search text finds nothing.
    if (!text || !sought || !*text || !*sought) return nullptr;
    for (const char* start = text; *start; ++start) {
        const char* t = start;
        const char* s = sought;
        while (*t && *s && ToUpperC(Byte(*t)) == ToUpperC(Byte(*s))) {
            ++t;
            ++s;
        }
        if (!*s) return start;
        // The text ran out during a partial match, so every later start would be too short as
        // well.
        if (!*t) return nullptr;
    }
    return nullptr;
}

// Skips blanks but not tabs or line ends. The result points into the argument.
const char* TarnUtils::EatSpaces(const char* text) {
    if (!text) return text;
    while (*text == ' ') ++text;
    return text;
}

const char* TarnUtils::EatDigits(const char* text) {
    if (!text) return text;
    while (IsDigitC(Byte(*text))) ++text;
    return text;
}

// Returns the padding alone, without the text: width 5 and "abc" give two blanks. The size test
// keeps the unsigned subtraction from wrapping.
std::string TarnUtils::UniformSpaces(unsigned width, const std::string& text) {
    if (text.size() >= width) return std::string();
    return std::string(width - text.size(), ' ');
}

// Copies length bytes, embedded NULs included, and adds a terminator. The block comes from
// tarn_new and belongs to the caller; null or a length of 0 or less gives null.
char* TarnUtils::MakeString(const void* source, int length) {
    if (!source || length <= 0) return nullptr;
    char* block = static_cast<char*>(tarn_new(static_cast<uint32_t>(length) + 1, ".\\TarnUtils.cpp", 761));
    if (!block) return nullptr;
    memcpy(block, source, static_cast<size_t>(length));
    block[length] = '\0';
    return block;
}

// ---- Splitting and tokens ------------------------------------------------

std::vector<std::string> TarnUtils::Split(const std::string& text, const std::string& separator) {
    return SplitAny(text, separator);
}

std::vector<std::string> TarnUtils::Split(const std::string& text, char separator) {
    return SplitAny(text, std::string(1, separator));
}

std::vector<std::wstring> TarnUtils::Split(const std::wstring& text, const std::wstring& separator) {
    return SplitAny(text, separator);
}

// The index starts at 0. An index past the end and an empty piece both give an empty string.
std::string TarnUtils::GetToken(const std::string& text, char separator, unsigned index) {
    std::vector<std::string> pieces = Split(text, separator);
    return index < pieces.size() ? pieces[index] : std::string();
}

bool TarnUtils::ParseNameEqValue(const std::string& text, std::string& name, std::string& value) {
    size_t eq = text.find('=');
    if (eq == std::string::npos) return false;
    // Cuts at the first '=', so "a=b=c" gives "a" and "b=c". The text is read again for the value,
    // so name must not be the same string object. Without '=' both outputs stay untouched.
    name = text.substr(0, eq);
    value = text.substr(eq + 1);
    return true;
}

int TarnUtils::CutOffUntil(std::string& text, const std::string& marker) {
    size_t at = text.find(marker);
    if (at == std::string::npos) return -1;
    // Removes the marker too: "ab--cd" cut at "--" leaves "cd" and returns 2. A return of 0
    // therefore means a match at the very start, and -1 means no match.
    text.erase(0, at + marker.size());
    return static_cast<int>(at);
}

bool TarnUtils::ParseElement(char* out, unsigned outSize, const char* text, const char* label, bool noCase,
                             bool skipBlanks) {
    // The result is false only when the value had to be cut to fit, so missing arguments and a
    // missing label both return true.
    if (!out || !text || !label || outSize == 0) return true;
    const char* found = noCase ? stristr(text, label) : strstr(text, label);
    if (!found) {
        out[0] = '\0';
        return true;
    }
    const char* value = found + strlen(label);
    size_t length = 0;
    // A quoted value runs to the closing quote, or to the end of the text without one, and may
    // hold blanks and control characters.
    if (*value == '"') {
        ++value;
        const char* close = strchr(value, '"');
        length = close ? static_cast<size_t>(close - value) : strlen(value);
    } else {
        if (skipBlanks) value = EatSpaces(value);
        // A line end is looked for only if no blank follows at all. The scan for control
        // characters below still stops at a line end that comes before the blank.
        const char* end = strchr(value, ' ');
        if (!end) end = strchr(value, '\n');
        if (!end) end = strchr(value, '\r');
        if (!end) end = value + strlen(value);
        // A control character ends the value earlier.
        const char* p = value;
        while (p < end && Byte(*p) >= 32) ++p;
        length = static_cast<size_t>(p - value);
    }
    // One byte is kept for the NUL; outSize is at least 1 here.
    const size_t room = outSize - 1;
    const size_t copied = length < room ? length : room;
    memcpy(out, value, copied);
    out[copied] = '\0';
    return length <= room;
}

// ---- Trimming and replacing ----------------------------------------------

std::string TarnUtils::TrimSpaces(const std::string& text, bool front) {
    // Trims one side per call: the front when the flag is true, otherwise the back.
    return TrimWith(text, front, [](char c) { return IsSpaceC(Byte(c)); });
}

std::wstring TarnUtils::TrimSpaces(const std::wstring& text, bool front) {
    return TrimWith(text, front, [](wchar_t c) { return IsWideSpace(c); });
}

std::string TarnUtils::TrimNotAlphaNum(const std::string& text, bool front) {
    return TrimWith(text, front, [](char c) { return !IsAlnumC(Byte(c)); });
}

std::string TarnUtils::RemoveQuotesAndSpaces(const std::string& text) { return std::string(Unquoted(text)); }

int TarnUtils::Replace(std::string& text, const std::string& sought, const std::string& replacement, bool all) {
    long passes = 0;
    int result = ReplaceAll(text, sought, replacement, passes);
    if (passes >= kLoopingPasses && g_pLog) {
        g_pLog->log(LOG_WARNING, "Replacement looping, '%s'/'%s'/'%s'\n", text.c_str(), sought.c_str(),
                    replacement.c_str());
    }
    return result;
}

int TarnUtils::Replace(std::wstring& text, const std::wstring& sought, const std::wstring& replacement, bool all) {
    long passes = 0;
    int result = ReplaceAll(text, sought, replacement, passes);
    if (passes >= kLoopingPasses && g_pLog) {
        // LogSafe copies are made just for this rare message.
        g_pLog->log(LOG_WARNING, "Replacement looping, '%S'/'%S'/'%S'\n", LogSafe(text).c_str(),
                    LogSafe(sought).c_str(), LogSafe(replacement).c_str());
    }
    return result;
}

std::string TarnUtils::RemovePercents(const std::string& text) {
    std::string out(text);
    // Everything in front of 'from' holds no '%', so searching on from
    // there is the same as searching from the start again.
    size_t from = 0;
    for (;;) {
        size_t at = out.find('%', from);
        if (at == std::string::npos) break;
        // Stays on the same position instead of moving past it, because the decoded character may
        // itself be '%': "%2541" becomes "%41" and then "A".
        from = at;
        if (at + 2 >= out.size()) {
            // Fewer than two characters behind it: only the '%' goes.
            out.erase(at, 1);
            continue;
        }
        int high = HexDigit(out[at + 1]);
        int low = HexDigit(out[at + 2]);
        // Bad digits and "%00" both give 0 and lose just the '%': "%zz" becomes "zz". No NUL byte
        // is produced this way. Each pass shortens the text, so the loop ends.
        int value = (high < 0 || low < 0) ? 0 : high * 16 + low;
        if (value != 0) {
            out.replace(at, 3, 1, static_cast<char>(value));
        } else {
            out.erase(at, 1);
        }
    }
    return out;
}

// ---- Narrow and wide -----------------------------------------------------

std::wstring TarnUtils::s2w(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    // Each byte becomes the character of the same number, 0 to 255. UTF-8 is not decoded, so a
    // two-byte sequence turns into two characters.
    for (char c : text) out.push_back(static_cast<wchar_t>(Byte(c)));
    return out;
}

std::string TarnUtils::w2s(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    // Keeps the low eight bits: text made by s2w comes back unchanged, but U+20AC is reduced to
    // byte 0xAC.
    for (wchar_t c : text) out.push_back(static_cast<char>(static_cast<uint32_t>(c) & 0xFF));
    return out;
}

std::string TarnUtils::w2t(const std::wstring& text) {
    if (!m_bWide) return w2s(text);
    std::string out(kEncStart);
    // A character needs at most two units of four digits, hence the factor 8.
    out.reserve(kEncStartLen + kEncEndLen + text.size() * 8);
    char unit[8];
    auto put = [&](unsigned value) {
        snprintf(unit, sizeof(unit), "%04X", value & 0xFFFF);
        out.append(unit, 4);
    };
    for (wchar_t c : text) {
        uint32_t code = static_cast<uint32_t>(c);
        // Values beyond Unicode, negative wchar_t values among them, become the replacement
        // character.
        if (code > 0x10FFFF) code = 0xFFFD;
        if (code > 0xFFFF) {
            code -= 0x10000;
            // Characters above 0xFFFF are written as a surrogate pair: U+1F600 minus 0x10000 is
            // 0xF600, which gives D83D and DE00.
            put(0xD800 + (code >> 10));
            put(0xDC00 + (code & 0x3FF));
        } else {
            put(code);
        }
    }
    out.append(kEncEnd);
    return out;
}

std::wstring TarnUtils::t2w(const std::string& text) {
    if (!m_bWide) return s2w(text);
    const size_t frame = kEncStartLen + kEncEndLen;
    // The first end mark must be the last thing in the text, so there is exactly one run with
    // nothing around it, and its digits must come in groups of four. A bare frame of 29 characters
    // decodes to empty text.
    bool ok = text.size() >= frame && text.compare(0, kEncStartLen, kEncStart) == 0 &&
              text.find(kEncEnd, kEncStartLen) == text.size() - kEncEndLen && (text.size() - frame) % 4 == 0;
    std::wstring out;
    const char* digits = text.c_str() + kEncStartLen;
    const size_t units = ok ? (text.size() - frame) / 4 : 0;
    for (size_t i = 0; ok && i < units; ++i) {
        long unit = HexUnit(digits + 4 * i);
        if (unit < 0) {
            ok = false;
            break;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
            long next = HexUnit(digits + 4 * (i + 1));
            // Joins a pair into one character: D83D and DE00 give 0x1F600. A surrogate without its
            // partner is kept as it is.
            if (next >= 0xDC00 && next <= 0xDFFF) {
                out.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00)));
                ++i;
                continue;
            }
        }
        out.push_back(static_cast<wchar_t>(unit));
    }
    if (!ok) {
        if (g_pLog) g_pLog->log(LOG_WARNING, "Decoding malformed value '%s'\n", text.c_str());
        // One bad digit discards the whole text, and the result then looks the same as that of a
        // valid empty run.
        return std::wstring();
    }
    return out;
}

int TarnUtils::GetLengthDiff(const char* text, int& runs) {
    runs = 0;
    if (!text) return 0;
    int diff = 0;
    const char* p = text;
    while ((p = strstr(p, kEncStart)) != nullptr) {
        const char* end = strstr(p + kEncStartLen, kEncEnd);
        if (!end) {
            if (g_pLog) g_pLog->log(LOG_WARNING, "GetLengthDiff: missing end pair in '%s'\n", text);
            // Runs keeps the number of complete runs found so far, and NarrowToWide still decodes
            // those.
            return 0;
        }
        ++runs;
        int units = static_cast<int>((end - (p + kEncStartLen)) / 4);
        // Two bytes per decoded unit minus the encoded length: a run of two units gives 4 - (29 +
        // 8) = -33. Each run adds a negative amount.
        diff += 2 * units - static_cast<int>(kEncStartLen + kEncEndLen + 4 * units);
        p = end + kEncEndLen;
    }
    return diff;
}

// Returns a block from tarn_new that the caller owns, with its length in bytes. Text outside the
// runs stays at one byte per character, while decoded units take two. Those may hold zero bytes,
// so the length has to be used, not strlen.
char* TarnUtils::NarrowToWide(const char* text, int& length) {
    length = 0;
    if (!text) return nullptr;
    int runs = 0;
    int diff = GetLengthDiff(text, runs);
    const size_t size = strlen(text);
    if (runs == 0) {
        char* copy = static_cast<char*>(tarn_new(static_cast<uint32_t>(size + 1), ".\\TarnUtils.cpp", 1538));
        if (!copy) return nullptr;
        memcpy(copy, text, size + 1);
        length = static_cast<int>(size);
        return copy;
    }
    // Decoding only ever shrinks the text, so the buffer is always large
    // enough; it is zeroed, so a NUL always follows the bytes written.
    const size_t bufferSize = size + static_cast<size_t>(diff < 0 ? 0 : diff) + 1000;
    char* buffer = static_cast<char*>(tarn_new(static_cast<uint32_t>(bufferSize), ".\\TarnUtils.cpp", 1545));
    if (!buffer) return nullptr;
    memset(buffer, 0, bufferSize);
    size_t written = 0;
    const char* p = text;
    for (;;) {
        const char* start = strstr(p, kEncStart);
        const char* end = start ? strstr(start + kEncStartLen, kEncEnd) : nullptr;
        // A start mark without an end mark stays in the result as ordinary text, through the copy
        // of the rest below.
        if (!start || !end) break;
        memcpy(buffer + written, p, static_cast<size_t>(start - p));
        written += static_cast<size_t>(start - p);
        const char* digits = start + kEncStartLen;
        const size_t units = static_cast<size_t>(end - digits) / 4;
        for (size_t i = 0; i < units; ++i) {
            long unit = HexUnit(digits + 4 * i);
            // A bad unit is replaced and decoding goes on, whereas t2w refuses the whole text.
            if (unit < 0) unit = 0xFFFD;
            // Low byte first: unit 0041 is stored as 41 00.
            buffer[written++] = static_cast<char>(unit & 0xFF);
            buffer[written++] = static_cast<char>((unit >> 8) & 0xFF);
        }
        p = end + kEncEndLen;
    }
    const size_t rest = strlen(p);
    memcpy(buffer + written, p, rest);
    written += rest;
    length = static_cast<int>(written);
    return buffer;
}

char* TarnUtils::UnicodeToPrintable(char* buffer, int length) {
    if (!buffer || length < 0) return buffer;
    for (int i = 0; i < length; ++i) {
        if (buffer[i] == '\0') buffer[i] = '.';
    }
    // Writes one byte behind the data, so the buffer needs room for length + 1. Four bytes "A", 0,
    // "B", 0 become "A.B."; other unprintable bytes are left alone.
    buffer[length] = '\0';
    return buffer;
}

char* TarnUtils::WideToNarrow(const char* text, int& length) {
    return nullptr;
}

// The buffer must hold count + 1 characters.
int TarnUtils::vesk_vswprintf(wchar_t* buffer, unsigned count, const wchar_t* format, va_list args) {
    if (!buffer || !format) return -1;
    // vswprintf counts the terminating NUL: count + 1 leaves room for
    // count code units and the NUL behind them.
    int result = vswprintf(buffer, static_cast<size_t>(count) + 1, format, args);
    // vswprintf reports output that does not fit as an error and does not return the length
    // needed, so -1 covers both that and a failed conversion.
    if (result < 0) {
        buffer[count] = L'\0';
        return -1;
    }
    buffer[result] = L'\0';
    return result;
}

// ---- Escapes and URIs ----------------------------------------------------

std::string TarnUtils::EncodeSpecial(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    char code[8];
    for (char c : text) {
        if (c == ' ' || c == '"' || c == '-' || c == '<' || c == '=' || c == '>') {
            // Writes the byte as three decimal digits, the form DecodeSpecial reads: a blank
            // becomes "\032" and '=' becomes "\061".
            snprintf(code, sizeof(code), "\\%03d", static_cast<int>(Byte(c)));
            out.append(code);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string TarnUtils::DecodeSpecial(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '\\') {
            out.push_back('\\');
            ++i;
            continue;
        }
        // Three decimal digits of a byte; anything else keeps the backslash.
        if (i + 3 < text.size() && IsDigitC(Byte(text[i + 1])) && IsDigitC(Byte(text[i + 2])) &&
            IsDigitC(Byte(text[i + 3]))) {
            int value = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
            // "\999" is no byte value, so its backslash and digits are kept as text.
            if (value <= 255) {
                out.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.push_back('\\');
    }
    return out;
}

std::string TarnUtils::UriEncode(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() * 3);
    for (char c : text) {
        unsigned char b = Byte(c);
        // The test for 0 is needed because strchr also finds the terminating NUL of the list. '/'
        // and ':' are not in the list and become "%2f" and "%3a", so this suits one component and
        // not a whole URI.
        if (IsAlnumC(b) || (b != 0 && strchr("-_.!~*'()", c) != nullptr)) {
            out.push_back(c);
            continue;
        }
        out.push_back('%');
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    return out;
}

std::wstring TarnUtils::GetAbsoluteUri(const std::wstring& uri, const std::string& base) {
    // Asked once, so the LogSafe copies are made just when they will be written.
    const bool logs = g_pLog != nullptr && g_pLog->ShouldLog(LOG_INFO);
    if (logs) g_pLog->log(LOG_INFO, "Getting absolute '%S', base '%s'\n", LogSafe(uri).c_str(), base.c_str());
    auto starts = [&](const wchar_t* prefix) { return uri.compare(0, wcslen(prefix), prefix) == 0; };
    if (starts(L"http") || starts(L"file://") || starts(L"builtin:") || starts(L"platform:") || base.empty()) {
        return uri;
    }
    // An upper-case drive letter from C to Z marks a path that is already absolute.
    if (uri.size() >= 2 && uri[0] >= L'C' && uri[0] <= L'Z' && uri[1] == L':') return uri;
    char join = '/';
    size_t at = base.rfind('/');
    if (at == std::string::npos) {
        // Backslashes are looked for only in a base without any '/', and the joining character
        // follows the kind found.
        join = '\\';
        at = base.rfind('\\');
    }
    if (at == std::string::npos) return uri;
    // A rooted path needs no base.
    if (!uri.empty() && (uri[0] == L'/' || uri[0] == L'\\')) return uri;
    std::wstring result = s2w(base.substr(0, at));
    result.push_back(static_cast<wchar_t>(join));
    result += uri;
    if (logs) g_pLog->log(LOG_INFO, "Resulting absolute uri '%S'\n", LogSafe(result).c_str());
    return result;
}

// ---- Maps, vectors, records ----------------------------------------------

void TarnUtils::vector2map(const std::vector<std::string>& list, TarnStringMap& map) {
    // A last key without its value is left out.
    for (size_t i = 0; i + 1 < list.size(); i += 2) map[list[i]] = list[i + 1];
}

// Appends key and value in turn, the layout vector2map reads. What is already in the list stays.
void TarnUtils::map2vector(const TarnStringMap& map, std::vector<std::string>& list) {
    for (const auto& [key, value] : map) {
        list.push_back(key);
        list.push_back(value);
    }
}

void TarnUtils::CopyVector(const std::vector<std::string>& from, std::vector<std::string>& to, bool clear) {
    if (&from == &to) {
        if (clear) return;  // emptying first would lose the source
        // insert must not be given iterators into the vector it changes, so doubling a list goes
        // through a copy.
        std::vector<std::string> copy(from);
        to.insert(to.end(), copy.begin(), copy.end());
        return;
    }
    if (clear) to.clear();
    to.insert(to.end(), from.begin(), from.end());
}

void TarnUtils::PushToFront(std::vector<std::string>& list, const std::string& text) {
    list.insert(list.begin(), text);
}

std::string TarnUtils::GetVectorAsString(const std::vector<std::string>* list) {
    // A null list can be told from an empty one, which gives "0:". Two entries give "2:a,b";
    // commas inside entries are not escaped.
    if (!list) return "(vesk-null)";
    std::string out = std::to_string(list->size()) + ":";
    for (size_t i = 0; i < list->size(); ++i) {
        if (i) out.push_back(',');
        out += (*list)[i];
    }
    return out;
}

void TarnUtils::Xml2Map(const std::string& text, TarnStringMap*& map, const std::string& separator) {
    // Empty text leaves the caller's pointer as it was, so it should be initialised before the
    // call.
    if (text.empty()) return;
    auto* made = new TarnStringMap();
    tarn_new(0, ".\\TarnUtils.cpp", 680, made);
    // The pointer is replaced without freeing a previous map. Malformed text still yields a map,
    // holding the pairs that could be read. The caller releases it with DestroyXmlMap.
    map = made;
    ReadXmlPairs(text, *made, separator);
}

void TarnUtils::ReadXmlPairs(const std::string& text, TarnStringMap& map, const std::string& separator) {
    if (text.empty()) return;
    // An empty separator selects flat elements, any other the attribute record. Pairs are added to
    // what the map already holds.
    if (separator.empty()) {
        ReadFlatElements(text, map);
    } else {
        ReadRecord(text, map, separator);
    }
}

// Takes a map made with new, as Xml2Map does. The caller's pointer is dangling afterwards.
void TarnUtils::DestroyXmlMap(TarnStringMap* map) {
    if (!map) return;
    map->clear();
    // Unregistered before it is freed, so a new block at the same address
    // can never lose its entry.
    tarn_delete(map, false, ".\\TarnUtils.cpp", 0);
    delete map;
}

std::string TarnUtils::GetXmlValue(const std::string& key, TarnStringMap* map) {
    if (!map) return std::string();
    // operator[] adds a missing key with an empty value, so this look-up can change the map. The
    // GetXmlMapPair overload that takes a key does not.
    return (*map)[key];
}

std::string TarnUtils::GetXmlValue(const std::string& tag, const std::string& text) {
    if (tag.empty() || text.empty()) return std::string();
    size_t at = text.find(tag);
    if (at == std::string::npos) return std::string();
    // The tag may be given open or closed: "<id" finds the value in '<id n="1"> 7 </id>' by moving
    // on to the next '>', and the result is "7".
    size_t gt = tag.back() == '>' ? at + tag.size() - 1 : text.find('>', at);
    if (gt == std::string::npos) return std::string();
    size_t start = gt + 1;
    size_t lt = text.find('<', start);
    // The value ends at the next '<', so text that is never followed by a tag gives an empty
    // string.
    if (lt == std::string::npos) return std::string();
    return TrimBoth(text.substr(start, lt - start));
}

bool TarnUtils::GetXmlMapPair(TarnStringMap& map, std::string& key, std::string& value, bool first,
                              TarnStringMap::iterator& position) {
    if (first) {
        position = map.begin();
    } else if (position != map.end()) {
        ++position;
    }
    if (position == map.end()) return false;
    key = position->first;
    value = position->second;
    return true;
}

void TarnUtils::GetXmlMapPair(TarnStringMap* map, const std::string& key, std::string& value) {
    if (!map) return;
    auto found = map->find(key);
    // A missing key leaves the value alone, so the caller can preset a default.
    if (found != map->end()) value = found->second;
}

void TarnUtils::SetXmlMapPair(TarnStringMap* map, const std::string& key, const std::string& value) {
    if (map) (*map)[key] = value;
}

void TarnUtils::ClearXmlMap(TarnStringMap* map) {
    if (map) map->clear();
}

void TarnUtils::Dump(const void* data, int length, const char* title, TarnLog* log) {
    if (!log || log->GetLevel() < LOG_INFO) return;
    // Null data is shown as 0 bytes, which still prints one line because the loop tests its
    // condition last.
    if (!data || length < 0) length = 0;
    const auto* bytes = static_cast<const unsigned char*>(data);
    log->log(LOG_INFO, "%s - %d bytes", title ? title : "", length);
    constexpr int kPerLine = 32;
    constexpr size_t kHexWidth = 67;  // 32 pairs and three blanks
    int offset = 0;
    do {
        const int count = length - offset < kPerLine ? length - offset : kPerLine;
        std::string hex;
        std::string chars;
        char pair[4];
        for (int i = 0; i < count; ++i) {
            // A gap after every eighth byte, in both columns, keeps them aligned.
            if (i == 8 || i == 16 || i == 24) {
                hex.push_back(' ');
                chars.push_back(' ');
            }
            unsigned char b = bytes[offset + i];
            snprintf(pair, sizeof(pair), "%02X", b);
            hex.append(pair);
            chars.push_back(IsPrintC(b) ? static_cast<char>(b) : '.');
        }
        // True for the line that reaches the end: 32 bytes fit on one line, while 33 need a second
        // with a single byte.
        const bool last = offset + kPerLine >= length;
        if (last) {
            // Pads a short line so that its text column lines up: 10 bytes take 21 characters of
            // the 67, so 46 blanks follow.
            std::string pad(hex.size() < kHexWidth ? kHexWidth - hex.size() : 0, ' ');
            log->log(LOG_INFO, "%04x %s%s - /*%s*/\n", offset, hex.c_str(), pad.c_str(), chars.c_str());
        } else {
            log->log(LOG_INFO, "%04x %s - /*%s*/\n", offset, hex.c_str(), chars.c_str());
        }
        offset += kPerLine;
    } while (offset < length);
}

std::string TarnUtils::EscapePercents(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        // Doubled so that a printf-style format prints the sign itself: "50%" becomes "50%%".
        if (c == '%') out += '%';
    }
    return out;
}

std::string TarnUtils::SafeFileName(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '.' || c == '-';
        // Works byte by byte, so a two-byte UTF-8 character becomes two underscores. The length
        // stays the same, and different inputs can end up with the same name.
        if (!plain) c = '_';
    }
    // Keeps the result from being ".", ".." or a hidden file: "../a b" becomes "_._a_b". Empty
    // text stays empty.
    if (!out.empty() && out[0] == '.') out[0] = '_';
    return out;
}

bool TarnUtils::ParseDecimal(const std::string& text, long long low, long long high, long long& value) {
    // A lone "-" is not taken as a sign and then fails the digit test. A plus sign or a blank is
    // refused as well.
    size_t position = text.size() > 1 && text[0] == '-' ? 1 : 0;
    if (position == text.size()) return false;
    // Nineteen digits always fit; more are out of any range asked for here.
    if (text.size() - position > 18) return false;
    long long number = 0;
    for (; position < text.size(); ++position) {
        const char c = text[position];
        if (c < '0' || c > '9') return false;
        // With at most 18 digits, leading zeros included, the number stays below 10^18 and cannot
        // overflow.
        number = number * 10 + (c - '0');
    }
    if (text[0] == '-') number = -number;
    if (number < low || number > high) return false;
    // Written just on success, so a caller's default survives a refusal; ConfigNumber relies on
    // that.
    value = number;
    return true;
}

bool TarnUtils::ParsePort(const std::string& text, int& port) {
    long long value = 0;
    // Port 0 is refused along with everything above 65535.
    if (!ParseDecimal(text, 1, 65535, value)) return false;
    port = static_cast<int>(value);
    return true;
}

std::string TarnUtils::ConfigNumber(const std::string& key, const std::string& text, long long low, long long high,
                                    long long& value) {
    // An empty result means that there is nothing to report. Empty text counts as not configured
    // and leaves the value at the caller's default.
    if (text.empty() || ParseDecimal(text, low, high, value)) return "";
    // Quotes at most 40 characters of the refused text to keep the message short.
    return "Configuration " + key + " '" + text.substr(0, 40) + "' refused: not a whole number from " +
           std::to_string(low) + " to " + std::to_string(high) + "\n";
}

// Reads the digits in front and ignores what follows: "8080/x" gives 8080. No digits, 0 or a
// number such as 70000 gives the fallback. The text must not be null.
int TarnUtils::LeadingPort(const char* text, int fallback) {
    size_t digits = 0;
    while (text[digits] >= '0' && text[digits] <= '9') ++digits;
    int port = fallback;
    return ParsePort(std::string(text, digits), port) ? port : fallback;
}

// The pattern is not handed to printf, so a stray "%s" is copied as text instead of reading an
// argument that does not exist.
std::string TarnUtils::FormatNumberedName(const std::string& pattern, long long number) {
    std::string out;
    out.reserve(pattern.size() + 8);
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            out += pattern[i];
        } else if (pattern.compare(i, 2, "%%") == 0) {
            // Tested before the number, so "%%02d" comes out as the literal "%02d".
            out += '%';
            ++i;
        } else if (pattern.compare(i, 4, "%02d") == 0) {
            char digits[32];
            // Two digits are the minimum, not a limit: "img%02d.png" gives "img07.png" for 7 and
            // "img123.png" for 123.
            snprintf(digits, sizeof(digits), "%02lld", number);
            out += digits;
            // Skips three of the four characters; the loop's own increment takes the last one.
            i += 3;
        } else {
            out += '%';
        }
    }
    return out;
}
