/*
 * Holds channels at a barrier until no running channel is still on its way there. State stores the
 * command's number in the channel, CheckChannels looks through the channels of all workers, and
 * ReleaseChannels clears the numbers and posts the event that moves the scripts on. A sync number
 * of -1 means the channel is not waiting. The mutex is recursive because State and CheckAndRelease
 * hold it while calling functions that lock it again.
 */
#include "CommandSync.h"

#include <mutex>

#include "BroxChannel.h"
#include "EngineLog.h"
#include "ThreadABC.h"

namespace {

// The barrier's one lock: a channel's arrival, the check and the release
// happen under it, so two last arrivals never both release.
std::recursive_mutex g_SyncMutex;

// A stopping channel still counts: it can hold the others back and is released like a running one.
bool IsRunning(int status) { return status == BroxChannel::Running || status == BroxChannel::Stopping; }

}  // namespace

CommandSync::CommandSync(const OptionMap& options) : CommandABC(options) {}

std::string CommandSync::GetAsString() const { return "Sync command: " + CommandABC::GetAsString(); }

void CommandSync::State(BroxChannel* channel) const {
    if (!PrepareState(channel)) {
        return;
    }
    std::lock_guard<std::recursive_mutex> hold(g_SyncMutex);
    // Must come before the check, or this channel would itself count as not yet arrived.
    channel->SetSyncCommand(m_nNumber);
    const bool all = CheckChannels(-1);
    channel->log(VruLog::V_INFO, "Sync - %s all done\n", all ? "" : "NOT");
    if (all && ReleaseChannels()) {
        channel->log(VruLog::V_INFO, "Sync completed\n");
    }
}

bool CommandSync::CheckChannels(int) {
    std::lock_guard<std::recursive_mutex> hold(g_SyncMutex);
    bool all = true;
    int firstSync = -1;
    if (g_threads != nullptr) {
        for (ThreadABC* worker : *g_threads) {
            for (BroxChannel* channel : worker->GetChannels()) {
                const int status = channel->GetStatus();
                const int sync = channel->GetSyncCommand();
                if (status == BroxChannel::Starting || (IsRunning(status) && sync == -1)) {
                    all = false;
                    break;  // the rest of this worker's channels need no look
                }
                if (!IsRunning(status) || sync == -1) {
                    continue;
                }
                if (firstSync == -1) {
                    firstSync = sync;
                } else if (sync != firstSync) {
                    // Only a warning: with channels waiting at commands 12 and 15 the result stays
                    // true and both are released.
                    EngineLogLine(VruLog::V_WARNING, "Deadlock - 2 sync commands %d and %d\n", firstSync, sync);
                }
            }
        }
    }
    EngineLogLine(VruLog::V_INFO, "Sync - %s all done\n", all ? "" : "NOT");
    return all;
}

bool CommandSync::ReleaseChannels() {
    std::lock_guard<std::recursive_mutex> hold(g_SyncMutex);
    bool released = false;
    if (g_threads != nullptr) {
        for (ThreadABC* worker : *g_threads) {
            for (BroxChannel* channel : worker->GetChannels()) {
                const int sync = channel->GetSyncCommand();
                if (!IsRunning(channel->GetStatus()) || sync == -1) {
                    continue;
                }
                // The channel's own worker moves it on, provided it still
                // stands at that SYNC then.
                channel->SetSyncCommand(-1);
                // The old number travels with the event, as the channel's own is already -1.
                channel->GetWorker()->PostChannelEvent(channel, EventAbstr::E_ARTIFICIAL, sync);
                released = true;
            }
        }
    }
    if (released) {
        EngineLogLine(VruLog::V_INFO, "Sync completed\n");
    }
    return released;
}

bool CommandSync::CheckAndRelease() {
    std::lock_guard<std::recursive_mutex> hold(g_SyncMutex);
    return CheckChannels(-1) && ReleaseChannels();
}

void CommandSync::CancelWait(BroxChannel* channel) {
    if (channel == nullptr) {
        return;
    }
    // Under the mutex, so the number cannot change between a check and the release that follows
    // it.
    std::lock_guard<std::recursive_mutex> hold(g_SyncMutex);
    channel->SetSyncCommand(-1);
}
