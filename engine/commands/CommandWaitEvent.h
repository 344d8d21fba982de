// WAITEVENT: waits for any telephony event of the channel's applications
// and records it in $BROXEvent (suffix "_S" for the secondary application).
#pragma once

#include <string>

#include "CommandABC.h"

class BROX_API CommandWaitEvent : public CommandABC {
public:
    explicit CommandWaitEvent(const OptionMap& options);

    using CommandABC::GetAsString;
    std::string GetAsString() const override;
    void State(BroxChannel* channel) const override;
    // A time-out reaches the command as event 2 and the script goes on.
    bool HandlesTimeoutEvent() const override { return true; }
    void Event(EventAbstr::Event event, BroxChannel* channel, const std::string& label) const override;
};
