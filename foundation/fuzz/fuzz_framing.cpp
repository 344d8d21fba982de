// libFuzzer target: the one framing routine under every protocol's rule,
// the bytes cut into reads where the first byte says. A message is never
// empty, never larger than its rule allows, and the stream is either
// refused, waiting or consumed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "LengthFraming.h"

namespace {

const FramingRule kRules[] = {
    {"SIP", {"content-length", "l"}, {"content-type", "c"}, 65536, 65536, true},
    {"RTSP", {"content-length"}, {}, 4096, 4096, true},
    {"MRCP", {"content-length"}, {}, 1024, 1 << 20, false},
    {"HTTP", {"content-length"}, {}, 16384, 4 << 20, false},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const FramingRule& rule = kRules[data[0] % 4];
    const size_t split = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);
    std::string buffer;
    for (const std::string& read : {bytes.substr(0, split), bytes.substr(split)}) {
        buffer += read;
        for (;;) {
            std::string message;
            std::string reason;
            const LengthFraming::Result result = LengthFraming::Take(rule, buffer, message, reason);
            if (result == LengthFraming::Result::Refused && reason.empty()) __builtin_trap();
            if (result != LengthFraming::Result::Message) break;
            if (message.empty() || message.size() > rule.maxHead + rule.maxBody) __builtin_trap();
        }
    }
    return 0;
}
