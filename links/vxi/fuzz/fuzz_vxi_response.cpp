// libFuzzer target: the speech responses the VoiceXML link reads (MRCP
// version 1 inside RTSP and version 2), then the completion cause and the
// fixed result it asks for.
#include <cstddef>
#include <cstdint>
#include <string>

#include "TarnUtils.h"
#include "VxiClient.h"
#include "VxiRecognition.h"
#include "VxiSession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string packet(reinterpret_cast<const char*>(data), size);
    int requestId = 0;
    int status = 0;
    std::string event;
    std::string state;
    std::string body;
    const bool read = VxiSession::GetResponseData(packet, requestId, status, event, state, body);
    if (!read && (requestId != 0 || status != 0 || !event.empty() || !state.empty() || !body.empty())) {
        __builtin_trap();  // a refused packet leaves nothing behind
    }
    int code = 0;
    VxiClient::GetCompletionCause(packet, code);
    std::wstring text = TarnUtils::s2w(packet);
    VxiRecognition::ApplySpecialResult(text, code, nullptr);
    return 0;
}
