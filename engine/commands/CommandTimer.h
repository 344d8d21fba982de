// TIMER: starts or stops a named measuring timer of the channel; Stop
// stores the measured tenths of a second in $BROXOutputValue.
#pragma once

#include <string>

#include "CommandABC.h"

class BROX_API CommandTimer : public CommandABC {
public:
    explicit CommandTimer(const OptionMap& options);

    using CommandABC::GetAsString;
    std::string GetAsString() const override;
    void State(BroxChannel* channel) const override;
};
