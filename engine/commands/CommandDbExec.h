// DB-EXEC: sends a stored-procedure request to a database service as an
// engine message and waits for the reply, which arrives as an engine
// message for the channel.
#pragma once

#include <string>

#include "CommandABC.h"

class BROX_API CommandDbExec : public CommandABC {
public:
    explicit CommandDbExec(const OptionMap& options);

    using CommandABC::GetAsString;
    std::string GetAsString() const override;
    void State(BroxChannel* channel) const override;
    void Event(EventAbstr::Event event, BroxChannel* channel, const std::string& label) const override;
    bool HandlesTimeoutEvent() const override { return true; }

    // Header, then reply port, service, database, user, procedure (each
    // followed by 0x01), the values and the tail. False when it could not
    // be sent (no destination port).
    bool SendDbExecMessage(BroxChannel* channel, const std::string& procedure, const std::string& user,
                           const std::string& database, const std::string& service, const std::string& replyPort,
                           const std::string& tail) const;
    // The request text as SendDbExecMessage sends it.
    std::string FormRequest(BroxChannel* channel, const std::string& procedure, const std::string& user,
                            const std::string& database, const std::string& service, const std::string& replyPort,
                            const std::string& tail) const;
};
