// The UDP service on which the engine receives engine messages: from other
// engines and channels (MSG-SEND), stream blocks of a pump, and the
// monitor tool's messages. It answers "ping" with "Pong", shows "msg" texts
// on the log and the remote monitor, and queues every other message on the
// channel that it names.
#pragma once

#include <atomic>
#include <string>

#include "UdpExchanger.h"

class BroxMessage;

class BROX_API MessageExchanger : public UdpExchanger {
public:
    static constexpr int m_DefaultPort = 14347;
    static constexpr char m_MessageSeparator = '\x01';
    // Where "Pong" goes on the sender's host.
    static constexpr int kPongPort = 26557;

    // An empty name becomes "mex-<instance>-<n>".
    MessageExchanger(int port, bool& ok, const std::string& name);
    ~MessageExchanger() override;

    // Dispatches one datagram (already received into the buffer) from
    // sender; the receiving half of ServiceWork.
    void Dispatch(const char* data, int length, const std::string& sender);
    // "ping" and "msg"; true when the message was taken.
    bool HandleSpecialMessage(const BroxMessage& message);

    // Exchangers made so far (counts down again as they go).
    static std::atomic<int> m_ref_ctr;
    // The port the first message exchanger bound (0: none yet).
    static std::atomic<int> m_nFirstPort;
    // Messages handed on, numbered for the channels' queues.
    static std::atomic<long long> m_nMessageId;

protected:
    void ServiceWork() override;
};
