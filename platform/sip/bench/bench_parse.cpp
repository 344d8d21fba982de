// What the receivers do with each message before it reaches a channel:
// check it, name it, take its Call-ID; and the TCP framer on a stream.
#include <benchmark/benchmark.h>

#include <string>

#include "PlatformSip.h"
#include "SipEvent.h"
#include "TcpClient.h"

namespace {

const std::string kOptions =
    "OPTIONS sip:vesk@127.0.0.1:5060 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:5061;branch=z9hG4bK-12345-1-0\r\n"
    "From: <sip:sipp@127.0.0.1:5061>;tag=12345SIPpTag001\r\n"
    "To: <sip:vesk@127.0.0.1:5060>\r\n"
    "Call-ID: 1-12345@127.0.0.1\r\n"
    "CSeq: 1 OPTIONS\r\n"
    "Contact: <sip:sipp@127.0.0.1:5061;transport=UDP>\r\n"
    "Max-Forwards: 70\r\n"
    "Content-Length: 0\r\n\r\n";

const std::string kInvite =
    "INVITE sip:1234@10.0.0.1 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.0.0.5:5080;branch=z9hG4bK1\r\n"
    "Via: SIP/2.0/UDP 10.0.0.6:5060;branch=z9hG4bK2\r\n"
    "Record-Route: <sip:p1.example.com;lr>\r\n"
    "From: \"Alice\" <sip:alice@10.0.0.5>;tag=abc\r\n"
    "To: <sip:1234@10.0.0.1>\r\n"
    "Call-ID: call-1@10.0.0.5\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:alice@10.0.0.5:5080>\r\n"
    "Max-Forwards: 70\r\n"
    "User-Agent: bench\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 129\r\n\r\n"
    "v=0\r\no=- 1 1 IN IP4 10.0.0.5\r\ns=-\r\nc=IN IP4 10.0.0.5\r\nt=0 0\r\n"
    "m=audio 49170 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n";

void Parse(benchmark::State& state, const std::string& packet) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(PlatformSip::CheckPacket(packet));
        benchmark::DoNotOptimize(SipEvent::FromPacket(packet));
        benchmark::DoNotOptimize(PlatformSip::GetHeader(packet, "call-id"));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ParseOptions(benchmark::State& state) { Parse(state, kOptions); }
void BM_ParseInvite(benchmark::State& state) { Parse(state, kInvite); }

void BM_FrameTcpStream(benchmark::State& state) {
    std::string stream;
    for (int i = 0; i < 16; ++i) stream += kInvite;
    for (auto _ : state) {
        std::string buffer = stream;
        std::string message;
        std::string reason;
        while (TcpClient::TakeMessage(buffer, message, reason) == TcpClient::Frame::Message) {
            benchmark::DoNotOptimize(message);
        }
    }
    state.SetItemsProcessed(state.iterations() * 16);
}

}  // namespace

BENCHMARK(BM_ParseOptions);
BENCHMARK(BM_ParseInvite);
BENCHMARK(BM_FrameTcpStream);
