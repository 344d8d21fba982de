// The sample user command: it only shows its step on the console and moves
// on when the command's Mode asks for it (or at its time-out).
#include "CommandInet.h"

#include <cstdio>

CommandInet::CommandInet() = default;

CommandInet::CommandInet(const OptionMap& options) : CommandABC(options) {}

CommandInet::~CommandInet() = default;

std::string CommandInet::GetAsString() const { return "Inet command: " + CommandABC::GetAsString(); }

void CommandInet::State(BroxChannel* channel) const {
    if (!PrepareState(channel)) {
        return;
    }
    printf("CommandInet->State\n");
    InvokeAsyncMode(channel);
}

CommandABC* CreateObject() { return new CommandInet(); }
