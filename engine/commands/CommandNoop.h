// NOOP: goes on with the next command.
#pragma once

#include <string>

#include "CommandABC.h"

class BROX_API CommandNoop : public CommandABC {
public:
    explicit CommandNoop(const OptionMap& options);

    using CommandABC::GetAsString;
    std::string GetAsString() const override;
    void State(BroxChannel* channel) const override;
};
