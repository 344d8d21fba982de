// DELAY: waits Duration tenths of a second (a time-out on the channel's
// worker) and then goes on.
#pragma once

#include <string>

#include "CommandABC.h"

class BROX_API CommandDelay : public CommandABC {
public:
    explicit CommandDelay(const OptionMap& options);
    // A DELAY of a number of tenths of a second (command name "Delay").
    explicit CommandDelay(int ticks);

    using CommandABC::GetAsString;
    std::string GetAsString() const override;
    void State(BroxChannel* channel) const override;
    // Its time-outs reach it as event 2 (the expiry completes the DELAY).
    bool HandlesTimeoutEvent() const override { return true; }
};
