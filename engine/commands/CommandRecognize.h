// RECOGNIZE: runs a recognition of Grammar (in Format).
#pragma once

#include <string>

#include "CommandABC.h"

class BROX_API CommandRecognize : public CommandABC {
public:
    explicit CommandRecognize(const OptionMap& options);

    using CommandABC::GetAsString;
    std::string GetAsString() const override;
    void State(BroxChannel* channel) const override;
};
