/*
 * Stops a running operation of the application that SendTo names, choosing between voice and
 * stream by the command that Target labels.
 */
#include "CommandKill.h"

#include "AppBaseABC.h"
#include "BroxChannel.h"
#include "CommandHelpers.h"

using brox::cmd::CompleteStarted;
using brox::cmd::PrepareOnSendTo;

CommandKill::CommandKill(const OptionMap& options) : CommandABC(options) {
    // The script check verifies that the target label exists.
    m_sDestLabel = GetOption("Target");
}

std::string CommandKill::GetAsString() const { return "Kill command: " + CommandABC::GetAsString(); }

void CommandKill::State(BroxChannel* channel) const {
    std::string sendTo;
    // No log format is passed: the line is written below, once the kind is known.
    AppBaseABC* app = PrepareOnSendTo(*this, channel, sendTo, nullptr);
    if (app == nullptr) {
        return;
    }
    // A label that finds no command gives null, which selects the voice kill and logs command 0.
    const CommandABC* target = GetCommand(GetValue("Target", channel, true));
    const bool stream = target != nullptr && target->GetCommandName() == "RECORD-STREAM";
    const AppBaseABC::KillType kind = stream ? AppBaseABC::KILL_STREAM : AppBaseABC::KILL_VOICE;
    channel->log(VruLog::V_INFO, "Kill command on %s type %s targ cmd #%d\n", sendTo.c_str(),
                 stream ? "stream" : "voice", target != nullptr ? target->GetNumber() : 0);
    CompleteStarted(*this, channel, app->Kill(kind));
}
