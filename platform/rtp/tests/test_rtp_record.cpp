// Recordings (names, silence for telephone events, the two-channel call
// recording, the WAVE header), operator commands, speech detection and
// call analysis.
#include <sys/stat.h>

#include <condition_variable>
#include <cstring>
#include <thread>

#include "PlatformRtpProbe.h"
#include "RtpRig.h"
#include "RtpCoderBase.h"
#include "RtpStrmOut.h"
#include "TarnRecordingFile.h"
#include "TarnUtils.h"

namespace {

using namespace rtptest;

std::string FileText(const std::string& path) { return vesk::test::ReadFile(path); }

class RtpRecordTest : public RtpRig {
protected:
    static void Feed(PlatformRtp* platform, const std::string& payload, uint16_t sequence) {
        std::string packet = Packet(0, sequence, sequence * 160u, payload);
        platform->HandlePacket(&packet[0], static_cast<int>(packet.size()), false);
    }
};

TEST_F(RtpRecordTest, RecordingNamesKeepOnlySafeCharactersOfTheCall) {
    struct Row {
        const char* callId;
        int endpoint;
        const char* path;
    } rows[] = {
        {"a1.b2@c3", ClassChannel::CLIENT_IN, "recordings/rtp-in-3-a1_b2_c3.wav"},
        {"../x", ClassChannel::CLIENT_IN, "recordings/rtp-in-3-___x.wav"},
        {"a/b\\c d", ClassChannel::CLIENT_OUT, "recordings/rtp-out-3-a_b_c_d.wav"},
        {"k-9_z", ClassChannel::SERVER_IN, "recordings/mrcp-in-3-k-9_z.wav"},
        {"k", ClassChannel::SERVER_OUT, "recordings/mrcp-out-3-k.wav"},
    };
    m_pGlobals->m_nRecordingNumber = 3;
    int number = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.callId);
        ClassChannel* channel = Channel(number++);
        channel->SetCallId(row.callId);
        PlatformRtp* platform = Endpoint(channel, row.endpoint);
        std::string name;
        platform->OpenRecordingFiles(name, false);
        EXPECT_EQ(name, row.path);
        platform->EndSession(nullptr);
        struct stat info {};
        ASSERT_EQ(stat(row.path, &info), 0);
        EXPECT_EQ(info.st_size, 46);  // the header of an empty recording
    }
}

TEST_F(RtpRecordTest, ReceivedAudioAndEventDurationsAreRecorded) {
    ClassChannel* channel = Channel(1);
    channel->SetCallId("rec");
    PlatformRtp* in = Endpoint(channel, ClassChannel::CLIENT_IN);
    std::string name;
    in->OpenRecordingFiles(name, false);
    Feed(in, std::string(160, '\x21'), 1);
    // An event's growing duration adds its growth; a new event starts over.
    for (unsigned duration : {160u, 320u, 480u, 160u}) in->AddSilenceToRecording(duration, true);
    in->EndSession(nullptr);
    const std::string text = FileText(name);
    ASSERT_EQ(text.size(), 46u + 160u + 640u);
    EXPECT_EQ(text.substr(0, 4), "RIFF");
    EXPECT_EQ(text.substr(46, 160), std::string(160, '\x21'));
    EXPECT_EQ(text.substr(206), std::string(640, '\x7F'));
}

// A call's recording holds no descriptor while the call goes on (the audio
// goes out in blocks), and the file at the end holds every byte.
TEST_F(RtpRecordTest, AnEndpointsRecordingHoldsNoDescriptorWhileItRecords) {
    ClassChannel* channel = Channel(1);
    channel->SetCallId("long");
    PlatformRtp* in = Endpoint(channel, ClassChannel::CLIENT_IN);
    std::string name;
    in->OpenRecordingFiles(name, false);
    std::string expected;
    for (uint16_t sequence = 1; expected.size() < 2 * TarnRecordingFile::kBlockBytes + 320; ++sequence) {
        const std::string payload(160, static_cast<char>(sequence % 100 + 1));
        Feed(in, payload, sequence);
        expected += payload;
        ASSERT_EQ(vesk::test::OpenDescriptors(name), 0) << sequence;
    }
    EXPECT_GE(FileText(name).size(), 46 + 2 * TarnRecordingFile::kBlockBytes);
    in->EndSession(nullptr);
    EXPECT_TRUE(FileText(name).substr(46) == expected);
}

// The input recording on the driven clock: audio that went missing by the
// stream's timestamps is silence, never more than the time gone by; events
// whose durations jump up and down write no more silence than real time
// allows (1,000 of them once made 32 MB).
TEST_F(RtpRecordTest, TheInputRecordingKeepsToTheStreamAndRealTime) {
    tarn::plat::ManualClock& clock = DriveClock();
    ClassChannel* channel = Channel(2);
    channel->SetCallId("bounded");
    PlatformRtp* in = Endpoint(channel, ClassChannel::CLIENT_IN);
    in->AddCoder(8, RtpCoderBase::CreateCoder(nullptr, nullptr, "", "PCMA"));
    TarnParameters bag = Bag({"BeginSession", "ClientIn", "127.0.0.1", "0", "160", "101"});
    in->StartSession(&bag);
    std::string name;
    in->OpenRecordingFiles(name, false);
    uint16_t sequence = 1;
    auto audio = [&](uint32_t timestamp) {
        std::string packet = Packet(8, sequence++, timestamp, std::string(160, '\x21'));
        in->HandlePacket(&packet[0], static_cast<int>(packet.size()), false);
    };
    audio(0);
    clock.AdvanceMillis(20);
    audio(160);
    clock.AdvanceMillis(2000);
    audio(16320);  // 2 s missing
    clock.AdvanceMillis(20);
    audio(1000000);  // a jump of two minutes, 20 ms after the packet before
    for (int i = 0; i < 1000; ++i) {
        std::string event = ToneEvent(101, sequence++, 2000000 + static_cast<uint32_t>(i / 2) * 960, 5,
                                      i % 2 == 0 ? 65535 : 0, false, i % 2 == 0);
        in->HandlePacket(&event[0], static_cast<int>(event.size()), false);
    }
    in->EndSession(nullptr);
    const std::string text = FileText(name);
    // Audio, audio, 2 s of silence, audio, 20 ms, audio; then the events:
    // 2.04 s of real time and a second of slack, less what is there.
    const size_t audioEnd = 160 + 160 + 16000 + 160 + 160 + 160;
    ASSERT_EQ(text.size(), 46u + audioEnd + (2040 * 8 + 8000 - audioEnd));
    EXPECT_EQ(text.substr(46 + 320, 16000), std::string(16000, '\x7f'));
    EXPECT_EQ(text.substr(46 + 320 + 16000 + 160, 160), std::string(160, '\x7f'));
    EXPECT_EQ(text.substr(46 + audioEnd), std::string(text.size() - 46 - audioEnd, '\x7f'));
}

TEST_F(RtpRecordTest, TheCallRecordingInterleavesBothDirections) {
    ClassChannel* channel = Channel(2);
    channel->SetCallId("stereo");
    PlatformRtp* in = Endpoint(channel, ClassChannel::CLIENT_IN);
    PlatformRtp* out = Endpoint(channel, ClassChannel::CLIENT_OUT);
    std::string unused;
    in->OpenRecordingFiles(unused, true);
    ASSERT_EQ(PlatformRtpProbe(in).CallPartner().load(), out);
    ASSERT_EQ(PlatformRtpProbe(out).CallPartner().load(), in);
    // Sent 500 bytes, received 3 x 160: 480 pairs, 20 sent bytes left over.
    out->AddToCallRecording(std::string(500, 'R').data(), 500);
    for (int i = 0; i < 3; ++i) in->AddToCallRecording(std::string(160, 'L').data(), 160);
    // Then received blocks alone: from the third on, paired with silence.
    for (int i = 0; i < 4; ++i) in->AddToCallRecording(std::string(160, 'M').data(), 160);
    in->EndSession(nullptr);
    const std::string text = FileText("recordings/call-0-stereo.wav");
    ASSERT_GE(text.size(), 46u);
    EXPECT_EQ(text[22], 2);  // two channels
    std::string expected;
    for (int i = 0; i < 480; ++i) expected += "LR";
    // 20 'R' bytes wait for a received block; the first M block takes them.
    for (int i = 0; i < 20; ++i) expected += "MR";
    EXPECT_EQ(text.substr(46, expected.size()), expected);
    const std::string rest = text.substr(46 + expected.size());
    // The other three M blocks (140 + 160 + 160 bytes) against 0xFF.
    ASSERT_EQ(rest.size(), 2u * (140 + 160 + 160));
    for (size_t i = 0; i < rest.size(); i += 2) {
        ASSERT_EQ(rest[i], 'M');
        ASSERT_EQ(static_cast<unsigned char>(rest[i + 1]), 0xFF);
    }
}

// Blocks of one direction alone are written against silence whole, however
// long: a block of 1,600 bytes (200 ms of G.711) is no longer than what a
// far end may send.
TEST_F(RtpRecordTest, LongBlocksOfOneDirectionAreWrittenWhole) {
    ClassChannel* channel = Channel(2);
    channel->SetCallId("long");
    PlatformRtp* in = Endpoint(channel, ClassChannel::CLIENT_IN);
    std::string unused;
    in->OpenRecordingFiles(unused, true);
    for (int i = 0; i < 3; ++i) in->AddToCallRecording(std::string(1600, 'M').data(), 1600);
    in->EndSession(nullptr);
    const std::string text = FileText("recordings/call-0-long.wav");
    ASSERT_EQ(text.size(), 46u + 2u * 3 * 1600);
    for (size_t i = 46; i < text.size(); i += 2) {
        ASSERT_EQ(text[i], 'M') << i;
        ASSERT_EQ(static_cast<unsigned char>(text[i + 1]), 0xFF) << i;
    }
}

// A call recording pairs the channel's two endpoints for one call: the
// session's end, on either side, ends the pairing on both, so the next
// call pairs afresh and records into a file of its own.
TEST_F(RtpRecordTest, ASessionsEndUnpairsBothEndpointsOfTheCallRecording) {
    m_pGlobals->m_nRecordingNumber = 7;
    ClassChannel* channel = Channel(2);
    PlatformRtp* in = Endpoint(channel, ClassChannel::CLIENT_IN);
    PlatformRtp* out = Endpoint(channel, ClassChannel::CLIENT_OUT);
    // The receiving endpoint opens the call recording; either may end first.
    struct Row {
        const char* callId;
        PlatformRtp* ender;
    } rows[] = {{"first", in}, {"second", out}, {"third", in}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.callId);
        channel->SetCallId(row.callId);
        std::string unused;
        in->OpenRecordingFiles(unused, true);
        ASSERT_EQ(PlatformRtpProbe(in).CallPartner().load(), out);
        ASSERT_EQ(PlatformRtpProbe(out).CallPartner().load(), in);
        in->AddToCallRecording(std::string(160, 'L').data(), 160);
        out->AddToCallRecording(std::string(160, 'R').data(), 160);
        row.ender->EndSession(nullptr);
        EXPECT_EQ(PlatformRtpProbe(in).CallPartner().load(), nullptr);
        EXPECT_EQ(PlatformRtpProbe(out).CallPartner().load(), nullptr);
        (row.ender == in ? out : in)->EndSession(nullptr);
        const std::string path = std::string("recordings/call-7-") + row.callId + ".wav";
        const std::string text = FileText(path);
        ASSERT_GE(text.size(), 46u + 2) << path;
        EXPECT_EQ(text.substr(46, 2), "LR");  // received on the left
        ASSERT_EQ(std::remove(path.c_str()), 0);
    }
}

// The Record setting records every session; a recording's file is made
// with its first audio: a call whose caller sends nothing leaves no file,
// one that sends audio leaves the whole WAVE file it always did.
class RtpRecordSettingTest : public RtpRecordTest, public ::testing::WithParamInterface<const char*> {
protected:
    std::string RtpAttributes() const override {
        return std::string("Streamers=\"1\" PadSilence=\"client\" Record=\"") + GetParam() + "\"";
    }
};

TEST_P(RtpRecordSettingTest, ASessionsRecordingIsMadeAtItsFirstAudio) {
    const bool stereo = std::string(GetParam()) == "stereo";
    struct Row {
        const char* callId;
        int packets;
    } rows[] = {{"quiet", 0}, {"speaks", 4}, {"quiet-again", 0}};
    m_pGlobals->m_nRecordingNumber = 5;
    ClassChannel* channel = Channel(1);
    PlatformRtp* in = Endpoint(channel, ClassChannel::CLIENT_IN);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.callId);
        channel->SetCallId(row.callId);
        const std::string path = std::string("recordings/") + (stereo ? "call-5-" : "rtp-in-5-") + row.callId + ".wav";
        OpenIn(in);
        for (int i = 0; i < row.packets; ++i) {
            const std::string audio(160, static_cast<char>('a' + i));
            if (stereo) in->AddToCallRecording(audio.data(), 160);
            else Feed(in, audio, static_cast<uint16_t>(i + 1));
        }
        struct stat info {};
        EXPECT_NE(stat(path.c_str(), &info), 0) << "made before its first block";
        // The call's end.
        in->CleanupCall(false);
        Endpoint(channel, ClassChannel::CLIENT_OUT)->CleanupCall(false);
        if (row.packets == 0) {
            EXPECT_NE(stat(path.c_str(), &info), 0) << "a call without audio left " << path;
            EXPECT_NE(ReadLog(channel).find("Recording '" + path + "' got no audio: no file made"), std::string::npos);
            continue;
        }
        const std::string text = FileText(path);
        ASSERT_GE(text.size(), 46u);
        EXPECT_EQ(text.substr(0, 4), "RIFF");
        EXPECT_EQ(text[22], stereo ? 2 : 1);
        uint32_t dataSize = 0;
        memcpy(&dataSize, text.data() + 42, 4);
        EXPECT_EQ(dataSize, text.size() - 46);
        if (!stereo) {
            std::string expected;
            for (int i = 0; i < row.packets; ++i) expected += std::string(160, static_cast<char>('a' + i));
            EXPECT_EQ(text.substr(46), expected);
        } else {
            EXPECT_EQ(text.substr(46, 2), std::string("a") + '\xff');  // received on the left, nothing sent
        }
        ASSERT_EQ(std::remove(path.c_str()), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, RtpRecordSettingTest, ::testing::Values("true", "stereo"));

TEST_F(RtpRecordTest, OperatorCommandsSetMarksAndStreamerParameters) {
    PlatformRtp* platform = Endpoint(Channel(1), ClassChannel::CLIENT_IN);
    platform->ExecutePlatformCmd({"platform", "rtp", "parms", "40,120,20,2"});
    EXPECT_EQ(PlatformRtpProbe::LowMark().load(), 40);
    EXPECT_EQ(PlatformRtpProbe::HighMark().load(), 120);
    EXPECT_EQ(PlatformRtp::GetStreamersOut()[0]->GetInterval(), 20);
    EXPECT_EQ(PlatformRtp::GetStreamersOut()[0]->GetCycle(), 2);
    platform->ExecutePlatformCmd({"platform", "rtp", "parms", "30,90"});
    EXPECT_EQ(PlatformRtpProbe::LowMark().load(), 40);
    platform->ExecutePlatformCmd({"platform", "rtp", "logaudio", "TRUE"});
    EXPECT_TRUE(PlatformRtpProbe::LogAudio().load());
    platform->ExecutePlatformCmd({"platform", "rtp", "logaudio"});
    EXPECT_FALSE(PlatformRtpProbe::LogAudio().load());
    platform->ExecutePlatformCmd({"platform", "rtp", "parms", "50,80,10,1"});
    TarnLog::Flush(m_pGlobals->GetLog());
    EXPECT_NE(FileText(m_pGlobals->GetLog()->GetFilename()).find("Malformed rtp parms '30,90'"), std::string::npos);
}

// Speech detection: value = maximum + mean of magnitudes - minimum.
TEST_F(RtpRecordTest, SpeechIsAValueAboveTheThreshold) {
    PlatformRtp* in = Endpoint(Channel(1), ClassChannel::CLIENT_IN);
    EXPECT_FALSE(in->IsTalking(std::vector<unsigned char>(160, 0xFF).data(), 160));  // constant zero
    EXPECT_FALSE(in->IsTalking(nullptr, 0));
    // Blocks (n samples a, one sample b) whose value is exactly 1200 and 1201.
    auto value = [](const std::vector<unsigned char>& block) {
        int sum = 0, low = 1 << 20, high = -(1 << 20);
        for (unsigned char code : block) {
            const int x = TarnUtils::ulaw2linear(code);
            sum += std::abs(x);
            low = std::min(low, x);
            high = std::max(high, x);
        }
        return high + sum / static_cast<int>(block.size()) - low;
    };
    bool found1200 = false, found1201 = false;
    for (int n = 1; n <= 6 && !(found1200 && found1201); ++n) {
        for (int a = 0; a < 256; ++a) {
            for (int b = 0; b < 256; ++b) {
                std::vector<unsigned char> block(static_cast<size_t>(n), static_cast<unsigned char>(a));
                block.push_back(static_cast<unsigned char>(b));
                const int v = value(block);
                if (v == 1200 && !found1200) {
                    EXPECT_FALSE(in->IsTalking(block.data(), static_cast<int>(block.size())));
                    found1200 = true;
                }
                if (v == 1201 && !found1201) {
                    EXPECT_TRUE(in->IsTalking(block.data(), static_cast<int>(block.size())));
                    found1201 = true;
                }
            }
        }
    }
    EXPECT_TRUE(found1200);
    EXPECT_TRUE(found1201);
}

class RtpAnalysisTest : public RtpRecordTest {
protected:
    void SetUp() override {
        RtpRecordTest::SetUp();
        tarn::plat::Clock::SetSource(&m_Clock);
        m_pChannel = Channel(1);
        m_pIn = Endpoint(m_pChannel, ClassChannel::CLIENT_IN);
    }
    void Start(int mode, int finalSilenceMs, int timeoutMs) {
        m_pChannel->StartCallAnalysis(mode, std::to_string(timeoutMs) + "-" + std::to_string(finalSilenceMs));
        ClassChannel::CallAnalysis& analysis = m_pChannel->GetCallAnalysis();
        EXPECT_EQ(analysis.ring.size(), size_t(std::max(timeoutMs / 5, 10)));
        EXPECT_EQ(analysis.finalSilenceMs, finalSilenceMs);
    }
    void Blocks(int count, bool speech) {
        std::string block(160, '\x7F');
        for (size_t i = 0; i < block.size(); ++i) block[i] = speech ? (i % 2 ? '\x80' : '\x00') : '\x7F';
        for (int i = 0; i < count; ++i) Feed(m_pIn, block, m_nSequence++);
    }
    std::string Result() {
        Settle(m_pChannel);
        std::vector<Event> connected = EventsOf(CE_CONNECTED);
        return connected.empty() ? "" : connected.back().items.at(0);
    }

    tarn::plat::ManualClock m_Clock;
    ClassChannel* m_pChannel = nullptr;
    PlatformRtp* m_pIn = nullptr;
    uint16_t m_nSequence = 1;
};

TEST_F(RtpAnalysisTest, FinalSilenceEndsTheRecordingAfterItsLength) {
    Start(2, 2000, 1000);
    Blocks(99, false);  // 2000 ms of 160-byte blocks is 100 blocks
    Settle(m_pChannel);
    EXPECT_TRUE(EventsOf(CE_RECORD_STOPPED).empty());
    Blocks(1, false);
    ASSERT_TRUE(WaitFor(CE_RECORD_STOPPED));
    EXPECT_EQ(EventsOf(CE_RECORD_STOPPED)[0].items, (std::vector<std::string>{"not saved", "A", "Final Silence"}));
    EXPECT_EQ(m_pChannel->GetCallAnalysis().mode, 1);
}

// A lock held elsewhere past its wait: the block is not analysed and the
// ring is not touched.
TEST_F(RtpAnalysisTest, ABusyAnalysisLockSkipsTheBlock) {
    Start(3, 1000, 10000);
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, release = false;
    std::thread holder([&] {
        m_pChannel->GetCallAnalysisLock()->GetLock(9999);
        {
            std::lock_guard<std::mutex> hold(mutex);
            held = true;
        }
        changed.notify_all();
        std::unique_lock<std::mutex> hold(mutex);
        changed.wait(hold, [&] { return release; });
        m_pChannel->GetCallAnalysisLock()->Unlock(9999);
    });
    {
        std::unique_lock<std::mutex> hold(mutex);
        changed.wait(hold, [&] { return held; });
    }
    Blocks(1, true);
    {
        std::lock_guard<std::mutex> hold(mutex);
        release = true;
    }
    changed.notify_all();
    holder.join();
    EXPECT_EQ(m_pChannel->GetCallAnalysis().write, 0u);
    EXPECT_EQ(m_pChannel->GetCallAnalysis().ring[0], 0);
    EXPECT_NE(ReadLog(m_pChannel).find("Call analysis lock busy, block not analysed"), std::string::npos);
    Blocks(1, true);  // and the next one is
    EXPECT_EQ(m_pChannel->GetCallAnalysis().ring[0], 1);
}

TEST_F(RtpAnalysisTest, CallStartAnalysisTellsHumanMachineAndInconclusive) {
    const std::string human = "<connect_data connect_result=\"ok\" call_analysis=\"ca:human\"/>";
    const std::string machine = "<connect_data connect_result=\"ok\" call_analysis=\"ca:machine\"/>";
    const std::string inconclusive = "<connect_data connect_result=\"ok\" call_analysis=\"ca:inconclusive\"/>";
    // A greeting, a pause as long as the final silence: a person.
    Start(3, 1000, 10000);
    Blocks(10, true);
    EXPECT_EQ(m_pChannel->GetCallAnalysis().state, 3);
    Blocks(10, false);
    EXPECT_EQ(m_pChannel->GetCallAnalysis().state, 4);
    m_Clock.AdvanceMillis(1000);
    Blocks(10, false);
    EXPECT_EQ(Result(), human);
    EXPECT_EQ(m_pChannel->GetCallAnalysis().mode, 1);
    // Speech beyond the time-out: a machine.
    Start(3, 1000, 2000);
    Blocks(10, true);
    m_Clock.AdvanceMillis(3000);
    Blocks(10, true);
    EXPECT_EQ(Result(), machine);
    // Silence beyond the time-out: nobody can tell.
    Start(3, 1000, 2000);
    Blocks(10, false);
    m_Clock.AdvanceMillis(3000);
    Blocks(10, false);
    EXPECT_EQ(Result(), inconclusive);
    // Never ten equal marks: no result at all.
    Start(3, 1000, 2000);
    m_Clock.AdvanceMillis(3000);
    for (int i = 0; i < 10; ++i) Blocks(1, i % 2 == 0);
    Settle(m_pChannel);
    EXPECT_EQ(EventsOf(CE_CONNECTED).size(), 3u);
}

}  // namespace
