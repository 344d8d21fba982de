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

    // The dial of a command with SendTo and DTMFString options: prepares,
    // chooses and logs, marks the application busy and asks it to dial.
    // False when nothing was asked; started tells the application's answer.
    static bool DialFor(const CommandABC& command, BroxChannel* channel, bool& started);
};
