/*
 * Starts a call transfer on the application that PrepareOnSendTo picks and passes the outcome of
 * the start to CompleteStarted.
 */
#include "CommandTransferCall.h"

#include "AppBaseABC.h"
#include "BroxChannel.h"
#include "CommandHelpers.h"

using brox::cmd::CompleteStarted;
using brox::cmd::PrepareOnSendTo;

CommandTransferCall::CommandTransferCall(const OptionMap& options) : CommandABC(options) {}

std::string CommandTransferCall::GetAsString() const { return "TransferCall command: " + CommandABC::GetAsString(); }

void CommandTransferCall::State(BroxChannel* channel) const {
    std::string sendTo;
    AppBaseABC* app = PrepareOnSendTo(*this, channel, sendTo, "Transfer call command on %s at %p\n");
    // Without an application no Dnis is read and this method raises no event.
    if (app == nullptr) {
        return;
    }
    const std::string dnis = GetValue("Dnis", channel, true);
    CompleteStarted(*this, channel, app->TransferCall(dnis));
}
