/*
 * Starts a recording on the channel's primary application and passes the outcome of the start to
 * CompleteStarted; without a primary application State ends quietly.
 */
#include "CommandRecord.h"

#include "AppBaseABC.h"
#include "BroxChannel.h"
#include "CommandHelpers.h"

using brox::cmd::CompleteStarted;
using brox::cmd::ToInt;

CommandRecord::CommandRecord(const OptionMap& options) : CommandABC(options) {}

std::string CommandRecord::GetAsString() const { return "Record command: " + CommandABC::GetAsString(); }

void CommandRecord::State(BroxChannel* channel) const {
    if (!PrepareState(channel)) {
        return;
    }
    AppBaseABC* app = channel->GetPrimary();
    if (app == nullptr) {
        return;
    }
    const std::string message = GetValue("Message", channel, true);
    const std::string terminate = GetValue("Terminate", channel, true);
    // In tenths of a second, less 20; no Timeout gives "-20".
    const long long timeout = static_cast<long long>(ToInt(GetValue("Timeout", channel, true))) - 20;
    app->SetStatus(AppBaseABC::Operation);
    // Record takes the time as text. A Timeout of 100 (ten seconds) goes out as "80"; a Timeout
    // below 20 goes out negative.
    CompleteStarted(*this, channel, app->Record(message, terminate, std::to_string(timeout)));
}
