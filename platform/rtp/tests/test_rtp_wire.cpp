// Endpoints made by the layer through the factory, the RTP header of what
// they send, the cutting of audio into packets, and the RTCP reports.
#include <set>
#include <tuple>

#include "PlatformBaseCc.h"
#include "PlatformRtpProbe.h"
#include "RtpCoderBase.h"
#include "RtpRig.h"
#include "TarnUtils.h"

namespace {

using namespace rtptest;

// Adds nothing to RtpRig; the name groups the tests. Many follow one path: take a channel by
// number, get one of its endpoints, open a session toward a UdpSink, write audio, and compare the
// datagrams that arrive with the counters PlatformRtpProbe shows. Others look at the events, the
// log or the descriptors, where -1 stands for a closed socket. GoogleTest builds a new fixture for
// each test, so channel 7 of one test is not channel 7 of another.
class RtpWireTest : public RtpRig {};

TEST_F(RtpWireTest, TheLayerMakesFourNamedEndpointsPerChannel) {
    ClassChannel* channel = Channel(7);
    ASSERT_NE(channel, nullptr);
    const char* names[] = {"ClientIn", "ClientOut", "ServerIn", "ServerOut"};
    std::set<uint32_t> ssrcs;  // drawn at random: no two alike
    for (int endpoint = 0; endpoint < ClassChannel::ENDPOINTS; ++endpoint) {
        PlatformRtp* platform = Endpoint(channel, endpoint);
        ASSERT_NE(platform, nullptr);
        EXPECT_EQ(platform->GetName(), names[endpoint]);
        ssrcs.insert(platform->GetSsrc());
        EXPECT_STREQ(platform->GetVersion(), "rtp");
        EXPECT_EQ(platform->m_nRate.load(), 0);  // nothing streams before StartStreaming
    }
    EXPECT_EQ(ssrcs.size(), 4u);
    EXPECT_EQ(channel->GetCallControl(), nullptr);
    EXPECT_EQ(channel->GetState(), CS_RELEASED);
}

// What one block written on ClientOut puts on the wire.
struct CutCase {
    const char* name;
    int payloadType;
    const char* coder;  // "" none
    // Payload bytes per packet the session is opened with; a write longer than this is cut.
    int block;
    int length;
    // Payload sizes expected in order of arrival, without the RTP header; an empty list means that
    // the write is refused and logged.
    std::vector<int> sizes;
    int timestampStep;  // per byte
};

TEST_F(RtpWireTest, BlocksAreCutIntoPacketsWithTheirHeaders) {
    // The 1200-byte row is cut as 500, 500 and 200: the rest goes out short and is not held back
    // for the next write. The two rows with a block of 3000 differ in what is written, which shows
    // that the limit applies to the piece being sent and not to the block size: 2900 bytes pass,
    // 3000 do not.
    const CutCase cases[] = {
        {"two full packets", 0, "", 500, 1000, {500, 500}, 1},
        {"a short last packet", 0, "", 500, 1200, {500, 500, 200}, 1},
        {"3000 bytes are refused", 0, "", 3000, 3000, {}, 1},
        {"2900 bytes still go", 0, "", 3000, 2900, {2900}, 1},
        {"u-law without a coder goes unchanged", 0, "", 160, 320, {160, 160}, 1},
        {"A-law coder", 8, "PCMA", 160, 320, {160, 160}, 1},
        {"passthrough keeps the payload type", 96, "passthru", 160, 160, {160}, 1},
    };
    int number = 10;
    for (const CutCase& row : cases) {
        SCOPED_TRACE(row.name);
        ClassChannel* channel = Channel(number++);
        PlatformRtp* out = Endpoint(channel, ClassChannel::CLIENT_OUT);
        RtpCoderBase* coder = nullptr;
        if (row.coder[0] != '\0') {
            coder = RtpCoderBase::CreateCoder(nullptr, nullptr, "", row.coder);
            ASSERT_NE(coder, nullptr);
            out->AddCoder(row.payloadType, coder);
        }
        out->SetAudioPayload(static_cast<uint8_t>(row.payloadType));
        UdpSink sink;
        OpenOut(out, sink, row.block);
        std::string audio(static_cast<size_t>(row.length), '\0');
        // Neighbouring bytes must differ, or a packet cut at the wrong place would still compare
        // equal. The step 7 is odd, so 256 bytes in a row take 256 different values: byte 500 is
        // 3501 mod 256 = 173, and a packet starting one byte late would begin with 180.
        for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 7 + 1);
        const uint16_t firstSequence = static_cast<uint16_t>(PlatformRtpProbe(out).Seq().load());
        const uint32_t firstTimestamp = static_cast<uint32_t>(PlatformRtpProbe(out).Timestamp().load());
        out->WriteData(audio.data(), row.length);
        std::vector<std::string> packets = sink.Take(row.sizes.size(), 3000);
        ASSERT_EQ(packets.size(), row.sizes.size());
        if (row.sizes.empty()) {
            EXPECT_NE(ReadLog(channel).find("Rtp buffer too short, len 3000"), std::string::npos);
            continue;
        }
        size_t at = 0;
        for (size_t i = 0; i < packets.size(); ++i) {
            const unsigned char* p = Bytes(packets[i]);
            ASSERT_EQ(packets[i].size(), size_t(rtpwire::kHeaderSize + row.sizes[i]));
            // Version 2 in the top two bits, with padding, extension and CSRC count at zero; that
            // is why the payload can be looked for at a fixed offset.
            EXPECT_EQ(p[0], 0x80);
            EXPECT_EQ(rtpwire::PayloadType(p), row.payloadType);
            EXPECT_FALSE(rtpwire::Marker(p));
            EXPECT_EQ(rtpwire::Sequence(p), static_cast<uint16_t>(firstSequence + i));
            EXPECT_EQ(rtpwire::Ssrc(p), out->GetSsrc());
            EXPECT_EQ(rtpwire::Timestamp(p), firstTimestamp + at * row.timestampStep);
            for (int b = 0; b < row.sizes[i]; ++b) {
                const unsigned char sent = static_cast<unsigned char>(audio[at + b]);
                // WriteData takes u-law. With the PCMA coder a byte is decoded to linear and
                // encoded again as A-law, one byte for one byte, so sizes and timestamps stay
                // those of the input; in the other rows the bytes must arrive unchanged.
                const unsigned char expected = std::string(row.coder) == "PCMA"
                                                   ? TarnUtils::linear2alaw(TarnUtils::ulaw2linear(sent))
                                                   : sent;
                ASSERT_EQ(p[rtpwire::kHeaderSize + b], expected) << "byte " << b;
            }
            at += static_cast<size_t>(row.sizes[i]);
        }
    }
}

// Property of every outgoing stream (RFC 3550 5.1): its first sequence
// number (16 bits) and first timestamp (32 bits) are drawn at random, so
// they differ from stream to stream and cover their whole ranges; the
// packets then count on from them, and the sender report counts the
// packets from the stream's start. Streams: one per session of 32
// endpoints, three sessions each (a new session is a new stream).
TEST_F(RtpWireTest, EveryStreamStartsItsSequenceAndTimestampAtRandom) {
    struct Start {
        uint32_t ssrc;
        uint16_t sequence;
        uint32_t timestamp;
        // Order needed by std::set. It runs over all three fields, so two starts count as the same
        // only when SSRC, sequence and timestamp agree together; a shared sequence number alone is
        // no repeat.
        bool operator<(const Start& other) const {
            return std::tie(ssrc, sequence, timestamp) < std::tie(other.ssrc, other.sequence, other.timestamp);
        }
    };
    constexpr int kEndpoints = 32;
    constexpr int kSessions = 3;
    std::vector<Start> starts;
    // One sink serves all the streams. That works because both packets of a stream are taken
    // before the next one opens, so packets[0] and packets[1] belong to the current endpoint.
    UdpSink sink;
    const std::string audio(160, '\x55');
    std::vector<PlatformRtp*> outs;
    for (int i = 0; i < kEndpoints; ++i) outs.push_back(Endpoint(Channel(100 + i), ClassChannel::CLIENT_OUT));
    // 32 endpoints by 3 sessions give 96 starts. The endpoints are reused on purpose, since a
    // start has to be drawn for each session and not once in the life of an endpoint.
    for (int session = 0; session < kSessions; ++session) {
        for (PlatformRtp* out : outs) {
            OpenOut(out, sink, 160);
            // The counter the platform sends from: a 16-bit start.
            const int counter = PlatformRtpProbe(out).Seq().load();
            EXPECT_GE(counter, 0);
            EXPECT_LE(counter, 0xFFFF);
            out->WriteData(audio.data(), 160);
            out->WriteData(audio.data(), 160);
            const std::vector<std::string> packets = sink.Take(2, 3000);
            ASSERT_EQ(packets.size(), 2u);
            const unsigned char* first = Bytes(packets[0]);
            const unsigned char* second = Bytes(packets[1]);
            EXPECT_EQ(rtpwire::Sequence(first), counter);
            EXPECT_EQ(rtpwire::Sequence(second), static_cast<uint16_t>(counter + 1));
            // 160 u-law bytes are 160 samples, so the timestamp moves by 160 per packet, 20 ms at
            // 8000 samples a second. Unsigned addition wraps at 2^32, as a start near the top of
            // the range requires.
            EXPECT_EQ(rtpwire::Timestamp(second), rtpwire::Timestamp(first) + 160u);
            EXPECT_EQ(rtpwire::Ssrc(first), out->GetSsrc());
            starts.push_back({rtpwire::Ssrc(first), rtpwire::Sequence(first), rtpwire::Timestamp(first)});
        }
    }
    const size_t count = starts.size();
    // No two streams alike.
    EXPECT_EQ(std::set<Start>(starts.begin(), starts.end()).size(), count);
    std::set<uint16_t> sequences;
    std::set<uint32_t> timestamps;
    int highSequences = 0, highTimestamps = 0;
    for (const Start& start : starts) {
        sequences.insert(start.sequence);
        timestamps.insert(start.timestamp);
        highSequences += start.sequence >= 0x8000 ? 1 : 0;
        highTimestamps += start.timestamp >= 0x80000000u ? 1 : 0;
    }
    // 96 draws from 65,536 sequence numbers: a repeat or two at most; from
    // 2^32 timestamps: none. Both halves of each range are reached (all in
    // one half: 2^-96 at random).
    EXPECT_GE(sequences.size(), count - 3);
    EXPECT_EQ(timestamps.size(), count);
    // Above zero and below the count means that both halves occur. A draw of just 15 bits ends at
    // 32767 and would leave highSequences at 0.
    EXPECT_GT(highSequences, 0);
    EXPECT_LT(highSequences, static_cast<int>(count));
    EXPECT_GT(highTimestamps, 0);
    EXPECT_LT(highTimestamps, static_cast<int>(count));
}

// The sender report counts the packets and octets of its own stream only:
// a new session starts them again.
TEST_F(RtpWireTest, TheSenderReportCountsThePacketsOfItsOwnStream) {
    ClassChannel* channel = Channel(8);
    PlatformRtp* out = Endpoint(channel, ClassChannel::CLIENT_OUT);
    UdpSink rtp;
    UdpSink rtcp;
    const std::string audio(160, '\x55');
    // The second pass is the one that tells: counters carried over from the first session would
    // report 6 packets and 960 octets instead of 3 and 480.
    for (int session = 0; session < 2; ++session) {
        SCOPED_TRACE(session);
        OpenOut(out, rtp, 160);
        PlatformRtpProbe(out).RtcpAddr().sin_port = htons(static_cast<uint16_t>(rtcp.Port()));
        for (int i = 0; i < 3; ++i) out->WriteData(audio.data(), 160);
        // Taking the three packets first makes sure that they have been sent before the report is
        // asked for.
        ASSERT_EQ(rtp.Take(3, 3000).size(), 3u);
        out->SendRtcpPacket(false);
        const std::vector<std::string> reports = rtcp.Take(1, 3000);
        ASSERT_EQ(reports.size(), 1u);
        // 4 bytes of header, 4 of SSRC and 20 of sender information make 28. The last two words
        // are read below: the packet count at offset 20 and the octet count at 24, the latter
        // without RTP headers.
        ASSERT_GE(reports[0].size(), 28u);
        EXPECT_EQ(rtpwire::Get32(Bytes(reports[0]) + 20), 3u);
        EXPECT_EQ(rtpwire::Get32(Bytes(reports[0]) + 24), 3u * 160u);
    }
}

TEST_F(RtpWireTest, PacketLinesFollowTheChannelsLogLevelSetWhileItSends) {
    ClassChannel* channel = Channel(30);
    PlatformRtp* out = Endpoint(channel, ClassChannel::CLIENT_OUT);
    UdpSink sink;
    OpenOut(out, sink, 160);
    const std::string audio(160, '\x55');
    const LogLevel level = channel->GetLog()->GetLevel();
    // Sends one packet and returns the start of the log line it would leave. The sequence number
    // is read before the write, which moves it on, and the packet is taken before returning, so it
    // has gone out under the level the caller set. The closing comma keeps 12 from matching a line
    // about 123.
    auto sendOne = [&] {
        const int sequence = PlatformRtpProbe(out).Seq().load() & 0xFFFF;
        out->WriteData(audio.data(), 160);
        EXPECT_EQ(sink.Take(1).size(), 1u);
        return "RTP: out s " + std::to_string(sequence) + ",";
    };
    // Down, up and down again within one session: the level has to be looked at for each packet,
    // as one kept from the opening would fail a check below.
    channel->GetLog()->SetLevel(LOG_WARNING);
    const std::string quiet = sendOne();
    channel->GetLog()->SetLevel(LOG_VERBOSE);
    const std::string loud = sendOne();
    channel->GetLog()->SetLevel(LOG_WARNING);
    const std::string quietAgain = sendOne();
    channel->GetLog()->SetLevel(level);
    const std::string text = ReadLog(channel);
    EXPECT_EQ(text.find(quiet), std::string::npos);
    EXPECT_NE(text.find(loud), std::string::npos);
    EXPECT_EQ(text.find(quietAgain), std::string::npos);
}

TEST_F(RtpWireTest, EveryPacketGoesToTheDestinationOfTheMomentAlsoAfterOneThatRefused) {
    ClassChannel* channel = Channel(31);
    PlatformRtp* out = Endpoint(channel, ClassChannel::CLIENT_OUT);
    auto first = std::make_unique<UdpSink>();
    UdpSink second;
    OpenOut(out, *first, 160);
    const std::string audio(160, '\x55');
    auto moveTo = [&](int port) {  // as a re-INVITE does
        in_addr loopback{};
        loopback.s_addr = htonl(INADDR_LOOPBACK);
        out->SetFarAddress("127.0.0.1", loopback, port);
    };
    const uint16_t start = static_cast<uint16_t>(PlatformRtpProbe(out).Seq().load());
    out->WriteData(audio.data(), 160);
    ASSERT_EQ(first->Take(1).size(), 1u);
    // Nobody listens there any more: the packets are refused (ICMP).
    const int gone = first->Port();
    first.reset();
    for (int i = 0; i < 3; ++i) out->WriteData(audio.data(), 160);
    moveTo(second.Port());
    for (int i = 0; i < 3; ++i) out->WriteData(audio.data(), 160);
    moveTo(gone);
    out->WriteData(audio.data(), 160);
    moveTo(second.Port());
    out->WriteData(audio.data(), 160);
    // On Linux the ICMP refusal of one datagram can surface as an error of a later send on the
    // same socket. The packets after each move to the second sink must get through regardless,
    // without an error in the log.
    const std::vector<std::string> got = second.Take(4, 3000);
    ASSERT_EQ(got.size(), 4u);
    // Counted from the start: 0 went to the first sink, 1 to 3 to the closed port, 4 to 6 to the
    // second sink, 7 to the closed port again and 8 to the second. Refused packets still use up
    // their numbers, which leaves the gap at 7.
    const uint16_t sequences[] = {4, 5, 6, 8};
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(rtpwire::Sequence(Bytes(got[i])), static_cast<uint16_t>(start + sequences[i]));
    EXPECT_EQ(ReadLog(channel).find("RTP out error"), std::string::npos);
}

TEST_F(RtpWireTest, StoppingAStreamSendsReportDescriptionAndGoodbyeInTheRfcLayout) {
    ClassChannel* channel = Channel(7);
    PlatformRtp* out = Endpoint(channel, ClassChannel::CLIENT_OUT);
    UdpSink rtp;
    UdpSink rtcp;  // the report goes to the RTP port + 1: point the session there
    OpenOut(out, rtp, 160);
    PlatformRtpProbe(out).RtcpAddr().sin_port = htons(static_cast<uint16_t>(rtcp.Port()));
    out->StartStreaming(false);
    std::string block(320, '\x55');
    out->WriteData(block.data(), 320);
    out->StopStreaming(false);
    std::vector<std::string> reports = rtcp.Take(1, 3000);
    ASSERT_EQ(reports.size(), 1u);
    const unsigned char* p = Bytes(reports[0]);
    const size_t size = reports[0].size();
    // Sender report: 28 bytes, length field 6.
    ASSERT_GE(size, 28u);
    EXPECT_EQ(p[0], 0x80);
    EXPECT_EQ(p[1], 200);
    // RTCP lengths count 32-bit words less one: (6 + 1) * 4 = 28 bytes.
    EXPECT_EQ(rtpwire::Get16(p + 2), 6);
    EXPECT_EQ(rtpwire::Get32(p + 4), out->GetSsrc());
    // Packets and octets sent: the packets that reach the RTP port (the two blocks
    // written, and a silence packet when a slow run let the pacing pad one, which may
    // still be on its way when the report arrives).
    const std::vector<std::string> packets = rtp.Take(rtpwire::Get32(p + 20), 3000);
    uint32_t octets = 0;
    for (const std::string& packet : packets) octets += static_cast<uint32_t>(packet.size() - rtpwire::kHeaderSize);
    EXPECT_GE(packets.size(), 2u);
    EXPECT_EQ(rtpwire::Get32(p + 20), packets.size());
    EXPECT_EQ(rtpwire::Get32(p + 24), octets);
    // Every part's length field covers it exactly, up to the datagram's end.
    size_t at = 0;
    std::vector<int> types;
    // Walks the compound datagram by its own length fields: the first part moves the offset from 0
    // to 28. The condition keeps the 4-byte part header inside the datagram, and a wrong length
    // ends the walk at an offset other than the size.
    while (at + 4 <= size) {
        types.push_back(p[at + 1]);
        at += (rtpwire::Get16(p + at + 2) + 1) * 4;
    }
    EXPECT_EQ(at, size);
    // Sender report, source description and goodbye, in this order; a compound packet has to begin
    // with a report.
    EXPECT_EQ(types, (std::vector<int>{200, 202, 203}));
    const std::string text = reports[0];
    char cname[64];
    snprintf(cname, sizeof(cname), "vesk-chan-0007@%s", TarnUtils::GetMyIpAddress().c_str());
    EXPECT_NE(text.find(cname), std::string::npos);
    EXPECT_NE(text.find("-VESK rtp ended-"), std::string::npos);
}

// Marks and settings read at every construction.
TEST_F(RtpWireTest, PacingMarksAreReadWithTheirLimits) {
    struct Row {
        const char* attributes;
        // Expected values after the limits. A low mark below 5 is raised to 5, a high mark of 0
        // counts as missing, one above 2000 is cut to 2000, and a missing silence mark follows the
        // low mark as corrected: LowMark 3 gives a silence mark of 5, not 3.
        int low, high, silence;
    } rows[] = {
        {"LowMark=\"3\"", 5, 80, 5},                 // a missing high mark is 80, never 0
        {"LowMark=\"40\" HighMark=\"0\"", 40, 80, 40},
        {"HighMark=\"2500\" SilenceMark=\"20\"", 5, 2000, 20},
        {"LowMark=\"60\" HighMark=\"120\"", 60, 120, 60},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.attributes);
        // The channels go before the globals they were made from. The marks are read at
        // construction, so the new configuration takes effect through new globals, a new instance
        // and a channel made from it.
        m_Channels.clear();
        m_pGlobals.reset();
        vesk::test::WriteFile("class.xml", std::string("<ClassConfig><Configuration Name=\"rtp\"><Rtp Streamers=\"1\" ") +
                                               row.attributes +
                                               "/><Services><Line Instance=\"lines\" Media=\"mediawire\"/>"
                                               "</Services></Configuration></ClassConfig>\n");
        bool ok = false;
        m_pGlobals = std::make_unique<ClassGlobals>("rtp", ok);
        m_pInstance = m_pGlobals->AddInstance("lines");
        Channel(1);
        EXPECT_EQ(PlatformRtpProbe::LowMark().load(), row.low);
        EXPECT_EQ(PlatformRtpProbe::HighMark().load(), row.high);
        EXPECT_EQ(PlatformRtpProbe::SilenceMark().load(), row.silence);
    }
}

TEST_F(RtpWireTest, AHostOfZerosOpensNoOutput) {
    ClassChannel* channel = Channel(2);
    PlatformRtp* out = Endpoint(channel, ClassChannel::CLIENT_OUT);
    TarnParameters bag = Bag({"BeginSession", "ClientOut", "0.0.0.0", "4000"});
    out->StartSession(&bag);
    EXPECT_EQ(PlatformRtpProbe(out).RtpOut().load(), -1);
    EXPECT_EQ(PlatformRtpProbe(out).RtcpOut().load(), -1);
    // Leaving early must give the session lock back, or the next session request would wait on it.
    EXPECT_FALSE(PlatformRtpProbe(out).SessionLock()->isLocked());
}

// Ports handed down from a peer's message are checked before any
// arithmetic: one that is no port opens nothing.
TEST_F(RtpWireTest, PortsThatAreNoPortsOpenNothing) {
    ClassChannel* channel = Channel(2);
    PlatformRtp* out = Endpoint(channel, ClassChannel::CLIENT_OUT);
    PlatformRtp* in = Endpoint(channel, ClassChannel::CLIENT_IN);
    // The entries are edges. 2147483647 plus one, for the RTCP port, would overflow an int; 65535
    // is a port, but its RTCP neighbour 65536 is not; 99999999999 does not fit 32 bits; and the
    // last entry holds no number at all.
    for (const char* port : {"2147483647", "2147483646", "65536", "65535", "-1", "0", "99999999999", ""}) {
        TarnParameters outBag = Bag({"BeginSession", "ClientOut", "127.0.0.1", port});
        out->StartSession(&outBag);
        EXPECT_EQ(PlatformRtpProbe(out).RtpOut().load(), -1) << port;
        EXPECT_EQ(PlatformRtpProbe(out).RtcpOut().load(), -1) << port;
        out->CloseOutputSockets();
        if (std::string(port) == "0") continue;  // a listener on a port the system picks
        TarnParameters inBag = Bag({"BeginSession", "ClientIn", "127.0.0.1", port});
        in->StartSession(&inBag);
        EXPECT_EQ(PlatformRtpProbe(in).RtpListener().load(), -1) << port;
        in->CloseInputSockets();
    }
}

TEST_F(RtpWireTest, SessionEventsCarryTheEndpointAndTheListeningAddress) {
    ClassChannel* channel = Channel(3);
    PlatformRtp* in = Endpoint(channel, ClassChannel::CLIENT_IN);
    const int port = OpenIn(in);
    ASSERT_GT(port, 0);
    // Closed from this thread: the streamer that waits on the socket closes it.
    in->CloseInputSockets();
    // Two events are due: the listening address at the opening and SessionClosed at the end. The
    // closing is done on the streamer's thread, so the descriptors are checked only after this
    // wait.
    ASSERT_TRUE(WaitFor(CE_RTP_RESPONSE, 2));
    std::vector<Event> events = EventsOf(CE_RTP_RESPONSE);
    EXPECT_EQ(events[0].items, (std::vector<std::string>{"ClientIn", "127.0.0.1:" + std::to_string(port)}));
    EXPECT_EQ(events[1].items, (std::vector<std::string>{"ClientIn", "SessionClosed"}));
    EXPECT_EQ(PlatformRtpProbe(in).RtpListener().load(), -1);
    EXPECT_EQ(PlatformRtpProbe(in).RtcpListener().load(), -1);

    PlatformRtp* out = Endpoint(channel, ClassChannel::CLIENT_OUT);
    UdpSink sink;
    OpenOut(out, sink, 160);
    out->StartStreaming(false);
    // Nothing is waited for here: an output's descriptors must be gone when this call returns,
    // even with the stream running.
    out->CloseOutputSockets();
    EXPECT_EQ(PlatformRtpProbe(out).RtpOut().load(), -1);
    EXPECT_EQ(PlatformRtpProbe(out).RtcpOut().load(), -1);
}

// A call-control platform whose calls are simulated (no media on the wire).
class SimulatedCallControl : public PlatformBaseCc {
public:
    // PlatformBase is a virtual base, so this most derived class has to construct it itself; the
    // initializer in PlatformBaseCc is skipped.
    explicit SimulatedCallControl(ClassChannel* channel) : PlatformBase(channel), PlatformBaseCc(channel) {}
    // Answers the items a simulated call is asked for: the loopback address in network byte order
    // and port 4242, which the ServerIn event then shows. Other items leave the value as it was
    // and still return CRV_OK.
    CRV GetChanData(ChanData item, unsigned long& value) override {
        if (item == CD_SIMULATED) value = 1;
        if (item == CD_HOST) value = htonl(INADDR_LOOPBACK);
        if (item == CD_PORT) value = 4242;
        return CRV_OK;
    }
    CRV SendMsg(TarnParameters* words) override {
        std::lock_guard<std::mutex> hold(m_Mutex);
        m_Sent.push_back(words->m_Items);
        return CRV_OK;
    }
    std::vector<std::vector<std::string>> Sent() {
        std::lock_guard<std::mutex> hold(m_Mutex);
        return m_Sent;
    }

private:
    std::mutex m_Mutex;
    std::vector<std::vector<std::string>> m_Sent;
};

TEST_F(RtpWireTest, SimulatedCallsOpenNoSockets) {
    ClassChannel* channel = Channel(5);
    auto* cc = new SimulatedCallControl(channel);
    channel->CallControlSlot() = cc;
    channel->AdoptPlatform(cc);
    PlatformRtp* serverIn = Endpoint(channel, ClassChannel::SERVER_IN);
    PlatformRtp* serverOut = Endpoint(channel, ClassChannel::SERVER_OUT);
    TarnParameters in = Bag({"BeginSession", "ServerIn", "127.0.0.1", "0"});
    serverIn->Rtp(&in);
    TarnParameters out = Bag({"BeginSession", "ServerOut", "127.0.0.2", "7000", "160", "96"});
    serverOut->Rtp(&out);
    TarnParameters stream = Bag({"BeginStream", "ServerOut"});
    serverOut->Rtp(&stream);
    ASSERT_TRUE(WaitFor(CE_RTP_RESPONSE, 2));
    Settle(channel);
    std::vector<Event> events = EventsOf(CE_RTP_RESPONSE);
    // Three requests but two events: the two BeginSession requests answer, BeginStream does not,
    // as nothing streams in a simulated call.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].items, (std::vector<std::string>{"ServerIn", "127.0.0.1:4242"}));
    EXPECT_EQ(events[1].items, (std::vector<std::string>{"ServerOut"}));
    EXPECT_EQ(cc->Sent(), (std::vector<std::vector<std::string>>{{"InfoMessageReinvite", "127.0.0.2", "7000"}}));
    EXPECT_EQ(PlatformRtpProbe(serverIn).RtpListener().load(), -1);
    EXPECT_EQ(PlatformRtpProbe(serverOut).RtpOut().load(), -1);
    EXPECT_FALSE(serverOut->IsStreaming());
    EXPECT_EQ(serverOut->GetDtmfPayload(), 96);
}

// The layer's stream request (26) reaches the endpoint it names, on the
// channel's thread: sessions and streaming with their events.
TEST_F(RtpWireTest, StreamRequestsOfTheChannelDriveTheEndpoints) {
    ClassChannel* channel = Channel(4);
    // The bag is allocated because the channel's thread may read it after this lambda has
    // returned; a local one would be gone by then. The test does not touch it after the submit.
    auto request = [&](const std::vector<std::string>& items) {
        auto* bag = new TarnParameters("stream");
        bag->m_Items = items;
        channel->SubmitClientRequest(CCR_STREAM, bag);
    };
    UdpSink sink;
    request({"BeginSession", "ClientIn", "127.0.0.1", "0"});
    request({"BeginSession", "ClientOut", "127.0.0.1", std::to_string(sink.Port()), "160"});
    request({"BeginStream", "ClientOut"});
    ASSERT_TRUE(WaitFor(CE_RTP_RESPONSE, 3));
    PlatformRtp* out = Endpoint(channel, ClassChannel::CLIENT_OUT);
    EXPECT_TRUE(out->IsStreaming());
    EXPECT_EQ(out->m_nRate.load(), 8000);
    request({"EndStream", "ClientOut"});
    ASSERT_TRUE(WaitFor(CE_RTP_RESPONSE, 4));
    std::vector<Event> events = EventsOf(CE_RTP_RESPONSE);
    const int port = Endpoint(channel, ClassChannel::CLIENT_IN)->GetLocalRtpPort();
    EXPECT_EQ(events[0].items, (std::vector<std::string>{"ClientIn", "127.0.0.1:" + std::to_string(port)}));
    EXPECT_EQ(events[1].items, (std::vector<std::string>{"ClientOut"}));
    EXPECT_EQ(events[2].items, (std::vector<std::string>{"ClientOut", "StreamStarted"}));
    EXPECT_EQ(events[3].items, (std::vector<std::string>{"ClientOut", "StreamEnded"}));
    EXPECT_FALSE(out->IsStreaming());
}

}  // namespace

// Every stream of an output endpoint leaves from the socket on which its
// input endpoint receives the same far end (the port our SDP names):
// audio and telephone events from the RTP port, reports from the RTCP port;
// ClientOut from ClientIn's, ServerOut from ServerIn's. No descriptor is
// added for it, and the output's SSRC is drawn anew for every session.
TEST_F(RtpWireTest, EveryStreamLeavesFromThePortItsInputListensOn) {
    // Waits up to 10 seconds for one datagram, stores its bytes and returns the port it came from.
    // A time-out returns 0, which is no source port, and leaves the stored datagram as it was; a
    // failed read stores an empty one.
    const auto source = [](const UdpSink& sink, std::string& datagram) {
        pollfd wait{sink.Fd(), POLLIN, 0};
        if (poll(&wait, 1, 10000) != 1) return 0;
        sockaddr_in from{};
        socklen_t size = sizeof(from);
        char buffer[2048];
        const ssize_t got = recvfrom(sink.Fd(), buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &size);
        datagram.assign(buffer, static_cast<size_t>(got > 0 ? got : 0));
        return static_cast<int>(ntohs(from.sin_port));
    };
    const std::pair<int, int> pairs[] = {{ClassChannel::CLIENT_IN, ClassChannel::CLIENT_OUT},
                                         {ClassChannel::SERVER_IN, ClassChannel::SERVER_OUT}};
    int number = 40;
    for (const auto& [inSide, outSide] : pairs) {
        ClassChannel* channel = Channel(number++);
        PlatformRtp* in = Endpoint(channel, inSide);
        PlatformRtp* out = Endpoint(channel, outSide);
        SCOPED_TRACE(out->GetName());
        // The input has to be open first: the output takes over its descriptor instead of making
        // one.
        const int port = OpenIn(in);
        ASSERT_GT(port, 0);
        const uint32_t before = out->GetSsrc();
        const long sockets = TarnUtils::m_nOpenSockets.load();
        UdpSink rtp;
        UdpSink rtcp;
        OpenOut(out, rtp, 160, "101");
        EXPECT_EQ(TarnUtils::m_nOpenSockets.load(), sockets);
        EXPECT_EQ(PlatformRtpProbe(out).RtpOut().load(), PlatformRtpProbe(in).RtpListener().load());
        EXPECT_NE(out->GetSsrc(), before);
        PlatformRtpProbe(out).RtcpAddr().sin_port = htons(static_cast<uint16_t>(rtcp.Port()));
        std::string datagram;
        // Audio.
        out->StartStreaming(false);
        out->WriteData(std::string(160, '\x55').data(), 160);
        EXPECT_EQ(source(rtp, datagram), port);
        EXPECT_EQ(rtpwire::Ssrc(Bytes(datagram)), out->GetSsrc());
        // A telephone event.
        out->PlayTone("5", "");
        int event = 0;
        // Audio already on its way, or padded silence, may arrive before the event, so up to 20
        // datagrams are looked through for payload type 101, the one given to OpenOut.
        for (int i = 0; i < 20 && event == 0; ++i) {
            const int from = source(rtp, datagram);
            if (!datagram.empty() && rtpwire::PayloadType(Bytes(datagram)) == 101) event = from;
        }
        EXPECT_EQ(event, port);
        // The report at the end of the stream.
        out->StopStreaming(false);
        EXPECT_EQ(source(rtcp, datagram), port + 1);
        // The output ends before the input whose socket it uses.
        out->EndSession(nullptr);
        in->EndSession(nullptr);
    }
}
