// Text helpers of TarnUtils.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TarnCounter.h"
#include "TarnGlobals.h"
#include "TarnLog.h"
#include "TarnUtils.h"
#include "LogCapture.h"
#include "TestSupport.h"

namespace {

using Strings = std::vector<std::string>;

// Sets TarnUtils::m_bWide while alive.
struct WideMode {
    // The member initialiser runs before the constructor body, so this keeps the old flag before
    // the body overwrites it.
    bool saved = TarnUtils::m_bWide;
    explicit WideMode(bool on) { TarnUtils::m_bWide = on; }
    // Restores the value found at construction, not a fixed default. Guards may therefore be
    // nested, and a failed ASSERT that leaves the test early still puts the static flag back for
    // the tests that follow.
    ~WideMode() { TarnUtils::m_bWide = saved; }
};

// Builds a name from the running test, such as "s_Replace", so that the captures of different
// tests in this suite do not share one. GoogleTest has a current test just while one runs, so call
// this from a test body. A test with several captures must add its own suffix, as DumpLayout does.
std::string UniqueName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string("s_") + info->name();
}

class StringsTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite, so the tests share whatever static state it
    // sets up. They also leave TarnCounter::m_bActive on, which is why the counting tests measure
    // against a starting count instead of zero.
    static void SetUpTestSuite() { TarnGlobals::InitStatic(); }
};

// ---- Case, numbers, scanning ---------------------------------------------

TEST_F(StringsTest, CaseChangesAsciiLettersOnly) {
    // The bytes 0xC9 and 0xE9 are a capital and a small letter in Latin-1. Both must come through
    // unchanged, so UTF-8 sequences are not damaged by a case change.
    EXPECT_EQ(TarnUtils::ToLower("AbC-9\xC9"), "abc-9\xC9");
    EXPECT_EQ(TarnUtils::ToUpper("aBc-9\xE9"), "ABC-9\xE9");
}

TEST_F(StringsTest, NumbersToText) {
    struct Case {
        // Held in 64 bits so that one table serves both functions. The loop narrows it for itos,
        // so rows must fit in 32 bits; larger values are tested after the loop.
        int64_t value;
        // Least number of characters, sign included: -7 at width 3 gives "-07", one zero and not
        // two. A number longer than the width is written in full, as 12345 at width 2 shows.
        int width;
        const char* itos;
        const char* litos;
    } cases[] = {
        {7, 3, "007", "007"},
        {-7, 0, "-7", "-7"},
        {-7, 3, "-07", "-07"},
        {0, 0, "0", "0"},
        {12345, 2, "12345", "12345"},
        {INT_MIN, 0, "-2147483648", "-2147483648"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TarnUtils::itos(static_cast<int32_t>(c.value), c.width), c.itos) << c.value << "/" << c.width;
        EXPECT_EQ(TarnUtils::litos(c.value, c.width), c.litos) << c.value << "/" << c.width;
    }
    EXPECT_EQ(TarnUtils::litos(1234567890123LL, 15), "001234567890123");
    // The lowest value has no positive counterpart in 64 bits, so a conversion that simply negates
    // its argument would overflow here.
    EXPECT_EQ(TarnUtils::litos(INT64_MIN, 0), "-9223372036854775808");
    // A width beyond the limit never cuts off the digits.
    std::string wide = TarnUtils::itos(5, 500);
    // The request for 500 characters is held to 99, which makes 98 zeros followed by the digit.
    EXPECT_EQ(wide.size(), 99u);
    EXPECT_EQ(wide.back(), '5');
}

TEST_F(StringsTest, GroupedNumbers) {
    struct Case {
        int64_t value;
        bool group;
        const char* expected;
    } cases[] = {
        {1234567, true, "1,234,567"},
        {123456, true, "123,456"},
        {12345, true, "12,345"},
        {999, true, "999"},
        {1000, true, "1,000"},
        {0, true, "0"},
        {-1234, true, "-1,234"},
        {-123456, true, "-123,456"},
        {-123, true, "-123"},
        {INT64_MIN, true, "-9,223,372,036,854,775,808"},
        {1234567, false, "1234567"},
        {-1234567, false, "-1234567"},
    };
    // Groups are counted from the right over the digits alone. In -123456 the sign must not count
    // as a seventh digit, or the result would be "-,123,456".
    for (const auto& c : cases) EXPECT_EQ(TarnUtils::ltos(c.value, c.group), c.expected) << c.value;
}

TEST_F(StringsTest, HashTakesBytesAsSigned) {
    // A sum over the bytes: their order does not count, their values do.
    EXPECT_EQ(TarnUtils::GetHash("AB"), TarnUtils::GetHash("BA"));
    // One byte each, 65 against 66, so the two sums must differ.
    EXPECT_NE(TarnUtils::GetHash("A"), TarnUtils::GetHash("B"));
    // 0xE9 counts as -23, so with 0x17 it adds nothing.
    EXPECT_EQ(TarnUtils::GetHash("\xE9\x17"), TarnUtils::GetHash(""));
    // Here the same two bytes stand alone, as -23 and 23. Read as unsigned, 0xE9 would be 233, and
    // the pair above would add 256 instead of nothing.
    EXPECT_NE(TarnUtils::GetHash("\xE9"), TarnUtils::GetHash("\x17"));
}

TEST_F(StringsTest, CaseInsensitiveSearch) {
    const char* text = "Content-Length: 12";
    struct Case {
        const char* text;
        const char* sought;
        // Offset of the match within the row's text. The result is compared as a pointer, so it
        // must point into the searched text itself and not into a lowered copy.
        long at;  // -1: none
    } cases[] = {
        {text, "content-length", 0}, {text, "LENGTH:", 8}, {text, "12", 16}, {text, "123", -1},
        {text, "", -1},             {"", "a", -1},         {"aab", "AB", 1}, {"ab", "abc", -1},
    };
    // An empty sought text finds nothing, unlike strstr, which returns the start. In "aab" the
    // attempt at offset 0 fails on its second letter, and the search has to begin again at offset
    // 1 to find "AB".
    for (const auto& c : cases) {
        const char* found = TarnUtils::stristr(c.text, c.sought);
        if (c.at < 0) {
            EXPECT_EQ(found, nullptr) << c.text << "/" << c.sought;
        } else {
            EXPECT_EQ(found, c.text + c.at) << c.text << "/" << c.sought;
        }
    }
    EXPECT_EQ(TarnUtils::stristr(nullptr, "a"), nullptr);
    EXPECT_EQ(TarnUtils::stristr("a", nullptr), nullptr);
}

TEST_F(StringsTest, ScanningHelpers) {
    const char* text = "  \t12ab";
    EXPECT_EQ(TarnUtils::EatSpaces(text), text + 2);  // blanks only, not the tab
    // Offset 3 lies behind the two blanks and the tab. The scan passes '1' and '2' and stops on
    // the 'a' at offset 5.
    EXPECT_EQ(TarnUtils::EatDigits(text + 3), text + 5);
    EXPECT_EQ(TarnUtils::EatDigits("x"), std::string("x"));
    // Returns the padding alone, not the padded text: 6 - 3 gives three blanks. A width equal to
    // or below the text length gives an empty string, so the difference must not be used when it
    // is negative.
    EXPECT_EQ(TarnUtils::UniformSpaces(6, "abc"), "   ");
    EXPECT_EQ(TarnUtils::UniformSpaces(3, "abc"), "");
    EXPECT_EQ(TarnUtils::UniformSpaces(2, "abc"), "");
}

TEST_F(StringsTest, MakeStringCopiesIntoRegisteredBlock) {
    // A null source, a zero length and a negative length each give nullptr, so the caller has no
    // block to release.
    EXPECT_EQ(TarnUtils::MakeString(nullptr, 4), nullptr);
    EXPECT_EQ(TarnUtils::MakeString("abc", 0), nullptr);
    EXPECT_EQ(TarnUtils::MakeString("abc", -1), nullptr);

    TarnCounter::m_bActive = true;
    const size_t before = TarnUtils::GetAllocationCount();
    // The length is passed because the text has a zero byte in the middle, where strlen would stop
    // after two characters.
    char* block = TarnUtils::MakeString("ab\0cd", 5);
    ASSERT_NE(block, nullptr);
    // Six bytes are compared: the five copied ones and the terminator added behind them. The block
    // is thus one byte longer than the length asked for.
    EXPECT_EQ(memcmp(block, "ab\0cd\0", 6), 0);
    EXPECT_EQ(TarnUtils::GetAllocationCount(), before + 1);
    // The block belongs to the caller and goes back through tarn_delete, which also takes it out
    // of the count.
    TarnUtils::tarn_delete(block, true, __FILE__, __LINE__);
    EXPECT_EQ(TarnUtils::GetAllocationCount(), before);
}

// ---- Splitting and tokens ------------------------------------------------

TEST_F(StringsTest, SplitKeepsEmptyPieces) {
    struct Case {
        const char* text;
        const char* separator;
        Strings pieces;
    } cases[] = {
        {"a,,b,", ",", {"a", "", "b", ""}},
        {"", ",", {""}},
        {",", ",", {"", ""}},
        {"abc", ",", {"abc"}},
        {"a::b:c::", "::", {"a", "b:c", ""}},
        {"abc", "", {"abc"}},  // an empty separator splits nothing
    };
    // The number of pieces is the number of separators plus one: "a,,b," has three commas and
    // gives four pieces, the last one empty. A separator of several characters matches as a whole,
    // so the single colon in "b:c" splits nothing.
    for (const auto& c : cases) EXPECT_EQ(TarnUtils::Split(c.text, c.separator), c.pieces) << c.text;
    EXPECT_EQ(TarnUtils::Split(std::string("a,,b,"), ','), (Strings{"a", "", "b", ""}));
    EXPECT_EQ(TarnUtils::Split(std::wstring(L"x--y--"), std::wstring(L"--")),
              (std::vector<std::wstring>{L"x", L"y", L""}));
}

TEST_F(StringsTest, TokensAndPairs) {
    // Tokens are numbered from 0, and empty ones count. An index past the end gives an empty
    // string too, so the caller cannot tell index 2, an empty token, from index 4, no token.
    EXPECT_EQ(TarnUtils::GetToken("a,b,,d", ',', 1), "b");
    EXPECT_EQ(TarnUtils::GetToken("a,b,,d", ',', 2), "");
    EXPECT_EQ(TarnUtils::GetToken("a,b,,d", ',', 3), "d");
    EXPECT_EQ(TarnUtils::GetToken("a,b,,d", ',', 4), "");

    std::string name = "n", value = "v";
    // Without '=' the result is false and both outputs keep what they held.
    EXPECT_FALSE(TarnUtils::ParseNameEqValue("novalue", name, value));
    EXPECT_EQ(name, "n");
    EXPECT_EQ(value, "v");
    // The first '=' divides the pair; later ones belong to the value.
    EXPECT_TRUE(TarnUtils::ParseNameEqValue("key=a=b", name, value));
    EXPECT_EQ(name, "key");
    EXPECT_EQ(value, "a=b");

    std::string text = "head: body";
    EXPECT_EQ(TarnUtils::CutOffUntil(text, "xx"), -1);
    EXPECT_EQ(text, "head: body");
    // Returns where the separator began in the old text, here 4, and removes everything up to and
    // including it. When it is not found, the result is -1 and the text stays whole.
    EXPECT_EQ(TarnUtils::CutOffUntil(text, ": "), 4);
    EXPECT_EQ(text, "body");
}

TEST_F(StringsTest, ParseElement) {
    struct Case {
        const char* text;
        const char* label;
        bool noCase;
        bool skipBlanks;
        // Capacity of the output with its terminator. "12345" needs 6; with 5 the value is cut to
        // "1234" and the result is false.
        unsigned size;
        const char* value;
        // False means that the value was cut off, not that the label is absent: a label that is
        // not found gives true and an empty value.
        bool result;
    } cases[] = {
        {"x id=\"12 3\" y", "id=", false, false, 32, "12 3", true},
        {"x id=\"open to the end", "id=", false, false, 32, "open to the end", true},
        {"port=5060 host", "port=", false, false, 32, "5060", true},
        {"Channel-Identifier:   12@mrcp\r\n", "Channel-Identifier:", false, true, 32, "12@mrcp", true},
        {"Channel-Identifier:   12", "Channel-Identifier:", false, false, 32, "", true},
        {"channel-identifier: 7 x", "CHANNEL-IDENTIFIER:", true, true, 32, "7", true},
        {"channel-identifier: 7 x", "CHANNEL-IDENTIFIER:", false, true, 32, "", true},
        {"id=abc\nnext", "id=", false, false, 32, "abc", true},
        {"id=abc\r\n", "id=", false, false, 32, "abc", true},
        {"id=ab\tcd ef", "id=", false, false, 32, "ab", true},
        {"id=tail", "id=", false, false, 32, "tail", true},
        {"id=caf\xC3\xA9 x", "id=", false, false, 32, "caf\xC3\xA9", true},
        {"id=12345", "id=", false, false, 6, "12345", true},
        {"id=12345", "id=", false, false, 5, "1234", false},
        {"id=\"12345\"", "id=", false, false, 3, "12", false},
        {"nothing here", "id=", false, false, 32, "", true},
    };
    for (const auto& c : cases) {
        char out[64];
        // Filled with a visible character, so the string comparison below succeeds just when
        // ParseElement has written its own terminator.
        memset(out, 'Z', sizeof(out));
        // A quoted value runs to the closing quote, or to the end of the text when there is none,
        // and so may hold blanks. An unquoted one ends at a blank, tab or line end. Without
        // skipBlanks, the blank right behind "Channel-Identifier:" ends the value at once and
        // leaves it empty.
        EXPECT_EQ(TarnUtils::ParseElement(out, c.size, c.text, c.label, c.noCase, c.skipBlanks), c.result)
            << c.text;
        EXPECT_STREQ(out, c.value) << c.text;
    }
    // Missing arguments: true and the buffer untouched.
    char out[4] = {'Z', 'Z', 'Z', 0};
    // A size of 0 counts as a missing argument, since not even a terminator would fit.
    EXPECT_TRUE(TarnUtils::ParseElement(out, 0, "id=1", "id=", false, false));
    EXPECT_TRUE(TarnUtils::ParseElement(out, 4, nullptr, "id=", false, false));
    EXPECT_TRUE(TarnUtils::ParseElement(out, 4, "id=1", nullptr, false, false));
    EXPECT_TRUE(TarnUtils::ParseElement(nullptr, 4, "id=1", "id=", false, false));
    EXPECT_STREQ(out, "ZZZ");
}

// ---- Trimming and replacing ----------------------------------------------

TEST_F(StringsTest, Trimming) {
    struct Case {
        const char* text;
        // Chooses the one end to trim: true for the front, false for the back. The other end keeps
        // its white space.
        bool front;
        const char* expected;
    } cases[] = {
        {"  a b \t\r\n", true, "a b \t\r\n"},
        {"  a b \t\r\n", false, "  a b"},
        {"    ", true, ""},
        {"    ", false, " "},  // the first character is never tested
        {"", true, ""},
        {"", false, ""},
        {"\xA0x\xA0", false, "\xA0x\xA0"},  // not white space in the "C" locale
    };
    for (const auto& c : cases) EXPECT_EQ(TarnUtils::TrimSpaces(c.text, c.front), c.expected) << c.text;

    EXPECT_EQ(TarnUtils::TrimSpaces(std::wstring(L"\t x \n"), true), L"x \n");
    EXPECT_EQ(TarnUtils::TrimSpaces(std::wstring(L"\t x \n"), false), L"\t x");
    EXPECT_EQ(TarnUtils::TrimSpaces(std::wstring(L"   "), false), L" ");

    EXPECT_EQ(TarnUtils::TrimNotAlphaNum("--ab-c!!", true), "ab-c!!");
    EXPECT_EQ(TarnUtils::TrimNotAlphaNum("--ab-c!!", false), "--ab-c");
    // As with TrimSpaces, trimming from the back stops before the first character, so a text with
    // nothing to keep still leaves one character.
    EXPECT_EQ(TarnUtils::TrimNotAlphaNum("!!", false), "!");

    // Blanks go first, then the quotes. A closing quote is removed just when there is an opening
    // one, so "plain\"" keeps its quote, while an opening quote goes even without a partner. A
    // text of blanks alone becomes empty here, unlike trimming from the back.
    EXPECT_EQ(TarnUtils::RemoveQuotesAndSpaces("  \"quoted\"  "), "quoted");
    EXPECT_EQ(TarnUtils::RemoveQuotesAndSpaces(" \"open "), "open");
    EXPECT_EQ(TarnUtils::RemoveQuotesAndSpaces("plain\""), "plain\"");
    EXPECT_EQ(TarnUtils::RemoveQuotesAndSpaces("\""), "");
    EXPECT_EQ(TarnUtils::RemoveQuotesAndSpaces("   "), "");
}

TEST_F(StringsTest, Replace) {
    struct Case {
        const char* text;
        const char* sought;
        const char* replacement;
        const char* expected;
        // Total length of the inserted replacements, not their number: two times "three" gives 2 *
        // 5 = 10. Zero does not mean that the text is unchanged, because removing the dashes from
        // "a-b-c-" also inserts nothing. Equal sought and replacement texts give 0 as well.
        int result;
    } cases[] = {
        {"aaa", "a", "aa", "aaaaaa", 6},  // the replacement holds the text sought
        {"a-b-c-", "-", "", "abc", 0},
        {"a-b", "-", "-", "a-b", 0},
        {"abc", "", "x", "abc", 0},
        {"abc", "z", "x", "abc", 0},
        {"one two two", "two", "three", "one three three", 10},
        {"xyxy", "xy", "yx", "yxyx", 4},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        // The search must go on behind the inserted text. In the first row each "a" becomes "aa",
        // and looking at the inserted letters again would never end.
        EXPECT_EQ(TarnUtils::Replace(text, c.sought, c.replacement, false), c.result) << c.text;
        EXPECT_EQ(text, c.expected) << c.text;
    }
    std::wstring wide = L"aaa";
    EXPECT_EQ(TarnUtils::Replace(wide, std::wstring(L"a"), std::wstring(L"aa")), 6);
    EXPECT_EQ(wide, L"aaaaaa");
}

TEST_F(StringsTest, ReplaceWarnsFromNineThousandOnePasses) {
    LogCapture capture(UniqueName());
    vesk::test::StdoutCapture console;  // the long warnings are echoed there
    std::string few(9000, 'x');
    // With one-character replacements the result equals the number of passes, which puts 9000 just
    // below the warning and 9001 just above it.
    EXPECT_EQ(TarnUtils::Replace(few, "x", "y"), 9000);
    EXPECT_EQ(few, std::string(9000, 'y'));
    EXPECT_FALSE(capture.Contains("Replacement looping"));

    std::string many(9001, 'x');
    EXPECT_EQ(TarnUtils::Replace(many, "x", "y"), 9001);
    EXPECT_EQ(many, std::string(9001, 'y'));
    // The quoted text already begins with the replacement, so the message shows the text as
    // changed so far. The warning does not stop the work: all 9001 characters are replaced.
    EXPECT_TRUE(capture.Contains("Replacement looping, 'yyy"));

    std::wstring wide(9001, L'\x263A');
    EXPECT_EQ(TarnUtils::Replace(wide, std::wstring(L"\x263A"), std::wstring(L"b")), 9001);
    EXPECT_EQ(wide, std::wstring(9001, L'b'));
    EXPECT_TRUE(capture.Contains("Replacement looping, 'bbb"));
    // The sought character does not fit in a byte and is logged as '?'. This differs from w2s,
    // which would keep the low byte 0x3A, a colon.
    EXPECT_TRUE(capture.Contains("'/'?'/'b'"));
}

TEST_F(StringsTest, RemovePercents) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"%2541", "A"},      {"a%20b", "a b"}, {"%41%42", "AB"}, {"100%%41", "100A"}, {"%00x", "00x"},
        {"%zz1", "zz1"},     {"%4", "4"},      {"%", ""},        {"ab%", "ab"},       {"no percent", "no percent"},
        {"%252525", ""},  // %2525, then %25, then a '%' with nothing behind it
    };
    // Decoding looks again at what it has produced: "%2541" becomes "%41" and then "A". A '%'
    // without two hex digits behind it is dropped, and so is the one in "%00", whose digits stay
    // as text instead of making a zero byte. In "100%%41" the first '%' goes and the rest still
    // decodes.
    for (const auto& c : cases) EXPECT_EQ(TarnUtils::RemovePercents(c.text), c.expected) << c.text;
}

// ---- Narrow and wide -----------------------------------------------------

TEST_F(StringsTest, SafeFileNamesStayInTheirFolder) {
    // Pairs of std::string, because one name has a zero byte in it, which a plain C string could
    // not carry.
    const std::pair<std::string, std::string> cases[] = {
        {"simdemo", "simdemo"},         {"a-b_c.9", "a-b_c.9"},   {"../../x", "_._.._x"},
        {"/etc/passwd", "_etc_passwd"}, {".hidden", "_hidden"},  {"a b%c\\d", "a_b_c_d"},
        {std::string("n\0ul", 4), "n_ul"}, {"caf\xc3\xa9", "caf__"}, {"", ""},
    };
    // Each byte other than an ASCII letter, digit, '-', '_' or '.' becomes one '_', so the two
    // bytes of an accented letter give two. A leading dot is replaced as well. Thus "../../x"
    // turns into "_._.._x", where the inner dots stay but no path separator is left.
    for (const auto& [text, safe] : cases) EXPECT_EQ(TarnUtils::SafeFileName(text), safe) << text;
}

TEST_F(StringsTest, PlainDecimalsWithinBounds) {
    struct Case {
        std::string text;
        bool ok;
        long long value;
    };
    const Case cases[] = {
        {"1", true, 1},       {"1024", true, 1024}, {"-5", true, -5},   {"0", true, 0},
        {"1025", false, 0},   {"-6", false, 0},     {"", false, 0},     {"-", false, 0},
        {" 7", false, 0},     {"7 ", false, 0},     {"+7", false, 0},   {"0x10", false, 0},
        {"12abc", false, 0},  {"99999999999", false, 0}, {"1e3", false, 0},
        {"9999999999999999999999", false, 0},
    };
    for (const Case& c : cases) {
        long long value = 0;
        // Both bounds are included: -5 and 1024 pass, -6 and 1025 do not. The whole text must be
        // digits with at most a leading minus. The 22-digit row does not fit in long long at all
        // and must be refused rather than wrapped into the range.
        EXPECT_EQ(TarnUtils::ParseDecimal(c.text, -5, 1024, value), c.ok) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST_F(StringsTest, ConfigurationNumbersOutOfRangeAreRefusedByName) {
    long long value = 7;
    // An empty result means accepted, otherwise it is the message. An empty text counts as a
    // setting not given: no message, and the value keeps its default of 7.
    EXPECT_EQ(TarnUtils::ConfigNumber("Sip/UdpPort", "", 0, 65535, value), "");
    EXPECT_EQ(value, 7);
    EXPECT_EQ(TarnUtils::ConfigNumber("Sip/UdpPort", "5060", 0, 65535, value), "");
    EXPECT_EQ(value, 5060);
    for (const char* bad : {"99999999999", "65536", "-1", "12x", " 5060"}) {
        // The message names the setting, the refused text and the range, and ends with a newline.
        // The number accepted before, 5060, stays in place.
        EXPECT_EQ(TarnUtils::ConfigNumber("Sip/UdpPort", bad, 0, 65535, value),
                  std::string("Configuration Sip/UdpPort '") + bad + "' refused: not a whole number from 0 to 65535\n");
        EXPECT_EQ(value, 5060) << bad;
    }
}

TEST_F(StringsTest, PortsFromOutside) {
    const struct {
        const char* text;
        bool ok;
        int port;
    } cases[] = {
        {"2147483647", false, -7}, {"2147483646", false, -7}, {"65536", false, -7}, {"-1", false, -7},
        {"0", false, -7},          {"99999999999", false, -7}, {"", false, -7},     {"4294967297", false, -7},
        {"12x", false, -7},        {" 80", false, -7},         {"1", true, 1},      {"65535", true, 65535},
        {"5060", true, 5060},
    };
    for (const auto& c : cases) {
        // Starts at a value that is no port, so a refused text can be seen to leave the output
        // alone. The row 4294967297 is 2^32 + 1 and would pass as port 1 if it were cut to 32
        // bits.
        int port = -7;
        EXPECT_EQ(TarnUtils::ParsePort(c.text, port), c.ok) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
        const std::string followed = std::string(c.text) + ";transport=tcp";
        // LeadingPort reads the digits in front of other text, and its second argument is what it
        // returns when they give no valid port. The rows " 80" and "12x" are left out because
        // their refusal is stated for ParsePort, which judges the whole text.
        if (c.text[0] != ' ' && std::string(c.text) != "12x") {
            EXPECT_EQ(TarnUtils::LeadingPort(followed.c_str(), -7), c.port) << followed;
        }
    }
}

TEST_F(StringsTest, NarrowAndWideCharacterByCharacter) {
    std::wstring wide = TarnUtils::s2w("a\xE9\xFF");
    ASSERT_EQ(wide.size(), 3u);
    // Where char is signed, a direct conversion would carry the sign along and give 0xFFFFFFE9 in
    // a 32-bit wchar_t.
    EXPECT_EQ(wide[1], static_cast<wchar_t>(0xE9));  // zero-extended
    EXPECT_EQ(wide[2], static_cast<wchar_t>(0xFF));
    // Just the low byte survives: 0x12E9 becomes 0xE9 and 0x1F600 becomes 0. The expected string
    // needs an explicit length because of that zero. The way back from bytes loses nothing, as the
    // next line shows.
    EXPECT_EQ(TarnUtils::w2s(L"a\x12E9\x1F600"), std::string("a\xE9\0", 3));
    EXPECT_EQ(TarnUtils::w2s(TarnUtils::s2w("\x80\x7F")), "\x80\x7F");

    // With the mode off, w2t narrows without markers and t2w takes the markers for ordinary text.
    WideMode plain(false);
    EXPECT_EQ(TarnUtils::w2t(L"abc"), "abc");
    EXPECT_EQ(TarnUtils::t2w("<vesk_encoded>0041</vesk_encoded>"), L"<vesk_encoded>0041</vesk_encoded>");
}

TEST_F(StringsTest, EncodedWideText) {
    WideMode wide(true);
    // Each 16-bit unit becomes four upper-case hex digits between the markers. For 0x1F600 below,
    // subtracting 0x10000 leaves 0xF600; its upper ten bits, 0x3D, give D83D, and its lower ten,
    // 0x200, give DE00.
    EXPECT_EQ(TarnUtils::w2t(L"A\xE9"), "<vesk_encoded>004100E9</vesk_encoded>");
    EXPECT_EQ(TarnUtils::w2t(L""), "<vesk_encoded></vesk_encoded>");
    // Beyond 16 bits: a surrogate pair.
    EXPECT_EQ(TarnUtils::w2t(L"\x1F600"), "<vesk_encoded>D83DDE00</vesk_encoded>");

    const std::wstring texts[] = {L"", L"plain", L"\x20AC 5", L"x\x1F600y\x10FFFF", std::wstring(3000, L'\x4E2D')};
    // The round trip must also join surrogate pairs into one character again, up to the highest
    // code point 0x10FFFF.
    for (const auto& text : texts) EXPECT_EQ(TarnUtils::t2w(TarnUtils::w2t(text)), text);
    // Lower-case digits are read too. The expected literal is in two parts because 'A' and 'B' are
    // hex digits and would otherwise be taken into the \x escape.
    EXPECT_EQ(TarnUtils::t2w("<vesk_encoded>20ac00410042</vesk_encoded>"), L"\x20AC" L"AB");
    // A lone surrogate stays as it is.
    EXPECT_EQ(TarnUtils::t2w("<vesk_encoded>D83D0041</vesk_encoded>"), std::wstring(L"\xD83D") + L"A");
}

TEST_F(StringsTest, MalformedEncodedTextDecodesToNothing) {
    LogCapture capture(UniqueName());
    WideMode wide(true);
    const char* bad[] = {
        "plain text",
        "<vesk_encoded>0041",
        "<vesk_encoded>0041</vesk_encoded>tail",
        "<vesk_encoded>0041</vesk_encoded></vesk_encoded>",
        "<vesk_encoded>041</vesk_encoded>",
        "<vesk_encoded>00G1</vesk_encoded>",
        "",
    };
    // One error voids the whole text; the good digits in front of it are not returned. The opening
    // marker must start the text, the closing one must appear once and at the very end, and the
    // digits between must be hex in groups of four. In this mode plain text is malformed as well.
    for (const char* text : bad) EXPECT_EQ(TarnUtils::t2w(text), L"") << text;
    EXPECT_TRUE(capture.Contains("Decoding malformed value '<vesk_encoded>00G1</vesk_encoded>'"));
    EXPECT_TRUE(capture.Contains("Decoding malformed value 'plain text'"));
}

TEST_F(StringsTest, LengthDiffAndNarrowToWide) {
    TarnCounter::m_bActive = true;
    const size_t before = TarnUtils::GetAllocationCount();
    // The markers take 14 and 15 characters, the 29 in the sum below. Every four digits shrink to
    // two bytes, so the runs change the length by -33 and -31, and the 75 characters become 11
    // bytes.
    const std::string text = "ab<vesk_encoded>00410042</vesk_encoded>cd<vesk_encoded>20AC</vesk_encoded>e";
    int runs = -1;
    // (2*2 - (29 + 8)) + (2*1 - (29 + 4))
    EXPECT_EQ(TarnUtils::GetLengthDiff(text.c_str(), runs), -64);
    EXPECT_EQ(runs, 2);

    int length = -1;
    char* bytes = TarnUtils::NarrowToWide(text.c_str(), length);
    ASSERT_NE(bytes, nullptr);
    // Each decoded unit is stored low byte first, so 20AC becomes 0xAC, 0x20. Text outside the
    // runs stays at one byte per character, which makes the result a mixture that just its length
    // can delimit.
    const char expected[] = {'a', 'b', 0x41, 0, 0x42, 0, 'c', 'd', static_cast<char>(0xAC), 0x20, 'e'};
    ASSERT_EQ(length, static_cast<int>(sizeof(expected)));
    EXPECT_EQ(length, static_cast<int>(text.size()) - 64);
    EXPECT_EQ(memcmp(bytes, expected, sizeof(expected)), 0);
    EXPECT_EQ(TarnUtils::GetAllocationCount(), before + 1);
    TarnUtils::tarn_delete(bytes, true, __FILE__, __LINE__);

    // Whatever m_bWide says.
    {
        WideMode wide(true);
        char* again = TarnUtils::NarrowToWide(text.c_str(), length);
        EXPECT_EQ(length, static_cast<int>(sizeof(expected)));
        TarnUtils::tarn_delete(again, true, __FILE__, __LINE__);
    }

    // Even without a run the caller gets a block of its own and must delete it. The length does
    // not include the terminator.
    char* copy = TarnUtils::NarrowToWide("no runs", length);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(length, 7);
    EXPECT_STREQ(copy, "no runs");
    TarnUtils::tarn_delete(copy, true, __FILE__, __LINE__);
    EXPECT_EQ(TarnUtils::GetAllocationCount(), before);

    EXPECT_EQ(TarnUtils::GetLengthDiff("none", runs), 0);
    EXPECT_EQ(runs, 0);
}

TEST_F(StringsTest, LengthDiffWithMissingEnd) {
    LogCapture capture(UniqueName());
    int runs = -1;
    const char* text = "<vesk_encoded>0041</vesk_encoded>x<vesk_encoded>0042";
    // The result is 0 although the complete first run alone would give 2 - 33 = -31. A zero
    // difference is therefore no sign that the text holds no runs; the run count and the log tell
    // more.
    EXPECT_EQ(TarnUtils::GetLengthDiff(text, runs), 0);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(capture.Contains(std::string("GetLengthDiff: missing end pair in '") + text + "'"));

    // The complete run is decoded, the open one stays text.
    int length = 0;
    char* bytes = TarnUtils::NarrowToWide(text, length);
    ASSERT_NE(bytes, nullptr);
    const std::string expected = std::string("A\0x", 3) + "<vesk_encoded>0042";
    // The complete run still shrinks the text by 31, from 52 characters to 21, so this length does
    // not follow from the 0 returned above.
    ASSERT_EQ(length, static_cast<int>(expected.size()));
    EXPECT_EQ(std::string(bytes, length), expected);
    TarnUtils::tarn_delete(bytes, true, __FILE__, __LINE__);
}

// Turns a plain argument list into the va_list that vesk_vswprintf takes. The result is held in a
// variable so that va_end runs before the return.
int Format(wchar_t* buffer, unsigned count, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    int result = TarnUtils::vesk_vswprintf(buffer, count, format, args);
    va_end(args);
    return result;
}

TEST_F(StringsTest, BufferHelpers) {
    char buffer[8] = {'a', 0, 'b', 0, 'Z', 'Z', 'Z', 'Z'};
    // Works in place and returns the same buffer. The terminator lands at index 4, behind the four
    // bytes named by the count, so the buffer must be at least one byte larger than the count.
    EXPECT_EQ(TarnUtils::UnicodeToPrintable(buffer, 4), buffer);
    EXPECT_STREQ(buffer, "a.b.");

    int length = 5;
    EXPECT_EQ(TarnUtils::WideToNarrow("text", length), nullptr);
    EXPECT_EQ(length, 5);

    wchar_t wide[6];
    wmemset(wide, L'Z', 6);
    // The count leaves out the terminator, unlike that of the standard vswprintf: five digits fit
    // a count of 5, and the zero goes to index 5. Hence the array of six.
    EXPECT_EQ(Format(wide, 5, L"%d", 12345), 5);
    EXPECT_EQ(std::wstring(wide), L"12345");
    EXPECT_EQ(Format(wide, 5, L"%d-%ls", 1, L"ab"), 4);
    EXPECT_EQ(std::wstring(wide), L"1-ab");
    // Six digits do not fit, which gives -1, yet the zero at index 5 is still in place and ends
    // the buffer.
    EXPECT_EQ(Format(wide, 5, L"%d", 123456), -1);
    EXPECT_EQ(wide[5], L'\0');
}

// ---- Escapes and URIs ----------------------------------------------------

TEST_F(StringsTest, SpecialEscapes) {
    // Each special character becomes a backslash and its code in three decimal digits, not octal:
    // a blank is 32, '<' is 60.
    EXPECT_EQ(TarnUtils::EncodeSpecial(" \"-<=>x"), "\\032\\034\\045\\060\\061\\062x");
    const char* texts[] = {"", "plain", "a b=\"c\" <d->", "   ", "caf\xC3\xA9 = 1"};
    for (const char* text : texts) {
        std::string encoded = TarnUtils::EncodeSpecial(text);
        // None of the characters that divide a record may be left, since RecordToMap puts encoded
        // values between blanks and behind '='.
        EXPECT_EQ(encoded.find_first_of(" \"-<=>"), std::string::npos) << text;
        EXPECT_EQ(TarnUtils::DecodeSpecial(encoded), text);
    }
    EXPECT_EQ(TarnUtils::DecodeSpecial("a\\\\b"), "a\\b");
    EXPECT_EQ(TarnUtils::DecodeSpecial("\\065\\066"), "AB");
    // Not three digits of a byte: the backslash stays.
    EXPECT_EQ(TarnUtils::DecodeSpecial("x\\12"), "x\\12");
    // 999 has three digits but exceeds 255, the largest byte.
    EXPECT_EQ(TarnUtils::DecodeSpecial("x\\999"), "x\\999");
    EXPECT_EQ(TarnUtils::DecodeSpecial("x\\"), "x\\");
}

TEST_F(StringsTest, UriEncode) {
    EXPECT_EQ(TarnUtils::UriEncode("a b"), "a%20b");
    EXPECT_EQ(TarnUtils::UriEncode("Az09-_.!~*'()"), "Az09-_.!~*'()");
    // The hex digits are lower case. Encoding goes byte by byte, so a two-byte UTF-8 letter gives
    // two escapes, and a zero byte does not end the text.
    EXPECT_EQ(TarnUtils::UriEncode("/?&=%"), "%2f%3f%26%3d%25");
    EXPECT_EQ(TarnUtils::UriEncode("\xC3\xA9"), "%c3%a9");
    EXPECT_EQ(TarnUtils::UriEncode(std::string("a\0b", 3)), "a%00b");
}

TEST_F(StringsTest, AbsoluteUri) {
    LogCapture capture(UniqueName());
    struct Case {
        const wchar_t* uri;
        const char* base;
        const wchar_t* expected;
    } cases[] = {
        {L"prompt.wav", "C:\\app\\main.vxml", L"C:\\app\\prompt.wav"},
        {L"prompt.wav", "/srv/app/main.vxml", L"/srv/app/prompt.wav"},
        {L"sub/p.wav", "dir\\x/main.vxml", L"dir\\x/sub/p.wav"},
        {L"prompt.wav", "main.vxml", L"prompt.wav"},
        {L"prompt.wav", "", L"prompt.wav"},
        {L"http://h/p.wav", "/srv/main.vxml", L"http://h/p.wav"},
        {L"file:///p.wav", "/srv/main.vxml", L"file:///p.wav"},
        {L"builtin:grammar/digits", "/srv/main.vxml", L"builtin:grammar/digits"},
        {L"platform:x", "/srv/main.vxml", L"platform:x"},
        {L"D:\\x.wav", "/srv/main.vxml", L"D:\\x.wav"},
        {L"/abs/x.wav", "/srv/main.vxml", L"/abs/x.wav"},
        {L"\\abs\\x.wav", "C:\\srv\\main.vxml", L"\\abs\\x.wav"},
    };
    for (const auto& c : cases) {
        // A relative uri is put behind the base up to and including its last '/' or '\\', with the
        // separators kept as they are; a base without either adds nothing. A uri with a scheme, a
        // drive letter or a leading separator comes back unchanged, even with a scheme like
        // "builtin:" that has no slashes.
        EXPECT_EQ(TarnUtils::GetAbsoluteUri(c.uri, c.base), c.expected) << TarnUtils::w2s(c.uri) << " " << c.base;
    }
    EXPECT_TRUE(capture.Contains("Getting absolute 'prompt.wav', base 'C:\\app\\main.vxml'"));
    EXPECT_TRUE(capture.Contains("Resulting absolute uri '/srv/app/prompt.wav'"));
}

// ---- Maps, vectors, records ----------------------------------------------

TEST_F(StringsTest, VectorsAndMaps) {
    TarnStringMap map;
    // The list alternates between keys and values. A repeated key takes the later value, so "b"
    // ends as "3", and a last key without a value is dropped.
    TarnUtils::vector2map({"b", "2", "a", "1", "b", "3", "odd"}, map);
    EXPECT_EQ(map, (TarnStringMap{{"a", "1"}, {"b", "3"}}));
    Strings list = {"x"};
    // Appends to the list without clearing it, so "x" stays in front.
    TarnUtils::map2vector(map, list);
    EXPECT_EQ(list, (Strings{"x", "a", "1", "b", "3"}));

    Strings target = {"old"};
    TarnUtils::CopyVector({"p", "q"}, target, false);
    EXPECT_EQ(target, (Strings{"old", "p", "q"}));
    TarnUtils::CopyVector({"r"}, target, true);
    EXPECT_EQ(target, (Strings{"r"}));
    // Source and target are the same vector here. It must double once, although growing it can
    // move the very elements being read.
    TarnUtils::CopyVector(target, target, false);
    EXPECT_EQ(target, (Strings{"r", "r"}));

    TarnUtils::PushToFront(target, "first");
    EXPECT_EQ(target, (Strings{"first", "r", "r"}));

    Strings xy = {"x", "y"};
    Strings none;
    EXPECT_EQ(TarnUtils::GetVectorAsString(&xy), "2:x,y");
    EXPECT_EQ(TarnUtils::GetVectorAsString(&none), "0:");
    EXPECT_EQ(TarnUtils::GetVectorAsString(nullptr), "(vesk-null)");
}

TEST_F(StringsTest, RecordToMap) {
    LogCapture capture(UniqueName());
    TarnCounter::m_bActive = true;
    const size_t before = TarnUtils::GetAllocationCount();
    // The encoding keeps the blank in the name from splitting the record. The quotes are encoded
    // too and yet absent from the result, so they are stripped after decoding. Of the two ids the
    // later one wins, and "junk" has no '=' and is logged and skipped.
    const std::string record = "<call name=" + TarnUtils::EncodeSpecial("\"John Smith\"") +
                               " id=7 junk  empty= id=8 note=" + TarnUtils::EncodeSpecial("a=b") + "/>";
    TarnStringMap* map = nullptr;
    // Creates the map behind the null handle, which adds one to the allocation count. The caller
    // owns it and gives it back through DestroyXmlMap.
    TarnUtils::Xml2Map(record, map, " ");
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(*map, (TarnStringMap{{"name", "John Smith"}, {"id", "8"}, {"empty", ""}, {"note", "a=b"}}));
    EXPECT_TRUE(capture.Contains("Malformed xml data 'junk'"));
    EXPECT_EQ(TarnUtils::GetAllocationCount(), before + 1);
    TarnUtils::DestroyXmlMap(map);
    EXPECT_EQ(TarnUtils::GetAllocationCount(), before);

    // Without '<', the first piece counts when it holds a pair.
    map = nullptr;
    TarnUtils::Xml2Map("a=1;b=2", map, ";");
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(*map, (TarnStringMap{{"a", "1"}, {"b", "2"}}));
    TarnUtils::DestroyXmlMap(map);

    // An empty text leaves the handle alone.
    map = nullptr;
    TarnUtils::Xml2Map("", map, " ");
    EXPECT_EQ(map, nullptr);
    TarnUtils::DestroyXmlMap(nullptr);
}

TEST_F(StringsTest, RecordPairsTrimQuotesDecodeAndSplitOnTheWholeSeparator) {
    LogCapture capture(UniqueName());
    struct Case {
        const char* text;
        const char* separator;
        TarnStringMap expected;
    } cases[] = {
        {"<r a = \" x \"  b=\"y\" c=\"\"/>", " ", {{"", ""}, {"b", "y"}, {"c", ""}}},
        {"<a=1, b = 2 ,c=\"3\">", ", ", {{"a", "1"}, {"b", "2 ,c=\"3\""}}},
        {"<r k=\\061\\062 q=\\\\>", " ", {{"k", "=>"}, {"q", "\\"}}},
        {"<>", " ", {}},
        {"<name/>", " ", {}},
        {"x=\"\"\" , y= \t", ",", {{"x", "\""}, {"y", ""}}},
    };
    for (const auto& c : cases) {
        TarnStringMap map;
        // Pairs split at the first '=', after the text is cut at each separator. In the first row
        // the blanks cut "a = \" x \"" into single pieces, so the lone "=" gives an empty name and
        // value, and "a" and "x" are malformed. In the second, " ,c" is not the separator ", " and
        // stays in the value of "b".
        TarnUtils::ReadXmlPairs(c.text, map, c.separator);
        EXPECT_EQ(map, c.expected) << c.text;
    }
    EXPECT_TRUE(capture.Contains("Malformed xml data 'x'"));
}

TEST_F(StringsTest, FlatElementsToMap) {
    LogCapture capture(UniqueName());
    struct Case {
        const char* text;
        TarnStringMap expected;
        const char* malformed;  // expected in the log, or nullptr
    } cases[] = {
        {"<caller>123</caller><callee> 456 </callee>", {{"caller", "123"}, {"callee", "456"}}, nullptr},
        {"<info>\n  <caller>1</caller>\n  <state>a &amp; b</state>\n</info>\n",
         {{"caller", "1"}, {"state", "a &amp; b"}},
         nullptr},
        {"<?xml version=\"1.0\"?><info><a>1</a><b/></info>", {{"a", "1"}, {"b", ""}}, nullptr},
        {"<only>x</only>", {{"only", "x"}}, nullptr},
        {"<a>1</a> stray text", {{"a", "1"}}, "Malformed xml data 'stray text'"},
        {"<a>1</a><b>2", {{"a", "1"}}, "Malformed xml data '<b>2'"},
        {"just text", {}, "Malformed xml data 'just text'"},
    };
    for (const auto& c : cases) {
        TarnStringMap* map = nullptr;
        // An empty separator selects the form with one element per value. An enclosing element and
        // the xml declaration add no entries, values are trimmed, and entities such as "&amp;"
        // stay undecoded. Text outside elements and an unclosed element are logged, while the
        // pairs read before them are kept.
        TarnUtils::Xml2Map(c.text, map, "");
        ASSERT_NE(map, nullptr) << c.text;
        EXPECT_EQ(*map, c.expected) << c.text;
        TarnUtils::DestroyXmlMap(map);
        if (c.malformed) {
            EXPECT_TRUE(capture.Contains(c.malformed)) << c.text;
        }
    }
}

TEST_F(StringsTest, XmlValues) {
    TarnStringMap map{{"a", "1"}};
    EXPECT_EQ(TarnUtils::GetXmlValue("a", &map), "1");
    EXPECT_EQ(TarnUtils::GetXmlValue("missing", &map), "");
    // The cast selects the overload that takes a map. A null map and an unknown key both give an
    // empty string.
    EXPECT_EQ(TarnUtils::GetXmlValue("a", static_cast<TarnStringMap*>(nullptr)), "");

    struct Case {
        const char* tag;
        const char* text;
        const char* expected;
    } cases[] = {
        {"<a>", "<a> 5 </a>", "5"},
        {"<a>", "<r><a>5</a></r>", "5"},
        {"<a", "<a x=\"1\"> v w </a>", "v w"},
        {"<b>", "<a> 5 </a>", ""},
        {"<a>", "<a> 5", ""},
        {"<a", "<a", ""},
        {"", "<a> 5 </a>", ""},
        {"<a>", "", ""},
    };
    for (const auto& c : cases) {
        // The tag is sought as written, at any depth. "<a" without its bracket also matches an
        // element with attributes, and the value then starts behind the next '>'. Without a
        // closing tag the result is empty.
        EXPECT_EQ(TarnUtils::GetXmlValue(std::string(c.tag), std::string(c.text)), c.expected) << c.text;
    }
}

TEST_F(StringsTest, MapPairs) {
    TarnStringMap map{{"b", "2"}, {"a", "1"}};
    TarnStringMap::iterator position;
    std::string key, value;
    Strings seen;
    // The caller holds the position between calls: true starts at the first entry, false moves on.
    // The entries come in key order, not in the order of insertion.
    for (bool more = TarnUtils::GetXmlMapPair(map, key, value, true, position); more;
         more = TarnUtils::GetXmlMapPair(map, key, value, false, position)) {
        seen.push_back(key + "=" + value);
    }
    EXPECT_EQ(seen, (Strings{"a=1", "b=2"}));
    EXPECT_FALSE(TarnUtils::GetXmlMapPair(map, key, value, false, position));  // stays at the end

    TarnStringMap empty;
    EXPECT_FALSE(TarnUtils::GetXmlMapPair(empty, key, value, true, position));

    value = "kept";
    // A key that is not found leaves the value alone, so the caller can set a default before the
    // call. A null map behaves the same way.
    TarnUtils::GetXmlMapPair(&map, "zz", value);
    EXPECT_EQ(value, "kept");
    TarnUtils::GetXmlMapPair(nullptr, "a", value);
    EXPECT_EQ(value, "kept");
    TarnUtils::GetXmlMapPair(&map, "b", value);
    EXPECT_EQ(value, "2");

    TarnUtils::SetXmlMapPair(&map, "c", "3");
    TarnUtils::SetXmlMapPair(nullptr, "c", "3");
    EXPECT_EQ(map["c"], "3");
    TarnUtils::ClearXmlMap(nullptr);
    TarnUtils::ClearXmlMap(&map);
    EXPECT_TRUE(map.empty());
}

TEST_F(StringsTest, DumpLayout) {
    LogCapture capture(UniqueName());
    // Dump writes at INFO, so the level has to admit it before the first call.
    capture.log()->SetLevel(LOG_INFO);
    unsigned char data[40];
    // The first 32 bytes are control characters and print as dots; the last eight are 0x20 to 0x27
    // and print as themselves.
    for (int i = 0; i < 40; ++i) data[i] = static_cast<unsigned char>(i < 32 ? i : 0x20 + (i - 32));
    // Puts a second percent sign into the printable part, which must reach the log as a character
    // and not act as a format directive.
    data[33] = '%';
    TarnUtils::Dump(data, 40, "Packet", capture.log());
    TarnUtils::Dump(data, 0, "Empty", capture.log());

    const std::string text = capture.Text();
    // Offset in hex, four groups of eight bytes, then the characters in the same groups. The hex
    // part is 4 * 16 digits and 3 blanks, which makes the 67 used below.
    const std::string full = "0000 0001020304050607 08090A0B0C0D0E0F 1011121314151617 18191A1B1C1D1E1F - /*"
                             "........ ........ ........ ........*/\r\n";
    // Offset 0x20 is 32. Eight bytes take 16 hex digits, and 51 blanks fill the column so that the
    // characters line up with those of a full line.
    const std::string last = "0020 2025222324252627" + std::string(67 - 16, ' ') + " - /* %\"#$%&'*/\r\n";
    // No bytes still give one line, with offset 0 and a blank hex column, after the heading.
    const std::string empty = "0000 " + std::string(67, ' ') + " - /**/\r\n";
    EXPECT_NE(text.find("Packet - 40 bytes\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find(full), std::string::npos) << text;
    EXPECT_NE(text.find(last), std::string::npos) << text;
    EXPECT_NE(text.find("Empty - 0 bytes\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find(empty), std::string::npos) << text;

    // Exactly one full line: written in the padded form, which adds nothing.
    LogCapture second(UniqueName() + "_2");
    TarnUtils::Dump(data, 32, "Full", second.log());
    EXPECT_NE(second.Text().find(full), std::string::npos);

    // Below INFO, or no log: nothing.
    LogCapture quiet(UniqueName() + "_3");
    quiet.log()->SetLevel(LOG_WARNING);
    TarnUtils::Dump(data, 40, "Hidden", quiet.log());
    EXPECT_EQ(quiet.Text().find("Hidden"), std::string::npos);
    TarnUtils::Dump(data, 40, "Nowhere", nullptr);
}

}  // namespace
