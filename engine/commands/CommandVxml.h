// VXML: starts or stops a VoiceXML page (Operation "Start" or "Stop"; any
// other operation ends the engine).
#pragma once

#include <string>

#include "CommandABC.h"

class BROX_API CommandVxml : public CommandABC {
public:
    explicit CommandVxml(const OptionMap& options);

    using CommandABC::GetAsString;
    std::string GetAsString() const override;
    void State(BroxChannel* channel) const override;
};
