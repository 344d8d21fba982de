// ANSWER: answers the call through the application that SendTo names.
#pragma once

#include <string>

#include "CommandABC.h"

class BROX_API CommandGoOffhook : public CommandABC {
public:
    explicit CommandGoOffhook(const OptionMap& options);

    using CommandABC::GetAsString;
    std::string GetAsString() const override;
    void State(BroxChannel* channel) const override;
};
