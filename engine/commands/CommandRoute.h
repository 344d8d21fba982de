// ROUTE: connects time slots on the primary application. A refused route
// does not fail the call: the script goes on at once.
#pragma once

#include <string>

#include "CommandABC.h"

class BROX_API CommandRoute : public CommandABC {
public:
    explicit CommandRoute(const OptionMap& options);

    using CommandABC::GetAsString;
    std::string GetAsString() const override;
    void State(BroxChannel* channel) const override;
};
