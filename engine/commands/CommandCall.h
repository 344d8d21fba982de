// MAKECALL: places a call (Ani, Dnis) through the application that SendTo
// names.
#pragma once

#include <string>

#include "CommandABC.h"

class BROX_API CommandCall : public CommandABC {
public:
    explicit CommandCall(const OptionMap& options);

    using CommandABC::GetAsString;
    std::string GetAsString() const override;
    void State(BroxChannel* channel) const override;
};
