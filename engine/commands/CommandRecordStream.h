// RECORD-STREAM: the application records the call's audio and hands it to
// the channel's outgoing stream: to a host (raw blocks), another engine
// (engine stream blocks), a file or memory.
#pragma once

#include <string>

#include "CommandABC.h"

class BROX_API CommandRecordStream : public CommandABC {
public:
    explicit CommandRecordStream(const OptionMap& options);

    using CommandABC::GetAsString;
    std::string GetAsString() const override;
    void State(BroxChannel* channel) const override;
    void Event(EventAbstr::Event event, BroxChannel* channel, const std::string& label) const override;
    bool HandlesTimeoutEvent() const override { return true; }
};
