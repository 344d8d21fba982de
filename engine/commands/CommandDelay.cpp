/*
 * Makes the script wait by giving the channel's worker a time-out and then entering asynchronous
 * mode, so State itself does not sleep. The end time is worked out from Duration, and the expiry
 * comes back to the command as an event.
 */
#include "CommandDelay.h"

#include <atomic>
#include <cstdlib>
#include <memory>

#include "BroxChannel.h"
#include "CommandHelpers.h"
#include "ExecutionThread.h"
#include "OurTime.h"
#include "ThreadABC.h"
#include "platform/Clock.h"

using brox::cmd::ToInt;

namespace {

// The random generator (VARIABLE's Random) is seeded by the first DELAY.
std::atomic<bool> g_bSeeded{false};

// exchange returns the old value, so a single caller sees false and seeds, even when several
// threads start a DELAY together.
void SeedOnce() {
    if (!g_bSeeded.exchange(true)) {
        srand(static_cast<unsigned>(tarn::plat::Clock::WallSeconds()));
    }
}

}  // namespace

CommandDelay::CommandDelay(const OptionMap& options) : CommandABC(options) {}

// The count is stored as the Duration option's text, so State reads it the same way as one from a
// script.
CommandDelay::CommandDelay(int ticks) : CommandABC() {
    SetOption("Duration", std::to_string(ticks));
    m_sCommandName = "Delay";
}

std::string CommandDelay::GetAsString() const { return "Delay: " + CommandABC::GetAsString(); }

void CommandDelay::State(BroxChannel* channel) const {
    SeedOnce();
    if (!PrepareState(channel)) {
        return;
    }
    const int ticks = ToInt(GetValue("Duration", channel, true));
    // The end begins as a copy of start, so 25 ticks put it 2.5 seconds after the logged start
    // time.
    const OurTime start;
    auto end = std::make_unique<OurTime>(start);
    *end += static_cast<long>(ticks);

    // Both texts are made before release() empties end and hands the object to AddTimeout; the log
    // line below still needs them.
    const std::string startText = start.GetAsString();
    const std::string endText = end->GetAsString();
    ExecutionThread* thread = channel->GetCurrentThread();
    const CommandABC* current = thread != nullptr ? thread->GetCurrentCommand() : nullptr;

    // The expiry is the completion of the DELAY: it reaches this command as
    // event 2, never as a backstop.
    channel->GetWorker()->AddTimeout(channel, end.release(), thread, false);
    channel->log(VruLog::V_INFO, "Started Delay of %d ticks - now '%s' end '%s', curr %d\n", ticks, startText.c_str(),
                 endText.c_str(), current != nullptr ? current->GetNumber() : -1);
    InvokeAsyncMode(channel);
}
