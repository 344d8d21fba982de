// PLAY-STREAM: plays a file (Message), or the blocks a pump sends to the
// channel (empty Message): collects BufMax - 1 blocks (or up to the last
// one), then lets the application play the stream; completes when the
// play is done.
#pragma once

#include <string>

#include "CommandABC.h"

class BROX_API CommandPlayStream : public CommandABC {
public:
    explicit CommandPlayStream(const OptionMap& options);

    using CommandABC::GetAsString;
    std::string GetAsString() const override;
    void State(BroxChannel* channel) const override;
    void Event(EventAbstr::Event event, BroxChannel* channel, const std::string& label) const override;
    bool RequestStreamStart(BroxChannel* channel) const;
};
