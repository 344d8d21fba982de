// The receive path: sequence statistics, routing of received audio by
// endpoint, comfort noise, many listeners on one streamer, and a listener
// that survives an ICMP error.
#include <poll.h>

#include <atomic>
#include <thread>

#include "PlatformBaseMedia.h"
#include "PlatformRtpProbe.h"
#include "RtpCoderBase.h"
#include "RtpStrm.h"
#include "RtpRig.h"
#include "TarnUtils.h"
#include "UdpPeer.h"

namespace {

using namespace rtptest;

struct Heard {
    std::mutex mutex;
    std::vector<std::pair<std::string, int>> blocks;  // data, payload type
    std::atomic<int> count{0};
};

void Hook(void* user, const char* data, int& length, int& payload) {
    auto* heard = static_cast<Heard*>(user);
    {
        std::lock_guard<std::mutex> hold(heard->mutex);
        heard->blocks.emplace_back(std::string(data, static_cast<size_t>(length)), payload);
    }
    ++heard->count;  // last: a waiter may leave once it sees the count
}

class RtpInputTest : public RtpRig {
protected:
    static void ResetStatistics() {
        PlatformRtpProbe::StatLoss() = 0;
        PlatformRtpProbe::StatLosses() = 0;
        PlatformRtpProbe::StatSwap() = 0;
        PlatformRtpProbe::StatDupl() = 0;
    }
    static void Feed(PlatformRtp* platform, std::string packet) {
        platform->HandlePacket(&packet[0], static_cast<int>(packet.size()), false);
    }
};

TEST_F(RtpInputTest, SequenceNumbersCountLossSwapsAndDuplicates) {
    struct Row {
        std::vector<int> sequence;
        unsigned loss, losses, swap, dupl;
    } rows[] = {
        {{97, 100}, 2, 1, 0, 0},
        {{98, 97}, 0, 0, 1, 0},
        {{98, 98}, 0, 0, 1, 1},
        {{65534, 65535, 0, 1}, 0, 0, 0, 0},  // the wrap is no loss
        {{65535, 2}, 2, 1, 0, 0},
        {{5}, 0, 0, 0, 0},                    // the first packet of a stream
    };
    int number = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(number);
        PlatformRtp* in = Endpoint(Channel(number++), ClassChannel::CLIENT_IN);
        ResetStatistics();
        for (int sequence : row.sequence) Feed(in, Packet(0, static_cast<uint16_t>(sequence), 0, std::string(160, 'a')));
        EXPECT_EQ(PlatformRtpProbe::StatLoss().load(), row.loss);
        EXPECT_EQ(PlatformRtpProbe::StatLosses().load(), row.losses);
        EXPECT_EQ(PlatformRtpProbe::StatSwap().load(), row.swap);
        EXPECT_EQ(PlatformRtpProbe::StatDupl().load(), row.dupl);
    }
}

// A channel's calls use one port: the next session there takes the
// listeners of the session before, kept open in between, and never hears a
// late packet of the call before; another port, or the channel's end,
// closes them.
TEST_F(RtpInputTest, TheListenersOfAPortServeTheNextSessionThere) {
    PlatformRtp* in = Endpoint(Channel(1), ClassChannel::CLIENT_IN);
    Heard heard;
    in->m_DataHook = &Hook;
    in->m_pDataHookUser = &heard;
    auto start = [&](int port) {
        TarnParameters bag = Bag({"BeginSession", "ClientIn", "127.0.0.1", std::to_string(port)});
        in->StartSession(&bag);
        return in->GetLocalRtpPort();
    };
    auto bindable = [](int port) { return vesk::test::UdpPeer(static_cast<uint16_t>(port)).Bound(); };
    auto block = [&](size_t i) {
        std::lock_guard<std::mutex> hold(heard.mutex);
        return i < heard.blocks.size() ? heard.blocks[i].first : std::string();
    };
    const int port = vesk::test::FreeUdpBlock(4);
    ASSERT_NE(port, 0);
    vesk::test::UdpPeer first;
    vesk::test::UdpPeer second;

    ASSERT_EQ(start(port), port);
    first.SendTo(port, Packet(0, 1, 0, std::string(160, 'a')));
    ASSERT_TRUE(vesk::test::Eventually([&] { return heard.count.load() == 1; }));
    in->EndSession(nullptr);
    EXPECT_EQ(in->GetLocalRtpPort(), 0);
    EXPECT_FALSE(bindable(port)) << "the call's listener was closed";
    EXPECT_FALSE(bindable(port + 1));
    // A late packet of the call, waiting in the kept listener.
    first.SendTo(port, Packet(0, 2, 160, std::string(160, 'L')));
    pollfd waiting{PlatformRtpProbe(in).KeptRtp(), POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, 10000), 1);

    ASSERT_EQ(start(port), port);
    second.SendTo(port, Packet(0, 1, 0, std::string(160, 'b')));
    ASSERT_TRUE(vesk::test::Eventually([&] { return heard.count.load() >= 2; }));
    EXPECT_EQ(block(1), std::string(160, 'b')) << "the call before was heard";

    in->EndSession(nullptr);
    ASSERT_EQ(start(port + 2), port + 2);
    EXPECT_TRUE(bindable(port));
    EXPECT_TRUE(bindable(port + 1));
    in->EndSession(nullptr);
    EXPECT_FALSE(bindable(port + 2));
    in->RequestStop();
    EXPECT_TRUE(bindable(port + 2));
    EXPECT_TRUE(bindable(port + 3));
}

TEST_F(RtpInputTest, ReceivedAudioIsRoutedByEndpoint) {
    UdpSink sink;
    const std::string ulaw(160, '\x23');
    std::string alaw(160, '\0');
    for (char& c : alaw) c = static_cast<char>(TarnUtils::linear2alaw(TarnUtils::ulaw2linear(0x23)));

    // ClientIn: the data hook hears the block (decoded) with its payload type.
    {
        ClassChannel* channel = Channel(1);
        PlatformRtp* in = Endpoint(channel, ClassChannel::CLIENT_IN);
        Heard heard;
        in->m_DataHook = &Hook;
        in->m_pDataHookUser = &heard;
        in->AddCoder(8, RtpCoderBase::CreateCoder(nullptr, nullptr, "", "PCMA"));
        Feed(in, Packet(0, 1, 0, ulaw));
        Feed(in, Packet(8, 2, 160, alaw));
        Feed(in, Packet(13, 3, 320, std::string(1, '\x40')));  // comfort noise: dropped
        ASSERT_EQ(heard.blocks.size(), 2u);
        EXPECT_EQ(heard.blocks[0], std::make_pair(ulaw, 0));
        EXPECT_EQ(heard.blocks[1].second, 8);
        for (char c : heard.blocks[1].first)
            EXPECT_EQ(TarnUtils::ulaw2linear(static_cast<unsigned char>(c)), TarnUtils::ulaw2linear(0x23));
    }
    // ClientIn while ServerOut streams: the caller's audio goes to the speech server.
    {
        ClassChannel* channel = Channel(2);
        PlatformRtp* in = Endpoint(channel, ClassChannel::CLIENT_IN);
        PlatformRtp* serverOut = Endpoint(channel, ClassChannel::SERVER_OUT);
        serverOut->StartStreaming(false);
        Feed(in, Packet(0, 1, 0, ulaw));
        ASSERT_EQ(serverOut->GetPlayQueueSize(), 1);
        ClassPlayElement* element = serverOut->GetPlayElement(false);
        EXPECT_EQ(std::string(element->GetData(), size_t(element->GetLength())), ulaw);
    }
    // ServerIn while ClientOut streams: the speech server's audio goes to the
    // caller, and the first block drops what the caller had ahead.
    {
        ClassChannel* channel = Channel(3);
        PlatformRtp* serverIn = Endpoint(channel, ClassChannel::SERVER_IN);
        PlatformRtp* out = Endpoint(channel, ClassChannel::CLIENT_OUT);
        out->StartStreaming(false);
        serverIn->StartStreaming(false);
        PlatformRtpProbe(out).DataLeft() = 70;
        Feed(serverIn, Packet(0, 1, 0, ulaw));
        EXPECT_EQ(out->GetDataLeft(), 0);
        PlatformRtpProbe(out).DataLeft() = 70;
        Feed(serverIn, Packet(0, 2, 160, ulaw));
        EXPECT_EQ(out->GetDataLeft(), 70);
        EXPECT_EQ(out->GetPlayQueueSize(), 2);
    }
    // Nobody streams: ServerIn keeps nothing.
    {
        ClassChannel* channel = Channel(4);
        PlatformRtp* serverIn = Endpoint(channel, ClassChannel::SERVER_IN);
        Feed(serverIn, Packet(0, 1, 0, ulaw));
        EXPECT_EQ(Endpoint(channel, ClassChannel::CLIENT_OUT)->GetPlayQueueSize(), 0);
    }
}

// The channel's media face as the SIP platform would be: it records what
// the endpoints hand it.
class MediaFace : public PlatformBaseMedia {
public:
    explicit MediaFace(ClassChannel* channel) : PlatformBase(channel), PlatformBaseMedia(channel) {}
    void ConferenceDataIn(const char* data, int length) override { conference.emplace_back(data, size_t(length)); }
    int MediaWrite(const char* data, int length) override {
        written.emplace_back(data, size_t(length));
        return length;
    }
    void BridgeDtmf(unsigned char digit) override { bridged.push_back(digit); }
    std::vector<std::string> conference, written;
    std::vector<unsigned char> bridged;

    // Made the channel's media face (the channel owns it).
    static MediaFace* Adopted(ClassChannel* channel) {
        auto* media = new MediaFace(channel);
        channel->MediaSlot() = media;
        channel->AdoptPlatform(media);
        return media;
    }
};

TEST_F(RtpInputTest, TheMediaFacesFlagsRouteCallerAudio) {
    const std::string ulaw(160, '\x44');
    struct Row {
        const char* name;
        bool conference, echo, writeBack;
        size_t conferenced, written, echoed;
    } rows[] = {
        {"conference", true, false, false, 1, 0, 0},
        {"echo", false, true, false, 0, 0, 1},
        {"write-back", false, false, true, 0, 1, 0},
    };
    int number = 30;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ClassChannel* channel = Channel(number++);
        MediaFace* media = MediaFace::Adopted(channel);
        PlatformRtp* in = Endpoint(channel, ClassChannel::CLIENT_IN);
        in->m_bConference = row.conference;
        media->m_bConference = row.conference;
        media->m_bEcho = row.echo;
        media->m_pWriteBack = row.writeBack ? media : nullptr;
        Feed(in, Packet(0, 1, 0, ulaw));
        EXPECT_EQ(media->conference.size(), row.conferenced);
        EXPECT_EQ(media->written.size(), row.written);
        EXPECT_EQ(channel->GetPlayListSize(), row.echoed);
        EXPECT_TRUE(media->m_bSpeech.load());  // speech onset noted on the media face
    }
}

// Comfort noise on the payload type negotiated beside the call's coder
// (RFC 3389) is shown to the coder: a frame of comfort noise means the far
// end's speech paused (the speech flag clears and the inactivity limit is
// held off 10 hours); what the coder does not take for comfort noise is
// dropped and changes nothing. Neither reaches the channel as audio.
TEST_F(RtpInputTest, TheCallsCoderTellsComfortNoiseFromWhatIsNot) {
    struct Row {
        const char* name;
        std::string payload;
        bool noise;
    } rows[] = {
        {"a noise level", std::string(1, '\x40'), true},
        {"a level and reflection coefficients", std::string("\x3f\x12\x9a\x00", 4), true},
        {"the loudest level", std::string(1, '\0'), true},
        {"no payload", "", false},
        {"a level with its top bit set", std::string(1, '\xc0'), false},
        {"a block of A-law silence", std::string(160, '\xd5'), false},
    };
    const std::string alaw(160, '\x55');
    int number = 40;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ClassChannel* channel = Channel(number++);
        MediaFace* media = MediaFace::Adopted(channel);
        PlatformRtp* in = Endpoint(channel, ClassChannel::CLIENT_IN);
        Heard heard;
        in->m_DataHook = &Hook;
        in->m_pDataHookUser = &heard;
        in->AddCoder(8, RtpCoderBase::CreateCoder(nullptr, nullptr, "", "PCMA"));
        in->SetCnPayload(98);
        Feed(in, Packet(8, 1, 0, alaw));  // speech: the coder is chosen, the flag set
        ASSERT_TRUE(media->m_bSpeech.load());
        ASSERT_EQ(heard.count.load(), 1);
        const long before = tarn::plat::Clock::WallSeconds();
        channel->m_nActivityTime = before;
        Feed(in, Packet(98, 2, 160, row.payload));
        EXPECT_EQ(heard.count.load(), 1) << "nothing more reaches the channel";
        EXPECT_EQ(media->m_bSpeech.load(), !row.noise);
        if (row.noise) {
            EXPECT_GE(channel->m_nActivityTime.load(), before + 36000);
        } else {
            EXPECT_LT(channel->m_nActivityTime.load(), before + 36000);
        }
    }
}

// The signalling adds coders (a 200 after a 183, a re-INVITE) while the
// stream decodes with them: every packet is decoded, by a coder that is
// still there.
TEST_F(RtpInputTest, CodersAddedWhileTheStreamDecodesAreSafe) {
    ClassChannel* channel = Channel(60);
    PlatformRtp* in = Endpoint(channel, ClassChannel::CLIENT_IN);
    Heard heard;
    in->m_DataHook = &Hook;
    in->m_pDataHookUser = &heard;
    in->AddCoder(8, RtpCoderBase::CreateCoder(nullptr, nullptr, "", "PCMA"));
    in->AddCoder(9, RtpCoderBase::CreateCoder(nullptr, nullptr, "", "PCMA"));
    constexpr int kPackets = 2000;
    std::atomic<bool> fed{false};
    std::thread signalling([&] {
        for (int i = 0; !fed.load(); ++i)
            in->AddCoder(8 + i % 2, RtpCoderBase::CreateCoder(nullptr, nullptr, "", "PCMA"));
    });
    const std::string alaw(160, '\x55');
    // Payload types in turn: every packet looks its coder up.
    for (int i = 0; i < kPackets; ++i)
        Feed(in, Packet(8 + i % 2, static_cast<uint16_t>(i + 1), static_cast<uint32_t>(i) * 160, alaw));
    fed = true;
    signalling.join();
    EXPECT_EQ(kPackets, heard.count.load());
    in->EndSession(nullptr);
}

// A hundred listeners on one streamer are all read (no cap on the sockets
// one streamer waits on).
TEST_F(RtpInputTest, OneStreamerServesAHundredListeners) {
    constexpr int kChannels = 100;
    Heard heard;
    std::vector<int> ports;
    for (int number = 0; number < kChannels; ++number) {
        PlatformRtp* in = Endpoint(Channel(number), ClassChannel::CLIENT_IN);
        in->m_DataHook = &Hook;
        in->m_pDataHookUser = &heard;
        ports.push_back(OpenIn(in));
        ASSERT_GT(ports.back(), 0);
    }
    UdpSink sender;
    for (int port : ports) {
        const std::string packet = Packet(0, 1, 0, std::string(160, '\x11'));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port));
        sendto(sender.Fd(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    EXPECT_TRUE(vesk::test::Eventually([&] { return heard.count.load() == kChannels; }, 10));
    EXPECT_EQ(PlatformRtp::GetStreamers().size(), 1u);
}

// Many channels stream at once, each from its ClientOut to its ClientIn:
// every block arrives, in order, on the right channel.
TEST_F(RtpInputTest, ManyChannelsStreamAtOnce) {
    constexpr int kChannels = 60;
    constexpr int kBlocks = 10;
    std::vector<std::unique_ptr<Heard>> heard;
    std::vector<PlatformRtp*> senders;
    for (int number = 0; number < kChannels; ++number) {
        ClassChannel* channel = Channel(number);
        PlatformRtp* in = Endpoint(channel, ClassChannel::CLIENT_IN);
        PlatformRtp* out = Endpoint(channel, ClassChannel::CLIENT_OUT);
        heard.push_back(std::make_unique<Heard>());
        in->m_DataHook = &Hook;
        in->m_pDataHookUser = heard.back().get();
        const int port = OpenIn(in);
        TarnParameters bag = Bag({"BeginSession", "ClientOut", "127.0.0.1", std::to_string(port), "160"});
        out->StartSession(&bag);
        senders.push_back(out);
    }
    for (int number = 0; number < kChannels; ++number) {
        for (int block = 0; block < kBlocks; ++block) {
            std::string data(160, static_cast<char>(number));
            data[0] = static_cast<char>(block);
            senders[static_cast<size_t>(number)]->AddPlayElement(ClassPlayElement::New(data.data(), 160, false, L"", ""));
        }
        senders[static_cast<size_t>(number)]->StartStreaming(false);
    }
    EXPECT_TRUE(vesk::test::Eventually([&] {
        for (auto& one : heard)
            if (one->count.load() < kBlocks) return false;
        return true;
    }, 20));
    for (int number = 0; number < kChannels; ++number) senders[static_cast<size_t>(number)]->StopStreaming(false);
    for (int number = 0; number < kChannels; ++number) {
        Heard& one = *heard[static_cast<size_t>(number)];
        std::lock_guard<std::mutex> hold(one.mutex);
        ASSERT_GE(one.blocks.size(), size_t(kBlocks));
        for (int block = 0; block < kBlocks; ++block) {
            const std::string& data = one.blocks[static_cast<size_t>(block)].first;
            EXPECT_EQ(data[0], static_cast<char>(block));
            EXPECT_EQ(data[1], static_cast<char>(number));
        }
    }
    m_Channels.clear();  // before the hooks' targets go
}

// An ICMP port-unreachable (a peer not listening yet) is reported on the
// next read of the socket that sent to it; the listener stays open.
TEST_F(RtpInputTest, AConnectionRefusedReadLeavesTheListenerOpen) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the test connects the listener from its own thread, which ThreadSanitizer reports";
#endif
    ClassChannel* channel = Channel(5);
    PlatformRtp* in = Endpoint(channel, ClassChannel::CLIENT_IN);
    Heard heard;
    in->m_DataHook = &Hook;
    in->m_pDataHookUser = &heard;
    const int port = OpenIn(in);
    const int listener = PlatformRtpProbe(in).RtpListener().load();
    // A port nobody listens on: a socket bound and closed again.
    int closedPort;
    {
        UdpSink gone;
        closedPort = gone.Port();
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(closedPort));
    ASSERT_EQ(connect(listener, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    const uint64_t handled = PlatformRtp::GetStreamers()[0]->GetHandled();
    ASSERT_EQ(send(listener, "x", 1, 0), 1);
    // The refusal reaches the listener's streamer (its read takes the
    // error); the socket stays.
    ASSERT_TRUE(vesk::test::Eventually([&] { return PlatformRtp::GetStreamers()[0]->GetHandled() > handled; }));
    EXPECT_EQ(PlatformRtpProbe(in).RtpListener().load(), listener);
    // The peer starts listening and sends: the listener still hears it.
    const int peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    const std::string packet = Packet(0, 1, 0, std::string(160, '\x11'));
    to.sin_port = htons(static_cast<uint16_t>(port));
    sendto(peer, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    close(peer);
    EXPECT_TRUE(vesk::test::Eventually([&] { return heard.count.load() == 1; }, 10));
}

}  // namespace
