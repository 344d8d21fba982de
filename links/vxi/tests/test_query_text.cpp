// A page's result as query text: pairs named by map keys and vector
// indexes, UTF-8 and percent encoding of everything outside the safe set.
#include <gtest/gtest.h>

#include <string>

#include "VXIvalue.h"
#include "VxiQueryText.h"

namespace {

VXIValue* Str(const wchar_t* text) { return reinterpret_cast<VXIValue*>(VXIStringCreate(text)); }
VXIValue* Int(int value) { return reinterpret_cast<VXIValue*>(VXIIntegerCreate(value)); }

std::wstring Encoded(VXIValue* value) {
    VXIString* text = ValueToQueryText(value);
    std::wstring out = text != nullptr ? VXIStringCStr(text) : L"(null)";
    VXIStringDestroy(&text);
    VXIValueDestroy(&value);
    return out;
}

VXIValue* Map(std::initializer_list<std::pair<const wchar_t*, VXIValue*>> entries) {
    VXIMap* map = VXIMapCreate();
    for (const auto& [key, value] : entries) VXIMapSetProperty(map, key, value);
    return reinterpret_cast<VXIValue*>(map);
}

TEST(QueryText, ValuesBecomePairsUnderTheRootName) {
    VXIVector* vector = VXIVectorCreate();
    VXIVectorAddElement(vector, Str(L"p"));
    VXIVectorAddElement(vector, Str(L"q"));
    static VXIbyte bytes[] = {'a', ' ', 0xFF};
    struct Case {
        const char* what;
        VXIValue* value;
        std::wstring text;
    } cases[] = {
        {"string", Str(L"abc"), L"UNUSED=abc"},
        {"blank", Map({{L"a", Str(L"x y")}}), L"UNUSED.a=x%20y"},
        {"nested map", Map({{L"a", Int(1)}, {L"b", Map({{L"c", reinterpret_cast<VXIValue*>(VXIBooleanCreate(1))}})}}),
         L"UNUSED.a=1&UNUSED.b.c=true"},
        {"vector", reinterpret_cast<VXIValue*>(vector), L"UNUSED.0=p&UNUSED.1=q"},
        {"float", reinterpret_cast<VXIValue*>(VXIFloatCreate(1.5)), L"UNUSED=1.50000"},
        {"zero", Int(0), L"UNUSED=0"},
        {"false", reinterpret_cast<VXIValue*>(VXIBooleanCreate(0)), L"UNUSED=false"},
        {"empty string", Str(L""), L"UNUSED="},
        {"safe and unsafe", Str(L"*-.@_~/&="), L"UNUSED=*-.@_%7E%2F%26%3D"},
        {"control byte", Str(L"\x01\n"), L"UNUSED=%01%0A"},
        {"key encoded", Map({{L"a b", Str(L"1")}}), L"UNUSED.a%20b=1"},
        {"content bytes as they are",
         reinterpret_cast<VXIValue*>(VXIContentCreate(L"application/octet-stream", bytes, 3, nullptr, nullptr)),
         L"UNUSED=a%20%FF"},
        {"pointer", reinterpret_cast<VXIValue*>(VXIPtrCreate(reinterpret_cast<void*>(0xabc0))), L"UNUSED=0xABC0"},
    };
    for (Case& c : cases) EXPECT_EQ(Encoded(c.value), c.text) << c.what;
    EXPECT_EQ(ValueToQueryText(nullptr), nullptr);
}

// Wide characters are 32-bit code points here: every plane is written in
// full, and the halves of a pair that 16-bit text would carry are joined.
TEST(QueryText, CharactersAreUtf8OfTheirCodePoints) {
    struct Case {
        std::wstring text;
        std::wstring encoded;
    } cases[] = {
        {L"\u00e9", L"%C3%A9"},
        {L"\u20ac", L"%E2%82%AC"},
        {std::wstring(1, static_cast<wchar_t>(0x1F600)), L"%F0%9F%98%80"},
        {std::wstring{static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)}, L"%F0%9F%98%80"},
        // A lone half, leading or trailing, is the replacement character,
        // and what follows it is kept.
        {std::wstring{static_cast<wchar_t>(0xD83D), L'a'}, L"%EF%BF%BDa"},
        {std::wstring{L'a', static_cast<wchar_t>(0xDE00)}, L"a%EF%BF%BD"},
        {std::wstring(1, static_cast<wchar_t>(0x110000)), L"%EF%BF%BD"},
        {std::wstring(1, static_cast<wchar_t>(0x7FF)), L"%DF%BF"},
        {std::wstring(1, static_cast<wchar_t>(0x10FFFF)), L"%F4%8F%BF%BF"},
    };
    for (const Case& c : cases) {
        std::wstring out;
        AppendEncodedText(out, c.text);
        EXPECT_EQ(out, c.encoded);
    }
}

}  // namespace
