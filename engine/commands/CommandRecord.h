// RECORD, RECORD-MESSAGE: records Message on the primary application, up to
// Terminate, for Timeout less two seconds.
#pragma once

#include <string>

#include "CommandABC.h"

class BROX_API CommandRecord : public CommandABC {
public:
    explicit CommandRecord(const OptionMap& options);

    using CommandABC::GetAsString;
    std::string GetAsString() const override;
    void State(BroxChannel* channel) const override;
};
