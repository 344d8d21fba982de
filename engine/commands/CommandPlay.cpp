/*
 * Starts a message on the primary application, then waits for its event, or ends the call when the
 * application refuses.
 */
#include "CommandPlay.h"

#include <memory>
#include <vector>

#include "AppBaseABC.h"
#include "BroxChannel.h"
#include "CommandHelpers.h"

using brox::cmd::CompleteStarted;
using brox::cmd::ToInt;

CommandPlay::CommandPlay(const OptionMap& options) : CommandABC(options) {}

CommandPlay::CommandPlay() {
    m_pExpectedEvents = std::make_unique<std::vector<EventAbstr::Event>>(1, EventAbstr::E_PLAY_DONE);
}

std::string CommandPlay::GetAsString() const { return "Play command: " + CommandABC::GetAsString(); }

void CommandPlay::State(BroxChannel* channel) const {
    // A missing or non-numeric Timeout becomes 0.
    const int timeout = ToInt(GetValue("Timeout", channel, true));
    if (!PrepareState(channel)) {
        return;
    }
    AppBaseABC* app = channel->GetPrimary();
    if (app == nullptr) {
        return;
    }
    // Set before the prompts start, so an event that comes at once finds the status already in
    // place.
    app->SetStatus(AppBaseABC::Operation);
    const std::string message = GetValue("Message", channel, true);
    CompleteStarted(*this, channel, app->PlayPrompts(message, timeout));
}
