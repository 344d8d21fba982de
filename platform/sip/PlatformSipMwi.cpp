// The message-waiting NOTIFY: sent on this channel's platform beside any
// call it carries, answered through its own Call-ID (the call's + "_1").
#include <cstdio>

#include "ClassChannel.h"
#include "PlatformSip.h"
#include "SipTemplates.h"
#include "TarnUtils.h"
#include "TcpHandler.h"
#include "UdpHandler.h"

namespace {

// How long the answer to a message-waiting NOTIFY is waited for.
constexpr int64_t kMwiWaitMs = 32000;
constexpr size_t kMwiBodyMax = 8000;

}  // namespace

CRV PlatformSip::SendMwi(const std::vector<std::string>& words) {
    if (words.size() < 5) {
        m_pChannel->log(LOG_WARNING, "SendMWI needs a destination and three values\n");
        return CRV_FAILED;
    }
    // What the call keeps while the NOTIFY borrows the dialog values.
    const std::string callId = m_sCallId;
    const std::string remoteUri = m_sRemoteUri;
    const std::string localUri = m_sLocalUri;
    const std::string contact = m_sContact;
    const std::string target = m_sTarget;
    const std::string via = m_sVia;
    const std::string sdp = m_sSdp;
    const std::string replyHost = m_sReplyHost;
    const int replyPort = m_nReplyPort;
    // The NOTIFY is a dialog of its own: none of the call's routes.
    const std::vector<std::string> route = GetRouteSet();
    ClearRoute();

    const bool overTcp = m_pTcpClient != nullptr;
    const std::string ip = TarnUtils::GetMyIpAddress();
    std::string port = Option("Sip", overTcp ? "TcpPort" : "UdpPort");
    if (port.empty() || port == "0") port = SystemValue("OurPort");
    const std::string random = std::to_string(TarnUtils::RandomId()) + "_" + std::to_string(TarnUtils::RandomId());
    m_sMwiCallId = callId.empty() ? "new_" + random + "_1" : callId + "_1";
    m_sRemoteUri = "<" + words[1] + ">";
    m_sLocalUri = "<sip:vesk@" + ip + ":" + port + ">;tag=" + random;
    m_sContact = "\"VESK\" <sip:vesk@" + ip + ":" + port + ";transport=" + (overTcp ? "tcp" : "udp") + ">";
    m_sTarget = words[1];
    m_sVia = std::string("Via: SIP/2.0/") + (overTcp ? "TCP " : "UDP ") + m_sLocalIp + ":" + SystemValue("OurPort") +
             MakeBranch() + "\r\n";
    char body[kMwiBodyMax + 1];
    snprintf(body, sizeof(body), "Messages-Waiting: %s\r\nMessage-Account: %s\r\nVoice-Message: %s\r\n",
             words[2].c_str(), words[3].c_str(), words[4].c_str());
    m_sSdp = body;
    m_sCallId = m_sMwiCallId;
    SetPlatform(m_sMwiCallId, this);
    const std::string text = SubstituteTokens(SipTemplates::Get(SipTemplates::Notify)) + m_sSdp;
    SetReplyAddressAndPort(words[1]);
    m_bMwiPending = true;
    SendPacket(text, m_sReplyHost, false);
    // An idle channel waits for the answer; a call's dialog goes on meanwhile.
    if (m_State.Get() == SipState::SSReady) m_State.Set(SipState::SSSentSetMWINotify);

    m_sCallId = callId;
    m_sRemoteUri = remoteUri;
    m_sLocalUri = localUri;
    m_sContact = contact;
    m_sTarget = target;
    m_sVia = via;
    m_sSdp = sdp;
    m_sReplyHost = replyHost;
    m_nReplyPort = replyPort;
    {
        std::lock_guard<std::mutex> hold(m_RouteMutex);
        m_Route = route;
    }

    // No answer: the wait ends, the state before it comes back.
    if (m_nMwiTimer != 0) m_pChannel->CancelPlatformTimer(m_nMwiTimer);
    m_nMwiTimer = m_pChannel->StartPlatformTimer(kMwiWaitMs, [this] {
        m_nMwiTimer = 0;
        if (m_State.Get() != SipState::SSSentSetMWINotify) return;
        EndMwiWait("failure(408)");
        m_pChannel->log(LOG_WARNING, "No answer to the message waiting notification\n");
    });
    return CRV_OK;
}

void PlatformSip::EndMwiWait(const std::string& result) {
    ClearPlatform(m_sMwiCallId);
    m_sMwiCallId.clear();
    m_bMwiPending = false;
    if (m_nMwiTimer != 0) {
        m_pChannel->CancelPlatformTimer(m_nMwiTimer);
        m_nMwiTimer = 0;
    }
    if (m_State.Get() == SipState::SSSentSetMWINotify) m_State.Set(SipState::SSReady);
    const std::vector<std::string> items{result};
    m_pChannel->ProcessEvent(CE_PLATFORM_MESSAGE, &items);
}
