// An operator command for the layer: "platform <version> <command> ..."
// goes to the platforms, "busyout" and "unbusyout" take the lines out of
// service and back.
#pragma once

#include <string>
#include <vector>

#include "ClassTypes.h"

class CLASS_API ClassUserCommand {
public:
    explicit ClassUserCommand(const std::string& text);
    // instance: the configuration the command is for ("" any). CRV_FAILED
    // for a command the layer does not know.
    CRV Execute(const std::string& instance);

private:
    std::vector<std::string> m_Words;
};
