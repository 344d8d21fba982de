/*
 * Answers the call on the application that SendTo selects. State stops when there is none;
 * otherwise the result of Answer goes to CompleteStarted, as it does for a placed call.
 */
#include "CommandGoOffhook.h"

#include "AppBaseABC.h"
#include "BroxChannel.h"
#include "CommandHelpers.h"

using brox::cmd::CompleteStarted;
using brox::cmd::PrepareOnSendTo;

CommandGoOffhook::CommandGoOffhook(const OptionMap& options) : CommandABC(options) {}

std::string CommandGoOffhook::GetAsString() const { return "Go offhook: " + CommandABC::GetAsString(); }

void CommandGoOffhook::State(BroxChannel* channel) const {
    std::string sendTo;
    AppBaseABC* app = PrepareOnSendTo(*this, channel, sendTo, "Answer command on %s at %p\n");
    if (app == nullptr) {
        return;
    }
    CompleteStarted(*this, channel, app->Answer());
}
