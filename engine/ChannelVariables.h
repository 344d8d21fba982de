// The view of a channel that command values need: its "$" variables.
// The channel implements it; a command resolves option values through it
// without knowing the channel's class.
#pragma once

#include <string>

#include "BroxTypes.h"

struct BROX_API ChannelVariables {
    virtual ~ChannelVariables() = default;
    // The variable's value, "" when it is not set.
    virtual std::string GetVariable(const std::string& name) const = 0;
};
