#include "CommandGoto.h"

#include "BroxChannel.h"
#include "CommandHelpers.h"
#include "EngineLog.h"
#include "Globals.h"

using brox::cmd::ValueOrEmpty;

CommandGoto::CommandGoto(const OptionMap& options) : CommandABC(options) {}

CommandGoto::CommandGoto(const std::string& label) : CommandABC() { SetOption("DestLabel", label); }

std::string CommandGoto::GetAsString() const { return "Goto command: " + CommandABC::GetAsString(); }

void CommandGoto::State(BroxChannel* channel) const {
    if (!PrepareState(channel)) {
        return;
    }
    std::string destination = ValueOrEmpty(*this, "DestLabel", channel);
    const std::string type = ValueOrEmpty(*this, "Type", channel);

    if (destination.empty() && type != "Return") {
        EngineLogLine(VruLog::V_WARNING, "GOTO Command %d has no DestLabel. It is illegal\n", m_nNumber);
        Globals::brox_user_exit(10);
    }

    if (type == "Subroutine") {
        // The return goes to the command after this one; after the last
        // command that is command 0, where the script goes on anyway.
        const CommandABC* following = GetCommand(static_cast<unsigned>(m_nNumber + 1));
        if (following == nullptr) {
            following = GetCommand(0u);
        }
        if (following != nullptr) {
            channel->PushReturnLabel(following->GetValue("Label", channel, true));
        }
    } else if (type == "Return") {
        destination = channel->PopReturnLabel();
    }

    channel->log(VruLog::V_INFO, "%s: goto completed\n", destination.c_str());
    // A destination that names no command (one taken from a variable, say)
    // is turned by the run cycle into a jump to "BROXEndCall".
    Event(EventAbstr::E_ARTIFICIAL, channel, destination);
}
