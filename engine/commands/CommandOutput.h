// OUTPUT: fills the "*" places of Format with the Values items, writes the
// line to the channel log and sends it as a statistics record.
#pragma once

#include <string>

#include "CommandABC.h"

class BROX_API CommandOutput : public CommandABC {
public:
    explicit CommandOutput(const OptionMap& options);

    using CommandABC::GetAsString;
    std::string GetAsString() const override;
    void State(BroxChannel* channel) const override;
};
