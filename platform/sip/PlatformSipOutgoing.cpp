// Calls we place: the INVITE, its progress (provisional answers, redirect,
// 200), the CANCEL when we give up before the answer and the answers that
// follow it; and the operations that refuse or redirect an offered call,
// re-INVITE a connected one or carry a platform message.
#include <cstdlib>

#include "ClassChannel.h"
#include "ClassGlobals.h"
#include "ClassInstance.h"
#include "PlatformRtp.h"
#include "PlatformSip.h"
#include "SipTemplates.h"
#include "SipText.h"
#include "TarnParameters.h"
#include "TarnTimer.h"
#include "TarnUtils.h"
#include "TcpClient.h"
#include "TcpHandler.h"
#include "UdpHandler.h"

namespace {

// The calling side's default port base of ClientIn.
constexpr int kOutgoingRtpBase = 47000;
// How long the INVITE's final answer is awaited once our CANCEL was taken.
constexpr int64_t kCancelWaitMs = 32000;

std::atomic<long> g_OutgoingCalls{0};

using sip_text::Trim;

std::string Word(const TarnParameters* params, size_t index) {
    if (params == nullptr || index >= params->m_Items.size()) return "";
    return params->m_Items[index];
}

// The host of a URI or of "host:port": between "@" (when there is one) and
// the next ":", ";" or ">".
std::string HostOf(const std::string& uri) {
    std::string host = uri;
    const size_t sip = host.find("sip:");
    if (sip != std::string::npos) host.erase(0, sip + 4);
    const size_t at = host.find('@');
    if (at != std::string::npos) host.erase(0, at + 1);
    return host.substr(0, host.find_first_of(":;>"));
}

}  // namespace

bool PlatformSip::HasTransport() {
    if (m_pTcpClient != nullptr || m_pUdpHandler != nullptr) return true;
    m_pChannel->log(LOG_WARNING, "No %s handler for the call, nothing sent\n", m_pTcpHandler != nullptr ? "UDP" : "SIP");
    return false;
}

void PlatformSip::ParseNewCallInfo(const std::string& info) {
    m_sAuthRealm.clear();
    m_sAuthUser.clear();
    m_sAuthPwd.clear();
    m_sAuthUri.clear();
    m_sOutboundProxy.clear();
    m_sInfoContact.clear();
    if (info.empty()) {
        m_pChannel->log(LOG_INFO, "No call info specified, will not set\n");
        return;
    }
    TarnStringMap* map = nullptr;
    TarnUtils::Xml2Map(info, map, "");
    if (map == nullptr) return;
    m_sAuthRealm = TarnUtils::GetXmlValue("auth_realm", map);
    m_sAuthUser = TarnUtils::GetXmlValue("auth_user", map);
    m_sAuthPwd = TarnUtils::GetXmlValue("auth_pwd", map);
    m_sAuthUri = TarnUtils::GetXmlValue("auth_uri", map);
    m_sOutboundProxy = TarnUtils::GetXmlValue("outbound_proxy", map);
    m_sInfoContact = TarnUtils::GetXmlValue("sip_contact", map);
    TarnUtils::DestroyXmlMap(map);
}

CRV PlatformSip::FailMakeCall(const char* why, const char* cause) {
    m_pChannel->log(LOG_WARNING, "MakeCall: %s\n", why);
    m_pChannel->CleanupCall(true);
    m_pChannel->SetState(CS_RELEASED);
    m_pChannel->SetFailureCause(cause);
    return CRV_FAILED;
}

// ---------------------------------------------------------------------------
// MakeCall

CRV PlatformSip::MakeCall(TarnParameters* params) {
    // Asking takes the channel's session off the free list, so no launch
    // takes the channel while the call goes out. A refusal is for calls that
    // come in: it means a transaction holds the session, and an outgoing
    // call is that transaction's own (its peer asked for it, or a redirect
    // of its call), so it goes out all the same.
    RequestChannel(m_pChannel);
    ClearRoute();
    // The call's own transport: TCP when the instance listens on TCP only.
    const bool overTcp = m_pUdpHandler == nullptr && m_pTcpHandler != nullptr;
    if (m_pUdpHandler == nullptr && m_pTcpHandler == nullptr) {
        m_pChannel->log(LOG_WARNING, "MakeCall: no SIP handler, no call placed\n");
        m_pChannel->SetFailureCause("transport error: no SIP listener");
        return CRV_FAILED;
    }
    const int sipPort = overTcp ? m_pTcpHandler->GetPort() : m_pUdpHandler->GetPort();
    const std::string localPort = std::to_string(sipPort > 0 ? sipPort : 5060);
    m_Dialog.m_sLocalIp = m_sViaIp.empty() ? TarnUtils::GetMyIpAddress() : m_sViaIp;

    // The destination first: nothing is set up for a call that cannot go.
    const std::string destination = Trim(Word(params, 1));
    const size_t bar = destination.find('|');
    const std::string remote = bar == std::string::npos ? destination : destination.substr(0, bar);
    const std::string target = bar == std::string::npos ? destination : destination.substr(bar + 1);
    if (target.find('@') == std::string::npos) {
        m_pChannel->log(LOG_WARNING, "Unable to parse destination address out of '%s'\n", destination.c_str());
        return CRV_FAILED;
    }
    ClearIncoming();
    m_Answers.clear();

    std::string local = Trim(Word(params, 0));
    if (local.empty() || local == "0") {
        local = Option("Sip", "From");
        if (local.empty()) local = "sip:" + m_Dialog.m_sLocalIp + ":" + localPort;
    } else if (local.find("sip:") == std::string::npos) {
        // A number or name alone is the user part of our own address.
        local = "sip:" + local + "@" + m_Dialog.m_sLocalIp + ":" + localPort;
    }
    ParseNewCallInfo(params != nullptr && params->m_Items.size() > 3 ? params->m_Items[3] : "");
    m_Dialog.m_sLocalUri = local + ";tag=" + std::to_string(TarnUtils::RandomId());
    m_pChannel->log(LOG_INFO, "Adding new tag '%s'\n", m_Dialog.m_sLocalUri.c_str());
    m_Dialog.m_sContact = m_sInfoContact;
    if (m_Dialog.m_sContact.empty()) m_Dialog.m_sContact = Option("Sip", "Contact");
    if (m_Dialog.m_sContact.empty()) m_Dialog.m_sContact = "\"OSTREL VESK\" <sip:vesk@" + m_Dialog.m_sLocalIp + ":" + localPort + ">";
    m_Dialog.m_sRemoteUri = remote;
    m_Dialog.m_sTarget = target;
    m_sRemoteAddress = GetIpAddr(target);
    m_Dialog.m_sReplyHost = HostOf(target);
    m_Dialog.m_nReplyPort = GetPort(target);
    if (!m_sOutboundProxy.empty()) {
        const size_t colon = m_sOutboundProxy.find(':');
        m_Dialog.m_sReplyHost = m_sOutboundProxy.substr(0, colon);
        m_Dialog.m_nReplyPort = colon == std::string::npos ? 5060 : atoi(m_sOutboundProxy.c_str() + colon + 1);
    }
    // Where the INVITE goes is resolved once, now: a name that does not
    // resolve fails the call at once, saying which.
    const std::string address = UdpHandler::Resolve(m_Dialog.m_sReplyHost);
    if (address.empty()) {
        m_pChannel->log(LOG_WARNING, "MakeCall: cannot resolve '%s', no call placed\n", m_Dialog.m_sReplyHost.c_str());
        m_pChannel->SetFailureCause("transport error: cannot resolve '" + m_Dialog.m_sReplyHost + "'");
        return CRV_FAILED;
    }
    m_Dialog.m_sReplyHost = address;

    // Our media: ClientIn listens before the offer names its port (a port
    // base of 0 lets the system pick the port).
    const int rtpPort = RtpPortOfChannel(kOutgoingRtpBase);
    bool negotiated = false;
    ForgetSdpSession();
    m_Dialog.m_sSdp = NegotiateCoders("", m_Dialog.m_sLocalIp, std::to_string(rtpPort), negotiated);
    const std::string localDtmf = TarnUtils::ParseDtmfPayload(m_Dialog.m_sSdp);
    InitRtpStream(m_Dialog.m_sLocalIp.c_str(), rtpPort, "ClientIn", 0, localDtmf.c_str());
    auto* in = dynamic_cast<PlatformRtp*>(m_pChannel->GetEndpoint(ClassChannel::CLIENT_IN));
    if (rtpPort == 0 && in != nullptr && in->GetLocalRtpPort() > 0) SetSdpPort(in->GetLocalRtpPort());
    // An offer whose port nothing listens on (no descriptor or port left)
    // would connect a call that can neither play nor hear: it fails here.
    if (MediaExpected() && in != nullptr && m_Dialog.m_sLocalIp != "0.0.0.0" && in->GetLocalRtpPort() <= 0) {
        return FailMakeCall("no RTP port could be opened, no call placed", "transport error: no RTP port");
    }

    const std::string callId = "vesk_" + std::to_string(TarnUtils::RandomId()) + "_" +
                               std::to_string(TarnUtils::RandomId()) + "_" + std::to_string(g_OutgoingCalls++) + "@" +
                               TarnUtils::GetMyIpAddress();
    if (!TakeForOutgoing(callId, this)) {
        m_pChannel->log(LOG_WARNING, "MakeCall: the channel was just given an incoming call\n");
        m_pChannel->SetFailureCause("refused: no free channel");
        return CRV_FAILED;
    }
    m_Dialog.m_sCallId = callId;

    if (overTcp) {
        TcpClient* client = m_pTcpHandler->AddClient(m_Dialog.m_sReplyHost, m_Dialog.m_nReplyPort, true);
        client->AddPlatform(this);
        m_pTcpClient = client;
        m_pTcpHandler->Wake();
    }
    m_Dialog.m_sVia = NewVia(m_Dialog.m_sLocalIp);
    m_pChannel->log(LOG_INFO, "Making sip call to '%s' from '%s' addr '%s'\n", destination.c_str(),
                    m_Dialog.m_sLocalUri.c_str(), m_Dialog.m_sReplyHost.c_str());
    m_Dialog.m_nInviteSeq = m_Dialog.m_nNextSeq;
    m_State.Set(SipState::SSSentInvite);
    if (!SendTemplate(SipTemplates::Invite, true) ||
        (m_pTcpClient != nullptr && m_pTcpClient->GetSocket() < 0)) {
        return FailMakeCall("the INVITE could not be sent", "transport error");
    }
    if (m_sLastSent.find("m=application") == std::string::npos && g_class != nullptr) ++g_class->m_nCalls;
    StartCallAnalysis(params);
    m_bRequestPending = true;
    return CRV_OK;
}

// ---------------------------------------------------------------------------
// Progress of our INVITE

void PlatformSip::HandleCallStartInfo(const SipMessage&, const std::string&, const SipEvent& event) {
    for (const char* eventName : {"SE180ringing", "SE100trying"}) {
        if (m_Dialog.m_sRemoteUri.find("tag=") != std::string::npos) break;
        const std::shared_ptr<const SipMessage> stored = GetStored(eventName);
        const std::string tag = stored != nullptr ? ToTagItem(*stored) : std::string();
        if (!tag.empty()) m_Dialog.m_sRemoteUri += ";" + tag;
    }
    const size_t tag = m_Dialog.m_sRemoteUri.find("tag=");
    m_pChannel->log(LOG_INFO, "Establishing call, got '%s', tag '%s', remote uri '%s'\n",
                    SipEvent::GetName(event.Get()).c_str(),
                    tag == std::string::npos ? "" : m_Dialog.m_sRemoteUri.substr(tag).c_str(), m_Dialog.m_sRemoteUri.c_str());
}

void PlatformSip::HandleCallStartMovedTemporarily(const SipMessage& packet, const std::string&, const SipEvent&) {
    for (int endpoint : {ClassChannel::CLIENT_IN, ClassChannel::CLIENT_OUT}) {
        if (auto* rtp = dynamic_cast<PlatformRtp*>(m_pChannel->GetEndpoint(endpoint))) {
            rtp->CloseInputSockets();
            rtp->CloseOutputSockets();
        }
    }
    SendTemplate(SipTemplates::AckMoved, false);
    std::string contact = packet.Header("contact");
    const size_t open = contact.find('<');
    if (open != std::string::npos) contact = contact.substr(open + 1, contact.find('>', open) - open - 1);
    TarnParameters params(__FILE__, __LINE__);
    const size_t tag = m_Dialog.m_sLocalUri.find(";tag=");
    params.m_Items = {tag == std::string::npos ? m_Dialog.m_sLocalUri : m_Dialog.m_sLocalUri.substr(0, tag), contact};
    // The redirected dialog is over: its Call-ID routes nothing any more.
    ClearPlatform(m_Dialog.m_sCallId, this);
    m_pChannel->log(LOG_INFO, "Redirected to '%s'\n", contact.c_str());
    if (MakeCall(&params) != CRV_OK) {
        const std::vector<std::string> items{"302"};
        m_pChannel->ProcessEvent(CE_CALL_ENDED, &items);
        m_pChannel->ProcessEvent(CE_CALL_GONE, nullptr);
    }
}

void PlatformSip::HandleCallStartResponse(const SipMessage& packet, const std::string&, const SipEvent&) {
    // The 2xx makes the dialog: the far end's tag is its To tag, whatever
    // tag a provisional answer (of another branch) gave.
    const std::string tag = TagParam(packet.Header("to"));
    if (!tag.empty() && tag != TagParam(m_Dialog.m_sRemoteUri)) {
        m_Dialog.m_sRemoteUri = WithTag(m_Dialog.m_sRemoteUri, tag);
        m_pChannel->log(LOG_INFO, "The answer's tag '%s' makes the dialog\n", tag.c_str());
    }
    const std::string sdp(packet.Body());
    m_sRemoteAddress = SdpWord(sdp, "c=in ip4 ");
    SetReplyAddress(packet, true);
    int remotePort = 0;
    if (!TarnUtils::ParsePort(SdpWord(sdp, "m=audio "), remotePort)) {
        m_pChannel->log(LOG_WARNING, "Answered rtp port '%s' refused, no audio goes out\n",
                        SdpWord(sdp, "m=audio ").c_str());
    }
    m_nRemoteRtpPort = static_cast<unsigned long>(remotePort);
    std::string dtmf = TelephoneEventPayload(sdp);
    if (dtmf.empty()) dtmf = TarnUtils::ParseDtmfPayload(sdp);
    const std::string voice = TarnUtils::ParseVoicePayload(sdp);
    if (auto* out = dynamic_cast<PlatformRtp*>(m_pChannel->GetEndpoint(ClassChannel::CLIENT_OUT))) {
        out->SetAudioPayload(static_cast<uint8_t>(atoi(voice.c_str())));
    }
    std::string lines;
    std::string payloads;
    ParseSdpAddCoder(sdp, lines, payloads);
    int block = atoi(Option("Sip", "FileBlockSize").c_str());
    if (block <= 0) block = 400;
    InitRtpStream(m_sRemoteAddress.c_str(), static_cast<int>(m_nRemoteRtpPort), "ClientOut", block, dtmf.c_str());
    const std::string contact = packet.Header("contact");
    if (!contact.empty()) m_Dialog.m_sTarget = StripBrackets(StripUpToBrackets(contact));

    // The ACK of a 2xx is a transaction of its own.
    m_Dialog.m_sVia = NewVia(m_Dialog.m_sLocalIp);
    m_State.Set(SipState::SSInCall);
    SendTemplate(SipTemplates::AckCallStart, false);
    m_pChannel->SetState(CS_IN_CALL);
    m_bConfConnected = true;
    const std::vector<std::string> items{BuildConnectData(packet)};
    ClassChannel::CallAnalysis& analysis = m_pChannel->GetCallAnalysis();
    if (analysis.mode == 1) {
        m_pChannel->ProcessEvent(CE_CONNECTED, &items);
    } else {
        if (analysis.mode == 4) {
            analysis.mode = 3;
            m_pChannel->log(LOG_INFO, "Call analysis now active\n");
        }
        m_pChannel->log(LOG_INFO, "Call analysis active, not reporting connection\n");
    }
    m_bRequestPending = false;
}

void PlatformSip::HandleReinviteOk(const SipMessage&, const std::string&, const SipEvent&) {
    SendTemplate(SipTemplates::AckCallStart, false);
    m_State.Set(SipState::SSInCall);
}

// ---------------------------------------------------------------------------
// Giving up before the answer

bool PlatformSip::GotProvisional() const {
    std::lock_guard<std::mutex> hold(m_IncomingMutex);
    for (const auto& [name, stored] : m_Incoming) {
        if (stored.packet->IsResponse() && stored.packet->StatusCode() < 200) return true;
    }
    return false;
}

bool PlatformSip::SendCancel() {
    m_pChannel->log(LOG_INFO, "----Start of HangupCall, state is %s\n", SipState::GetName(m_State.Get()).c_str());
    m_State.Set(SipState::SSSentCancel);
    // The CANCEL keeps the INVITE's request line and Via (its branch).
    return SendTemplate(SipTemplates::Cancel, m_pTcpClient == nullptr);
}

void PlatformSip::HandleSentCancelReply(const SipMessage& packet, const std::string&, const SipEvent& event) {
    const int code = packet.StatusCode();
    if (!packet.IsResponse() || code < 200) return;
    if (CSeqMethod(packet) == "CANCEL") {
        // The INVITE's own final answer ends the call; it is awaited.
        if (m_State.Get() != SipState::SSSentCancel) return;
        m_State.Set(SipState::SSSentCancelGotOk);
        if (m_nAckWaitTimer != 0) m_pChannel->CancelPlatformTimer(m_nAckWaitTimer);
        m_nAckWaitTimer = m_pChannel->StartPlatformTimer(kCancelWaitMs, [this] {
            m_nAckWaitTimer = 0;
            if (m_State.Get() != SipState::SSSentCancelGotOk) return;
            m_pChannel->log(LOG_WARNING, "No final answer to the cancelled INVITE\n");
            m_pChannel->SetState(CS_RELEASED);
            m_pChannel->ProcessEvent(CE_CALL_ENDED, nullptr);
            m_pChannel->ProcessEvent(CE_CALL_GONE, nullptr);
        });
        return;
    }
    if (CSeqMethod(packet) != "INVITE") return;
    if (code < 300) {
        // The far end answered before it heard the CANCEL: the call is
        // acknowledged and ended at once.
        m_pChannel->log(LOG_INFO, "A 200 to the INVITE crossed our CANCEL: ACK, then BYE\n");
        SetReplyAddress(packet, true);
        const std::string contact = StoredHeader("SE200ok", "contact");
        if (!contact.empty()) m_Dialog.m_sTarget = StripBrackets(StripUpToBrackets(contact));
        m_Dialog.m_sVia = NewVia(m_Dialog.m_sLocalIp);
        SendTemplate(SipTemplates::AckCallStart, false);
        SendBye();
        return;
    }
    HandleSentCancel487(packet, "", event);
}

// The INVITE's final answer after our CANCEL (487, or any other refusal):
// acknowledged with its CSeq, and the call ends.
void PlatformSip::HandleSentCancel487(const SipMessage& packet, const std::string&, const SipEvent&) {
    m_Dialog.m_nErrorSeq = static_cast<int>(CSeqNumber(packet));
    SendTemplate(SipTemplates::ErrorAck, false);
    m_State.Set(SipState::SSSentCancelGot487);
    m_pChannel->log(LOG_INFO, "----End of HandleSentCancel487, state is %s\n", SipState::GetName(m_State.Get()).c_str());
    HandleSentCancelOk(packet, "", SipEvent(SipEvent::SE487requestterminated));
}

void PlatformSip::HandleSentCancelOk(const SipMessage& packet, const std::string& source, const SipEvent& event) {
    // A 200 to the CANCEL waits for the INVITE's answer; a 2xx to the INVITE
    // crossed the CANCEL.
    if (event.Get() == SipEvent::SE200ok) {
        HandleSentCancelReply(packet, source, event);
        return;
    }
    if (m_nAckWaitTimer != 0) m_pChannel->CancelPlatformTimer(m_nAckWaitTimer);
    m_nAckWaitTimer = 0;
    m_pChannel->SetState(CS_RELEASED);
    m_pChannel->ProcessEvent(CE_CALL_ENDED, nullptr);
    m_pChannel->ProcessEvent(CE_CALL_GONE, nullptr);
    m_pChannel->CleanupCall(true);
    m_State.Set(SipState::SSReady);
    m_pChannel->log(LOG_INFO, "----End of HandleSentCancelOk\n");
}

// ---------------------------------------------------------------------------
// Refusing and redirecting an offered call

CRV PlatformSip::RejectCall(TarnParameters* params) {
    const std::string text = Word(params, 0);
    if (text.find("sip:") != std::string::npos) {
        // This platform's redirect only; the operator's stays as it is.
        m_sPlatformRedirect = text;
        return RedirectCall();
    }
    m_Dialog.m_sRejection = text;
    return RejectSipCall();
}

CRV PlatformSip::RedirectCall() {
    ClearRoute();
    SendTemplate(SipTemplates::Moved, false);
    m_State.Set(SipState::SSRedirected);
    if (m_pTimer != nullptr) m_pTimer->CancelTimeouts(m_nInviteTimerId, ~0ULL);
    return CRV_OK;
}

// ---------------------------------------------------------------------------
// Re-INVITE and platform messages

void PlatformSip::Reinvite(const std::string& host, const std::string& port) {
    m_pChannel->log(LOG_INFO, "Request to reinvite to '%s:%s'\n", host.c_str(), port.c_str());
    m_Dialog.m_sSdp = SdpWithMedia(host, port);
    m_Dialog.m_sVia = NewVia(m_Dialog.m_sLocalIp);
    m_Dialog.m_sTarget = RemoteTarget();
    m_State.Set(SipState::SSReinviting);
    SendTemplate(SipTemplates::Reinvite, m_pTcpClient == nullptr);
}

CRV PlatformSip::SendMsg(TarnParameters* words) {
    const std::string name = Word(words, 0);
    bool known = true;
    if (name == "SendMWI") {
        const CRV result = SendMwi(words != nullptr ? words->m_Items : std::vector<std::string>());
        m_pChannel->log(LOG_INFO, "Message is %s processed\n", "");
        return result;
    }
    if (name == "InfoMessageReinvite") {
        Reinvite(Word(words, 1), Word(words, 2));
    } else if (name == "PlatformParameter") {
        const std::string pair = Word(words, 1);
        const size_t equals = pair.find('=');
        const std::string key = pair.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : pair.substr(equals + 1);
        if (key == "CallRecording" && (value == "true" || value == "stereo")) {
            const bool stereo = value == "stereo";
            auto* in = dynamic_cast<PlatformRtp*>(m_pChannel->GetEndpoint(ClassChannel::CLIENT_IN));
            auto* out = dynamic_cast<PlatformRtp*>(m_pChannel->GetEndpoint(ClassChannel::CLIENT_OUT));
            std::string inName;
            std::string outName;
            if (in != nullptr) in->OpenRecordingFiles(inName, stereo);
            if (!stereo && out != nullptr) out->OpenRecordingFiles(outName, false);
            const std::vector<std::string> items{"var1=PlatformEvent", "ifname=" + inName, "ofname=" + outName};
            m_pChannel->ProcessEvent(CE_PLATFORM_MESSAGE, &items);
        }
    } else {
        known = false;
    }
    m_pChannel->log(LOG_INFO, "Message is %s processed\n", known ? "" : "not");
    return CRV_OK;
}
