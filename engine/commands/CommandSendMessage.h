// MSG-SEND: sends an engine message (fields ended by the byte 0x01) to a
// channel of this or another engine. Also the helpers that form and send
// such messages, which DB-EXEC and the MGCP command use.
#pragma once

#include <atomic>
#include <string>

#include "CommandABC.h"

class BROX_API CommandSendMessage : public CommandABC {
public:
    explicit CommandSendMessage(const OptionMap& options);

    using CommandABC::GetAsString;
    std::string GetAsString() const override;
    void State(BroxChannel* channel) const override;

    // Number, instance name, from channel, to channel (ToChannel; 0 or
    // missing: the sending channel), each followed by 0x01.
    static std::string FormMsgHeader(BroxChannel* channel, const CommandABC& command);
    // The Values pieces (split at ':', each resolved once more) joined by
    // 0x01, none after the last.
    static std::string FormValues(BroxChannel* channel, const CommandABC& command);
    // One datagram to Host (127.0.0.1 when missing) and Port (when 0: the
    // port the local message exchanger bound, else Messaging/Port, else
    // 14347). False when there is no port at all (logged).
    static bool SendToHostAndPort(BroxChannel* channel, const CommandABC& command, const std::string& message);
    // The port a message goes to when the command names none.
    static int DefaultPort();

    static std::atomic<int> m_nMsgNumber;
};
