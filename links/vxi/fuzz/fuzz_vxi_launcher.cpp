// libFuzzer target: the launcher's line cutter on what a connection sends,
// in two reads, with the limit on what may wait without a line end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "VxiLauncherConnection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const size_t split = size > 0 ? data[0] % (size + 1) : 0;
    VxiLauncherConnection connection(-1, "fuzz");
    size_t taken = 0;
    for (const std::string& read : {bytes.substr(0, split), bytes.substr(split)}) {
        std::vector<std::string> lines;
        const bool kept = connection.Append(read, lines);
        for (const std::string& line : lines) {
            if (line.find('\r') != std::string::npos) __builtin_trap();
            if (line.empty() || static_cast<unsigned char>(line[0]) <= ' ') __builtin_trap();
            taken += line.size() + 1;
        }
        const std::string left = connection.GetPending();
        if (kept != (left.size() <= VxiLauncherConnection::kMaxPending)) __builtin_trap();
        if (!kept) break;
        if (left.find('\r') != std::string::npos) __builtin_trap();
        if (!left.empty() && static_cast<unsigned char>(left[0]) <= ' ') __builtin_trap();
    }
    if (taken > size) __builtin_trap();
    return 0;
}
