#include "CommandStop.h"

#include "BroxChannel.h"
#include "CommandSync.h"

CommandStop::CommandStop(const OptionMap& options) : CommandABC(options) {}

std::string CommandStop::GetAsString() const { return "Stop command: " + CommandABC::GetAsString(); }

void CommandStop::State(BroxChannel* channel) const {
    if (!PrepareState(channel)) {
        return;
    }
    channel->SetStatus(BroxChannel::Ready);
    channel->ReportCall("^");
    channel->log(VruLog::V_INFO, "Channel is now idle, no more calls\n");
    // The channel no longer runs, so it no longer holds back channels that
    // wait at a SYNC.
    CommandSync::CheckAndRelease();
}
