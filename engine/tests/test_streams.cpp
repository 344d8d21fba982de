// Channel streaming: pump blocks as a UDP peer receives them (a stream
// whose length is a multiple of the block size ends with an empty last
// block), PLAY-STREAM collecting pumped blocks until it plays, the data
// request, RECORD-STREAM to a file, the recordings kept, and the
// call-monitor sender's passes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "BroxMessage.h"
#include "CallmonExchanger.h"
#include "MessageExchanger.h"
#include "ScriptRig.h"
#include "UdpPeer.h"

namespace {

using rig::Append;

using UdpPeer = vesk::test::UdpPeer;

// Notes the stream operations asked of it.
class StreamApp : public rig::TestApp {
public:
    explicit StreamApp(BroxChannel* channel) : TestApp(channel) {}
    // Notes each call as one string so that a test can compare all arguments at once; an empty
    // file name leaves nothing after the bar, as in "PlayStream(160|)". Returning true reports the
    // operation as started, and the test then posts the finishing event itself.
    bool PlayStream(int block, std::string file) override {
        m_Calls.push_back("PlayStream(" + std::to_string(block) + "|" + file + ")");
        return true;
    }
    // Only the duration and the block size are noted; the three flags are dropped, so no test here
    // can check them.
    bool RecordStream(int duration, bool, bool, int block, bool) override {
        m_Calls.push_back("RecordStream(" + std::to_string(duration) + "|" + std::to_string(block) + ")");
        return true;
    }
    std::vector<std::string> m_Calls;
};
AppBaseABC* CreateStreamApp(BroxChannel* channel, bool) { return new StreamApp(channel); }

class StreamTest : public rig::ScriptRig {
protected:
    // The factory has to be in place before a test calls AddWorker, because App() relies on each
    // channel having a StreamApp as its primary application.
    void SetUp() override {
        ScriptRig::SetUp();
        BroxChannel::SetFactory(&CreateStreamApp);
        Globals::m_Status = Globals::Running;
    }
    void TearDown() override {
        Globals::m_Status = Globals::Reloading;
        ScriptRig::TearDown();
    }
    // Two channels match the AddWorker(2) calls below. The recordings path is relative, so files
    // land under the working directory and their names begin with "strrec/".
    std::string Properties() const override {
        return rig::ScriptRig::Properties() + "<NumberOfChannels Value=\"2\"/><PathRecordings Value=\"strrec\"/>";
    }
    // The cast is unchecked. It holds only while CreateStreamApp is the factory and the primary
    // application has not been replaced.
    static StreamApp* App(BroxChannel* channel) { return static_cast<StreamApp*>(channel->GetPrimary()); }
    UdpPeer m_Peer;
};

TEST_F(StreamTest, PumpBlocksCarryTheLastFlagAndAMultipleEndsWithAnEmptyBlock) {
    AddWorker(2);
    BroxChannel* channel = Channel(0, 1);
    channel->m_nStreamMode = 3;
    channel->m_sStreamHost = "127.0.0.1";
    channel->m_nStreamPort = m_Peer.Port();
    channel->m_nStreamBlockSize = 160;
    // The audio is made of the same byte value that is handed to BroxMessage in the check below,
    // so the payload size also shows that audio bytes are not taken for message structure.
    const std::string audio(160, '\x01');
    struct Expected {
        int number;
        bool last;
        size_t size;
    };
    // Each call takes one datagram from the peer, so the calls must follow the order of sending. A
    // failed ASSERT_TRUE leaves only this lambda, not the test.
    auto check = [&](const Expected& e) {
        const std::string block = m_Peer.Receive();
        bool ok = false;
        BroxMessage message(block.data(), static_cast<int>(block.size()), '\x01', ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(message.GetType(), BroxMessage::PM_STREAM);
        EXPECT_EQ(message.GetField(0), std::to_string(e.number));
        EXPECT_EQ(message.IsLastBlock(), e.last);
        EXPECT_EQ(message.GetDestination(), 2);
        EXPECT_EQ(message.GetPayload().size(), e.size);
    };
    // The first 160 bytes fill a block exactly, so it goes out as number 0 without the last flag.
    // The next 100 fall short of the block size, and that alone marks number 1 as the last.
    channel->ChanStreamDataCallback(audio.data(), 160);
    channel->ChanStreamDataCallback(audio.data(), 100);
    check({0, false, 160});
    check({1, true, 100});
    channel->FinishStreamTransmission();
    EXPECT_EQ(m_Peer.Receive(200), "") << "the last block went out already";

    // Neither full block can be known to be the last when it is sent, so finishing has to add the
    // empty block 4. The numbers run on from the stream before: they start at 2, not at 0.
    channel->ChanStreamDataCallback(audio.data(), 160);
    channel->ChanStreamDataCallback(audio.data(), 160);
    channel->FinishStreamTransmission();
    check({2, false, 160});
    check({3, false, 160});
    check({4, true, 0});
}

TEST_F(StreamTest, PlayStreamCollectsPumpedBlocksThenPlays) {
    // The first PLAY-STREAM must wait for blocks, so "played" is appended only after playback has
    // finished. The second has port 0 and must not wait, or "+ignored" would never be reached.
    Script({{"NOOP", {{"Label", "BROXStartCall"}}},
            {"PLAY-STREAM",
             {{"Message", ""}, {"BufMin", "2"}, {"BufMax", "4"}, {"BlockSize", "160"}, {"Host", "127.0.0.1"},
              {"Port", std::to_string(m_Peer.Port())}}},
            Append("played"),
            {"PLAY-STREAM", {{"Message", ""}, {"BufMin", "2"}, {"BufMax", "4"}, {"Host", "127.0.0.1"}, {"Port", "0"}}},
            Append("+ignored"),
            {"STOP", {}}});
    ThreadABC* worker = AddWorker(2);
    BroxChannel* channel = Channel(0, 0);
    StartChannel(channel);
    const std::string request = m_Peer.Receive();
    ASSERT_EQ(request.size(), 16u) << "BufMax differs from BufMin: data is asked for";
    // The length 16 is passed because the literal begins with a zero byte; without it the string
    // would be built empty.
    EXPECT_EQ(request, std::string("\0\0\0\0\1\0\0\0\1\0\0\0\4\0\0\0", 16));

    bool ok = false;
    UdpPeer probe;
    MessageExchanger exchanger(probe.Port(), ok, "pump");
    ASSERT_TRUE(ok);
    // Blocks are handed straight to Dispatch instead of being sent, so their order is fixed and
    // nothing has to be waited for. With BufMax 4 playback starts at 4 - 1 = 3 blocks: i = 0 and i
    // = 1 leave the call list empty, and i = 2 adds the single PlayStream call.
    for (int i = 0; i < 3; ++i) {
        const std::string block = BroxChannel::FormPumpBlock(i, false, 1, "abc", 3);
        exchanger.Dispatch(block.data(), static_cast<int>(block.size()), "127.0.0.1");
        Pump(worker);
        EXPECT_EQ(App(channel)->m_Calls.size(), i < 2 ? 0u : 1u) << "plays on the BufMax - 1st block";
    }
    EXPECT_EQ(App(channel)->m_Calls.at(0), "PlayStream(160|)");
    EXPECT_EQ(channel->m_nStreamState.load(), 4);
    // Starting playback takes nothing off the list by itself; the three blocks stay queued until
    // TakePlayBuffer is called.
    EXPECT_EQ(channel->GetPlayListSize(), 3u);
    ASSERT_NE(channel->TakePlayBuffer(), nullptr);
    // The finish event stands for the application's report that playback is over. It releases the
    // waiting script, which then runs through the second PLAY-STREAM to STOP within the same Pump.
    worker->PostApplicationEvent(channel, EventAbstr::E_PLAY_STREAM_FINISHED, channel->GetPrimary());
    Pump(worker);
    EXPECT_EQ(channel->GetVariable("$t"), "played+ignored") << "Port 0: logged, the script goes on";
    EXPECT_EQ(channel->m_nStreamState.load(), 1);
}

TEST_F(StreamTest, RecordStreamToAFileKeepsTheThreeLatest) {
    Script({{"NOOP", {{"Label", "BROXStartCall"}}},
            {"RECORD-STREAM", {{"StreamTo", "File"}, {"BlockSize", "256"}}},
            Append("r"),
            {"STOP", {}},
            Append("H", "BROXHangup"),
            {"STOP", {}}});
    ThreadABC* worker = AddWorker(2);
    BroxChannel* channel = Channel(0, 1);
    StartChannel(channel);
    // The script names no duration, so 50 is what the command uses without one, while 256 comes
    // from BlockSize.
    EXPECT_EQ(App(channel)->m_Calls.at(0), "RecordStream(50|256)");
    const std::string first = channel->GetVariable("$BROXRecordedFileName");
    EXPECT_EQ(first, "strrec/rig-strm0002_0000000.pcm");
    channel->ChanStreamDataCallback("abcd", 4);
    // "r" follows the command directly and "H" stands behind the BROXHangup label, so the value of
    // $t tells whether the disconnect was used up by the recording or went on to the hang-up
    // branch.
    worker->PostApplicationEvent(channel, EventAbstr::E_DISCONNECT, channel->GetPrimary());
    Pump(worker);
    EXPECT_EQ(channel->GetVariable("$t"), "r") << "a disconnect ends the recording, not the call";
    EXPECT_EQ(vesk::test::ReadFile(first), "abcd");
    // The script opened file 0 and these four calls open 1 to 4. With three kept, opening 3
    // removes 0 and opening 4 removes 1, which leaves 2, 3 and 4.
    for (int i = 0; i < 4; ++i) channel->OpenStreamOutputFile();
    channel->WriteOutputStreamData(nullptr, 0);
    EXPECT_TRUE(std::filesystem::exists("strrec/rig-strm0002_0000000.pcm") == false);
    EXPECT_FALSE(std::filesystem::exists("strrec/rig-strm0002_0000001.pcm")) << "the fifth removes the second";
    EXPECT_TRUE(std::filesystem::exists("strrec/rig-strm0002_0000004.pcm"));
}

TEST_F(StreamTest, CallMonitorSenderPassesOfTen) {
    AddWorker(2);
    size_t left = 0;
    // The queue is static and shared by all channels, so chunks left by an earlier test would
    // upset the counts below; this call empties it first.
    BroxChannel::TakeCallmonChunks(100000, left);  // an empty queue
    // A pass takes at most ten chunks: 25 queued give 10, 10 and 5, and a pass on the empty queue
    // returns 0.
    for (int i = 0; i < 25; ++i) BroxChannel::QueueCallmonChunk("x", 1);
    bool ok = false;
    CallmonExchanger sender(ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(sender.SendPass(), 10u);
    EXPECT_EQ(sender.SendPass(), 10u);
    EXPECT_EQ(sender.SendPass(), 5u);
    EXPECT_EQ(sender.SendPass(), 0u);
}

}  // namespace

namespace {

TEST_F(StreamTest, LostTcpStreamDestinationStopsTheStreamNotTheEngine) {
    AddWorker(2);
    BroxChannel* channel = Channel(0, 0);
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the system picks a free one at bind, and getsockname reads it back.
    // The socket must be listening before the first callback, which makes the connection.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 1);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    channel->m_nStreamMode = 2;
    channel->m_sStreamProtocol = "TCP";
    channel->m_sStreamHost = "127.0.0.1";
    channel->m_nStreamPort = ntohs(address.sin_port);
    channel->ChanStreamDataCallback("abcd", 4);
    // The connection was completed through the listen backlog during the callback, so accept can
    // follow on the same thread without blocking.
    const int peer = accept(listener, nullptr, nullptr);
    char got[8] = {};
    EXPECT_EQ(recv(peer, got, sizeof got, 0), 4);
    close(peer);
    // With the listener closed as well, an attempt to connect again would find nobody on this
    // port.
    close(listener);
    const std::string block(65000, 'x');
    // A write after the peer has closed can still succeed, since the kernel buffers it until the
    // reset comes back. The loop therefore repeats large blocks until the mode changes, with 50 as
    // its bound. An unguarded write on the broken connection would raise SIGPIPE and end the
    // process.
    for (int i = 0; i < 50 && channel->m_nStreamMode == 2; ++i) channel->ChanStreamDataCallback(block.data(), 65000);
    EXPECT_EQ(channel->m_nStreamMode, 0) << "the lost destination ends the stream";
    EXPECT_EQ(channel->m_nStreamSocket, -1);
}

}  // namespace
