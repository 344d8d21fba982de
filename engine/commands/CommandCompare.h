// COMPARE: compares CompareFieldName with CompareWith (as numbers when
// either is a non-zero number, else as text) and continues at MatchLabel,
// NoMatchLabel, LessLabel or GreaterLabel.
#pragma once

#include <string>

#include "CommandABC.h"

class BROX_API CommandCompare : public CommandABC {
public:
    explicit CommandCompare(const OptionMap& options);

    using CommandABC::GetAsString;
    std::string GetAsString() const override;
    void State(BroxChannel* channel) const override;
};
