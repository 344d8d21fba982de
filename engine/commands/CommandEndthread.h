// ENDTHREAD: ends the current script thread; with CancelHandlers "True"
// the thread and its event registrations are removed.
#pragma once

#include <string>

#include "CommandABC.h"

class BROX_API CommandEndthread : public CommandABC {
public:
    explicit CommandEndthread(const OptionMap& options);

    using CommandABC::GetAsString;
    std::string GetAsString() const override;
    void State(BroxChannel* channel) const override;
};
