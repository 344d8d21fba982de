// libFuzzer target: RTP, RTCP and telephone-event packets arriving at a
// channel's ClientIn endpoint (the first byte picks RTCP or RTP and the
// telephone-event payload type).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzLayer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    ClassChannel* channel = fuzz::LayerChannel();
    auto* in = dynamic_cast<PlatformRtp*>(channel->GetEndpoint(ClassChannel::CLIENT_IN));
    if (in == nullptr) __builtin_trap();
    in->SetDtmfPayload(static_cast<uint8_t>((data[0] & 1) != 0 ? 101 : 0));
    std::vector<char> packet(data + 1, data + size);
    in->HandlePacket(packet.data(), static_cast<int>(packet.size()), (data[0] & 2) != 0);
    return 0;
}
