/*
 * Asks the chosen applications to wait for a call, then leaves completion to InvokeAsyncMode. An
 * application the channel lacks is skipped without an error.
 */
#include "CommandWaitRing.h"

#include "AppBaseABC.h"
#include "BroxChannel.h"
#include "CommandHelpers.h"

CommandWaitRing::CommandWaitRing(const OptionMap& options) : CommandABC(options) {}

std::string CommandWaitRing::GetAsString() const { return "Wait ring command: " + CommandABC::GetAsString(); }

void CommandWaitRing::State(BroxChannel* channel) const {
    if (!PrepareState(channel)) {
        return;
    }
    std::string sendTo = GetValue("SendTo", channel, true);
    // A value equal to the option's own name stands for a missing option, so the test is not for
    // an empty string.
    if (sendTo == "SendTo") {
        sendTo = "Primary";
    }
    channel->log(VruLog::V_INFO, "Wait call command on %s \n", sendTo.c_str());
    const bool both = sendTo == "Both";
    if ((both || sendTo == "Primary") && channel->GetPrimary() != nullptr) {
        (void)channel->GetPrimary()->WaitCall();
    }
    if ((both || sendTo == "Secondary") && channel->GetSecondary() != nullptr) {
        (void)channel->GetSecondary()->WaitCall();
    }
    InvokeAsyncMode(channel);
}
