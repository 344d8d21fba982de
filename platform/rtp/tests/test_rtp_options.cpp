// Settings that change the paths of an endpoint: output sent from the
// ClientIn listeners (BindSourcePort "remote"), and caller audio and
// digits handed straight to the speech server (RecogHairpin).
#include "PlatformRtpProbe.h"
#include "RtpRig.h"

namespace {

using namespace rtptest;

class RtpOptionsTest : public RtpRig {
protected:
    std::string RtpAttributes() const override {
        return "Streamers=\"1\" BindSourcePort=\"remote\" RecogHairpin=\"TRUE\"";
    }
};

TEST_F(RtpOptionsTest, ClientOutSendsFromTheClientInListenerUntilItCloses) {
    ClassChannel* channel = Channel(1);
    PlatformRtp* in = Endpoint(channel, ClassChannel::CLIENT_IN);
    PlatformRtp* out = Endpoint(channel, ClassChannel::CLIENT_OUT);
    const int port = OpenIn(in);
    UdpSink sink;
    OpenOut(out, sink, 160);
    ASSERT_EQ(PlatformRtpProbe(out).RtpOut().load(), PlatformRtpProbe(in).RtpListener().load());
    ASSERT_EQ(PlatformRtpProbe(out).RtcpOut().load(), PlatformRtpProbe(in).RtcpListener().load());
    out->WriteData(std::string(160, 'a').data(), 160);
    sockaddr_in from{};
    socklen_t size = sizeof(from);
    char buffer[400];
    pollfd wait{sink.Fd(), POLLIN, 0};
    ASSERT_EQ(poll(&wait, 1, 5000), 1);
    ASSERT_EQ(recvfrom(sink.Fd(), buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &size), 172);
    EXPECT_EQ(ntohs(from.sin_port), port);
    // ClientIn closes its listeners: ClientOut's copies are cleared, and
    // its own end of session closes nothing twice.
    in->EndSession(nullptr);
    EXPECT_EQ(PlatformRtpProbe(out).RtpOut().load(), -1);
    EXPECT_EQ(PlatformRtpProbe(out).RtcpOut().load(), -1);
    UdpSink reused;  // may take the closed descriptor's number
    out->EndSession(nullptr);
    EXPECT_NE(fcntl(reused.Fd(), F_GETFD), -1);
}

TEST_F(RtpOptionsTest, CallerAudioAndDigitsGoStraightToAStreamingServerOut) {
    ClassChannel* channel = Channel(2);
    PlatformRtp* in = Endpoint(channel, ClassChannel::CLIENT_IN);
    PlatformRtp* serverOut = Endpoint(channel, ClassChannel::SERVER_OUT);
    TarnParameters inBag = Bag({"BeginSession", "ClientIn", "127.0.0.1", "0", "160", "101"});
    in->StartSession(&inBag);
    UdpSink server;
    OpenOut(serverOut, server, 160, "96");
    serverOut->StartStreaming(false);
    std::string digit = ToneEvent(101, 7, 4000, 5, 0, false, true);
    in->HandlePacket(&digit[0], static_cast<int>(digit.size()), false);
    std::string audio = Packet(0, 8, 4160, std::string(160, '\x33'));
    in->HandlePacket(&audio[0], static_cast<int>(audio.size()), false);
    std::vector<std::string> packets = server.Take(2);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(rtpwire::PayloadType(Bytes(packets[0])), 96);
    EXPECT_TRUE(rtpwire::Marker(Bytes(packets[0])));
    EXPECT_EQ(packets[0].substr(12), digit.substr(12));
    EXPECT_EQ(packets[1], audio);  // relayed as it came
    EXPECT_TRUE(channel->TakeDigits().empty());
}

}  // namespace
