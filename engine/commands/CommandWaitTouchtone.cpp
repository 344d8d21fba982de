/*
 * Starts digit collection on the primary application and passes the outcome to CompleteStarted.
 * The digit count is fixed at construction, while the time-out and the clear flag are read from
 * the channel on each run.
 */
#include "CommandWaitTouchtone.h"

#include <memory>
#include <vector>

#include "AppBaseABC.h"
#include "BroxChannel.h"
#include "CommandHelpers.h"

using brox::cmd::CompleteStarted;
using brox::cmd::ToInt;

CommandWaitTouchtone::CommandWaitTouchtone(const OptionMap& options) : CommandABC(options) {
    // Fixed with the script: a reference ("$n") is not resolved and counts 0.
    m_nNumberOfChars = ToInt(GetOption("NumberOfChars"));
}

// The count keeps its default of 0 here, as no options are read.
CommandWaitTouchtone::CommandWaitTouchtone() {
    m_pExpectedEvents = std::make_unique<std::vector<EventAbstr::Event>>(1, EventAbstr::E_DIGIT_AVAIL);
}

std::string CommandWaitTouchtone::GetAsString() const { return "Wait touchtone command: " + CommandABC::GetAsString(); }

void CommandWaitTouchtone::State(BroxChannel* channel) const {
    // Counted in tenths of a second: 50 means 5 seconds.
    const int timeout = ToInt(GetValue("Timeout", channel, true));
    channel->log(VruLog::V_INFO, "Waiting %d/10 sec for %d touchtones\n", timeout, m_nNumberOfChars);
    if (!PrepareState(channel)) {
        return;
    }
    AppBaseABC* app = channel->GetPrimary();
    if (app == nullptr) {
        return;
    }
    // Only the exact text "True" requests clearing; "true" or "1" gives false.
    const bool clear = GetValue("ClearDTMF", channel, true) == "True";
    CompleteStarted(*this, channel, app->GetDigits(m_nNumberOfChars, timeout, clear));
}
