/*
 * Makes the script wait for a reply over TCP. State only prepares the primary application's local
 * state and raises no event, so the script stays at this command until Event is called. Event then
 * either transfers the channel on a disconnect or continues the script through the base class. The
 * accepted elements are split once at construction and do not change afterwards.
 */
#include "CommandTcpGet.h"

#include <algorithm>

#include "AppBaseABC.h"
#include "BroxChannel.h"
#include "CommandHelpers.h"
#include "TarnLockHold.h"

using brox::cmd::ToInt;

namespace {

constexpr int kTagChannel = 8010;
constexpr int kStateGetId = 100;
constexpr int kStateNone = 200;

}  // namespace

CommandTcpGet::CommandTcpGet(const OptionMap& options)
    : CommandABC(options), m_Elements(Split(GetOption("Elements"), ',')) {}

std::string CommandTcpGet::GetAsString() const { return "Tcp Get command: " + CommandABC::GetAsString(); }

bool CommandTcpGet::VerifyElement(const std::string& name) const {
    return std::find(m_Elements.begin(), m_Elements.end(), name) != m_Elements.end();
}

void CommandTcpGet::State(BroxChannel* channel) const {
    if (!PrepareState(channel)) {
        return;
    }
    AppBaseABC* app = channel->GetPrimary();
    if (app == nullptr) {
        return;
    }
    const int state = ToInt(GetValue("LocalState", channel, true));
    // 0, which a missing LocalState also gives, leaves the application's state alone.
    if (state != 0) {
        app->SetLocalState(static_cast<AppBaseABC::LocalState>(state));
    }
    const std::string previous = GetValue("PreviousTcpSend", channel, true);
    const int next = previous == "GetId" ? kStateGetId : previous == "None" ? kStateNone : 0;
    // Runs after LocalState and so overrides it: LocalState 50 with PreviousTcpSend "GetId" ends
    // at 100.
    if (next != 0) {
        app->SetLocalState(static_cast<AppBaseABC::LocalState>(next));
        channel->log(VruLog::V_INFO, "Setting local state to %d in TcpGet\n", next);
    }
}

void CommandTcpGet::Event(EventAbstr::Event event, BroxChannel* channel, const std::string&) const {
    if (channel == nullptr) {
        return;
    }
    if (event == EventAbstr::E_DISCONNECT) {
        TarnLockHold hold(channel->GetLock(), kTagChannel);
        channel->TransferInternal("BROXHangup");
        return;
    }
    // An unexpected event is only logged; it falls through to the same continuation as the reply.
    if (event != EventAbstr::E_TCP_MSG_ARRIVED) {
        channel->log(VruLog::V_WARNING, "TCP-GET with event '%s', just continuing\n",
                     EventAbstr::GetEventName(event).c_str());
    }
    CommandABC::Event(EventAbstr::E_ARTIFICIAL, channel, "");
}
