// FAX-RECEIVE: receives a fax into FaxFile (or streams it when StreamFax is
// "True").
#pragma once

#include <string>

#include "CommandABC.h"

class BROX_API CommandFaxReceive : public CommandABC {
public:
    explicit CommandFaxReceive(const OptionMap& options);

    using CommandABC::GetAsString;
    std::string GetAsString() const override;
    void State(BroxChannel* channel) const override;
};
