#include "CommandDial.h"

#include "AppBaseABC.h"
#include "BroxChannel.h"
#include "CommandHelpers.h"

using brox::cmd::CompleteStarted;
using brox::cmd::PrepareOnSendTo;

CommandDial::CommandDial(const OptionMap& options) : CommandABC(options) {}

std::string CommandDial::GetAsString() const { return "Dial command: " + CommandABC::GetAsString(); }

void CommandDial::State(BroxChannel* channel) const {
    std::string sendTo;
    AppBaseABC* app = PrepareOnSendTo(*this, channel, sendTo, "Dial command on %s at %p\n");
    if (app == nullptr) {
        return;
    }
    const std::string digits = GetValue("DTMFString", channel, true);
    app->SetStatus(AppBaseABC::Operation);
    CompleteStarted(*this, channel, app->Dial(digits));
}
