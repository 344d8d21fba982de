/*
 * Completes at once: an artificial event with an empty label lets the script go on to the next
 * command.
 */
#include "CommandNoop.h"

#include "BroxChannel.h"

CommandNoop::CommandNoop(const OptionMap& options) : CommandABC(options) {}

std::string CommandNoop::GetAsString() const { return "Noop command: " + CommandABC::GetAsString(); }

void CommandNoop::State(BroxChannel* channel) const {
    if (!PrepareState(channel)) {
        return;
    }
    Event(EventAbstr::E_ARTIFICIAL, channel, "");
}
