/*
 * Takes a queued engine message for the channel, or waits until one arrives or the time runs out.
 * State handles a message that is already there; otherwise Event finishes the command. With a
 * channel, each outcome in Event ends in the base Event, so the script goes on even without a
 * message.
 */
#include "CommandGetMessage.h"

#include "BroxChannel.h"

CommandGetMessage::CommandGetMessage(const OptionMap& options) : CommandABC(options) {}

std::string CommandGetMessage::GetAsString() const { return "Get Message command: " + CommandABC::GetAsString(); }

void CommandGetMessage::State(BroxChannel* channel) const {
    if (!PrepareState(channel)) return;
    if (channel->GetMessageCount() > 0) {
        channel->ProcessQueuedMessage(this);
        // Goes to the base directly: this class's own Event would log an artificial event as not
        // handled.
        CommandABC::Event(EventAbstr::E_ARTIFICIAL, channel, "");
        return;
    }
    channel->log(VruLog::V_INFO, "No messages in the incoming queue, will wait\n");
    InvokeAsyncMode(channel);
}

void CommandGetMessage::Event(EventAbstr::Event event, BroxChannel* channel, const std::string& label) const {
    if (channel == nullptr) return;
    if (event == EventAbstr::E_TIMEOUT_EXP) {
        channel->log(VruLog::V_INFO, "Message receive time out\n");
    } else if (event == EventAbstr::E_MSG_ARRIVED) {
        if (channel->GetMessageCount() > 0) {
            channel->ProcessQueuedMessage(this);
        } else {
            channel->log(VruLog::V_WARNING, "Message event with empty queue, continuing\n");
        }
    } else {
        channel->log(VruLog::V_WARNING, "Event at GetMessage is not handled\n");
    }
    CommandABC::Event(EventAbstr::E_ARTIFICIAL, channel, label);
}
