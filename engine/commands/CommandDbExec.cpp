/*
 * Sends a stored-procedure request as an engine message and lets the script go on after a reply or
 * a time-out. State reads the options; SendDbExecMessage has FormRequest build the text and passes
 * it to CommandSendMessage. A failed send, or a message already queued, moves the script on at
 * once; otherwise State returns and Event finishes the command later.
 */
#include "CommandDbExec.h"

#include "BroxChannel.h"
#include "CommandSendMessage.h"
#include "Globals.h"
#include "MessageExchanger.h"

CommandDbExec::CommandDbExec(const OptionMap& options) : CommandABC(options) {}

std::string CommandDbExec::GetAsString() const { return "Db Exec command: " + CommandABC::GetAsString(); }

std::string CommandDbExec::FormRequest(BroxChannel* channel, const std::string& procedure, const std::string& user,
                                       const std::string& database, const std::string& service,
                                       const std::string& replyPort, const std::string& tail) const {
    const char sep = MessageExchanger::m_MessageSeparator;
    std::string text = CommandSendMessage::FormMsgHeader(channel, *this);
    // Each field ends with the separator, even an empty one, so the positions stay fixed: port
    // 5000, service S, database D, user U and procedure P give 5000|S|D|U|P| where | stands for
    // the separator.
    for (const std::string* part : {&replyPort, &service, &database, &user, &procedure}) text += *part + sep;
    return text + CommandSendMessage::FormValues(channel, *this) + tail;
}

bool CommandDbExec::SendDbExecMessage(BroxChannel* channel, const std::string& procedure, const std::string& user,
                                      const std::string& database, const std::string& service,
                                      const std::string& replyPort, const std::string& tail) const {
    return CommandSendMessage::SendToHostAndPort(
        channel, *this, FormRequest(channel, procedure, user, database, service, replyPort, tail));
}

void CommandDbExec::State(BroxChannel* channel) const {
    if (!PrepareState(channel)) return;
    const std::string procedure = GetValue("Procedure", channel, true);
    const std::string user = GetValue("User", channel, true);
    const std::string database = GetValue("Database", channel, true);
    const std::string service = GetValue("Service", channel, true);
    // Replies come to this engine's own message port.
    const std::string replyPort = std::to_string(CommandSendMessage::DefaultPort());
    if (!SendDbExecMessage(channel, procedure, user, database, service, replyPort, "")) {
        CommandABC::Event(EventAbstr::E_ARTIFICIAL, channel, "");
        return;
    }
    // The base Event is named outright here, since this class's own override would look in the
    // queue again and could take a second message.
    if (channel->GetMessageCount() > 0) {
        channel->ProcessQueuedMessage(this);
        CommandABC::Event(EventAbstr::E_ARTIFICIAL, channel, "");
    }
}

// The event kind is ignored: a queued message is taken if there is one, and the script goes on at
// label either way.
void CommandDbExec::Event(EventAbstr::Event, BroxChannel* channel, const std::string& label) const {
    if (channel == nullptr) return;
    // A time-out finds no message: the queue is checked before one is taken.
    if (channel->GetMessageCount() > 0) channel->ProcessQueuedMessage(this);
    CommandABC::Event(EventAbstr::E_ARTIFICIAL, channel, label);
}
