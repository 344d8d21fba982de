/*
 * Turns an interpreter value into query text by walking it recursively. AppendQueryValue chooses
 * by type: maps and vectors call it again for their members with a longer dotted name, while the
 * other types add at most one pair. Names and wide text become UTF-8 before percent encoding;
 * formatted numbers, pointers and content bytes go to it directly. All functions append to one
 * shared string, and its being non-empty is what puts "&" before the next pair.
 */
#include "VxiQueryText.h"

#include <clocale>
#include <cstdio>
#include <cstring>

namespace {

constexpr const wchar_t* kRootName = L"UNUSED";
constexpr size_t kRoom = 1024;
constexpr char32_t kReplacement = 0xFFFD;

bool IsSafe(unsigned char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
           byte == '*' || byte == '-' || byte == '.' || byte == '@' || byte == '_';
}

// Under the root name, a key "a" that holds a vector gives "UNUSED.a.0" for the first element. An
// empty name adds no leading dot.
std::wstring SubName(const std::wstring& name, const std::wstring& part) {
    return name.empty() ? part : name + L"." + part;
}

void PutCodePoint(char32_t c, std::string& bytes) {
    if (c < 0x80) {
        bytes += static_cast<char>(c);
    } else if (c < 0x800) {
        bytes += static_cast<char>(0xC0 | (c >> 6));
        bytes += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // For example U+20AC becomes E2 82 AC: the top four bits go into the lead byte, then six
        // bits into each following byte.
        bytes += static_cast<char>(0xE0 | (c >> 12));
        bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        bytes += static_cast<char>(0xF0 | (c >> 18));
        bytes += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool IsLeading(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsTrailing(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The C formatting of a number, with "." as the decimal point whatever the
// locale says.
std::string FormatFloat(double value) {
    char buffer[64];
    // Six significant digits, and "#" keeps trailing zeros and the point: 1.5 gives "1.50000",
    // 1000000 gives "1.00000e+06".
    snprintf(buffer, sizeof(buffer), "%#.6g", value);
    std::string text = buffer;
    const char* point = localeconv()->decimal_point;
    if (point != nullptr && strcmp(point, ".") != 0) {
        const size_t at = text.find(point);
        // The locale's decimal point may be longer than one byte, so its whole length is replaced.
        if (at != std::string::npos) text.replace(at, strlen(point), ".");
    }
    return text;
}

std::string FormatPointer(const void* pointer) {
    char buffer[64];
    snprintf(buffer, sizeof(buffer), "%p", pointer);
    std::string text = buffer;
    // The form of "%p" is left to the C library, so a missing prefix is added here; the loop below
    // then raises only the digits, as in "0x7F3A".
    if (text.rfind("0x", 0) != 0) text = "0x" + text;
    for (size_t i = 2; i < text.size(); ++i) {
        if (text[i] >= 'a' && text[i] <= 'f') text[i] = static_cast<char>(text[i] - 'a' + 'A');
    }
    return text;
}

}  // namespace

VXIString* ValueToQueryText(const VXIValue* value) {
    if (value == nullptr) return nullptr;
    std::wstring text;
    text.reserve(kRoom);
    AppendQueryValue(text, value, kRootName);
    // Passing a plain C string cuts nothing off: a zero byte in a value has already become the
    // three characters "%00".
    return VXIStringCreate(text.c_str());
}

void AppendQueryValue(std::wstring& text, const VXIValue* value, const std::wstring& name) {
    if (value == nullptr) return;
    switch (VXIValueGetType(value)) {
        case VALUE_INTEGER:
            AppendQueryPair(text, name.c_str(),
                            std::to_string(VXIIntegerValue(reinterpret_cast<const VXIInteger*>(value))));
            return;
        case VALUE_FLOAT:
            // The formatted number is a std::string, which selects the overload that encodes bytes
            // without a UTF-8 step.
            AppendQueryPair(text, name.c_str(), FormatFloat(VXIFloatValue(reinterpret_cast<const VXIFloat*>(value))));
            return;
        case VALUE_STRING:
            AppendQueryPair(text, name.c_str(), VXIStringCStr(reinterpret_cast<const VXIString*>(value)));
            return;
        case VALUE_BOOLEAN:
            AppendQueryPair(text, name.c_str(),
                            VXIBooleanValue(reinterpret_cast<const VXIBoolean*>(value)) == 1 ? L"true" : L"false");
            return;
        case VALUE_PTR:
            AppendQueryPair(text, name.c_str(), FormatPointer(VXIPtrValue(reinterpret_cast<const VXIPtr*>(value))));
            return;
        case VALUE_MAP:
            AppendQueryMap(text, name, reinterpret_cast<const VXIMap*>(value));
            return;
        case VALUE_VECTOR:
            AppendQueryVector(text, name, reinterpret_cast<const VXIVector*>(value));
            return;
        case VALUE_CONTENT:
            AppendQueryContent(text, name, reinterpret_cast<const VXIContent*>(value));
            return;
        default:
            // An unknown type still yields a pair, so its name stays visible in the result.
            AppendQueryPair(text, name.c_str(), L"errorInvalidType");
            return;
    }
}

void AppendQueryPair(std::wstring& text, const wchar_t* name, const wchar_t* value) {
    // Only a null value drops the pair; an empty one still gives "name=".
    if (name == nullptr || *name == L'\0' || value == nullptr) return;
    if (!text.empty()) text += L'&';
    AppendEncodedText(text, name);
    text += L'=';
    AppendEncodedText(text, value);
}

void AppendQueryPair(std::wstring& text, const wchar_t* name, const std::string& value) {
    if (name == nullptr || *name == L'\0') return;
    if (!text.empty()) text += L'&';
    AppendEncodedText(text, name);
    text += L'=';
    AppendPercentEncoded(value.size(), reinterpret_cast<const unsigned char*>(value.data()), text);
}

void AppendQueryMap(std::wstring& text, const std::wstring& name, const VXIMap* map) {
    const VXIchar* key = nullptr;
    const VXIValue* value = nullptr;
    VXIMapIterator* it = VXIMapGetFirstProperty(map, &key, &value);
    // Without an iterator there is nothing to append and nothing to destroy.
    if (it == nullptr) return;
    do {
        if (key != nullptr && value != nullptr) AppendQueryValue(text, value, SubName(name, key));
    } while (VXIMapGetNextProperty(it, &key, &value) == VXIvalue_RESULT_SUCCESS);
    VXIMapIteratorDestroy(&it);
}

void AppendQueryVector(std::wstring& text, const std::wstring& name, const VXIVector* vector) {
    const VXIunsigned length = VXIVectorLength(vector);
    for (VXIunsigned i = 0; i < length; ++i) {
        const VXIValue* element = VXIVectorGetElement(vector, i);
        // The name uses the element's position, so a null element leaves a gap: with element 1
        // null, the names end in ".0" and ".2".
        if (element != nullptr) AppendQueryValue(text, element, SubName(name, std::to_wstring(i)));
    }
}

void AppendQueryContent(std::wstring& text, const std::wstring& name, const VXIContent* content) {
    const VXIchar* type = nullptr;
    const VXIbyte* bytes = nullptr;
    VXIulong size = 0;
    if (VXIContentValue(content, &type, &bytes, &size) != VXIvalue_RESULT_SUCCESS) return;
    if (!text.empty()) text += L'&';
    AppendEncodedText(text, name);
    text += L'=';
    // The content type is fetched but not written; the bytes are encoded as they are, with no
    // character conversion.
    AppendPercentEncoded(size, bytes, text);
}

void AppendEncodedText(std::wstring& text, const std::wstring& value) {
    std::string bytes;
    // One wide character makes at most four UTF-8 bytes, so the buffer need not grow while it is
    // filled.
    bytes.reserve(value.size() * 4);
    AppendUtf8(value, bytes);
    AppendPercentEncoded(bytes.size(), reinterpret_cast<const unsigned char*>(bytes.data()), text);
}

bool AppendUtf8(const std::wstring& value, std::string& bytes) {
    for (size_t i = 0; i < value.size(); ++i) {
        char32_t c = static_cast<char32_t>(value[i]);
        if (IsLeading(c) && i + 1 < value.size() && IsTrailing(static_cast<char32_t>(value[i + 1]))) {
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            // The extra step of i keeps the second half from being read again as a lone surrogate.
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(value[i + 1]) - 0xDC00);
            ++i;
        } else if (IsLeading(c) || IsTrailing(c) || c > 0x10FFFF) {
            c = kReplacement;
        }
        PutCodePoint(c, bytes);
    }
    // Bad input is replaced rather than refused, so the result is always true.
    return true;
}

void AppendPercentEncoded(size_t count, const unsigned char* bytes, std::wstring& text) {
    static const wchar_t kHex[] = L"0123456789ABCDEF";
    for (size_t i = 0; i < count; ++i) {
        const unsigned char byte = bytes[i];
        if (IsSafe(byte)) {
            text += static_cast<wchar_t>(byte);
        } else {
            text += L'%';
            // High half first, in capital digits: a space becomes "%20", not "+", and the UTF-8
            // bytes C3 A9 become "%C3%A9".
            text += kHex[byte >> 4];
            text += kHex[byte & 0x0F];
        }
    }
}
