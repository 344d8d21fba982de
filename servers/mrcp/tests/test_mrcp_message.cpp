// The message tools and the RTSP framing, as tables of text in and out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AppHandler.h"
#include "ClientConnection.h"
#include "FramingCases.h"
#include "MrcpMessage.h"

namespace {

TEST(MrcpMessage, FillReplacesEveryPlaceholderAndLengthsCountTheBody) {
    std::string text = "A $$$SESS$$$ B $$$SESS$$$\r\nContent-Length: $$$CLEN$$$\r\n\r\nx $$$SESS$$$";
    MrcpMessage::Fill(text, "SESS", "42");
    // Has to come after Fill: the body "x 42" has 4 bytes, but with its placeholder it would have
    // 12.
    MrcpMessage::FillContentLength(text);
    EXPECT_EQ("A 42 B 42\r\nContent-Length: 4\r\n\r\nx 42", text);

    std::string v2 = std::string("MRCP/2.0 ") + MrcpMessage::kLengthField + " 1 200 COMPLETE\r\n";
    // Pads to 85 bytes with the placeholder still in place. The size must still be 85 after
    // filling, so the placeholder has to be as wide as the ten digits that replace it; otherwise
    // the number written would be wrong for the finished message. Unlike Content-Length, this
    // length counts the start line too.
    v2 += std::string(85 - v2.size(), 'x');
    MrcpMessage::FillLengthField(v2);
    EXPECT_EQ(0u, v2.find("MRCP/2.0 0000000085 1 200"));
    EXPECT_EQ(85u, v2.size());
}

// For version 1 the method stands in the MRCP message inside the RTSP body; for version 2 it
// follows the length on the first line. SPEAKER guards against matching SPEAK as a mere prefix.
TEST(MrcpMessage, MethodTestsAndRequestIds) {
    struct Case {
        std::string text;
        std::string method;
        int version;
        bool matches;
        std::string id;
    } cases[] = {
        {"ANNOUNCE rtsp://h/synthesizer RTSP/1.0\r\n\r\nSPEAK 12 MRCP/1.0\r\n\r\n", "SPEAK", 1, true, "12"},
        {"ANNOUNCE rtsp://h/synthesizer RTSP/1.0\r\n\r\nSPEAKER 12 MRCP/1.0\r\n\r\n", "SPEAK", 1, false, ""},
        {"MRCP/2.0 0000000123 STOP 7\r\nChannel-Identifier: 1@speechsynth\r\n\r\n", "STOP", 2, true, "7"},
        {"MRCP/2.0 85 SPEAK 3\r\n\r\n", "SPEAK", 2, true, "3"},
        {"MRCP/2.0 85 SPEAK 3\r\n\r\n", "STOP", 2, false, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.matches, MrcpMessage::IsMethod(c.text, c.method, c.version)) << c.text;
        // An id is asked for only where the method matched; the ids of the other rows are not
        // used.
        if (c.matches) {
            EXPECT_EQ(c.id, MrcpMessage::RequestId(c.text, c.method, c.version)) << c.text;
        }
    }
    EXPECT_TRUE(MrcpMessage::IsVersion2("MRCP/2.0 85 SPEAK 3\r\n"));
    // Without the length number after the version, the text does not pass as version 2.
    EXPECT_FALSE(MrcpMessage::IsVersion2("MRCP/2.0 SPEAK 3\r\n"));
}

TEST(MrcpMessage, HeadersAreReadBeforeTheBodyOnly) {
    // The lower-case name checks that header names are compared without regard to case. The body
    // holds a line shaped like a header, which must not be found.
    const std::string text = "SPEAK 1 MRCP/1.0\r\ncontent-type: text/plain\r\n\r\nLogging-Tag: not a header";
    EXPECT_EQ("text/plain", MrcpMessage::HeaderValue(text, "Content-Type:"));
    EXPECT_EQ("", MrcpMessage::HeaderValue(text, "Logging-Tag:"));
    EXPECT_EQ("Logging-Tag: not a header", MrcpMessage::Body(text));
}

TEST(MrcpMessage, BodyParts) {
    const std::string head = "ANNOUNCE rtsp://h/synthesizer RTSP/1.0\r\nCSeq: 1\r\n\r\nSPEAK 1 MRCP/1.0\r\n";
    // Three shapes of part: with a header, with no header so that the empty line follows the
    // boundary directly, and with a header but an empty body. The last must still be counted, or
    // later parts would shift.
    const std::string multi = head + "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
                                     "--b1\r\nContent-Type: text/plain\r\n\r\none\r\n--b1\r\n\r\ntwo\r\n"
                                     "--b1\r\nContent-Type: text/plain\r\n\r\n\r\n--b1--\r\n";
    const std::vector<std::string> parts = MrcpMessage::BodyParts(multi, 1);
    ASSERT_EQ(3u, parts.size());
    EXPECT_EQ("one", MrcpMessage::Body(parts[0]));
    EXPECT_EQ("two", MrcpMessage::Body(parts[1]));
    EXPECT_EQ("", MrcpMessage::Body(parts[2]));
    // A multipart type without a boundary cannot be cut and gives no parts.
    EXPECT_TRUE(MrcpMessage::BodyParts(head + "Content-Type: multipart/mixed\r\n\r\n--x\r\n", 1).empty());
    // A body that is not multipart comes back as one part, which Body reads like the others.
    const std::vector<std::string> single = MrcpMessage::BodyParts(head + "Content-Length: 5\r\n\r\nhello", 1);
    ASSERT_EQ(1u, single.size());
    EXPECT_EQ("hello", MrcpMessage::Body(single[0]));
}

// The cases every length-framed protocol is read against: RTSP of the
// version 1 listener and MRCP of version 2.
TEST(ClientConnectionFraming, SharedCases) {
    for (const vesk::test::FramingCase& c : vesk::test::FramingCases(
             "ANNOUNCE rtsp://h/synthesizer RTSP/1.0", "Content-Length", ClientConnection::kMaxBuffered)) {
        // Framing needs neither a listener nor a socket, hence null and -1. A new connection for
        // each case keeps leftover bytes out of the next one.
        ClientConnection connection(nullptr, -1, "");
        std::vector<std::string> seen;
        bool open = true;
        for (const std::string& read : c.reads)
            open = connection.Frame(read, [&seen](const std::string& message) { seen.push_back(message); }) && open;
        EXPECT_EQ(c.messages, seen) << c.name;
        EXPECT_EQ(!c.refused, open) << c.name;
    }
    for (const vesk::test::FramingCase& c : vesk::test::FramingCases(
             "MRCP/2.0 0000000073 SPEAK 1", "Content-Length", AppHandler::kMaxBuffered)) {
        // For version 2 the buffer is an object of its own: bytes are appended first, then Frame
        // hands on the messages that are whole.
        LengthFraming framing(AppHandler::kFraming);
        std::vector<std::string> seen;
        bool open = true;
        for (const std::string& read : c.reads) {
            framing.Append(read);
            // Frame stands left of && so that it runs for each read even after a refusal, while
            // open, once false, stays false.
            open = AppHandler::Frame(framing, [&seen](const std::string& message) { seen.push_back(message); }) && open;
        }
        EXPECT_EQ(c.messages, seen) << c.name;
        EXPECT_EQ(!c.refused, open) << c.name;
    }
}

// The reads table: what the framer hands on for bytes read in pieces.
TEST(ClientConnectionFraming, ReadsTable) {
    const std::string setup = "SETUP rtsp://h/synthesizer RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    // The body ends in the word TEARDOWN, which must not be taken for a request: only the 28 bytes
    // counted by Content-Length decide where the message ends.
    const std::string body = "SPEAK 1 MRCP/1.0\r\n\r\nTEARDOWN";
    const std::string speak = "ANNOUNCE rtsp://h/synthesizer RTSP/1.0\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nCSeq: 2\r\nSession: s\r\n\r\n" + body;
    const std::string teardown = "TEARDOWN rtsp://h/synthesizer RTSP/1.0\r\nCSeq: 3\r\nSession: s\r\n\r\n";
    const std::string big = "ANNOUNCE rtsp://h/synthesizer RTSP/1.0\r\nContent-Length: 1000000\r\n\r\n" +
                            std::string(1000000, 'x');
    // One row for each way reads and messages can fall out of step. The last is refused on its
    // announced length alone: 5000000 is above 4 MiB (4194304), and no byte of the body has come.
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::vector<std::string> messages;
        bool open;
    } cases[] = {
        {"two messages in one read", {setup + teardown}, {setup, teardown}, true},
        {"split in the headers", {setup.substr(0, 10), setup.substr(10)}, {setup}, true},
        {"split in the empty line", {setup.substr(0, setup.size() - 2), setup.substr(setup.size() - 2)}, {setup}, true},
        {"split in the body, Content-Length not last", {speak.substr(0, speak.size() - 3), speak.substr(speak.size() - 3)},
         {speak}, true},
        {"TEARDOWN and half a SETUP", {teardown + setup.substr(0, 20), setup.substr(20)}, {teardown, setup}, true},
        {"a SPEAK of the text TEARDOWN", {speak}, {speak}, true},
        {"no empty line past 4 MiB", {std::string(ClientConnection::kMaxBuffered + 1, 'x')}, {}, false},
        {"a body over 4 MiB", {"ANNOUNCE x RTSP/1.0\r\nContent-Length: 5000000\r\n\r\n"}, {}, false},
    };
    for (const Case& c : cases) {
        ClientConnection connection(nullptr, -1, "");
        std::vector<std::string> seen;
        bool open = true;
        for (const std::string& read : c.reads)
            open = connection.Frame(read, [&seen](const std::string& message) { seen.push_back(message); }) && open;
        EXPECT_EQ(c.messages, seen) << c.name;
        // Compared apart from the messages, since a refused row and one still waiting for bytes
        // would both show an empty list.
        EXPECT_EQ(c.open, open) << c.name;
    }
    // One megabyte in reads of 1000 bytes: one message.
    ClientConnection connection(nullptr, -1, "");
    // Counts only messages above 1000000 bytes. The headers add 67 to the body, so the whole
    // message passes and a cut one does not.
    int count = 0;
    // 1000067 bytes make 1001 reads, the last of 67 bytes; substr shortens that one by itself.
    for (size_t at = 0; at < big.size(); at += 1000)
        ASSERT_TRUE(connection.Frame(big.substr(at, 1000), [&count](const std::string& m) { count += m.size() > 1000000; }));
    EXPECT_EQ(1, count);
}

}  // namespace
