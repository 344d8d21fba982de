// LOOP: counts a named loop down on the channel and jumps back to
// DestLabel until the count is used up.
#pragma once

#include <string>

#include "CommandABC.h"

class BROX_API CommandLoop : public CommandABC {
public:
    explicit CommandLoop(const OptionMap& options);

    using CommandABC::GetAsString;
    std::string GetAsString() const override;
    void State(BroxChannel* channel) const override;
};
