// FAX-SEND: sends FaxFile as a fax (from the file, or streamed when
// StreamFax is "True").
#pragma once

#include <string>

#include "CommandABC.h"

class BROX_API CommandFaxSend : public CommandABC {
public:
    explicit CommandFaxSend(const OptionMap& options);

    using CommandABC::GetAsString;
    std::string GetAsString() const override;
    void State(BroxChannel* channel) const override;
};
