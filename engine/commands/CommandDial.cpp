/*
 * Plays a digit string on the application that SendTo selects. DialFor does the work and is shared
 * with CommandFax; State adds the completion through CompleteStarted.
 */
#include "CommandDial.h"

#include "AppBaseABC.h"
#include "BroxChannel.h"
#include "CommandHelpers.h"

using brox::cmd::CompleteStarted;
using brox::cmd::PrepareOnSendTo;

CommandDial::CommandDial(const OptionMap& options) : CommandABC(options) {}

std::string CommandDial::GetAsString() const { return "Dial command: " + CommandABC::GetAsString(); }

// The return value tells whether an application was asked, and started what it answered. On false,
// started is left untouched, so callers set it first.
bool CommandDial::DialFor(const CommandABC& command, BroxChannel* channel, bool& started) {
    std::string sendTo;
    AppBaseABC* app = PrepareOnSendTo(command, channel, sendTo, "Dial command on %s at %p\n");
    if (app == nullptr) {
        return false;
    }
    const std::string digits = command.GetValue("DTMFString", channel, true);
    app->SetStatus(AppBaseABC::Operation);
    started = app->Dial(digits);
    return true;
}

void CommandDial::State(BroxChannel* channel) const {
    bool started = false;
    if (DialFor(*this, channel, started)) {
        CompleteStarted(*this, channel, started);
    }
}
