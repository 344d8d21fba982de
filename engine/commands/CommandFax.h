// Plays the digits of DTMFString as PLAY-DTMF does, under its own title;
// the application's result is not checked. No keyword makes it.
#pragma once

#include <string>

#include "CommandABC.h"

class BROX_API CommandFax : public CommandABC {
public:
    explicit CommandFax(const OptionMap& options);

    using CommandABC::GetAsString;
    std::string GetAsString() const override;
    void State(BroxChannel* channel) const override;
};
