// The record of one sent UDP message that waits for an answer.
#pragma once

#include <string>

#include "CallwireApi.h"
#include "TarnCounter.h"

class CALLWIRE_API SipPacketDescriptor : public TarnCounter {
public:
    SipPacketDescriptor(const std::string& text, long due, const std::string& host, unsigned port, long sent = 0)
        : TarnCounter("SipPacketDescriptor"), m_sText(text), m_nDue(due), m_sHost(host), m_nPort(port), m_nSent(sent) {}

    std::string m_sText;
    long m_nDue;  // seconds of the process clock
    std::string m_sHost;
    unsigned m_nPort;
    unsigned m_nCounter = 0;
    long m_nSent;  // when it was first sent, seconds of the process clock
};
