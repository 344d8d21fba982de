/*
 * Records where and after what delay the channel recovers, points the current script thread at
 * that place, then asks the application to clean up. State keeps a fixed order: recovery data
 * first, pending handler next, Cleanup last. An empty label ends it after the recovery data, so
 * the application is not asked to clean up.
 */
#include "CommandCleanup.h"

#include "AppBaseABC.h"
#include "BroxChannel.h"
#include "CommandHelpers.h"
#include "ExecutionThread.h"

using brox::cmd::PrepareOnSendTo;
using brox::cmd::ToInt;
using brox::cmd::ValueOrEmpty;

CommandCleanup::CommandCleanup(const OptionMap& options) : CommandABC(options) {
    // The script check verifies that the restart label exists.
    m_sDestLabel = GetOption("Goto");
}

std::string CommandCleanup::GetAsString() const { return "Cleanup command: " + CommandABC::GetAsString(); }

void CommandCleanup::State(BroxChannel* channel) const {
    std::string sendTo;
    AppBaseABC* app = PrepareOnSendTo(*this, channel, sendTo, nullptr);
    if (app == nullptr) {
        return;
    }
    // A missing Goto leaves no label (not the option's own name).
    const std::string label = ValueOrEmpty(*this, "Goto", channel);
    const int delay = ToInt(GetValue("Delay", channel, true));
    channel->SetRecoveryLabel(label);
    channel->SetRecoveryDelay(delay);
    channel->log(VruLog::V_INFO, "Cleanup command on %s at %p - start from '%s' timeout %d\n", sendTo.c_str(),
                 static_cast<void*>(app), label.c_str(), delay);
    if (label.empty()) {
        channel->log(VruLog::V_WARNING, "Recovery start label is not specified, channel abandoned\n");
        return;
    }
    const CommandABC* restart = GetCommand(label);
    // The thread takes a command number, so a label that GetCommand cannot find becomes -1. This
    // is set before Cleanup is called.
    if (ExecutionThread* thread = channel->GetCurrentThread()) {
        thread->SetPendingHandler(restart != nullptr ? restart->GetNumber() : -1);
    }
    (void)app->Cleanup();
}
