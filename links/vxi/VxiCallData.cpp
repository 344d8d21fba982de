/*
 * Turns pieces of call-related text into values: tag attributes, page names, variable lists and
 * addresses. The functions keep no state and work on copies, so their results depend on the
 * arguments alone. ReadAttributes runs its values through DecodeEntities and then DecodeCodes; the
 * other parsers stand by themselves. Malformed input raises no error: it is kept as plain text,
 * dropped, or ends the parsing with what was read so far.
 */
#include "VxiCallData.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Precondition: c has passed IsHex, as other characters give meaningless numbers. 'F' gives 5 + 10
// = 15.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// UTF-8 of a code point (an entity's character).
std::string Utf8(unsigned long code) {
    std::string out;
    // The caller has to rule out surrogates and codes above 0x10FFFF. Code 0xE9 takes the two-byte
    // branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
    return out;
}

// Only text is lowered, so the prefix must be given in lower case.
bool StartsWithNoCase(const std::string& text, const char* prefix) {
    for (size_t i = 0; prefix[i] != '\0'; ++i) {
        if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

// True for an absolute path, a backslash anywhere, a control character or a ".." path segment.
// Whole segments are compared, so "a/../b" is caught while "a..b" passes.
bool LeavesFolder(const std::string& name) {
    if (name.empty()) return false;
    if (name[0] == '/' || name.find('\\') != std::string::npos) return true;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) return true;
    }
    size_t start = 0;
    for (;;) {
        const size_t end = name.find('/', start);
        if (name.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0) return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

}  // namespace

// Works in a single pass and never rereads its output: "&amp;lt;" becomes "&lt;", not "<". An
// unknown or malformed entity stays as it is.
std::string VxiCallData::DecodeEntities(const std::string& text) {
    static const std::pair<const char*, const char*> kNamed[] = {
        {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}};
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (text[i] != '&') {
            out += text[i++];
            continue;
        }
        bool done = false;
        for (const auto& [entity, character] : kNamed) {
            if (text.compare(i, strlen(entity), entity) == 0) {
                out += character;
                i += strlen(entity);
                done = true;
                break;
            }
        }
        if (done) continue;
        const size_t semi = text.find(';', i);
        // The length limit keeps a distant semicolon from being taken as the end of the entity;
        // the longest plain form, "&#1114111;", has its semicolon at offset 9.
        if (text.compare(i, 2, "&#") == 0 && semi != std::string::npos && semi - i <= 10) {
            const bool hex = i + 2 < text.size() && (text[i + 2] == 'x' || text[i + 2] == 'X');
            const std::string digits = text.substr(i + (hex ? 3 : 2), semi - i - (hex ? 3 : 2));
            char* end = nullptr;
            const unsigned long code = strtoul(digits.c_str(), &end, hex ? 16 : 10);
            // The whole digit string must be used up, and zero, surrogates and codes past the
            // Unicode range are refused. "&#65;" gives "A"; "&#6z;" fails here, and its ampersand
            // is copied as text.
            if (!digits.empty() && *end == '\0' && code > 0 && code <= 0x10FFFF &&
                !(code >= 0xD800 && code <= 0xDFFF)) {
                out += Utf8(code);
                i = semi + 1;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

// Replaces a backslash and exactly three decimal digits with that byte: "\065" becomes "A". The
// digits are decimal, not octal, and 000 or anything above 255 stays as text.
std::string VxiCallData::DecodeCodes(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
            std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
            const int code = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
            if (code >= 1 && code <= 255) {
                out += static_cast<char>(code);
                i += 4;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

// Reads the first tag only. An attribute without an equals sign or a properly quoted value ends
// the loop, and those before it are kept. When a name repeats, the last value wins.
std::map<std::string, std::string> VxiCallData::ReadAttributes(const std::string& text) {
    std::map<std::string, std::string> attributes;
    const size_t open = text.find('<');
    if (open == std::string::npos) return attributes;
    size_t at = open + 1;
    while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at])) && text[at] != '>' &&
           text[at] != '/')
        ++at;
    for (;;) {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
        if (at >= text.size() || text[at] == '>' || text[at] == '/') break;
        const size_t nameStart = at;
        while (at < text.size() && text[at] != '=' && !std::isspace(static_cast<unsigned char>(text[at])) &&
               text[at] != '>' && text[at] != '/')
            ++at;
        const std::string name = text.substr(nameStart, at - nameStart);
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
        if (at >= text.size() || text[at] != '=') break;
        ++at;
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
        if (at >= text.size() || (text[at] != '"' && text[at] != '\'')) break;
        const char quote = text[at];
        const size_t close = text.find(quote, at + 1);
        if (close == std::string::npos) break;
        // Entities go first, so a backslash written as an entity can still begin a code, while an
        // ampersand produced by a code is not read as an entity.
        if (!name.empty()) attributes[name] = DecodeCodes(DecodeEntities(text.substr(at + 1, close - at - 1)));
        at = close + 1;
    }
    return attributes;
}

std::string VxiCallData::PageName(const std::string& uri) {
    std::string page = uri;
    // The extension is added before the escapes are decoded, so a dot written as %2E does not
    // count: "menu" becomes "menu.vxml".
    if (page.find(".vxml") == std::string::npos && page.find('.') == std::string::npos) page += ".vxml";
    for (size_t at = page.find('%'); at != std::string::npos;) {
        if (at + 2 < page.size() && IsHex(page[at + 1]) && IsHex(page[at + 2])) {
            const char decoded = static_cast<char>(HexValue(page[at + 1]) * 16 + HexValue(page[at + 2]));
            page.replace(at, 3, 1, decoded);
            // A decoded percent sign can therefore start another escape: "%2541" becomes "%41" and
            // then "A". Each replacement shortens the text by two, so the loop ends.
            at = page.find('%');  // again from the start
        } else {
            at = page.find('%', at + 1);
        }
    }
    if (StartsWithNoCase(page, "http://") || StartsWithNoCase(page, "https://")) return page;
    // Tested after decoding so that "%2e%2e/" is seen as "../"; such names fall back to the
    // default page.
    return LeavesFolder(page) ? std::string("default.vxml") : page;
}

// Skips the text up to the first colon, then reads names and values in turn: "x:a,1,b,2" gives a=1
// and b=2. Without a colon the map is empty. Values cannot contain a comma, as there is no escape
// for it.
std::map<std::string, std::string> VxiCallData::ReadVars(const std::string& vars) {
    std::map<std::string, std::string> variables;
    const size_t colon = vars.find(':');
    if (colon == std::string::npos) return variables;
    const std::string list = vars.substr(colon + 1);
    std::vector<std::string> items;
    size_t start = 0;
    for (;;) {
        const size_t end = list.find(',', start);
        items.push_back(list.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // The bound drops a last name that has no value: "x:a,1,b" gives only a=1.
    for (size_t i = 0; i + 1 < items.size(); i += 2) {
        if (!items[i].empty()) variables[items[i]] = items[i + 1];
    }
    return variables;
}

// Parameters after the closing bracket are dropped but those inside are kept:
// "<sip:a@b;x=1>;tag=2" gives "sip:a@b;x=1". Without brackets, everything from the first semicolon
// on goes.
std::string VxiCallData::UriOf(const std::string& address) {
    const size_t open = address.find('<');
    const size_t close = open != std::string::npos ? address.find('>', open + 1) : std::string::npos;
    std::string uri;
    if (close != std::string::npos) {
        uri = address.substr(open + 1, close - open - 1);
    } else if (open != std::string::npos) {
        uri = address.substr(open + 1);  // never closed: the rest
    } else {
        uri = address.substr(0, address.find(';'));
    }
    const size_t first = uri.find_first_not_of(" \t");
    // Blank text must return here, since the trimming below needs at least one other character.
    if (first == std::string::npos) return "";
    return uri.substr(first, uri.find_last_not_of(" \t") - first + 1);
}
