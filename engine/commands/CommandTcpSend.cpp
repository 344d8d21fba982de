/*
 * Sends a line of text over the worker's control link and moves the primary application to its
 * next local state. State checks the target first, then sets the local state, then substitutes
 * variables and sends. A refused target skips only the sending: the local state is still set and
 * the script still goes on.
 */
#include "CommandTcpSend.h"

#include "AppBaseABC.h"
#include "BroxChannel.h"
#include "ChannelVariables.h"
#include "CommandHelpers.h"
#include "ThreadABC.h"

using brox::cmd::ToInt;

namespace {

// Local states in which a sent line leaves the application's state alone.
constexpr int kKeepStateA = 9;
constexpr int kKeepStateB = 36;
constexpr int kStateSent = 200;

}  // namespace

int CommandTcpSend::m_nMsgNumber = 0;

CommandTcpSend::CommandTcpSend(const OptionMap& options) : CommandABC(options) {}

std::string CommandTcpSend::GetAsString() const { return "Tcp Send command: " + CommandABC::GetAsString(); }

bool CommandTcpSend::Substitute(std::string& text, const ChannelVariables& variables) {
    size_t from = 0;
    for (;;) {
        const size_t dollar = text.find('$', from);
        if (dollar == std::string::npos) {
            return true;
        }
        const size_t quote = text.find('\'', dollar);
        if (quote == std::string::npos) {
            return false;
        }
        // The name keeps its "$". In id='$name' x with the value 42, dollar is 4, quote is 9 and
        // start is 3; seven characters are replaced, giving id=42 x, and the search resumes at 5.
        const std::string value = variables.GetVariable(text.substr(dollar, quote - dollar));
        const size_t start = dollar > 0 ? dollar - 1 : 0;
        text.replace(start, quote + 1 - start, value);
        from = start + value.size();
    }
}

bool CommandTcpSend::SendsToCli(BroxChannel* channel, const std::string& target) {
    if (target != "CLI") {
        channel->log(VruLog::V_WARNING, "TCP Send target '%s' is not implemented. Command Ignored.\n", target.c_str());
        return false;
    }
    // The kind is checked as well as the target, because the control link is meant for the
    // test-client application only.
    const AppBaseABC* app = channel->GetPrimary();
    if (app == nullptr || app->GetKind() != kCliKind) {
        channel->log(VruLog::V_WARNING, "Not running CLI, cannot send via TCP with CLI target. Command Ignored.\n");
        return false;
    }
    return true;
}

int CommandTcpSend::ControlSocket(const BroxChannel* channel) {
    const ThreadABC* worker = channel->GetWorker();
    // A channel without a worker, or a worker without a context, ends up as socket -1.
    const ThreadContext* context = worker != nullptr ? worker->GetContext() : nullptr;
    return context != nullptr ? context->GetControlSocket() : -1;
}

void CommandTcpSend::State(BroxChannel* channel) const {
    if (!PrepareState(channel)) {
        return;
    }
    const std::string target = GetValue("Target", channel, true);
    const bool cli = SendsToCli(channel, target);

    if (AppBaseABC* app = channel->GetPrimary()) {
        const int state = ToInt(GetValue("LocalState", channel, true));
        if (state != 0) {
            app->SetLocalState(static_cast<AppBaseABC::LocalState>(state));
        }
        // Read after LocalState was applied, so a LocalState of 9 or 36 stays, while any other
        // value, such as 50, is replaced by 200 at once.
        const int now = app->GetLocalStateValue();
        if (now != kKeepStateA && now != kKeepStateB) {
            app->SetLocalState(static_cast<AppBaseABC::LocalState>(kStateSent));
        }
    }

    if (cli) {
        std::string text = GetValue("Data", channel, true);
        // On false the text is still sent, with the references before the unclosed one already
        // replaced.
        if (!Substitute(text, *channel)) {
            channel->log(VruLog::V_INFO,
                         "Unable to find a terminating quote after variable, transmission may be incorrect\n");
        }
        // A failed send (also on a link that is not there, socket -1) is
        // reported by SendData; the script goes on either way.
        const int socket = ControlSocket(channel);
        // The newline ends the line for the receiver and is left out of the log.
        if (BroxChannel::SendData(socket, text + "\n")) {
            channel->log(VruLog::V_INFO, "Sent '%s' to %d\n", text.c_str(), socket);
        }
    }
    Event(EventAbstr::E_ARTIFICIAL, channel, "");
}
