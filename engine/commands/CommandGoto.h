// GOTO: jumps to DestLabel; Type "Subroutine" first pushes the label of
// the next command, Type "Return" jumps to the label popped back.
#pragma once

#include <string>

#include "CommandABC.h"

class BROX_API CommandGoto : public CommandABC {
public:
    explicit CommandGoto(const OptionMap& options);
    // A temporary GOTO (number -1) to a label, made by the channel's label
    // jump and deleted by the channel once it has run.
    explicit CommandGoto(const std::string& label);

    using CommandABC::GetAsString;
    std::string GetAsString() const override;
    void State(BroxChannel* channel) const override;
};
