// HANGUP: hangs the call up (SendToType tells the application how).
// A disconnect event completes it like any other.
#pragma once

#include <string>

#include "CommandABC.h"

class BROX_API CommandHangup : public CommandABC {
public:
    explicit CommandHangup(const OptionMap& options);

    using CommandABC::GetAsString;
    std::string GetAsString() const override;
    void State(BroxChannel* channel) const override;
};
