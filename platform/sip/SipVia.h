// The top Via of a message as the transport reads it: the sent-by of its
// first element and its parameters, the marks a server adds to the Via of
// a request it receives (RFC 3261 18.2.1, RFC 3581), and the address a
// response to that request goes back to (RFC 3261 18.2.2, RFC 3581 4).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CallwireApi.h"

class SipMessage;

class CALLWIRE_API SipVia {
public:
    // The first element of a Via value ("SIP/2.0/UDP host:port;p=v, ...");
    // blanks and folds may stand around its slashes and colon.
    explicit SipVia(std::string_view value);

    // "UDP", "TCP", ... in upper case; "" when the element is unreadable.
    const std::string& Transport() const { return m_sTransport; }
    // The sent-by host; an IPv6 reference without its brackets.
    const std::string& Host() const { return m_sHost; }
    // The sent-by port; 0 when it names none (or none readable).
    int Port() const { return m_nPort; }
    bool Has(std::string_view name) const;
    // A parameter's value ("" when it has none or is absent), names in any case.
    std::string Param(std::string_view name) const;

    // Where a response goes over an unreliable transport: the maddr, else
    // the received address, else the sent-by host; to the rport value (not
    // with a maddr), else the sent-by port, else 5060.
    std::string AnswerHost() const;
    int AnswerPort() const;

    // A request received from sourceHost:sourcePort with its top Via
    // marked: "received" with the source address when the sent-by names
    // another host (or the sender asks for rport), "rport" set to the source
    // port when asked. False (marked untouched) when nothing is to mark.
    static bool MarkReceived(const SipMessage& request, const std::string& sourceHost, int sourcePort,
                             std::string& marked);

private:
    std::string m_sTransport;
    std::string m_sHost;
    int m_nPort = 0;
    // Names lower-cased, values trimmed, in order.
    std::vector<std::pair<std::string, std::string>> m_Params;
};
