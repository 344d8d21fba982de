/*
 * Starts an open-ended wait on one or both applications, then turns the event that ends it into
 * script variables. State and Event share the channel's wait mark: State moves it from 1 to 2,
 * Event moves it back to 1, and other values stay as they are.
 */
#include "CommandWaitEvent.h"

#include "AppBaseABC.h"
#include "BroxChannel.h"
#include "CommandHelpers.h"
#include "TarnLockHold.h"

using brox::cmd::ValueOrEmpty;

namespace {

constexpr int kTagWaitEvent = 8012;

}  // namespace

CommandWaitEvent::CommandWaitEvent(const OptionMap& options) : CommandABC(options) {}

std::string CommandWaitEvent::GetAsString() const { return "Wait event command: " + CommandABC::GetAsString(); }

void CommandWaitEvent::State(BroxChannel* channel) const {
    if (!PrepareState(channel)) {
        return;
    }
    std::string sendTo = ValueOrEmpty(*this, "SendTo", channel);
    if (sendTo.empty()) {
        sendTo = "Primary";
    }
    channel->log(VruLog::V_INFO, "Wait event command on %s \n", sendTo.c_str());
    if ((sendTo == "Primary" || sendTo == "Both") && channel->GetPrimary() != nullptr) {
        (void)channel->GetPrimary()->WaitEvent();
    }
    if ((sendTo == "Secondary" || sendTo == "Both") && channel->GetSecondary() != nullptr) {
        (void)channel->GetSecondary()->WaitEvent();
    }
    if (channel->GetWaitEventMark() == 1) {
        channel->SetWaitEventMark(2);
    }
}

void CommandWaitEvent::Event(EventAbstr::Event event, BroxChannel* channel, const std::string& label) const {
    // Taken before the mark is read, so the mark, the event source and the variables are handled
    // under one hold of the channel's lock.
    TarnLockHold hold(channel->GetLock(), kTagWaitEvent);
    if (channel->GetWaitEventMark() == 2) {
        channel->SetWaitEventMark(1);
    }

    std::string suffix;
    const bool timeout = event == EventAbstr::E_TIMEOUT_EXP;
    bool primary = false;
    bool secondary = false;
    if (!timeout) {
        // The engine raises the time-out itself; every other event comes
        // from one of the channel's applications.
        const AppBaseABC* owner = channel->GetEventSource();
        // Without the null test, a missing source would equal a missing application and pass as
        // its event.
        primary = owner != nullptr && owner == channel->GetPrimary();
        secondary = owner != nullptr && owner == channel->GetSecondary();
        // Equal flags mean the source is neither application, or one application fills both roles.
        // The event is then dropped before any variable is set, though the mark has already been
        // moved back.
        if (primary == secondary) {
            channel->log(VruLog::V_ERROR, "Event owner error - primary %d, sec %d\n", primary ? 1 : 0,
                         secondary ? 1 : 0);
            return;
        }
        suffix = secondary ? "_S" : "";
    }

    // A disconnect from the secondary application gives the event name plus "_S"; a time-out has
    // no owner and keeps the bare name.
    channel->SetVariable("$BROXEvent", EventAbstr::GetEventName(event) + suffix);
    if (event == EventAbstr::E_DISCONNECT) {
        channel->SetVariable("$BROXOutputValue", primary ? "DisconnectPrimaryMain" : "DisconnectSecondaryMain");
    } else if (event == EventAbstr::E_CONFERENCE_ENDED) {
        channel->SetVariable("$BROXOutputValue",
                             primary ? "DisconnectPrimaryTransferred" : "DisconnectSecondaryTransferred");
    }
    channel->log(VruLog::V_INFO, "Event '%s' received\n", channel->GetVariable("$BROXEvent").c_str());
    // The base class gets E_ARTIFICIAL whatever arrived, so the script must tell events apart by
    // $BROXEvent, which has to be set before this call.
    CommandABC::Event(EventAbstr::E_ARTIFICIAL, channel, label);
}
