// MSG-GET: takes the next engine message queued for the channel into
// channel variables (Host, Number, FromChannel, FromName, Values name them),
// waiting for one when the queue is empty (Timeout bounds the wait).
#pragma once

#include <string>

#include "CommandABC.h"

class BROX_API CommandGetMessage : public CommandABC {
public:
    explicit CommandGetMessage(const OptionMap& options);

    using CommandABC::GetAsString;
    std::string GetAsString() const override;
    void State(BroxChannel* channel) const override;
    void Event(EventAbstr::Event event, BroxChannel* channel, const std::string& label) const override;
    bool HandlesTimeoutEvent() const override { return true; }
};
