// MDString: RFC 1321 vectors, and random texts checked against md5sum.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "MDString.h"
#include "TestSupport.h"

namespace {

// The buffer is 32 hex digits and a NUL. It is filled with 'x' first, so a missing NUL shows as a
// result of the wrong length, and strnlen keeps the read inside the buffer.
std::string Digest(const std::string& text) {
    char out[33];
    memset(out, 'x', sizeof(out));
    EXPECT_EQ(MDString(text.c_str(), out), 2);
    return std::string(out, strnlen(out, sizeof(out)));
}

TEST(MDString, Rfc1321Vectors) {
    struct Case {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // The 62-byte text needs a second block, because the padding byte and the 8-byte length no
    // longer fit behind it in 64 bytes; the 80-byte one fills a whole block before its last.
    for (const Case& c : cases) EXPECT_EQ(Digest(c.text), c.digest) << '"' << c.text << '"';
}

// Texts of every length around the 64-byte block and its 56-byte padding
// limit, and long ones, each compared with md5sum of the same bytes.
TEST(MDString, AgreesWithMd5sum) {
    if (std::system("command -v md5sum >/dev/null 2>&1") != 0) GTEST_SKIP() << "md5sum is not installed";
    std::mt19937 rng(1321);
    std::vector<std::string> texts;
    for (int i = 0; i < 1000; ++i) {
        // The first 200 texts have the lengths 0 to 199, the next 790 stay below 1000, and the
        // last ten may reach 199999 bytes. The fixed seed gives the same texts in every run.
        size_t length = i < 200 ? static_cast<size_t>(i) : static_cast<size_t>(rng() % (i < 990 ? 1000 : 200000));
        std::string text;
        // MDString gets a C string without a length, so a NUL would end the text early while
        // md5sum reads the whole file.
        for (size_t k = 0; k < length; ++k) text.push_back(static_cast<char>(1 + rng() % 255));  // no NUL inside
        texts.push_back(std::move(text));
    }
    std::ostringstream names;
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string name = "t" + std::to_string(i);
        vesk::test::WriteFile(name, texts[i]);
        names << ' ' << name;
    }
    // One run takes all the names and prints a line for each in the order given, so the line index
    // is also the text index.
    FILE* pipe = popen(("md5sum" + names.str()).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[512];
    size_t index = 0;
    while (fgets(line, sizeof(line), pipe)) {
        ASSERT_LT(index, texts.size());
        const std::string expected(line, 32);
        EXPECT_EQ(Digest(texts[index]), expected) << "text " << index << " of " << texts[index].size() << " bytes";
        ++index;
    }
    EXPECT_EQ(pclose(pipe), 0);
    // Without this check, output that ended early would pass, since the loop compares only the
    // lines it gets.
    EXPECT_EQ(index, texts.size());
}

TEST(MDString, MissingArgumentIsReported) {
    char out[33] = "unchanged";
    vesk::test::StdoutCapture capture;
    const int printed = MDString(nullptr, out);
    const std::string text = capture.Take();
    EXPECT_EQ(text.rfind("MD5: wrong argument ", 0), 0u) << text;
    // With an argument missing, the result is the number of characters printed, and the output
    // buffer stays as it was.
    EXPECT_EQ(printed, static_cast<int>(text.size()));
    EXPECT_STREQ(out, "unchanged");
    vesk::test::StdoutCapture second;
    EXPECT_GT(MDString("abc", nullptr), 0);
    EXPECT_NE(second.Take().find("MD5: wrong argument"), std::string::npos);
}

}  // namespace
