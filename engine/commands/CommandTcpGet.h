// TCP-GET: waits for a custom reply of the test server; the test-client
// application checks the reply's element against the command's Elements
// (VerifyElement). PreviousTcpSend "GetId" or "None" sets the application's
// local state (100, 200); LocalState sets it first.
#pragma once

#include <string>
#include <vector>

#include "CommandABC.h"

class BROX_API CommandTcpGet : public CommandABC {
public:
    explicit CommandTcpGet(const OptionMap& options);

    using CommandABC::GetAsString;
    std::string GetAsString() const override;
    void State(BroxChannel* channel) const override;
    // A disconnect goes to "BROXHangup"; any other event (the reply, a
    // time-out) lets the script go on.
    void Event(EventAbstr::Event event, BroxChannel* channel, const std::string& label) const override;
    // A time-out reaches the command as event 2 and the script goes on.
    bool HandlesTimeoutEvent() const override { return true; }

    // True when name is one of the Elements (exact comparison).
    bool VerifyElement(const std::string& name) const;
    const std::vector<std::string>& GetElements() const { return m_Elements; }

private:
    std::vector<std::string> m_Elements;
};
