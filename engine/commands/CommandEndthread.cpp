/*
 * Ends the current script thread, either by just not advancing it or, with CancelHandlers "True",
 * by removing its events and deleting it. The "main" thread is exempt from that removal.
 */
#include "CommandEndthread.h"

#include <algorithm>
#include <memory>

#include "BroxChannel.h"
#include "ExecutionThread.h"

CommandEndthread::CommandEndthread(const OptionMap& options) : CommandABC(options) {}

std::string CommandEndthread::GetAsString() const { return "Endthread command: " + CommandABC::GetAsString(); }

void CommandEndthread::State(BroxChannel* channel) const {
    if (!PrepareState(channel)) {
        return;
    }
    // Without "True" the script thread simply does not advance: it ends.
    if (GetValue("CancelHandlers", channel, true) != "True") {
        return;
    }
    ExecutionThread* thread = channel->GetCurrentThread();
    if (thread == nullptr) {
        return;
    }
    // A copy, because the name is still logged after DeleteScriptThread has freed the thread.
    const std::string name = thread->GetName();
    if (name == "main") {
        channel->log(VruLog::V_INFO, "Cannot cancel handlers on 'main' thread\n");
        return;
    }

    // The thread is looked up by pointer, not by name. One that is not in the list is not deleted,
    // though the events under its name are still removed.
    const auto& threads = channel->GetScriptThreads();
    const bool listed = std::any_of(threads.begin(), threads.end(),
                                    [thread](const std::unique_ptr<ExecutionThread>& t) { return t.get() == thread; });
    if (listed) {
        channel->log(VruLog::V_INFO, "Canceling '%s'\n", name.c_str());
    } else {
        channel->log(VruLog::V_ERROR, "Unable to find name of the current thread in the list - '%s'\n", name.c_str());
    }
    channel->RemoveEvents(name);
    if (listed) {
        // Deleting the thread makes "main" current, so the channel never
        // goes on with the freed thread.
        channel->DeleteScriptThread(thread);
        channel->log(VruLog::V_INFO, "Terminated thread '%s'\n", name.c_str());
    }
}
