// libFuzzer target: an SDP offer or answer as a peer sends it, read the
// way an incoming call, an answered call and a re-INVITE read it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzLayer.h"
#include "TarnUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ClassChannel* channel = fuzz::LayerChannel();
    auto* sip = dynamic_cast<PlatformSip*>(channel->GetCallControl());
    if (sip == nullptr) __builtin_trap();
    const std::string body(reinterpret_cast<const char*>(data), size);
    const std::string message = "INVITE sip:a@b SIP/2.0\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + body;
    bool negotiated = false;
    sip->NegotiateCoders(body, "127.0.0.1", "4000", negotiated);
    std::string lines, payloads;
    sip->ParseSdpAddCoder(body, lines, payloads);
    PlatformSip::TelephoneEventPayload(body);
    sip->UnusableSdp(body);
    for (const char* prefix : {"m=audio ", "c=in ip4 ", "a=sendonly", "a=rtpmap:"}) {
        const std::string word = PlatformSip::SdpLineWord(message, prefix);
        int port = 0;
        TarnUtils::ParsePort(word, port);
    }
    TarnUtils::ParseDtmfPayload(body);
    TarnUtils::ParseVoicePayload(body);
    return 0;
}
