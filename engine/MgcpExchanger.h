// The UDP service through which the engine talks MGCP 1.0 to its media
// gateways: the MGCP command sends from this listener's socket, the
// gateways' replies come back here and go to the channel that sent the
// command (by transaction id); a gateway's restart (RSIP) is answered
// "200 <id> OK" from this socket; provisional responses are dropped.
#pragma once

#include <atomic>
#include <string>

#include "MessageExchanger.h"

class BROX_API MgcpExchanger : public MessageExchanger {
public:
    MgcpExchanger(int port, bool& ok, const std::string& name);
    ~MgcpExchanger() override;

    // Handles one datagram from sender (the receiving half of ServiceWork).
    void DispatchMgcp(const char* data, int length, const std::string& sender);
    void ReplyToRsip(const std::string& from, const std::string& datagram);
    // The transaction id of a restart: the text between its first and
    // second blank (at most 99 characters); "" with failure 1 (no first
    // blank) or 2 (no second one, or too long).
    static std::string RsipTransactionId(const std::string& datagram, int& failure);

    static std::atomic<long long> m_nMgcpMessageId;

protected:
    void ServiceWork() override;
};
