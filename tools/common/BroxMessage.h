// The two datagrams the window tools write for the engine: the engine
// message of the monitor's send command and the pump's stream block. Both
// go out without a terminating zero byte; fields are split by 0x01.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tools {

class BroxMessage {
public:
    static constexpr char kSeparator = '\x01';
    static constexpr size_t kMaxBlock = 1024;

    // Message text as the engine reads it: CR, LF and zero bytes removed,
    // every ',' turned into 0x01.
    static std::string CleanText(std::string_view text);
    // counter 0x01 "pelk" 0x01 from 0x01 to 0x01 cleaned text.
    static std::string EngineMessage(int counter, int from, int to, std::string_view text);
    // counter 0x01 "Pump" 0x01 last 0x01 channel 0x01 block bytes.
    static std::string PumpBlock(int counter, bool last, int channel, const char* data, size_t length);
};

}  // namespace tools
