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
    // The NOTIFY is a dialog of its own, made on a copy of the call's: the
    // call's values and route set stay as they are.
    SipDialog notify = m_Dialog;
    notify.m_Route.clear();
    const bool overTcp = m_pTcpClient != nullptr;
    const std::string ip = TarnUtils::GetMyIpAddress();
    std::string port = Option("Sip", overTcp ? "TcpPort" : "UdpPort");
    if (port.empty() || port == "0") port = std::to_string(OurPort());
    const std::string random = std::to_string(TarnUtils::RandomId()) + "_" + std::to_string(TarnUtils::RandomId());
    m_sMwiCallId = m_Dialog.m_sCallId.empty() ? "new_" + random + "_1" : m_Dialog.m_sCallId + "_1";
    notify.m_sCallId = m_sMwiCallId;
    notify.m_sRemoteUri = "<" + words[1] + ">";
    notify.m_sLocalUri = "<sip:vesk@" + ip + ":" + port + ">;tag=" + random;
    notify.m_sContact = "\"VESK\" <sip:vesk@" + ip + ":" + port + ";transport=" + (overTcp ? "tcp" : "udp") + ">";
    notify.m_sTarget = words[1];
    notify.m_sVia = NewVia(notify.m_sLocalIp);
    char body[kMwiBodyMax + 1];
    snprintf(body, sizeof(body), "Messages-Waiting: %s\r\nMessage-Account: %s\r\nVoice-Message: %s\r\n",
             words[2].c_str(), words[3].c_str(), words[4].c_str());
    notify.m_sSdp = body;
    SetPlatform(m_sMwiCallId, this);
    const std::string text = SubstituteTokens(SipTemplates::Get(SipTemplates::Notify), notify) + notify.m_sSdp;
    SetReplyAddressAndPort(words[1], notify);
    m_bMwiPending = true;
    SendOn(text, notify.m_sReplyHost, notify.m_nReplyPort, notify.m_sCallId, false);
    // An idle channel waits for the answer; a call's dialog goes on meanwhile.
    if (m_State.Get() == SipState::SSReady) m_State.Set(SipState::SSSentSetMWINotify);

    // No answer: the wait ends, the state before it comes back.
    if (m_nMwiTimer != 0) m_pChannel->CancelPlatformTimer(m_nMwiTimer);
    m_nMwiTimer = m_pChannel->StartPlatformTimer(kMwiWaitMs, [this] {
        m_nMwiTimer = 0;
        if (!m_bMwiPending.load()) return;
        EndMwiWait("failure(408)");
        m_pChannel->log(LOG_WARNING, "No answer to the message waiting notification\n");
    });
    return CRV_OK;
}

void PlatformSip::EndMwiWait(const std::string& result) {
    ClearPlatform(m_sMwiCallId, this);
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
