// HEAR: collects NumberOfChars digits on the primary application.
#pragma once

#include <string>

#include "CommandABC.h"

class BROX_API CommandWaitTouchtone : public CommandABC {
public:
    explicit CommandWaitTouchtone(const OptionMap& options);

    // A command made in code (not from a script) expects E_DIGIT_AVAIL.
    CommandWaitTouchtone();

    int GetNumberOfChars() const { return m_nNumberOfChars; }

    using CommandABC::GetAsString;
    std::string GetAsString() const override;
    void State(BroxChannel* channel) const override;

private:
    int m_nNumberOfChars = 0;
};
