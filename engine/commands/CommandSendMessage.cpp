/*
 * Builds an engine message and sends it as one UDP datagram. State joins the header from
 * FormMsgHeader and the fields from FormValues, hands the text to SendToHostAndPort and lets the
 * script go on whatever the outcome. The helpers are static and accept a null channel, for which
 * the channel numbers are 0 and the values empty.
 */
#include "CommandSendMessage.h"

#include "BroxChannel.h"
#include "CommandHelpers.h"
#include "Globals.h"
#include "MessageExchanger.h"
#include "Wserver.h"

using brox::cmd::ToInt;
using brox::cmd::ValueOrEmpty;

// Shared by every sender and atomic, so that two threads forming headers at once get different
// numbers.
std::atomic<int> CommandSendMessage::m_nMsgNumber{0};

CommandSendMessage::CommandSendMessage(const OptionMap& options) : CommandABC(options) {}

std::string CommandSendMessage::GetAsString() const { return "Send Message command: " + CommandABC::GetAsString(); }

std::string CommandSendMessage::FormMsgHeader(BroxChannel* channel, const CommandABC& command) {
    const char sep = MessageExchanger::m_MessageSeparator;
    const int from = channel != nullptr ? channel->GetNumber() : 0;
    int to = 0;
    if (channel != nullptr) {
        to = ToInt(ValueOrEmpty(command, "ToChannel", channel));
        if (to == 0) to = from;
    }
    const std::string instance = g_pGlobals != nullptr ? g_pGlobals->GetInstanceName() : std::string();
    // Message 7 from channel 3 of instance A without ToChannel starts with 7, A, 3, 3, each
    // followed by the separator.
    return std::to_string(m_nMsgNumber++) + sep + instance + sep + std::to_string(from) + sep + std::to_string(to) +
           sep;
}

std::string CommandSendMessage::FormValues(BroxChannel* channel, const CommandABC& command) {
    if (channel == nullptr) return std::string();
    std::string values;
    bool first = true;
    for (const std::string& piece : Split(command.GetValue("Values", channel, true), ':')) {
        // The flag, not a test for empty text, decides on the separator: an empty first value
        // still gets one after it, so later fields keep their position.
        if (!first) values += MessageExchanger::m_MessageSeparator;
        values += command.GetValue(piece, channel, true);
        first = false;
    }
    return values;
}

int CommandSendMessage::DefaultPort() {
    const int bound = MessageExchanger::m_nFirstPort.load();
    if (bound != 0) return bound;
    const int configured = g_pGlobals != nullptr ? ToInt(g_pGlobals->GetOption("Messaging", "Port")) : 0;
    return configured != 0 ? configured : MessageExchanger::m_DefaultPort;
}

bool CommandSendMessage::SendToHostAndPort(BroxChannel* channel, const CommandABC& command,
                                           const std::string& message) {
    std::string host = ValueOrEmpty(command, "Host", channel);
    if (host.empty()) host = "127.0.0.1";
    int port = ToInt(ValueOrEmpty(command, "Port", channel));
    if (port == 0) port = DefaultPort();
    // Checked before the cast to 16 bits, which would turn 65616 into port 80.
    if (port <= 0 || port > 65535) {
        if (channel != nullptr) channel->log(VruLog::V_WARNING, "Unable to send msg to host '%s', port %d\n", host.c_str(), 0);
        return false;
    }
    Wserver::UdpSend(host, static_cast<uint16_t>(port), message.data(), static_cast<int>(message.size()));
    if (channel != nullptr) {
        channel->log(VruLog::V_INFO, "Sent msg to '%s:%d' - '%s'\n", host.c_str(), port, message.c_str());
    }
    // True means the datagram was handed to UdpSend; UDP does not tell whether it arrived.
    return true;
}

void CommandSendMessage::State(BroxChannel* channel) const {
    if (!PrepareState(channel)) return;
    const std::string values = FormValues(channel, *this);
    const std::string header = FormMsgHeader(channel, *this);
    SendToHostAndPort(channel, *this, header + values);
    Event(EventAbstr::E_ARTIFICIAL, channel, "");
}
