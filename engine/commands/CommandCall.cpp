/*
 * Places an outgoing call on the application that SendTo selects, unless the run is stopping, and
 * hands the application's answer to CompleteStarted.
 */
#include "CommandCall.h"

#include "AppBaseABC.h"
#include "BroxChannel.h"
#include "CommandHelpers.h"
#include "Globals.h"

using brox::cmd::CompleteStarted;
using brox::cmd::PrepareOnSendTo;

CommandCall::CommandCall(const OptionMap& options) : CommandABC(options) {}

std::string CommandCall::GetAsString() const { return "Call command: " + CommandABC::GetAsString(); }

void CommandCall::State(BroxChannel* channel) const {
    std::string sendTo;
    AppBaseABC* app = PrepareOnSendTo(*this, channel, sendTo, "Make call command on %s at %p\n");
    // Without an application no call is made; the warning is kept for a SendTo that names
    // something other than "Secondary".
    if (app == nullptr) {
        if (!sendTo.empty() && sendTo != "Secondary") {
            channel->log(VruLog::V_WARNING, "Unable to make a call '%s' does not exist\n", sendTo.c_str());
        }
        return;
    }
    if (channel->GetStatus() == BroxChannel::Stopping || Globals::m_bNoMoreCalls.load()) {
        // The run is being stopped: no new call goes out; the call ends here.
        channel->log(VruLog::V_WARNING, "The run is stopping: the call is not placed\n");
        channel->TransferInternal("BROXEndCall");
        return;
    }
    const std::string dnis = GetValue("Dnis", channel, true);
    const std::string ani = GetValue("Ani", channel, true);
    // Marked before MakeCall, so the record's setup has begun by the time the application acts; a
    // call refused above does not get this mark.
    channel->GetCallRecord().SetupStarted();
    CompleteStarted(*this, channel, app->MakeCall(ani, dnis));
}
