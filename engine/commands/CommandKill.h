// KILL: stops the running voice operation, or the stream recording when
// Target labels a RECORD-STREAM command.
#pragma once

#include <string>

#include "CommandABC.h"

class BROX_API CommandKill : public CommandABC {
public:
    explicit CommandKill(const OptionMap& options);

    using CommandABC::GetAsString;
    std::string GetAsString() const override;
    void State(BroxChannel* channel) const override;
};
