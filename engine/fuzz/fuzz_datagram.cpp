// libFuzzer target: the engine datagram parser (BroxMessage from the bytes
// of one datagram).
#include <cstddef>
#include <cstdint>
#include <string>

#include "BroxMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bool ok = false;
    BroxMessage message(reinterpret_cast<const char*>(data), static_cast<int>(size), '\x01', ok);
    size_t total = message.GetPayload().size();
    for (const std::string& field : message.GetFields()) total += field.size();
    if (ok) total += static_cast<size_t>(message.GetDestination()) + (message.IsSpecial() ? 1 : 0);
    total += message.IsLastBlock() ? 1 : 0;
    return total == static_cast<size_t>(-1) ? 1 : 0;
}
