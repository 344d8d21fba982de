// The monitor's core: colours, the saved-file format, time stamps, the
// client report, the engine message, ignore entries and the document.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "ArchiveWriter.h"
#include "BroxMessage.h"
#include "ManualClock.h"
#include "PelkCore.h"
#include "PelkText.h"
#include "TestSupport.h"
#include "ToolCommandLine.h"

using namespace pelk;

// Expected values computed apart from this code (a few lines of Python).
TEST(PelkColours, HashAndColourVectors) {
    struct Row {
        std::string text;
        uint32_t hash;
        Rgb address;
        Rgb port;
    };
    const Row rows[] = {
        {"", 848852625u, {242, 215, 249}, {50, 55, 169}},
        {"127.0.0.1", 1192967557u, {230, 237, 203}, {38, 77, 155}},
        {"127.0.0.2", 1930959049u, {219, 200, 200}, {218, 40, 40}},
        {"127.0.0.3", 2668950541u, {189, 183, 196}, {29, 23, 36}},
        {"5000", 2601762289u, {180, 207, 195}, {35, 127, 35}},
        {"\xe9t\xe9", 1068455077u, {183, 181, 193}, {70, 21, 80}},  // signed characters
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(TextHash(r.text), r.hash);
        EXPECT_EQ(AddressColour(r.hash), r.address);
        EXPECT_EQ(PortColour(r.hash), r.port);
    }
}

TEST(PelkColours, SenderFieldsComeFromTheLastTwoBars) {
    struct Row {
        std::string line;
        bool known;
        std::string address, port;
    };
    // Bars inside the message do no harm, because the search runs from the end. The start-up line
    // has a single bar, so the second search fails. The test-output line has two bars but no colon
    // between them, so it yields no sender either.
    const Row rows[] = {
        {"hello|127.0.0.1:5000|03/07-09:05:04.032", true, "127.0.0.1", "5000"},
        {"a|b|c|10.0.0.9:77|03/07-09:05:04.032", true, "10.0.0.9", "77"},
        {"Startup, port 27000|03/07-09:05:04.032", false, "", ""},
        {"l 3 |This is a line of test output|03/07-09:05:04.032", false, "", ""},
        {"no bars at all", false, "", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.line);
        std::string a, p;
        EXPECT_EQ(SplitAddressPort(r.line, a, p), r.known);
        if (r.known) {
            EXPECT_EQ(a, r.address);
            EXPECT_EQ(p, r.port);
        }
    }
    LineColours colours;
    // Asked first on purpose: a line without a sender must not add to the client and port counts
    // checked below.
    EXPECT_FALSE(colours.For(rows[2].line).known);
    LineColours::Colours c = colours.For(rows[0].line);
    ASSERT_TRUE(c.known);
    EXPECT_EQ(c.background, AddressColour(TextHash("127.0.0.1")));
    EXPECT_EQ(c.text, PortColour(TextHash("5000")));
    EXPECT_EQ(colours.Clients(), 1u);
    EXPECT_EQ(colours.Ports(), 1u);
}

TEST(PelkArchive, LengthPrefixes) {
    struct Row {
        size_t length;
        std::string prefix;
    };
    // Up to 254 the length is one byte. From 255 on, a 0xff byte is followed by 16 bits, low byte
    // first, and from 65534 on ff ff ff is followed by 32 bits: 70000 is 0x00011170, stored as 70
    // 11 01 00. Prefixes holding a zero byte are built with an explicit size, since a plain
    // literal would end at that byte.
    const Row rows[] = {
        {0, std::string("\x00", 1)},
        {254, "\xfe"},
        {255, std::string("\xff\xff\x00", 3)},
        {65533, "\xff\xfd\xff"},
        {65534, std::string("\xff\xff\xff\xfe\xff\x00\x00", 7)},
        {70000, std::string("\xff\xff\xff\x70\x11\x01\x00", 7)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.length);
        std::string bytes(r.length, 'x');
        std::string encoded = ArchiveWriter::Encode(bytes);
        // An assertion rather than an expectation, because substr below throws if the encoded text
        // is shorter than the prefix.
        ASSERT_EQ(encoded.size(), r.prefix.size() + r.length);
        EXPECT_EQ(encoded.substr(0, r.prefix.size()), r.prefix);
        EXPECT_EQ(encoded.substr(r.prefix.size()), bytes);
    }
}

TEST(PelkText, TimeStampsAndPrintable) {
    struct Row {
        tools::LocalTime t;
        std::string text;
    };
    // The year and the weekday, the first and last fields, do not show in the stamp. The other
    // numbers are padded with zeros to two digits, the milliseconds to three.
    const Row rows[] = {
        {{2026, 3, 7, 9, 5, 4, 32, 6}, "03/07-09:05:04.032"},
        {{2026, 12, 31, 23, 59, 59, 999, 4}, "12/31-23:59:59.999"},
        {{2026, 1, 1, 0, 0, 0, 0, 4}, "01/01-00:00:00.000"},
    };
    for (const Row& r : rows) EXPECT_EQ(tools::TimeStamp(r.t), r.text);
    // Blank (0x20) and '~' (0x7e) are the two ends of the kept range; 0x7f and 0x80 lie just past
    // it. Tab and line feed are replaced as well, so the length stays 9.
    EXPECT_EQ(Printable(std::string("a\tb\x7f\x80~ z\n", 9)), "a^b^^~ z^");
}

TEST(PelkReport, ColumnsCutWithPlus) {
    struct Row {
        std::string value;
        size_t width;
        std::string shown;
    };
    // A value may fill width - 1 characters, so at least one blank separates it from the next
    // column. At width 6, five digits still fit and six are cut to '+' and the last four; at width
    // 32 the cut keeps the last 30.
    const Row rows[] = {
        {"12", 6, "12    "},
        {"12345", 6, "12345 "},
        {"123456", 6, "+3456 "},
        {"255.255.255.255", 16, "255.255.255.255 "},
        {"a-very-long-host-name.example.internal.lan", 32, "+host-name.example.internal.lan "},
    };
    for (const Row& r : rows) EXPECT_EQ(SenderTable::Column(r.value, r.width), r.shown) << r.value;
}

TEST(PelkReport, RowsSortedByAddress) {
    // The higher address is heard first, so the row order can come from sorting alone and not from
    // arrival.
    SenderTable table;
    table.Heard("127.0.0.2", 5000, 100);
    table.Heard("127.0.0.1", 5000, 100);
    table.Heard("127.0.0.1", 5001, 110);
    table.Heard("127.0.0.1", 5001, 120);
    table.SetName("127.0.0.1", "localhost");
    // An empty look-up result has to replace the initial 'Not Determined Yet' with 'Unknown'.
    table.SetName("127.0.0.2", "");
    std::string report = table.Report(130, 10);
    std::istringstream in(report);
    std::string header, first, second;
    // getline stops at the line feed, so the carriage return stays at the end of the expected
    // strings.
    std::getline(in, header);
    std::getline(in, first);
    std::getline(in, second);
    EXPECT_EQ(header, "Count Avg     Last    Total   Name                            Address         \r");
    // 2 ports, 120 s up / 3 datagrams, last heard 10 s ago.
    EXPECT_EQ(first, "2     40      10      3       localhost                       127.0.0.1       \r");
    // One datagram in 120 s gives an average of 120, and it was last heard at 100, 30 s before the
    // report.
    EXPECT_EQ(second, "1     120     30      1       Unknown                         127.0.0.2       \r");
    // The first line end closes the last row and the second makes the blank line before the rule.
    EXPECT_NE(report.find("\r\n\r\n----------------------\r\nTotal 2 hosts, up 120 sec"), std::string::npos);
    EXPECT_EQ(report.substr(report.size() - 4), " sec");
}

TEST(PelkMessage, EngineMessageEncoding) {
    struct Row {
        std::string text;
        std::string cleaned;
    };
    // Commas become \x01, while carriage returns, line feeds and zero bytes are dropped. The
    // literals are split after \x01 because a following hex digit such as 'b' would be read as
    // part of the escape.
    const Row rows[] = {
        {"a,b", "a\x01" "b"},
        {"a\r\nb", "ab"},
        {std::string("x\0y,", 4), "xy\x01"},
        {",,", "\x01\x01"},
        {"", ""},
    };
    for (const Row& r : rows) EXPECT_EQ(tools::BroxMessage::CleanText(r.text), r.cleaned);
    // A comma in the text becomes the same byte that separates the fields, so 'a,b' travels as two
    // fields.
    EXPECT_EQ(tools::BroxMessage::EngineMessage(0, 1, 2, "a,b"), std::string("0\x01pelk\x01" "1\x01" "2\x01" "a\x01" "b"));
    // true is written as 1, and 65537 shows that the number is not cut to 16 bits.
    EXPECT_EQ(tools::BroxMessage::PumpBlock(7, true, 65537, "xyz", 3),
              std::string("7\x01Pump\x01" "1\x01" "65537\x01xyz"));
}

TEST(PelkIgnore, EntriesAreNonEmptyLines) {
    struct Row {
        std::string text;
        std::vector<std::string> entries;
        bool drops1, drops2, drops22;  // 127.0.0.1, 127.0.0.2, 127.0.0.22
    };
    const Row rows[] = {
        {"127.0.0.2", {"127.0.0.2"}, false, true, true},
        {"127.0.0.2\r\n", {"127.0.0.2"}, false, true, true},
        {"127.0.0.2\r\n\r\n10.1.\r\n", {"127.0.0.2", "10.1."}, false, true, true},
        {"\r\n", {}, false, false, false},
        {"", {}, false, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        IgnoreList list;
        list.SetFromText(r.text);
        EXPECT_EQ(list.Entries(), r.entries);
        EXPECT_EQ(list.Matches("127.0.0.1"), r.drops1);
        EXPECT_EQ(list.Matches("127.0.0.2"), r.drops2);
        EXPECT_EQ(list.Matches("127.0.0.22"), r.drops22);
    }
    IgnoreList list;
    list.SetFromText("10.1.");
    EXPECT_TRUE(list.Matches("110.1.2.3"));
    EXPECT_EQ(list.AsText(), "10.1.\r\n");
}

namespace {
// Reads the saved-file format back (short and 16-bit prefixes suffice here).
std::vector<std::string> ReadArchive(const std::string& bytes) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < bytes.size()) {
        // The cast keeps lengths from 128 up positive where plain char is signed.
        size_t n = uint8_t(bytes[at++]);
        if (n == 255) {
            // The low byte comes first: ff ff 00 reads as 255.
            n = uint8_t(bytes[at]) | (uint8_t(bytes[at + 1]) << 8);
            at += 2;
        }
        out.push_back(bytes.substr(at, n));
        at += n;
    }
    return out;
}

struct Sent {
    std::string host;
    int port;
    std::string bytes;
};
// Runs the core without sockets: whatever it sends lands in sent, in order. clock and sent stand
// before core so that they are built first and destroyed last. The callback holds this, so a rig
// must not be copied or moved.
struct CoreRig {
    tools::test::ManualClock clock;
    std::vector<Sent> sent;
    PelkCore core{clock, 27000, tools::MonitorEndpoint{"127.0.0.1", 9},
                  [this](const std::string& h, int p, const std::string& b) { sent.push_back({h, p, b}); }};
};
}  // namespace

TEST(PelkDoc, ZeroByteCutsLineAndForwardCopy) {
    CoreRig rig;
    rig.core.SetForward("127.0.0.1", 4444);
    // The length is passed separately, so all five bytes reach the core and the cut at the zero
    // byte happens there. Start is not called, which leaves the forward copy as the sole datagram
    // sent.
    rig.core.Receive("ab\0cd", 5, "127.0.0.5", 5000);
    ASSERT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(rig.sent[0].bytes, "ab");
    EXPECT_EQ(rig.sent[0].port, 4444);
    EXPECT_EQ(rig.core.Doc().Lines().back(), "ab|127.0.0.5:5000|03/07-09:05:04.032");
}

TEST(PelkDoc, DumpContinuesAfterHighestFileAndCountsPackets) {
    CoreRig rig;
    // The next dump takes the highest existing number plus one, 0008. Dump12.txt lacks the four
    // digits and must not push the number to 13.
    vesk::test::WriteFile("Dump0007.txt", "kept");
    vesk::test::WriteFile("Dump12.txt", "not a dump name");
    rig.core.Start();
    ASSERT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(rig.sent[0].bytes, "PELK Startup - port 27000");
    // With the start-up line this makes 5001 stored lines, yet no dump is written until the next
    // datagram arrives.
    for (int i = 0; i < 5000; ++i) rig.core.Receive("x", 1, "127.0.0.1", 5000);
    // Packets were reported at 1000 ... 5000 lines.
    ASSERT_EQ(rig.sent.size(), 6u);
    EXPECT_EQ(rig.sent[1].bytes, "PELK 1000 packets");
    EXPECT_EQ(rig.sent[5].bytes, "PELK 5000 packets");
    EXPECT_EQ(rig.core.Doc().Lines().size(), 5001u);
    // This datagram triggers the dump before it is stored, so it belongs to the new document and
    // is absent from the file.
    rig.core.Receive("next", 4, "127.0.0.1", 5000);
    EXPECT_EQ(vesk::test::ReadFile("Dump0007.txt"), "kept");
    std::vector<std::string> dumped = ReadArchive(vesk::test::ReadFile("Dump0008.txt"));
    ASSERT_EQ(dumped.size(), 5001u);
    EXPECT_EQ(dumped[0], "Startup, port 27000|03/07-09:05:04.032\r\n");
    EXPECT_EQ(dumped[5000], "x|127.0.0.1:5000|03/07-09:05:04.032\r\n");
    const auto& lines = rig.core.Doc().Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "0 03/07/2026 - 09:05:04 New log 'Dump0008.txt' saved^");
    EXPECT_EQ(lines[1], "next|127.0.0.1:5000|03/07-09:05:04.032");
}

TEST(PelkDoc, FreezeKeepsArrivalOrder) {
    CoreRig rig;
    // Start is not called, so the document begins empty and the three datagrams are its entire
    // content after Unfreeze.
    rig.core.Doc().Freeze();
    for (const char* t : {"one", "two", "three"}) rig.core.Receive(t, strlen(t), "127.0.0.1", 1);
    EXPECT_TRUE(rig.core.Doc().Lines().empty());
    rig.core.Doc().Unfreeze();
    ASSERT_EQ(rig.core.Doc().Lines().size(), 3u);
    EXPECT_EQ(rig.core.Doc().Lines()[0].substr(0, 4), "one|");
    EXPECT_EQ(rig.core.Doc().Lines()[2].substr(0, 6), "three|");
}

TEST(PelkWatch, OneWarningPerTickAfterSilence) {
    CoreRig rig;
    rig.core.Receive("a", 1, "127.0.0.1", 1);
    rig.core.Receive("b", 1, "127.0.0.2", 2);
    rig.core.Receive("c", 1, "127.0.0.3", 3);
    // Keys are address and port together. The third sender is left out of the set and therefore
    // removed, not just left unwatched.
    auto outcome = rig.core.Watch().SetWatch({"127.0.0.1:1", "127.0.0.2:2"});
    EXPECT_EQ(outcome.total, 3);
    EXPECT_EQ(outcome.removed, 1);
    EXPECT_EQ(outcome.watching, 2);
    // The clock takes milliseconds. Exactly 130 s of silence is still allowed; the further second
    // makes both watched entries overdue together.
    rig.clock.Advance(130000);
    EXPECT_FALSE(rig.core.Tick());
    rig.clock.Advance(1000);
    auto first = rig.core.Tick();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "Instance '127.0.0.1:1' appears to have stopped running at Saturday 07,09:05:04");
    // Both are overdue, but a tick reports one, in key order. A reported entry leaves the table,
    // so the third tick finds nothing.
    auto second = rig.core.Tick();
    ASSERT_TRUE(second);
    EXPECT_NE(second->find("'127.0.0.2:2'"), std::string::npos);
    EXPECT_FALSE(rig.core.Tick());
}

// The window tools' command lines, read before the window system: each row
// the words after the program's name, whether the tool takes a port, and
// what it gives. pelk took any word as its port (0 for none) and eater
// ignored its words, both then opening windows.
TEST(ToolCommandLine, Rows) {
    using Ask = tools::ToolCommandLine::Ask;
    struct Row {
        std::vector<const char*> words;
        bool takesPort;
        Ask ask;
        int port;
        const char* problem;
    };
    // Ports 1 and 65535 are the accepted ends, 0 and 65536 the first refused values. A help word
    // wins even after a word that would be refused. A word starting with dashes is named as an
    // unknown option, not as a bad port, whether or not the tool takes one.
    const Row rows[] = {
        {{}, true, Ask::Run, 0, ""},
        {{"26560"}, true, Ask::Run, 26560, ""},
        {{"1"}, true, Ask::Run, 1, ""},
        {{"65535"}, true, Ask::Run, 65535, ""},
        {{"--help"}, true, Ask::Help, 0, ""},
        {{"-h"}, false, Ask::Help, 0, ""},
        {{"x", "--help"}, false, Ask::Help, 0, ""},
        {{"abc"}, true, Ask::Bad, 0, "the port is a number from 1 to 65535, not 'abc'"},
        {{"0"}, true, Ask::Bad, 0, "the port is a number from 1 to 65535, not '0'"},
        {{"65536"}, true, Ask::Bad, 0, "the port is a number from 1 to 65535, not '65536'"},
        {{"123456"}, true, Ask::Bad, 0, "the port is a number from 1 to 65535, not '123456'"},
        {{"26557", "1"}, true, Ask::Bad, 0, "one port only, not '1' too"},
        {{"--port"}, true, Ask::Bad, 0, "unknown option '--port'"},
        {{"--bogus"}, false, Ask::Bad, 0, "unknown option '--bogus'"},
        {{"26560"}, false, Ask::Bad, 0, "takes no arguments, not '26560'"},
    };
    for (const Row& row : rows) {
        // The first element stands for the program's name, which the parser must skip.
        std::vector<const char*> argv = {"tool"};
        argv.insert(argv.end(), row.words.begin(), row.words.end());
        // Collects the words for the failure messages, so that a failing row can be recognised.
        std::string line;
        for (const char* word : row.words) line += std::string(" '") + word + "'";
        const tools::ToolCommandLine commandLine(static_cast<int>(argv.size()), argv.data(), row.takesPort);
        EXPECT_EQ(commandLine.What(), row.ask) << line;
        EXPECT_EQ(commandLine.Port(), row.port) << line;
        EXPECT_EQ(commandLine.Problem(), row.problem) << line;
    }
}
