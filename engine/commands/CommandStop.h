// STOP: makes the channel idle (Ready); it takes no more calls.
#pragma once

#include <string>

#include "CommandABC.h"

class BROX_API CommandStop : public CommandABC {
public:
    explicit CommandStop(const OptionMap& options);

    using CommandABC::GetAsString;
    std::string GetAsString() const override;
    void State(BroxChannel* channel) const override;
};
