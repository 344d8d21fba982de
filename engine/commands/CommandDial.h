// PLAY-DTMF: plays the digits of DTMFString.
#pragma once

#include <string>

#include "CommandABC.h"

class BROX_API CommandDial : public CommandABC {
public:
    explicit CommandDial(const OptionMap& options);

    using CommandABC::GetAsString;
    std::string GetAsString() const override;
    void State(BroxChannel* channel) const override;
};
