// CONFERENCE: establishes, closes, adds to or removes from a conference on
// the primary application.
#pragma once

#include <string>

#include "AppBaseABC.h"
#include "CommandABC.h"

class BROX_API CommandConference : public CommandABC {
public:
    explicit CommandConference(const OptionMap& options);

    // The operation's kind for an Operation word (exact match; 0 for others).
    static AppBaseABC::CAType KindOf(const std::string& operation);

    using CommandABC::GetAsString;
    std::string GetAsString() const override;
    void State(BroxChannel* channel) const override;
};
