// libFuzzer target: the message checks, naming, header and URI helpers,
// stateless answers and the TCP framer on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "PlatformSip.h"
#include "SipEvent.h"
#include "SipMessage.h"
#include "TcpClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string packet(reinterpret_cast<const char*>(data), size);
    PlatformSip::CheckPacket(packet);
    PlatformSip::GetPacketName(packet);
    SipMessage(packet).Event();
    PlatformSip::GetPacketContent(packet);
    PlatformSip::GetVia(packet);
    for (const char* name : {"call-id", "cseq", "from", "to", "contact", "event", "content-length", "l"}) {
        const std::string value = PlatformSip::GetHeader(packet, name);
        PlatformSip::GetPort(value);
        PlatformSip::GetIpAddr(value);
        PlatformSip::StripTag(value);
        PlatformSip::StripUpToBrackets(value);
    }
    PlatformSip::MakeStatelessResponse(packet, "481 Call Leg/Transaction Does Not Exist");
    PlatformSip::MakeStrayAckAndBye(SipMessage(packet), "SIP/2.0/UDP 127.0.0.1:5060");
    PlatformSip::ReturnToPattern(size > 0 ? data[0] : 0, " ", packet);
    // The framer on the bytes as two reads split where the first byte says.
    const size_t split = size > 0 ? data[0] % (size + 1) : 0;
    std::string buffer = packet.substr(0, split);
    for (int read = 0; read < 2; ++read) {
        for (;;) {
            std::string message;
            std::string reason;
            const TcpClient::Frame frame = TcpClient::TakeMessage(buffer, message, reason);
            if (frame != TcpClient::Frame::Message) break;
            if (message.empty()) __builtin_trap();  // a message is never empty
        }
        buffer += packet.substr(split);
        if (read == 0) continue;
    }
    return 0;
}
