// TRANSFER-CALL: transfers the call to Dnis.
#pragma once

#include <string>

#include "CommandABC.h"

// Adds no data of its own to CommandABC; State works from the options and the given channel.
class BROX_API CommandTransferCall : public CommandABC {
public:
    explicit CommandTransferCall(const OptionMap& options);

    using CommandABC::GetAsString;
    std::string GetAsString() const override;
    void State(BroxChannel* channel) const override;
};
