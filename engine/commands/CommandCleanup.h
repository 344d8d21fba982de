// CLEANUP: names where the channel restarts after a failure (Goto, with
// Delay) and cleans the call up; the script then goes on at that label.
#pragma once

#include <string>

#include "CommandABC.h"

class BROX_API CommandCleanup : public CommandABC {
public:
    explicit CommandCleanup(const OptionMap& options);

    using CommandABC::GetAsString;
    std::string GetAsString() const override;
    void State(BroxChannel* channel) const override;
};
