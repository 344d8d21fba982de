// PLAY-MESSAGE: plays the prompts of Message on the primary application.
#pragma once

#include <string>

#include "CommandABC.h"

class BROX_API CommandPlay : public CommandABC {
public:
    explicit CommandPlay(const OptionMap& options);

    // A command made in code (not from a script) expects E_PLAY_DONE.
    CommandPlay();

    using CommandABC::GetAsString;
    std::string GetAsString() const override;
    void State(BroxChannel* channel) const override;
};
