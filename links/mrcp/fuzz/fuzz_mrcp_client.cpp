// libFuzzer target: what the MRCP link reads from a speech server, cut
// into messages by its framer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "MrcpCommunicator.h"

// Gives the input to CutPacket as two reads, so a message broken across reads is tried too, and
// traps on a kTooLarge without a reason or a packet that is empty or over twice kMaxBuffer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // A size of 4 and a first byte of 7 give 7 % 5 = 2.
    const size_t split = size > 0 ? data[0] % (size + 1) : 0;
    std::string buffer;
    for (const std::string& read : {bytes.substr(0, split), bytes.substr(split)}) {
        buffer += read;
        for (;;) {
            std::string packet;
            std::string reason;
            const MrcpCommunicator::Frame frame = MrcpCommunicator::CutPacket(buffer, packet, &reason);
            if (frame == MrcpCommunicator::kTooLarge && reason.empty()) __builtin_trap();
            if (frame != MrcpCommunicator::kPacket) break;
            if (packet.empty() || packet.size() > 2 * MrcpCommunicator::kMaxBuffer) __builtin_trap();
        }
    }
    return 0;
}
