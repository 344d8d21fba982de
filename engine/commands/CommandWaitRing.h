// WAITCALL: waits for an incoming call on the primary application, the
// secondary one or both (SendTo "Primary", "Secondary", "Both"; missing:
// "Primary"). The applications' results are not checked.
#pragma once

#include <string>

#include "CommandABC.h"

class BROX_API CommandWaitRing : public CommandABC {
public:
    explicit CommandWaitRing(const OptionMap& options);

    using CommandABC::GetAsString;
    std::string GetAsString() const override;
    void State(BroxChannel* channel) const override;
};
