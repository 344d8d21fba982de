// MGCP: makes the channel act towards one of two media gateways with MGCP
// 1.0 commands (RSIP, CRCX, MDCX, DLCX), sent from the MGCP listener's
// socket; the gateway's reply, routed back by its transaction id,
// completes the command (200 and 250 go on, any other code to BROXError).
// An RSIP has no transaction id: it completes as soon as it is sent.
#pragma once

#include <atomic>
#include <string>

#include "CommandSendMessage.h"

class BROX_API CommandMgcp : public CommandSendMessage {
public:
    explicit CommandMgcp(const OptionMap& options);

    using CommandABC::GetAsString;
    std::string GetAsString() const override;
    void State(BroxChannel* channel) const override;
    void Event(EventAbstr::Event event, BroxChannel* channel, const std::string& label) const override;
    bool HandlesTimeoutEvent() const override { return true; }

    // The transaction id, a blank and the endpoint; registers the id for
    // the channel and stores it as the gateway's last one.
    std::string FormTransidEndpoint(BroxChannel* channel, bool first) const;
    // The endpoint of a channel on a gateway: trunk and ds from the
    // channel offset, base trunk and time slot, and channels per board (a
    // board count of 0 or less is one board for all channels).
    static void Endpoint(int offset, int channel, int baseTrunk, int baseTimeSlot, int perBoard, int& trunk, int& ds);

    // The texts as sent (the transaction id and endpoint already formed).
    static std::string RsipText(const std::string& host);
    static std::string CreateText(const std::string& idEndpoint, const std::string& callId, const std::string& period,
                                  const std::string& audio, bool withSdp, const std::string& address, int port,
                                  const std::string& sdp);
    static std::string ModifyText(const std::string& idEndpoint, const std::string& callId, const std::string& conn,
                                  const std::string& sdp);
    static std::string DeleteText(const std::string& idEndpoint, const std::string& callId, const std::string& conn);

    static std::string GetIpAddress();
    // Forgets the settings read at the first construction (tests).
    static void ResetStatics();

    static std::atomic<int> m_ref_ctr;
    static std::atomic<unsigned long> m_nTransId;
    static std::string m_sDestHost1, m_sDestHost2;
    static int m_nDestPort1, m_nDestPort2;
    static int m_nBaseTrunk1, m_nBaseTrunk2;
    static int m_nBaseTimeSlot1, m_nBaseTimeSlot2;
    // The listener's port and socket (-1: no listener, nothing is sent).
    static std::atomic<int> m_nListenerPort;
    static std::atomic<int> m_socket;

private:
    bool Send(BroxChannel* channel, bool first, const std::string& text, const char* what) const;
};
