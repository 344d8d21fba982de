// Small helpers shared by the script commands' sources (not exported).
#pragma once

#include <climits>
#include <cstdlib>
#include <string>

#include "AppBaseABC.h"
#include "BroxChannel.h"
#include "CommandABC.h"

namespace brox::cmd {

// The decimal number at the start of a text (after blanks, with an optional
// sign); 0 when there is none. Values beyond the range are clamped.
inline long long ToLongLong(const std::string& text) {
    return std::strtoll(text.c_str(), nullptr, 10);  // strtoll clamps on overflow
}

inline int ToInt(const std::string& text) {
    const long long value = ToLongLong(text);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

// An option's resolved value, "" when the option is missing (GetValue
// gives the option's own name then).
inline std::string ValueOrEmpty(const CommandABC& command, const std::string& name, const ChannelVariables* channel) {
    std::string value = command.GetValue(name, channel, true);
    return value == name ? std::string() : value;
}

// The application that a SendTo value names: the secondary one for
// "Secondary", the primary one for anything else (also the unresolved
// "SendTo"). A secondary application that the channel lacks is logged and
// gives null; so does a missing primary one, silently.
inline AppBaseABC* AppBySendTo(BroxChannel* channel, const std::string& sendTo) {
    if (sendTo != "Secondary") {
        return channel->GetPrimary();
    }
    if (channel->GetSecondary() == nullptr) {
        channel->log(VruLog::V_WARNING, "Request for action on secondary app, which is not defined\n");
    }
    return channel->GetSecondary();
}

// The start shared by the commands that act on the application that SendTo
// names: PrepareState, the resolved SendTo (into sendTo), the choice of
// application, and, when logFormat is given, the level 3 line made of it
// with the SendTo value and the application's address. Null when the
// command goes no further.
inline AppBaseABC* PrepareOnSendTo(const CommandABC& command, BroxChannel* channel, std::string& sendTo,
                                   const char* logFormat) {
    if (!command.PrepareState(channel)) {
        return nullptr;
    }
    sendTo = command.GetValue("SendTo", channel, true);
    AppBaseABC* app = AppBySendTo(channel, sendTo);
    if (app != nullptr && logFormat != nullptr) {
        channel->log(VruLog::V_INFO, logFormat, sendTo.c_str(), static_cast<void*>(app));
    }
    return app;
}

// The end of a command that started an application operation: the command
// waits for the operation's event (or completes at once in asynchronous
// mode); a refused operation ends the call through "BROXError".
inline void CompleteStarted(const CommandABC& command, BroxChannel* channel, bool started) {
    if (started) {
        command.InvokeAsyncMode(channel);
    } else {
        channel->ResetCallError("");
    }
}

// The resolved FaxFormat, lower-cased; "tiff" when the option is missing.
inline std::string FaxFormat(const CommandABC& command, const ChannelVariables* channel) {
    const std::string format = CommandABC::ToLower(command.GetValue("FaxFormat", channel, true));
    return format == "faxformat" ? std::string("tiff") : format;
}

}  // namespace brox::cmd
