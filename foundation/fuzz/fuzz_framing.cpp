// libFuzzer target: the one framing routine under every protocol's rule,
// the bytes cut into reads where the first byte says. A message is never
// empty, never larger than its rule allows, and the stream is either
// refused, waiting or consumed; a stream's framer reading the pieces cuts
// the same messages as one look at the whole text, and refuses the same
// streams.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
    LengthFraming framing(rule);
    std::vector<std::string> read;
    LengthFraming::Result last = LengthFraming::Result::NeedMore;
    for (std::string_view piece : {std::string_view(bytes).substr(0, split), std::string_view(bytes).substr(split)}) {
        framing.Append(piece);
        for (;;) {
            std::string message;
            std::string reason;
            last = framing.Take(message, reason);
            if (last == LengthFraming::Result::Refused && reason.empty()) __builtin_trap();
            if (last != LengthFraming::Result::Message) break;
            if (message.empty() || message.size() > rule.maxHead + rule.maxBody) __builtin_trap();
            read.push_back(message);
        }
        if (last == LengthFraming::Result::Refused) break;
    }
    std::string whole = bytes;
    std::vector<std::string> once;
    LengthFraming::Result end = LengthFraming::Result::NeedMore;
    for (;;) {
        std::string message;
        std::string reason;
        end = LengthFraming::Take(rule, whole, message, reason);
        if (end != LengthFraming::Result::Message) break;
        once.push_back(message);
    }
    if (read != once || last != end) __builtin_trap();
    return 0;
}
