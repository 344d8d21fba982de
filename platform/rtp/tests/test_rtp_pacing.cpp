// Paced output on a driven clock: what each step of the output streamer
// sends between the low and high marks, at the step's own due time, silence padding, the reports at
// the end of a play, and output loss recovery.
#include <algorithm>
#include <memory>
#include <thread>

#include "PlatformRtpProbe.h"
#include "RtpRig.h"
#include "RtpSendBatch.h"
#include "RtpStrmOut.h"

namespace {

using namespace rtptest;

// The payloads the sink took since it was last drained, u-law silence left out.
std::vector<std::string> AudiblePayloads(UdpSink& sink) {
    std::vector<std::string> audible;
    for (const std::string& packet : sink.Drain()) {
        const std::string payload = packet.substr(rtpwire::kHeaderSize);
        if (payload != std::string(payload.size(), '\x7F')) audible.push_back(payload);
    }
    return audible;
}

class RtpPacingTest : public RtpRig {
protected:
    std::string RtpAttributes() const override {
        return "Streamers=\"1\" PadSilence=\"client\" LowMark=\"50\" HighMark=\"80\"";
    }
    void SetUp() override {
        RtpRig::SetUp();
        m_Clock.AdvanceMillis(1234);  // off the 10-second wrap of the pacing clock
        tarn::plat::Clock::SetSource(&m_Clock);
    }

    // ClientOut of a new channel streaming to the sink in blocks of 160,
    // with blocks queued before it starts (its first step comes at once).
    PlatformRtp* Streaming(int number, UdpSink& sink, int blocks = 0, char fill = 'a') {
        ClassChannel* channel = Channel(number);
        PlatformRtp* out = Endpoint(channel, ClassChannel::CLIENT_OUT);
        OpenOut(out, sink, 160);
        Queue(out, blocks, fill);
        out->StartStreaming(false);
        return out;
    }
    static void Queue(PlatformRtp* out, int blocks, char fill = 'a') {
        std::string block(160, fill);
        for (int i = 0; i < blocks; ++i) out->AddPlayElement(ClassPlayElement::New(block.data(), 160, false, L"", ""));
    }
    // Moves the clock and lets the streamer serve what fell due.
    void Step(int ms) {
        m_Clock.AdvanceMillis(ms);
        ASSERT_TRUE(PlatformRtp::GetStreamersOut()[0]->WaitServed());
    }

    tarn::plat::ManualClock m_Clock;
};

TEST_F(RtpPacingTest, OutputIsToppedUpToTheHighMarkWhenItFallsToTheLowMark) {
    UdpSink sink;
    PlatformRtp* out = Streaming(1, sink, 40);
    struct Row {
        int advanceMs;
        size_t packets;
        int dataLeft;
    } rows[] = {
        {0, 4, 80},    // the first step fills up to the high mark: 640 bytes
        {29, 0, 80},   // above the low mark: no step is due yet
        {1, 2, 90},    // due at the low mark: (80 - 50) x 8 = 240 bytes, two blocks
        {40, 2, 90},   // the next is due 40 ms later
        {70, 2, 90},   // late by 30 ms: the step keeps its own time, the next is 10 ms away
        {10, 2, 90},
        {100, 4, 80},  // later than the low mark: the far end ran dry, data left restarts at 0
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.advanceMs);
        Step(row.advanceMs);
        EXPECT_EQ(sink.Drain().size(), row.packets);
        EXPECT_EQ(out->GetDataLeft(), row.dataLeft);
    }
}

// Every packet of a 20 ms stream leaves at its own due time: with the
// marks one packet apart, each step sends exactly one.
class RtpPacketPacingTest : public RtpPacingTest {
protected:
    std::string RtpAttributes() const override {
        return "Streamers=\"1\" PadSilence=\"client\" LowMark=\"20\" HighMark=\"40\"";
    }
};

TEST_F(RtpPacketPacingTest, EachPacketLeavesAtItsOwnDueTime) {
    UdpSink sink;
    Streaming(1, sink, 10);
    Step(0);
    EXPECT_EQ(sink.Drain().size(), 2u);  // the first step fills 40 ms
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        Step(19);
        EXPECT_TRUE(sink.Drain().empty());
        Step(1);
        EXPECT_EQ(sink.Drain().size(), 1u);
    }
    // The queue ran dry: padding goes out once the data left falls below
    // the silence mark (1 ms later), then keeps the same spacing.
    Step(20);
    EXPECT_TRUE(sink.Drain().empty());
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Step(i == 0 ? 1 : 20);
        EXPECT_EQ(sink.Drain().size(), 1u);
    }
}

// A cycle of 3 with a loop interval of 10 ms (OutCycle, or the operator's
// parms command): a stream is served as on every third pass of the loop,
// its steps 30 ms apart at least (never sooner, however its data left
// falls), each topping it up to the high mark, so the far end never runs
// dry; with the cycle back at 1 each packet leaves at its own due time
// again.
class RtpCyclePacingTest : public RtpPacingTest {
protected:
    std::string RtpAttributes() const override {
        return "Streamers=\"1\" PadSilence=\"none\" LowMark=\"20\" HighMark=\"40\" LoopInterval=\"10\"";
    }
    void TearDown() override {
        // The streamers live as long as the process: the next test finds them as they were.
        PlatformRtp::GetStreamersOut()[0]->SetParms(10, 1);
        RtpPacingTest::TearDown();
    }
};

TEST_F(RtpCyclePacingTest, AStreamIsServedEveryOutCycleThPassOfTheLoop) {
    UdpSink sink;
    PlatformRtp* out = Streaming(1, sink, 100);
    out->ExecutePlatformCmd({"platform", "rtp", "parms", "20,40,10,3"});
    ASSERT_EQ(PlatformRtp::GetStreamersOut()[0]->GetCycle(), 3);
    struct Send {
        int ms;
        size_t packets;
    };
    auto run = [&](int from, int to) {
        std::vector<Send> sends;
        for (int ms = from; ms <= to; ++ms) {
            Step(ms == from ? 0 : 1);
            const size_t packets = sink.Drain().size();
            if (packets != 0) sends.push_back({ms, packets});
        }
        return sends;
    };
    const std::vector<Send> cycled = run(0, 300);
    ASSERT_GE(cycled.size(), 2u);
    int sentMs = 0;  // audio sent before each step: the far end's
    for (size_t i = 0; i < cycled.size(); ++i) {
        SCOPED_TRACE(cycled[i].ms);
        if (i > 0) {
            EXPECT_GE(cycled[i].ms - cycled[i - 1].ms, 30);
            EXPECT_GE(sentMs, cycled[i].ms) << "the far end ran dry";
        }
        sentMs += static_cast<int>(cycled[i].packets) * 20;
    }
    EXPECT_EQ(cycled.size(), 11u);            // at 0, 30, ... 300 ms
    EXPECT_GE(sentMs, 300 + 20);              // as much as the time, and the marks' worth ahead
    EXPECT_LE(sentMs, 300 + 40 + 20);
    EXPECT_GT(cycled[1].packets, 1u);        // fewer, larger steps

    out->ExecutePlatformCmd({"platform", "rtp", "parms", "20,40,10,1"});
    // The step already due keeps its time; from the one after it each
    // packet leaves 20 ms after the one before.
    const std::vector<Send> each = run(301, 441);
    ASSERT_GE(each.size(), 5u);
    for (size_t i = 2; i < each.size(); ++i) {
        EXPECT_EQ(each[i].ms - each[i - 1].ms, 20) << each[i].ms;
        EXPECT_EQ(each[i].packets, 1u) << each[i].ms;
    }
}

// Streams started while the streamer is busy keep the moments they were
// started at: given the moment the streamer took them, all would fall due
// together from then on, and leave in one burst every frame.
TEST_F(RtpPacketPacingTest, StreamsStartedDuringAPassKeepTheirOwnMoments) {
    UdpSink busySink, sinks[2];
    PlatformRtp* busy = Streaming(1, busySink, 10);
    PlatformRtp* late[2];
    for (int i = 0; i < 2; ++i) {
        late[i] = Endpoint(Channel(i + 2), ClassChannel::CLIENT_OUT);
        OpenOut(late[i], sinks[i], 160);
        Queue(late[i], 10);
    }
    Step(0);
    RtpStrmOut* streamer = PlatformRtp::GetStreamersOut()[0];
    // The busy endpoint's next step holds the pass up: it cannot send.
    PlatformRtpProbe(busy).SessionLock()->GetLockWait(1);
    const uint64_t steps = streamer->GetSteps();
    m_Clock.AdvanceMillis(20);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (streamer->GetSteps() == steps && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    EXPECT_NE(streamer->GetSteps(), steps);
    late[0]->StartStreaming(false);
    m_Clock.AdvanceMillis(5);
    late[1]->StartStreaming(false);
    PlatformRtpProbe(busy).SessionLock()->Unlock(1);
    ASSERT_TRUE(streamer->WaitServed());
    for (UdpSink& sink : sinks) EXPECT_EQ(sink.Drain().size(), 2u);  // the first steps fill 40 ms
    // 20 ms after each was started, not after the pass that took both.
    Step(15);
    EXPECT_EQ(sinks[0].Drain().size(), 1u);
    EXPECT_TRUE(sinks[1].Drain().empty());
    Step(5);
    EXPECT_TRUE(sinks[0].Drain().empty());
    EXPECT_EQ(sinks[1].Drain().size(), 1u);
}

// Streams held up together beyond the low mark (the machine stalled) start
// their schedules again each at its own moment, not at the same instant.
TEST_F(RtpPacketPacingTest, StreamsHeldUpTogetherStartAgainAtTheirOwnMoments) {
    UdpSink sinks[2];
    Streaming(1, sinks[0]);
    Step(5);
    Streaming(2, sinks[1]);
    Step(0);
    for (UdpSink& sink : sinks) sink.Drain();
    Step(100);  // both are 80 ms and more late: the far ends ran dry
    for (UdpSink& sink : sinks) EXPECT_EQ(sink.Drain().size(), 2u);  // padding up to the high mark
    // The milliseconds in which each sends from then on: every 20 ms, never
    // in the same millisecond as the other.
    std::vector<int> sentAt[2];
    for (int ms = 1; ms <= 40; ++ms) {
        Step(1);
        for (int i = 0; i < 2; ++i)
            if (!sinks[i].Drain().empty()) sentAt[i].push_back(ms);
    }
    for (const std::vector<int>& times : sentAt) {
        ASSERT_EQ(times.size(), 2u);
        EXPECT_EQ(times[1] - times[0], 20);
    }
    EXPECT_NE(sentAt[0][0], sentAt[1][0]);
}

// The streamer's datagrams go out in batches where the kernel offers them
// (and one by one where it does not, or batching is off): either way every
// stream's packets arrive complete and in order, also those of a stream
// that sends two at once, and a send refused by a destination that
// stopped listening goes once more.
class RtpSendBatchTest : public RtpPacketPacingTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        RtpSendBatch::SetEnabled(GetParam());
        RtpPacketPacingTest::SetUp();
    }
    void TearDown() override {
        RtpPacketPacingTest::TearDown();
        RtpSendBatch::SetEnabled(true);
    }

    // count streams with blocks queued, stream i to sinks[i] but the last to
    // gone (which the test then closes, and moves the stream); each one's
    // first sequence number in starts. Returns the last stream.
    PlatformRtp* StreamsTheLastToGone(int count, UdpSink* sinks, UdpSink& gone, int* starts, int blocks = 0) {
        PlatformRtp* out = nullptr;
        for (int i = 0; i < count; ++i) {
            out = Streaming(i + 1, i == count - 1 ? gone : sinks[i], blocks);
            starts[i] = PlatformRtpProbe(out).SeqStart().load();
        }
        return out;
    }
    // The stream's far end moves to port (as a re-INVITE moves it).
    static void MoveTo(PlatformRtp* out, int port) {
        in_addr loopback{};
        loopback.s_addr = htonl(INADDR_LOOPBACK);
        out->SetFarAddress("127.0.0.1", loopback, port);
    }
};

TEST_P(RtpSendBatchTest, EveryStreamArrivesInOrderAlsoAfterARefusedSend) {
    constexpr int kStreams = 6;
    UdpSink sinks[kStreams];
    // The last one's destination stops listening, then moves.
    auto gone = std::make_unique<UdpSink>();
    int starts[kStreams];
    PlatformRtp* moving = StreamsTheLastToGone(kStreams, sinks, *gone, starts);
    Step(0);  // the first steps fill 40 ms: two packets each
    ASSERT_EQ(gone->Take(2).size(), 2u);
    gone.reset();
    Step(1);   // padding falls due 21 ms after the fill, then every 20 ms
    Step(20);  // refused (port unreachable)
    Step(20);  // fails at once, goes once more, refused again
    MoveTo(moving, sinks[kStreams - 1].Port());
    for (int i = 0; i < 4; ++i) Step(20);
    for (int i = 0; i < kStreams; ++i) {
        SCOPED_TRACE(i);
        const std::vector<std::string> got = sinks[i].Drain();
        const bool moved = i == kStreams - 1;
        ASSERT_EQ(got.size(), moved ? 4u : 8u);
        for (size_t k = 0; k < got.size(); ++k)
            EXPECT_EQ(rtpwire::Sequence(Bytes(got[k])), static_cast<uint16_t>(starts[i] + (moved ? 4 : 0) + k));
    }
    EXPECT_EQ(ReadLog(moving->GetChannel()).find("RTP out error"), std::string::npos);
}

// Streams that leave from their input endpoints' listeners (symmetric
// RTP) go out in the same batches, each datagram with its destination:
// complete, in order, from those listeners' ports; a listener closed
// between steps ends its stream and no other.
TEST_P(RtpSendBatchTest, StreamsFromTheirInputListenersArriveFromThosePorts) {
    constexpr int kStreams = 6;
    UdpSink sinks[kStreams];
    PlatformRtp* ins[kStreams];
    int ports[kStreams];
    int starts[kStreams];
    for (int i = 0; i < kStreams; ++i) {
        ClassChannel* channel = Channel(i + 1);
        ins[i] = Endpoint(channel, ClassChannel::CLIENT_IN);
        ports[i] = OpenIn(ins[i]);
        PlatformRtp* out = Endpoint(channel, ClassChannel::CLIENT_OUT);
        OpenOut(out, sinks[i], 160);
        starts[i] = PlatformRtpProbe(out).SeqStart().load();
        ASSERT_EQ(PlatformRtpProbe(out).RtpOut().load(), PlatformRtpProbe(ins[i]).RtpListener().load());
        out->StartStreaming(false);
    }
    const auto drain = [](const UdpSink& sink, std::vector<int>& from) {
        std::vector<std::string> got;
        unsigned char buffer[2048];
        sockaddr_in source{};
        socklen_t size = sizeof(source);
        ssize_t n;
        while ((n = recvfrom(sink.Fd(), buffer, sizeof(buffer), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&source),
                             &size)) >= 0) {
            got.emplace_back(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
            from.push_back(ntohs(source.sin_port));
        }
        return got;
    };
    const auto check = [&](int i, size_t first, size_t count) {
        std::vector<int> from;
        const std::vector<std::string> got = drain(sinks[i], from);
        ASSERT_EQ(got.size(), count) << i;
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(rtpwire::Sequence(Bytes(got[k])), static_cast<uint16_t>(starts[i] + first + k)) << i;
            EXPECT_EQ(from[k], ports[i]) << i;
        }
    };
    Step(0);  // the first steps fill 40 ms: two packets each
    Step(1);  // padding falls due 21 ms after the fill, then every 20 ms
    for (int i = 0; i < 2; ++i) Step(20);
    for (int i = 0; i < kStreams; ++i) check(i, 0, 4);
    ins[0]->EndSession(nullptr);  // the first stream's listener closes
    for (int i = 0; i < 2; ++i) Step(20);
    check(0, 4, 0);
    for (int i = 1; i < kStreams; ++i) check(i, 4, 2);
    for (int i = 0; i < kStreams; ++i) {
        EXPECT_EQ(ReadLog(ins[i]->GetChannel()).find("RTP out error"), std::string::npos) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(BatchedOrNot, RtpSendBatchTest, ::testing::Bool());

// With the default marks a step tops a stream up by several packets on one
// socket (a batch sends a socket's datagrams in rounds: each next one after
// the one before it has gone): they arrive in order; where the destination
// stopped listening, each refused one goes again before the next, and
// nothing is reported lost.
class RtpBurstBatchTest : public RtpSendBatchTest {
protected:
    std::string RtpAttributes() const override {
        return "Streamers=\"1\" PadSilence=\"client\" LowMark=\"5\" HighMark=\"80\"";
    }
};

TEST_P(RtpBurstBatchTest, ATopUpOfSeveralPacketsArrivesInOrderAlsoWhenRefused) {
    constexpr int kStreams = 4;
    UdpSink sinks[kStreams];
    auto gone = std::make_unique<UdpSink>();
    int starts[kStreams];
    PlatformRtp* moving = StreamsTheLastToGone(kStreams, sinks, *gone, starts, 40);
    Step(0);  // the first step fills 80 ms: four packets each
    ASSERT_EQ(gone->Take(4).size(), 4u);
    gone.reset();
    for (int i = 0; i < 3; ++i) Step(75);  // refused: each packet goes again
    MoveTo(moving, sinks[kStreams - 1].Port());
    for (int i = 0; i < 3; ++i) Step(75);
    for (int i = 0; i < kStreams - 1; ++i) {
        SCOPED_TRACE(i);
        const std::vector<std::string> got = sinks[i].Drain();
        ASSERT_GE(got.size(), 4u + 6 * 3);
        for (size_t k = 0; k < got.size(); ++k)
            EXPECT_EQ(rtpwire::Sequence(Bytes(got[k])), static_cast<uint16_t>(starts[i] + k));
    }
    // The moved stream: what it sent after the move, whole and in order.
    const std::vector<std::string> moved = sinks[kStreams - 1].Drain();
    ASSERT_GE(moved.size(), 3u * 3);
    const uint16_t first = rtpwire::Sequence(Bytes(moved[0]));
    for (size_t k = 0; k < moved.size(); ++k)
        EXPECT_EQ(rtpwire::Sequence(Bytes(moved[k])), static_cast<uint16_t>(first + k));
    EXPECT_EQ(ReadLog(moving->GetChannel()).find("RTP out error"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(BatchedOrNot, RtpBurstBatchTest, ::testing::Bool());

// An endpoint without padding and without data has no due time; queueing
// a block serves it at once.
class RtpIdlePacingTest : public RtpPacingTest {
protected:
    std::string RtpAttributes() const override {
        return "Streamers=\"1\" PadSilence=\"none\" LowMark=\"20\" HighMark=\"40\"";
    }
};

TEST_F(RtpIdlePacingTest, AnIdleEndpointIsServedWhenABlockIsQueued) {
    UdpSink sink;
    PlatformRtp* out = Streaming(1, sink);
    Step(0);
    Step(1000);
    EXPECT_TRUE(sink.Drain().empty());
    EXPECT_TRUE(PlatformRtpProbe(out).OutIdle().load());
    Queue(out, 1);
    ASSERT_TRUE(PlatformRtp::GetStreamersOut()[0]->WaitServed());
    EXPECT_EQ(sink.Drain().size(), 1u);
}

TEST_F(RtpPacingTest, PendingTelephoneEventsHoldThePlay) {
    UdpSink sink;
    ClassChannel* channel = Channel(1);
    PlatformRtp* out = Endpoint(channel, ClassChannel::CLIENT_OUT);
    OpenOut(out, sink, 160);
    Queue(out, 10);
    PlatformRtpProbe(out).PendingDtmfs() = 1;
    out->StartStreaming(false);
    Step(0);
    EXPECT_TRUE(sink.Drain().empty());
    PlatformRtpProbe(out).PendingDtmfs() = 0;
    Step(10);
    EXPECT_EQ(sink.Drain().size(), 4u);
}

TEST_F(RtpPacingTest, AnEmptyQueueIsPaddedWithSilenceBelowTheSilenceMark) {
    UdpSink sink;
    PlatformRtp* out = Streaming(1, sink);
    Step(0);
    // Silence mark = low mark 50: (50 - 0) x 8000 / 160000 + 1 = 3 blocks.
    std::vector<std::string> packets = sink.Drain();
    ASSERT_EQ(packets.size(), 3u);
    for (const std::string& packet : packets)
        EXPECT_EQ(packet.substr(rtpwire::kHeaderSize), std::string(160, '\x7F'));
    EXPECT_EQ(out->GetDataLeft(), 60);
}

TEST_F(RtpPacingTest, TheEndOfAPlayIsReportedByTheTerminatorsOrigin) {
    struct Row {
        const char* name;
        const char* origin;
        const char* nextOrigin;  // nullptr: nothing follows
        int terminatorLength;
        int event;  // 0: none
        std::vector<std::string> items;
        size_t packets;
    } rows[] = {
        {"file", "file", nullptr, 1, CE_PLAY_FILE_DONE, {"1", "End of Data", "7"}, 1},
        {"empty file", "empty file", nullptr, 1, CE_PLAY_DONE, {"0", "No Data", "7"}, 1},
        {"prompt", "cm", nullptr, 1, CE_PLAY_DONE, {"1", "End of Data", "7"}, 1},
        // The end of speech relayed from a synthesizer (request 12 without a name).
        {"end of relayed speech", ClassChannel::kEndOfPlay, nullptr, 1, CE_PLAY_DONE, {"1", "End of Data", "7"}, 1},
        {"file before cm", "file", "cm", 1, CE_PLAY_FILE_DONE, {"1", "End of Data", "7"}, 2},
        {"file before file", "file", "file", 1, 0, {}, 2},
        // The last block of a streamed file carries audio: it goes out.
        {"terminator with data", "filevox", nullptr, 160, CE_PLAY_FILE_DONE, {"1", "End of Data", "7"}, 2},
    };
    int number = 20;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        {
            std::lock_guard<std::mutex> hold(m_Seen.mutex);
            m_Seen.events.clear();
        }
        UdpSink sink;
        PlatformRtp* out = Streaming(number, sink);
        ClassChannel* channel = out->GetChannel();
        channel->SetPlayState(2);
        {
            // No pass of the streamer between the terminator and what
            // follows it: it would see the play end there.
            std::unique_lock<std::mutex> sends = PlatformRtp::GetStreamersOut()[0]->HoldSends();
            Queue(out, 1);
            std::string data(static_cast<size_t>(row.terminatorLength), 'z');
            ClassPlayElement* terminator =
                ClassPlayElement::New(data.data(), row.terminatorLength, true, L"", row.origin);
            terminator->SetCount(7);
            out->AddPlayElement(terminator);
            if (row.nextOrigin != nullptr) {
                std::string block(160, 'n');
                out->AddPlayElement(ClassPlayElement::New(block.data(), 160, false, L"", row.nextOrigin));
            }
        }
        Step(11);  // the first step may have come before the play: the next one is due by now
        Settle(channel);
        std::vector<Event> ends = EventsOf(CE_PLAY_DONE);
        for (const Event& e : EventsOf(CE_PLAY_FILE_DONE)) ends.push_back(e);
        if (row.event == 0) {
            EXPECT_TRUE(ends.empty());
        } else {
            ASSERT_EQ(ends.size(), 1u);
            EXPECT_EQ(ends[0].event, row.event);
            EXPECT_EQ(ends[0].items, row.items);
            EXPECT_EQ(channel->GetPlayState(), 1);
        }
        size_t audio = 0;
        for (const std::string& packet : sink.Drain())
            if (packet.substr(rtpwire::kHeaderSize) != std::string(packet.size() - rtpwire::kHeaderSize, '\x7F'))
                ++audio;
        EXPECT_EQ(audio, row.packets);  // padding aside
        m_Channels.clear();
        ++number;
    }
}

// A prompt shared by many calls is queued as one element: the streamer
// takes it a block at a time, so the wire carries what the blocks cut from
// a copy carry, packet for packet, and the end of the play is reported as
// for the copy. Clearing the queue part way through leaves the audio whole
// for whoever else plays it.
TEST_F(RtpPacingTest, SharedAudioLeavesInTheBlocksACopyWouldBeCutInto) {
    std::string audio(1601, '\0');  // ten blocks and a byte that no block carries
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>('a' + i / 160);
    auto shared = std::make_shared<const std::vector<char>>(audio.begin(), audio.end());
    UdpSink cutSink, sharedSink;
    PlatformRtp* cut = Streaming(40, cutSink);
    PlatformRtp* whole = Streaming(41, sharedSink);
    for (PlatformRtp* out : {cut, whole}) out->GetChannel()->SetPlayState(2);
    for (size_t at = 0; at < audio.size(); at += 160) {
        const int length = static_cast<int>(std::min<size_t>(160, audio.size() - at));
        cut->AddPlayElement(ClassPlayElement::New(audio.data() + at, length, false, L"", "file"));
    }
    whole->AddPlayElement(ClassPlayElement::NewShared(shared, 0, audio.size(), 160));
    EXPECT_EQ(whole->GetPlayQueueSize(), 1);
    for (PlatformRtp* out : {cut, whole}) {
        ClassPlayElement* terminator = ClassPlayElement::New(" ", 1, true, L"", "file");
        terminator->SetCount(3);
        out->AddPlayElement(terminator);
    }
    std::vector<std::string> payloads[2];
    for (int step = 0; step < 30; ++step) {
        Step(10);
        for (int side = 0; side < 2; ++side) {
            for (std::string& payload : AudiblePayloads(side == 0 ? cutSink : sharedSink))
                payloads[side].push_back(std::move(payload));
        }
    }
    ASSERT_EQ(payloads[0].size(), 10u);
    EXPECT_EQ(payloads[1], payloads[0]);
    for (PlatformRtp* out : {cut, whole}) Settle(out->GetChannel());
    const std::vector<Event> ends = EventsOf(CE_PLAY_FILE_DONE);
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0].items, ends[1].items);
    EXPECT_EQ(ends[0].items, (std::vector<std::string>{"1", "End of Data", "3"}));

    // Cleared while it plays: the queue lets go, the audio stays, and what
    // is queued next plays at once (nothing more of the cleared audio).
    AudiblePayloads(sharedSink);
    whole->AddPlayElement(ClassPlayElement::NewShared(shared, 0, audio.size(), 160));
    for (int step = 0; step < 10 && AudiblePayloads(sharedSink).empty(); ++step) Step(10);
    whole->ClearPlayQueue();
    const std::string next(320, 'z');
    whole->AddPlayElement(ClassPlayElement::New(next.data(), static_cast<int>(next.size()), false, L"", "file"));
    std::vector<std::string> after;
    for (int step = 0; step < 10; ++step) {
        Step(10);
        for (std::string& payload : AudiblePayloads(sharedSink)) after.push_back(std::move(payload));
    }
    EXPECT_EQ(whole->GetPlayQueueSize(), 0);
    EXPECT_EQ(shared.use_count(), 1);
    EXPECT_EQ(std::string(shared->begin(), shared->end()), audio);
    EXPECT_EQ(after, std::vector<std::string>(2, std::string(160, 'z')));
}

TEST_F(RtpPacingTest, ATerminatorWhileNothingStreamsIsReportedAndNotQueued) {
    ClassChannel* channel = Channel(3);
    PlatformRtp* out = Endpoint(channel, ClassChannel::CLIENT_OUT);
    out->AddPlayElement(ClassPlayElement::New("x", 1, true, L"", "file"));
    ASSERT_TRUE(WaitFor(CE_PLAY_FILE_DONE));
    EXPECT_EQ(EventsOf(CE_PLAY_FILE_DONE)[0].items, (std::vector<std::string>{"1", "Vesk not participating"}));
    EXPECT_EQ(out->GetPlayQueueSize(), 0);
}

TEST_F(RtpPacingTest, AReportGoesOutEveryFewSecondsWhileTheSessionIsActive) {
    UdpSink sink, reports;
    PlatformRtp* out = Streaming(1, sink);
    PlatformRtpProbe(out).RtcpAddr().sin_port = htons(static_cast<uint16_t>(reports.Port()));
    Step(0);
    for (int i = 0; i < 40; ++i) Step(100);
    EXPECT_TRUE(reports.Drain().empty());  // not more than 4 s yet
    for (int i = 0; i < 20; ++i) Step(100);
    std::vector<std::string> sent = reports.Drain();
    ASSERT_EQ(sent.size(), 1u);
    const unsigned char* p = Bytes(sent[0]);
    EXPECT_EQ(p[1], 200);
    EXPECT_EQ(sent[0].find("-VESK rtp ended-"), std::string::npos);  // no goodbye yet
}

TEST_F(RtpPacingTest, ReportsOfStreamsStartedTogetherLeaveAtTheirChannelsOwnMoment) {
    // Both are due in the same second; each at its channel's own moment of
    // it (channel 1 and 2 are some 400 ms apart): never all at once.
    UdpSink sinks[2], reports[2];
    for (int i = 0; i < 2; ++i) {
        PlatformRtp* out = Streaming(i + 1, sinks[i]);
        PlatformRtpProbe(out).RtcpAddr().sin_port = htons(static_cast<uint16_t>(reports[i].Port()));
    }
    Step(0);
    int sentAt[2] = {0, 0};  // in steps of 100 ms
    for (int step = 1; step <= 70; ++step) {
        Step(100);
        for (int i = 0; i < 2; ++i)
            if (!reports[i].Drain().empty() && sentAt[i] == 0) sentAt[i] = step;
    }
    EXPECT_GT(sentAt[0], 40);
    EXPECT_GT(sentAt[1], 40);
    EXPECT_LE(sentAt[0], 60);
    EXPECT_LE(sentAt[1], 60);
    EXPECT_NE(sentAt[0], sentAt[1]);
}

// Which endpoints are padded, by the PadSilence setting (any letter case).
class RtpPaddingChoiceTest : public RtpPacingTest {
protected:
    std::string RtpAttributes() const override {
        return "Streamers=\"1\" PadSilence=\"" + m_sPad + "\" LowMark=\"50\" HighMark=\"80\"";
    }
    size_t PaddedBlocks(int endpoint) {
        UdpSink sink;
        ClassChannel* channel = Channel(m_nNumber++);
        PlatformRtp* out = Endpoint(channel, endpoint);
        OpenOut(out, sink, 160);
        out->StartStreaming(false);
        Step(0);
        const size_t count = sink.Drain().size();
        m_Channels.clear();
        return count;
    }
    std::string m_sPad;
    int m_nNumber = 1;
};

TEST_F(RtpPaddingChoiceTest, PaddingFollowsTheSetting) {
    struct Row {
        const char* pad;
        size_t clientOut, serverOut;
    } rows[] = {{"client", 3, 0}, {"Client", 3, 0}, {"server", 0, 3}, {"BOTH", 3, 3}, {"none", 0, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pad);
        m_Channels.clear();
        m_pGlobals.reset();
        m_sPad = row.pad;
        RtpRig::SetUp();
        tarn::plat::Clock::SetSource(&m_Clock);
        EXPECT_EQ(PaddedBlocks(ClassChannel::CLIENT_OUT), row.clientOut);
        EXPECT_EQ(PaddedBlocks(ClassChannel::SERVER_OUT), row.serverOut);
    }
}

class RtpLossRecoveryTest : public RtpPacingTest {
protected:
    std::string RtpAttributes() const override {
        return "Streamers=\"1\" PadSilence=\"client\" LowMark=\"50\" HighMark=\"80\" RecoverLoss=\"3\"";
    }
};

TEST_F(RtpLossRecoveryTest, FillerIsReplacedByTheLastSpeechThreeTimesAndSilenceStaysSilence) {
    UdpSink sinkA, sinkB;
    Streaming(1, sinkA, 1, 's');
    Step(0);   // one speech block (20 ms), then (50 - 20) x 8000 / 160000 + 1 = 2 padding blocks
    Step(60);  // left 0: 3 more padding blocks
    std::vector<std::string> packets = sinkA.Drain();
    ASSERT_EQ(packets.size(), 6u);
    const std::string speech(160, 's'), silence(160, '\x7F');
    for (size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(packets[i].substr(rtpwire::kHeaderSize), i < 4 ? speech : silence);
    }
    // Another stream's padding is made from silence, never from a
    // recovered block.
    Streaming(2, sinkB);
    Step(0);
    for (const std::string& packet : sinkB.Drain()) EXPECT_EQ(packet.substr(rtpwire::kHeaderSize), silence);
}

}  // namespace
