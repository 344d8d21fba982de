// The sample user command: the script keyword INET, loaded from the
// plug-in "UserCommand_inet".
#pragma once

#include "CommandABC.h"

class CommandInet : public CommandABC {
public:
    CommandInet();
    explicit CommandInet(const OptionMap& options);
    ~CommandInet() override;

    using CommandABC::GetAsString;
    std::string GetAsString() const override;
    void State(BroxChannel* channel) const override;
};

// The plug-in's factory: a new CommandInet, owned by the engine.
extern "C" __attribute__((visibility("default"))) CommandABC* CreateObject();
