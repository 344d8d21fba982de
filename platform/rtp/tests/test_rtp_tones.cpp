// Telephone events: the packets of a sent event (RFC 4733), the writer's
// ring and its purge at the end of a session, detection of received
// events, and events relayed between hairpinned endpoints.
#include <map>

#include "DtmfWriter.h"
#include "PlatformRtpProbe.h"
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
    const uint32_t start = static_cast<uint32_t>(PlatformRtpProbe(out).Timestamp().load());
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
    EXPECT_EQ(static_cast<uint32_t>(PlatformRtpProbe(out).Timestamp().load()), start + 4 * 960u);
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
    EXPECT_EQ(PlatformRtpProbe::Writer()->GetQueued(), 0u);
    // Events queued after earlier ones all went out are dropped as well.
    OpenOut(out, sink, 160, "101");
    out->PlayTone("1", "");
    EXPECT_EQ(sink.Take(8).size(), 8u);
    EXPECT_TRUE(vesk::test::Eventually([&] { return PlatformRtpProbe::Writer()->GetQueued() == 0; }));
    out->PlayTone("2222", "");
    EXPECT_GT(PlatformRtpProbe::Writer()->GetQueued(), 0u);
    out->EndSession(nullptr);
    EXPECT_EQ(out->GetPendingDtmfs(), 0);
    EXPECT_EQ(PlatformRtpProbe::Writer()->GetQueued(), 0u);
    // A platform gone with events scheduled leaves nothing behind in the ring.
    OpenOut(out, sink, 160, "101");
    out->PlayTone("7777", "");
    m_Channels.clear();
    EXPECT_EQ(PlatformRtpProbe::Writer()->GetQueued(), 0u);
}

// Ending a session purges that session's events only: the events of
// another one, in the ring or waiting behind it, all go out.
TEST_F(RtpTonesTest, EndingASessionLeavesTheEventsOfOthersAlone) {
    UdpSink sink, quietSink;
    PlatformRtp* sending = Endpoint(Channel(3), ClassChannel::CLIENT_OUT);
    PlatformRtp* quiet = Endpoint(Channel(4), ClassChannel::CLIENT_OUT);
    OpenOut(sending, sink, 160, "101");
    OpenOut(quiet, quietSink, 160, "101");
    sending->PlayTone("123#", "");
    quiet->EndSession(nullptr);
    EXPECT_EQ(sink.Take(32).size(), 32u);
    EXPECT_TRUE(vesk::test::Eventually([&] { return PlatformRtpProbe::Writer()->GetQueued() == 0; }));
}

// The writer steps every 10 ms of the process clock; an event's packets go
// out one packet interval apart (20 ms by default), each announcing a
// duration grown by just that interval (160 samples at 8 kHz), the end
// packet and its two repeats last.
TEST_F(RtpTonesTest, EventPacketsLeaveOneIntervalApartTheirDurationGrownByIt) {
    tarn::plat::ManualClock& clock = DriveClock();
    UdpSink sink;
    PlatformRtp* out = Endpoint(Channel(3), ClassChannel::CLIENT_OUT);
    OpenOut(out, sink, 160, "101");
    out->PlayTone("9", "");
    const size_t perStep[] = {1, 1, 1, 1, 1, 3};
    uint16_t last = 0;
    for (size_t step = 0; step < 6; ++step) {
        SCOPED_TRACE(step);
        clock.AdvanceMillis(step == 0 ? 9 : 19);
        EXPECT_TRUE(sink.Drain().empty());
        clock.AdvanceMillis(1);
        std::vector<std::string> packets = sink.Take(perStep[step]);
        ASSERT_EQ(packets.size(), perStep[step]);
        const uint16_t duration = rtpwire::Get16(Bytes(packets[0]) + 14);
        if (step > 0) {
            EXPECT_EQ(duration, last + 160);
        }
        last = duration;
    }
    EXPECT_TRUE(vesk::test::Eventually([&] { return out->GetPendingDtmfs() == 0; }));
}

// The events of one digit string go out one after the other on the driven
// clock: each event's packets one packet interval apart (its end packet three
// times in the last step), the next event one interval after the end, each with
// a timestamp of its own one event span after the one before, the sequence
// numbers running on from the audio and on into the audio behind. A string
// longer than the ring reaches ahead waits its turn.
TEST_F(RtpTonesTest, TheEventsOfADigitStringGoOutOneAtATimeInOrder) {
    struct Row {
        const char* digits;
        std::vector<int> codes;
    };
    const Row rows[] = {
        {"1", {1}},
        {"123#", {1, 2, 3, 11}},
        {"*0#9", {10, 0, 11, 9}},
        {"0123456789*#", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
    };
    tarn::plat::ManualClock& clock = DriveClock();
    int number = 20;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.digits);
        UdpSink sink;
        PlatformRtp* out = Endpoint(Channel(number++), ClassChannel::CLIENT_OUT);
        OpenOut(out, sink, 160, "101");
        // Audio went out before: the events go on from its numbering.
        PlatformRtpProbe(out).Seq() = 1000;
        PlatformRtpProbe(out).Timestamp() = 5000;
        out->PlayTone(row.digits, "");
        uint16_t sequence = 1000;
        for (size_t event = 0; event < row.codes.size(); ++event) {
            SCOPED_TRACE(event);
            const uint32_t timestamp = 5000 + 960 * static_cast<uint32_t>(event);
            // Steps of the event: packets (duration, end flag) per step.
            const std::vector<std::vector<std::pair<int, bool>>> steps = {
                {{0, false}}, {{160, false}}, {{320, false}}, {{480, false}}, {{640, false}},
                {{800, true}, {800, true}, {800, true}}};
            for (size_t step = 0; step < steps.size(); ++step) {
                SCOPED_TRACE(step);
                EXPECT_TRUE(sink.Drain().empty());  // nothing ahead of its step
                clock.AdvanceMillis(10);
                if (event > 0 || step > 0) {
                    EXPECT_TRUE(sink.Drain().empty());  // nor half an interval early
                    clock.AdvanceMillis(10);
                }
                const std::vector<std::string> packets = sink.Take(steps[step].size());
                ASSERT_EQ(packets.size(), steps[step].size());
                for (size_t i = 0; i < packets.size(); ++i) {
                    const unsigned char* p = Bytes(packets[i]);
                    ASSERT_EQ(packets[i].size(), 16u);
                    EXPECT_EQ(rtpwire::PayloadType(p), 101);
                    EXPECT_EQ(rtpwire::Marker(p), step == 0);
                    EXPECT_EQ(rtpwire::Sequence(p), sequence++);
                    EXPECT_EQ(rtpwire::Timestamp(p), timestamp);
                    EXPECT_EQ(p[12], row.codes[event]);
                    EXPECT_EQ(p[13], steps[step][i].second ? 0x8A : 0x0A);
                    EXPECT_EQ(rtpwire::Get16(p + 14), steps[step][i].first);
                }
            }
        }
        // The writer counts a packet out after it sent it.
        EXPECT_TRUE(vesk::test::Eventually([&] { return out->GetPendingDtmfs() == 0; }));
        clock.AdvanceMillis(100);
        EXPECT_TRUE(sink.Take(1, 200).empty());
        // The audio behind the events goes on from their numbering.
        out->SendRtpPacket(std::string(160, '\x55').data(), 160, false);
        const std::vector<std::string> audio = sink.Take(1);
        ASSERT_EQ(audio.size(), 1u);
        EXPECT_EQ(rtpwire::Sequence(Bytes(audio[0])), sequence);
        EXPECT_EQ(rtpwire::Timestamp(Bytes(audio[0])), 5000 + 960 * static_cast<uint32_t>(row.codes.size()));
    }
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

// Two calls on one channel: the second starts from a clean digit state (a
// sender that numbers its events as the first call did is heard in full),
// and packets of the first call's events that arrive late are not digits.
TEST_F(RtpTonesTest, ASecondCallOnAChannelHearsItsOwnDigitsOnly) {
    ClassChannel* channel = Channel(30);
    PlatformRtp* in = Endpoint(channel, ClassChannel::CLIENT_IN);
    auto start = [&] {
        TarnParameters bag = Bag({"BeginSession", "ClientIn", "127.0.0.1", "0", "160", "101"});
        in->StartSession(&bag);
    };
    uint16_t sequence = 1;
    // Packet i of an event of 8 (durations growing, the end packet three
    // times) from a source.
    auto send = [&](uint32_t ts, int code, uint32_t ssrc, int i) {
        std::string packet = ToneEvent(101, sequence++, ts, code, 160 * (i < 5 ? i : 5), i >= 5, i == 0);
        rtpwire::Put32(reinterpret_cast<unsigned char*>(&packet[8]), ssrc);
        Feed(in, packet);
    };
    auto event = [&](uint32_t ts, int code, uint32_t ssrc) {
        for (int i = 0; i < 8; ++i) send(ts, code, ssrc, i);
    };
    auto late = [&](uint32_t ts, int code, uint32_t ssrc) { send(ts, code, ssrc, 7); };
    start();
    event(1000, 1, 0xA);
    event(1960, 2, 0xA);
    event(2920, 3, 0xA);
    event(3880, 11, 0xA);
    EXPECT_EQ(channel->TakeDigits(), (std::vector<unsigned char>{1, 2, 3, 11}));
    in->CleanupCall(true);

    start();
    // The first call's last events end late, on the new session.
    late(3880, 11, 0xA);
    late(2920, 3, 0xA);
    // The second call: the same source numbering its events as before.
    event(1000, 1, 0xA);
    late(3880, 11, 0xA);
    event(1960, 2, 0xA);
    event(2920, 3, 0xA);
    event(3880, 11, 0xA);
    EXPECT_EQ(channel->TakeDigits(), (std::vector<unsigned char>{1, 2, 3, 11}));
    in->CleanupCall(true);

    // A third call from another source whose first packet was lost.
    start();
    late(3880, 11, 0xA);
    sequence += 1;
    for (int i = 1; i < 8; ++i) send(3880, 7, 0xB, i);
    EXPECT_EQ(channel->TakeDigits(), (std::vector<unsigned char>{7}));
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
    in->SetPeer(peer);
    peer->SetPeer(in);  // the pair's other direction: no padding behind the relay
    peer->StartStreaming(false);
    const uint32_t peerStart = static_cast<uint32_t>(PlatformRtpProbe(peer).Timestamp().load());
    const uint16_t peerSequence = static_cast<uint16_t>(PlatformRtpProbe(peer).Seq().load());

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
        EXPECT_EQ(rtpwire::Ssrc(p), peer->GetSsrc());
        EXPECT_EQ(rtpwire::Sequence(p), static_cast<uint16_t>(peerSequence + i));
    }
    // Audio behind the event continues after the event's duration.
    EXPECT_EQ(rtpwire::Timestamp(Bytes(packets[8])), peerStart + 800);
    EXPECT_EQ(a->TakeDigits(), (std::vector<unsigned char>{4}));
}

class RtpLongTonesTest : public RtpTonesTest {
protected:
    std::string RtpAttributes() const override { return "Streamers=\"1\" NumDtmfPackets=\"25\""; }
};

// More packets than the writer's ring reaches ahead are clamped to 19, one
// writer step apart: all of them go out, and paced output goes on afterwards.
TEST_F(RtpLongTonesTest, AnEventOfTooManyPacketsIsClamped) {
    UdpSink sink;
    ClassChannel* channel = Channel(1);
    PlatformRtp* out = Endpoint(channel, ClassChannel::CLIENT_OUT);
    OpenOut(out, sink, 160, "101");
    EXPECT_EQ(PlatformRtpProbe::NumDtmfPackets(), 19);
    EXPECT_NE(ReadLog(channel).find("NumDtmfPackets 25"), std::string::npos);
    out->PlayTone("8", "");
    std::vector<std::string> packets = sink.Take(21);
    ASSERT_EQ(packets.size(), 21u);
    EXPECT_EQ(rtpwire::Get16(Bytes(packets.back()) + 14), 18 * 80);
    EXPECT_TRUE(vesk::test::Eventually([&] { return out->GetPendingDtmfs() == 0; }));
}

// The packet interval the settings ask for, on the writer's 10 ms steps and
// within the ring's reach: the packets leave that far apart on the driven
// clock and their durations grow by as much.
struct IntervalCase {
    const char* name;
    const char* rtp;
    const char* sip;
    int intervalMs;
    int packets;
    const char* warning;  // a log line naming the setting, or null
};

void PrintTo(const IntervalCase& row, std::ostream* out) { *out << row.name; }

class RtpToneIntervalTest : public RtpTonesTest, public ::testing::WithParamInterface<IntervalCase> {
protected:
    std::string RtpAttributes() const override { return std::string("Streamers=\"1\" ") + GetParam().rtp; }
    std::string SipAttributes() const override { return GetParam().sip; }
};

TEST_P(RtpToneIntervalTest, PacketsLeaveAsFarApartAsTheirDurationsGrow) {
    const IntervalCase& row = GetParam();
    tarn::plat::ManualClock& clock = DriveClock();
    UdpSink sink;
    ClassChannel* channel = Channel(1);
    PlatformRtp* out = Endpoint(channel, ClassChannel::CLIENT_OUT);
    OpenOut(out, sink, 160, "101");
    EXPECT_EQ(PlatformRtpProbe::NumDtmfPackets(), row.packets);
    const std::string log = ReadLog(channel);
    if (row.warning != nullptr) {
        EXPECT_NE(log.find(row.warning), std::string::npos) << log;
    } else {
        EXPECT_EQ(log.find("DtmfPacketDuration"), std::string::npos) << log;
    }
    out->PlayTone("4", "");
    for (int i = 0; i < row.packets; ++i) {
        SCOPED_TRACE(i);
        clock.AdvanceMillis(i == 0 ? 9 : row.intervalMs - 1);
        EXPECT_TRUE(sink.Drain().empty());
        clock.AdvanceMillis(1);
        const size_t count = i + 1 == row.packets ? 3 : 1;
        const std::vector<std::string> packets = sink.Take(count);
        ASSERT_EQ(packets.size(), count);
        for (const std::string& packet : packets) EXPECT_EQ(rtpwire::Get16(Bytes(packet) + 14), i * row.intervalMs * 8);
    }
    EXPECT_TRUE(vesk::test::Eventually([&] { return out->GetPendingDtmfs() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Settings, RtpToneIntervalTest,
    ::testing::Values(IntervalCase{"Defaults", "", "", 20, 6, nullptr},
                      IntervalCase{"FromTheAudioBlock", "", "FileBlockSize=\"240\"", 30, 6, nullptr},
                      IntervalCase{"Given", "DtmfPacketDuration=\"50\" NumDtmfPackets=\"3\"", "", 50, 3, nullptr},
                      IntervalCase{"RoundedToTheSteps", "DtmfPacketDuration=\"25\"", "", 30, 6,
                                   "DtmfPacketDuration 25 ms"},
                      IntervalCase{"BelowOneStep", "DtmfPacketDuration=\"4\"", "", 10, 6, "DtmfPacketDuration 4 ms"},
                      IntervalCase{"BeyondTheRing", "DtmfPacketDuration=\"40\"", "", 30, 6,
                                   "DtmfPacketDuration 40 ms"}),
    [](const ::testing::TestParamInfo<IntervalCase>& info) { return std::string(info.param.name); });

}  // namespace
