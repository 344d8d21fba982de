// How the MRCP link cuts what it reads into messages: a header block ended
// by an empty line, then the body its Content-Length announces, whatever
// the reads look like.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FramingCases.h"
#include "MrcpCommunicator.h"

namespace {

// Kept apart so that its size can go into the Content-Length of kSetupReply: 49 bytes, line ends
// included. Constants in one source file are initialised in the order they are written, so this
// one has to stay above kSetupReply.
const std::string kSdp = "v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 6000 RTP/AVP 0\r\n";
const std::string kSetupReply = "RTSP/1.0 200 OK\r\nCSeq: 7\r\nSession: S1\r\nTransport: RTP/AVP;server_port=6000-6001\r\n"
                                "Content-Type: application/sdp\r\nContent-Length: " +
                                std::to_string(kSdp.size()) + "\r\n\r\n" + kSdp;
const std::string kOk = "RTSP/1.0 200 OK\r\nCSeq: 8\r\nSession: S1\r\n\r\n";
// The body of kAnnounce has a header block of its own. A cutter that took its length of 999 would
// wait for bytes that never come; the true size stands in the outer header.
const std::string kMrcpPart = "SPEAK-COMPLETE 3 COMPLETE MRCP/1.0\r\nContent-Length: 999\r\n\r\n";
const std::string kAnnounce = "ANNOUNCE rtsp://127.0.0.1:554/synthesizer RTSP/1.0\r\nCSeq: 0\r\nSession: S1\r\n"
                              "Content-Length: " + std::to_string(kMrcpPart.size()) + "\r\n\r\n" + kMrcpPart;

// The messages cut after each read.
std::vector<std::vector<std::string>> Feed(const std::vector<std::string>& reads, bool* tooLarge = nullptr) {
    std::string buffer;
    std::vector<std::vector<std::string>> cut;
    for (const std::string& read : reads) {
        // What a read leaves over stays in the buffer, so a message may span several reads.
        buffer += read;
        // An entry is made even when the read completes nothing, which is why the expected lists
        // below hold empty entries.
        cut.emplace_back();
        std::string packet;
        for (;;) {
            const MrcpCommunicator::Frame frame = MrcpCommunicator::CutPacket(buffer, packet);
            // The flag is raised here and never lowered: a caller that uses it again resets it
            // first.
            if (frame == MrcpCommunicator::kTooLarge && tooLarge != nullptr) *tooLarge = true;
            if (frame != MrcpCommunicator::kPacket) break;
            cut.back().push_back(packet);
        }
    }
    return cut;
}

// The offsets count from the start of the text and must rise; n of them give n + 1 pieces.
// "abcdef" with {2, 4} becomes "ab", "cd" and "ef".
std::vector<std::string> Split(const std::string& text, std::vector<size_t> at) {
    std::vector<std::string> pieces;
    size_t from = 0;
    for (size_t cut : at) {
        pieces.push_back(text.substr(from, cut - from));
        from = cut;
    }
    pieces.push_back(text.substr(from));
    return pieces;
}

// The cases every length-framed protocol is read against.
TEST(MrcpFramingTest, SharedCases) {
    for (const vesk::test::FramingCase& c :
         vesk::test::FramingCases("RTSP/1.0 200 OK", "Content-Length", MrcpCommunicator::kMaxBuffer)) {
        bool refused = false;
        std::vector<std::string> cut;
        // Flattened over the reads: the shared cases compare which messages come out and in what
        // order, not after which read.
        for (const auto& read : Feed(c.reads, &refused)) cut.insert(cut.end(), read.begin(), read.end());
        EXPECT_EQ(cut, c.messages) << c.name;
        EXPECT_EQ(refused, c.refused) << c.name;
    }
}

TEST(MrcpFramingTest, MessagesAreCutWhereverTheReadsEnd) {
    const size_t inBody = kSetupReply.size() - 10;
    // Three bytes back lies the last letter of the Content-Type line, so the first piece stops
    // inside that line and shows no length yet.
    const size_t beforeLength = kSetupReply.find("Content-Length") - 3;
    // The first piece then ends with the line end of the Content-Length line: the length is there,
    // the empty line is not.
    const size_t betweenLineEnds = kSetupReply.find("\r\n\r\n") + 2;
    const struct {
        const char* name;
        std::vector<std::string> reads;
        std::vector<std::vector<std::string>> expected;
    } rows[] = {
        {"one read", {kSetupReply}, {{kSetupReply}}},
        {"split in the body", Split(kSetupReply, {inBody}), {{}, {kSetupReply}}},
        {"split before Content-Length", Split(kSetupReply, {beforeLength}), {{}, {kSetupReply}}},
        {"split between the line ends", Split(kSetupReply, {betweenLineEnds}), {{}, {kSetupReply}}},
        {"three pieces", Split(kSetupReply, {beforeLength, betweenLineEnds, inBody}), {{}, {}, {}, {kSetupReply}}},
        {"bodiless reply and an event", {kOk + kAnnounce}, {{kOk, kAnnounce}}},
        {"a reply and half the next", {kOk + kSetupReply.substr(0, 40), kSetupReply.substr(40)},
         {{kOk}, {kSetupReply}}},
        {"Content-Length 0", {"RTSP/1.0 200 OK\r\nContent-Length: 0\r\nCSeq: 9\r\n\r\n" + kOk},
         {{"RTSP/1.0 200 OK\r\nContent-Length: 0\r\nCSeq: 9\r\n\r\n", kOk}}},
        {"lower-case header, blanks", {"RTSP/1.0 200 OK\r\ncontent-length:  2 \r\n\r\nab"},
         {{"RTSP/1.0 200 OK\r\ncontent-length:  2 \r\n\r\nab"}}},
        {"the RTSP length governs", {kAnnounce + kOk}, {{kAnnounce, kOk}}},
    };
    for (const auto& row : rows) EXPECT_EQ(Feed(row.reads), row.expected) << row.name;
}

TEST(MrcpFramingTest, VersionTwoMessagesAndLargeBodiesInSmallReads) {
    // Without a Content-Length the message is expected to end at its empty line, with kOk starting
    // right after it.
    const std::string v2 = "MRCP/2.0 0000000073 101 200 COMPLETE\r\nChannel-Identifier: ch1@speechsynth\r\n\r\n";
    EXPECT_EQ(Feed({v2 + kOk}), (std::vector<std::vector<std::string>>{{v2, kOk}}));

    // The accented letter takes two bytes, and size() counts bytes, as Content-Length does.
    std::string nlsml = "<result><instance>";
    while (nlsml.size() < 50 * 1024) nlsml += "ja \xC3\xA4 ";
    nlsml += "</instance></result>";
    const std::string event = "ANNOUNCE rtsp://h/recognizer RTSP/1.0\r\nCSeq: 2\r\nSession: R1\r\nContent-Length: " +
                              std::to_string(nlsml.size()) + "\r\n\r\n" + nlsml;
    std::vector<std::string> reads;
    // A little over 51,000 bytes in steps of 9999 make six reads, of which the last completes the
    // message.
    for (size_t at = 0; at < event.size(); at += 9999) reads.push_back(event.substr(at, 9999));
    const auto cut = Feed(reads);
    for (size_t i = 0; i + 1 < cut.size(); ++i) EXPECT_TRUE(cut[i].empty());
    EXPECT_EQ(cut.back(), std::vector<std::string>{event});
}

TEST(MrcpFramingTest, WhatCannotFitTheBufferIsRefused) {
    bool tooLarge = false;
    // The refusal has to come from the header alone: three of the two million announced bytes have
    // arrived.
    Feed({"RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 2000000\r\n\r\nxyz"}, &tooLarge);
    EXPECT_TRUE(tooLarge) << "a body over the cap";
    tooLarge = false;
    // These reads add up to 1,199,880 bytes without a single line end.
    std::vector<std::string> reads(120, std::string(9999, 'h'));
    Feed(reads, &tooLarge);
    EXPECT_TRUE(tooLarge) << "no empty line within the cap";
    tooLarge = false;
    Feed({"RTSP/1.0 200 OK\r\nContent-Length: ten\r\n\r\n"}, &tooLarge);
    EXPECT_TRUE(tooLarge) << "a length that is not a number";
}

}  // namespace
