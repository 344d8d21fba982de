// Small helpers shared by the script commands' sources (not exported).
#pragma once

#include <climits>
#include <cstdlib>
#include <string>

#include "CommandABC.h"

namespace brox::cmd {

// The decimal number at the start of a text (after blanks, with an optional
// sign); 0 when there is none. Values beyond the range are clamped.
inline long long ToLongLong(const std::string& text) {
    return std::strtoll(text.c_str(), nullptr, 10);  // strtoll clamps on overflow
}

inline int ToInt(const std::string& text) {
    const long long value = ToLongLong(text);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

// An option's resolved value, "" when the option is missing (GetValue
// gives the option's own name then).
inline std::string ValueOrEmpty(const CommandABC& command, const std::string& name, const ChannelVariables* channel) {
    std::string value = command.GetValue(name, channel, true);
    return value == name ? std::string() : value;
}

}  // namespace brox::cmd
