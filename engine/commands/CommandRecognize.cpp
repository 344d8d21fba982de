/*
 * Starts a recognition on the application that PrepareOnSendTo picks for this command and passes
 * the outcome of the start to CompleteStarted.
 */
#include "CommandRecognize.h"

#include "AppBaseABC.h"
#include "BroxChannel.h"
#include "CommandHelpers.h"

using brox::cmd::CompleteStarted;
using brox::cmd::PrepareOnSendTo;

CommandRecognize::CommandRecognize(const OptionMap& options) : CommandABC(options) {}

std::string CommandRecognize::GetAsString() const { return "Recognize command: " + CommandABC::GetAsString(); }

void CommandRecognize::State(BroxChannel* channel) const {
    std::string sendTo;
    AppBaseABC* app = PrepareOnSendTo(*this, channel, sendTo, "Recognize command on %s at %p\n");
    // Without an application the command ends here: State reads no Grammar or Format, sets no
    // status and raises no event.
    if (app == nullptr) {
        return;
    }
    const std::string format = GetValue("Format", channel, true);
    const std::string grammar = GetValue("Grammar", channel, true);
    app->SetStatus(AppBaseABC::Operation);
    CompleteStarted(*this, channel, app->Recognize(grammar, format));
}
