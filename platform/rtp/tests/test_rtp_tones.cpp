// Telephone events: the packets of a sent event (RFC 4733), the writer's
// ring and its purge at the end of a session, detection of received
// events, and events relayed between hairpinned endpoints.
#include <map>

#include "DtmfWriter.h"
#include "RtpRig.h"

namespace {

using namespace rtptest;

class RtpTonesTest : public RtpRig {
protected:
    static void Feed(PlatformRtp* platform, std::string packet) {
        platform->HandlePacket(&packet[0], static_cast<int>(packet.size()), false);
    }
    // Packets grouped by event (their timestamp), in arrival order.
    static std::map<uint32_t, std::vector<std::string>> ByEvent(const std::vector<std::string>& packets) {
        std::map<uint32_t, std::vector<std::string>> events;
        for (const std::string& packet : packets) events[rtpwire::Timestamp(Bytes(packet))].push_back(packet);
        return events;
    }
};

TEST_F(RtpTonesTest, EachDigitIsOneEventOfEightPacketsWithOneTimestamp) {
    UdpSink sink;
    PlatformRtp* out = Endpoint(Channel(1), ClassChannel::CLIENT_OUT);
    OpenOut(out, sink, 160, "101");
    const uint32_t start = static_cast<uint32_t>(out->m_nTimestamp.load());
    out->PlayTone("12#*", "");
    std::vector<std::string> packets = sink.Take(32);
    ASSERT_EQ(packets.size(), 32u);
    auto events = ByEvent(packets);
    ASSERT_EQ(events.size(), 4u);
    const int codes[] = {1, 2, 11, 10};
    int index = 0;
    for (auto& [timestamp, event] : events) {
        SCOPED_TRACE(index);
        EXPECT_EQ(timestamp, start + 960u * static_cast<uint32_t>(index));
        ASSERT_EQ(event.size(), 8u);
        const int durations[] = {0, 160, 320, 480, 640, 800, 800, 800};
        for (size_t i = 0; i < event.size(); ++i) {
            const unsigned char* p = Bytes(event[i]);
            ASSERT_EQ(event[i].size(), 16u);
            EXPECT_EQ(rtpwire::PayloadType(p), 101);
            EXPECT_EQ(rtpwire::Marker(p), i == 0);
            EXPECT_EQ(p[12], codes[index]);
            EXPECT_EQ(p[13], i >= 5 ? 0x8A : 0x0A);
            EXPECT_EQ(rtpwire::Get16(p + 14), durations[i]);
        }
        ++index;
    }
    EXPECT_EQ(static_cast<uint32_t>(out->m_nTimestamp.load()), start + 4 * 960u);
    EXPECT_TRUE(vesk::test::Eventually([&] { return out->GetPendingDtmfs() == 0; }));
}

TEST_F(RtpTonesTest, EventsScheduledForASessionThatEndedAreDropped) {
    UdpSink sink;
    ClassChannel* channel = Channel(2);
    PlatformRtp* out = Endpoint(channel, ClassChannel::CLIENT_OUT);
    OpenOut(out, sink, 160, "101");
    out->PlayTone("5555", "");
    out->EndSession(nullptr);
    EXPECT_EQ(out->GetPendingDtmfs(), 0);
    EXPECT_EQ(PlatformRtp::m_pDtmfWriter->GetQueued(), 0u);
    // A platform gone with events scheduled leaves nothing behind in the ring.
    OpenOut(out, sink, 160, "101");
    out->PlayTone("7777", "");
    m_Channels.clear();
    EXPECT_EQ(PlatformRtp::m_pDtmfWriter->GetQueued(), 0u);
}

// The writer steps every 10 ms of the process clock: a driven clock lets
// out one step's packets per 10 ms, the end packet and its two repeats last.
TEST_F(RtpTonesTest, EventPacketsLeaveOneStepEveryTenMilliseconds) {
    tarn::plat::ManualClock clock;
    tarn::plat::Clock::SetSource(&clock);
    UdpSink sink;
    PlatformRtp* out = Endpoint(Channel(3), ClassChannel::CLIENT_OUT);
    OpenOut(out, sink, 160, "101");
    out->PlayTone("9", "");
    const size_t perStep[] = {1, 1, 1, 1, 1, 3};
    uint16_t last = 0;
    for (size_t step = 0; step < 6; ++step) {
        SCOPED_TRACE(step);
        clock.AdvanceMillis(9);
        EXPECT_TRUE(sink.Drain().empty());
        clock.AdvanceMillis(1);
        std::vector<std::string> packets = sink.Take(perStep[step]);
        ASSERT_EQ(packets.size(), perStep[step]);
        const uint16_t duration = rtpwire::Get16(Bytes(packets[0]) + 14);
        if (step > 0) EXPECT_EQ(duration, last + 160);
        last = duration;
    }
    EXPECT_TRUE(vesk::test::Eventually([&] { return out->GetPendingDtmfs() == 0; }));
}

// Received events: what the channel hears of a sequence of packets
// (timestamp, marker, end, code), one digit per event.
struct ReceiveCase {
    const char* name;
    std::vector<std::tuple<uint32_t, bool, bool, int>> packets;
    std::vector<unsigned char> digits;
};

TEST_F(RtpTonesTest, ReceivedEventsAreReportedOnceEach) {
    auto event = [](uint32_t ts, int code, int count, bool dropFirst = false) {
        std::vector<std::tuple<uint32_t, bool, bool, int>> packets;
        for (int i = dropFirst ? 1 : 0; i < count; ++i) packets.emplace_back(ts, i == 0, i >= count - 3, code);
        return packets;
    };
    auto join = [](std::vector<std::vector<std::tuple<uint32_t, bool, bool, int>>> parts) {
        std::vector<std::tuple<uint32_t, bool, bool, int>> all;
        for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    const ReceiveCase cases[] = {
        {"one event", event(1000, 5, 8), {5}},
        {"its first packet lost", event(1000, 5, 8, true), {5}},
        {"the same digit twice", join({event(1000, 3, 8), event(2000, 3, 8)}), {3, 3}},
        {"a long digit with a gap in its updates", join({event(1000, 9, 3), {{1000, false, false, 9}}, event(1000, 9, 8, true)}), {9}},
        {"a late packet of an older event", join({event(1000, 1, 4), event(2000, 2, 3), {{1000, false, true, 1}}, event(2000, 2, 8, true)}), {1, 2}},
        {"star and hash", join({event(1000, 10, 8), event(2000, 11, 8)}), {10, 11}},
        {"an illegal event", event(1000, 12, 8), {}},
    };
    int number = 10;
    for (const ReceiveCase& row : cases) {
        SCOPED_TRACE(row.name);
        ClassChannel* channel = Channel(number++);
        PlatformRtp* in = Endpoint(channel, ClassChannel::CLIENT_IN);
        TarnParameters bag = Bag({"BeginSession", "ClientIn", "127.0.0.1", "0", "160", "101"});
        in->StartSession(&bag);
        uint16_t sequence = 1;
        for (auto& [ts, marker, end, code] : row.packets) {
            Feed(in, ToneEvent(101, sequence++, ts, code, 160, end, marker));
        }
        EXPECT_EQ(channel->TakeDigits(), row.digits);
    }
}

TEST_F(RtpTonesTest, AHairpinRelaysAnEventUnderOneTimestamp) {
    UdpSink sink;
    ClassChannel* a = Channel(1);
    ClassChannel* b = Channel(2);
    PlatformRtp* in = Endpoint(a, ClassChannel::CLIENT_IN);
    PlatformRtp* peer = Endpoint(b, ClassChannel::CLIENT_OUT);
    TarnParameters bag = Bag({"BeginSession", "ClientIn", "127.0.0.1", "0", "160", "101"});
    in->StartSession(&bag);
    OpenOut(peer, sink, 160, "96");
    in->m_bConference = true;
    peer->m_bConference = true;
    in->m_pPeer = peer;
    peer->m_pPeer = in;  // the pair's other direction: no padding behind the relay
    peer->StartStreaming(false);
    const uint32_t peerStart = static_cast<uint32_t>(peer->m_nTimestamp.load());

    uint16_t sequence = 1;
    for (int i = 0; i < 8; ++i)
        Feed(in, ToneEvent(101, sequence++, 50000, 4, 160 * (i < 5 ? i : 5), i >= 5, i == 0));
    Feed(in, Packet(0, sequence++, 51000, std::string(160, '\x22')));
    std::vector<std::string> packets = sink.Take(9);
    ASSERT_EQ(packets.size(), 9u);
    for (int i = 0; i < 8; ++i) {
        const unsigned char* p = Bytes(packets[static_cast<size_t>(i)]);
        EXPECT_EQ(rtpwire::PayloadType(p), 96);
        EXPECT_EQ(rtpwire::Timestamp(p), peerStart);
        EXPECT_EQ(rtpwire::Ssrc(p), 4u);
        EXPECT_EQ(rtpwire::Sequence(p), i);
    }
    // Audio behind the event continues after the event's duration.
    EXPECT_EQ(rtpwire::Timestamp(Bytes(packets[8])), peerStart + 800);
    EXPECT_EQ(a->TakeDigits(), (std::vector<unsigned char>{4}));
}

class RtpLongTonesTest : public RtpTonesTest {
protected:
    std::string RtpAttributes() const override { return "Streamers=\"1\" NumDtmfPackets=\"25\""; }
};

// More packets than the writer's ring reaches ahead are clamped to 19: all
// of them go out, and paced output goes on afterwards.
TEST_F(RtpLongTonesTest, AnEventOfTooManyPacketsIsClamped) {
    UdpSink sink;
    ClassChannel* channel = Channel(1);
    PlatformRtp* out = Endpoint(channel, ClassChannel::CLIENT_OUT);
    OpenOut(out, sink, 160, "101");
    EXPECT_EQ(PlatformRtp::m_nNumDtmfPackets, 19);
    EXPECT_NE(ReadLog(channel).find("NumDtmfPackets 25"), std::string::npos);
    out->PlayTone("8", "");
    std::vector<std::string> packets = sink.Take(21);
    ASSERT_EQ(packets.size(), 21u);
    EXPECT_EQ(rtpwire::Get16(Bytes(packets.back()) + 14), 18 * 160);
    EXPECT_TRUE(vesk::test::Eventually([&] { return out->GetPendingDtmfs() == 0; }));
}

}  // namespace
