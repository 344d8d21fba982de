// TCP-SEND: writes Data as one line on the worker's control link to the test
// server (Target "CLI", test-client application only), with the quoted
// channel-variable references ('$name') replaced by their values, and sets
// the application's local state (LocalState, then 200).
#pragma once

#include <string>

#include "CommandABC.h"

struct ChannelVariables;

class BROX_API CommandTcpSend : public CommandABC {
public:
    // The application kind of the test-client application.
    static constexpr int kCliKind = 2;

    explicit CommandTcpSend(const OptionMap& options);

    using CommandABC::GetAsString;
    std::string GetAsString() const override;
    void State(BroxChannel* channel) const override;

    // Replaces every quoted reference: the character before the "$" (the
    // opening quote; none when "$" comes first), the name up to the next
    // "'" and that quote give way to the variable's value (empty when
    // unset). The search goes on after the inserted value, so a value is
    // never replaced again. False when a "$" has no closing quote: the rest
    // stays as it is.
    static bool Substitute(std::string& text, const ChannelVariables& variables);

    static int m_nMsgNumber;

private:
    // True when the line goes to the test-client application's control
    // link; otherwise the reason is logged.
    static bool SendsToCli(BroxChannel* channel, const std::string& target);
    // The worker's control-link socket (-1: none).
    static int ControlSocket(const BroxChannel* channel);
};
