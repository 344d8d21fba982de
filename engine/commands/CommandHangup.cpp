/*
 * Runs a HANGUP: the shared SendTo start picks the application, and its answer decides between
 * waiting for the event and ending the call.
 */
#include "CommandHangup.h"

#include "AppBaseABC.h"
#include "BroxChannel.h"
#include "CommandHelpers.h"

using brox::cmd::CompleteStarted;
using brox::cmd::PrepareOnSendTo;

CommandHangup::CommandHangup(const OptionMap& options) : CommandABC(options) {}

std::string CommandHangup::GetAsString() const { return "Hangup command: " + CommandABC::GetAsString(); }

void CommandHangup::State(BroxChannel* channel) const {
    std::string sendTo;
    AppBaseABC* app = PrepareOnSendTo(*this, channel, sendTo, "Hangup command on %s at %p\n");
    if (app == nullptr) {
        return;
    }
    // A missing SendToType arrives here as the text "SendToType".
    const std::string how = GetValue("SendToType", channel, true);
    CompleteStarted(*this, channel, app->Hangup(how));
}
