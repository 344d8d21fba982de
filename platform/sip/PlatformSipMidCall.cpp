// Requests in a call: hold and resume by re-INVITE, digits in INFO, and
// the transfer we ask for with REFER with the progress its NOTIFYs report.
#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>

#include "ClassChannel.h"
#include "PlatformRtp.h"
#include "PlatformSip.h"
#include "SipTemplates.h"
#include "SipText.h"
#include "TarnParameters.h"
#include "TarnUtils.h"
#include "TcpHandler.h"
#include "UdpHandler.h"

namespace {

using sip_text::Lower;
using sip_text::Trim;

// The value after label in text (first occurrence, without case), up to a
// blank or the line end, at most size characters.
std::string Element(const std::string& text, const char* label, size_t size) {
    std::string buffer(size + 1, '\0');
    TarnUtils::ParseElement(buffer.data(), static_cast<unsigned>(buffer.size()), text.c_str(), label, true, true);
    return buffer.c_str();
}

struct SdpHold {
    std::string send;  // after "a=send": "only" for a=sendonly
    std::string host;  // after "c=IN IP4 "
    std::string port;  // after "m=audio "
};

SdpHold ReadHold(const std::string& packet, size_t size) {
    return SdpHold{Element(packet, "a=send", size), Element(packet, "c=IN IP4 ", size),
                   Element(packet, "m=audio ", size)};
}

bool IsHold(const SdpHold& sdp) { return sdp.host == "0.0.0.0" || sdp.send == "only"; }

// A digit text of an INFO as the channel's code: 0-9, '*' 10, '#' 11;
// -1 for anything else.
int DigitCode(const std::string& text) {
    if (text == "*") return 10;
    if (text == "#") return 11;
    if (text.empty() || text.size() > 2) return -1;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
    }
    const int code = atoi(text.c_str());
    return code <= 11 ? code : -1;
}

// The value after "DTMFDigit", past '=', ':' and blanks, up to the line end.
std::string DtmfDigitValue(const std::string& body) {
    const size_t label = body.find("DTMFDigit");
    if (label == std::string::npos) return "";
    size_t at = label + 9;
    while (at < body.size() && (body[at] == '=' || body[at] == ':' || body[at] == ' ' || body[at] == '\t')) ++at;
    const size_t end = body.find_first_of(" \t\r\n", at);
    return body.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string TransferReason(int code) {
    switch (code) {
        case 486:
            return "busy";
        case 404:
        case 503:
            return "noanswer";
        case 603:
            return "far_end_disconnect";
        case 600:
            return "network_busy";
        default:
            return "unknown-" + std::to_string(code);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Hold and resume

void PlatformSip::ApplyHold(const std::string& sdpHost, const std::string& sendValue, const std::string& port) {
    auto* out = dynamic_cast<PlatformRtp*>(m_pChannel->GetAudioPlatform("ClientOut"));
    if (out == nullptr) return;
    if (sdpHost == "0.0.0.0" || sendValue == "only") {
        out->Hold();
        m_pChannel->log(LOG_INFO, "Reinvited, going on hold\n");
        return;
    }
    int rtpPort = 0;
    in_addr address{};
    if (TarnUtils::ParsePort(port, rtpPort) && rtpPort < 65535 && inet_pton(AF_INET, sdpHost.c_str(), &address) == 1) {
        out->SetFarAddress(sdpHost, address, rtpPort);
        m_nRemoteRtpPort = static_cast<unsigned long>(rtpPort);
        m_sRemoteAddress = sdpHost;
        m_pChannel->log(LOG_INFO, "Reinvited, new destination %s:%d\n", sdpHost.c_str(), rtpPort);
    }
    out->Resume();
    m_pChannel->log(LOG_INFO, "Reinvited, going off hold, streaming to %s:%d\n", out->GetRemoteHost().c_str(),
                    out->GetRemotePort());
}

void PlatformSip::HandleIncomingReinvite(const SipMessage& packet, const std::string&, const SipEvent&) {
    const std::string refused = UnusableSdp(packet.Body());
    if (!refused.empty()) {
        RefuseReinvite(packet, refused);
        return;
    }
    m_StateBeforeReinvite = m_State;
    m_Dialog.m_sVia = GetVia(packet);
    // The answer echoes the request's From and To: it is built on a copy of
    // the dialog.
    SipDialog echo = m_Dialog;
    echo.m_sLocalUri = packet.Header("from");
    echo.m_sRemoteUri = packet.Header("to");
    const std::string answer = SubstituteTokens(SipTemplates::Get(SipTemplates::ReinviteOk), echo);
    m_State.Set(SipState::SSSentReinviteOk);

    const SdpHold sdp = ReadHold(std::string(packet.Body()), 100);
    if (m_pChannel->GetAudioPlatform("ClientOut") == nullptr) {
        m_pChannel->log(LOG_WARNING, "Reivited, but AudioClientOut is not set, doing nothing\n");
    } else if (sdp.host.empty()) {
        m_pChannel->log(LOG_INFO, "Reinvited, but no sdp packet, will be waiting for ACK\n");
    } else {
        ApplyHold(sdp.host, sdp.send, sdp.port);
        if (!IsHold(sdp) && m_bTransferConnected) {
            const std::vector<std::string> items{"1", "call_ended"};
            m_pChannel->ProcessEvent(CE_TRANSFER_RESULT, &items);
            m_pChannel->log(LOG_INFO, "Reinvited, generated a final transfer event\n");
        }
    }
    SendPacket(answer, m_Dialog.m_sReplyHost, true);
    m_pChannel->log(LOG_INFO, "----End of HandleIncomingReinvite, state is %s\n",
                    SipState::GetName(m_State.Get()).c_str());
}

// An offer in the call we cannot take: 488, and the call goes on with the
// media it had (RFC 3261 14.2). The answer echoes the request's From and To.
void PlatformSip::RefuseReinvite(const SipMessage& packet, const std::string& why) {
    m_pChannel->log(LOG_WARNING, "Reinvite refused (%s): 488 Not Acceptable Here, the call keeps its media\n",
                    why.c_str());
    SipDialog echo = m_Dialog;
    echo.m_sVia = GetVia(packet);
    echo.m_sLocalUri = packet.Header("to");
    echo.m_sRemoteUri = packet.Header("from");
    echo.m_sRejection = "488 Not Acceptable Here";
    m_nRefusedReinviteSeq = CSeqNumber(packet);
    SendPacket(SubstituteTokens(SipTemplates::Get(SipTemplates::Rejection), echo), m_Dialog.m_sReplyHost, false);
}

// The ACK of our 488 to a re-INVITE ends that transaction; the call goes on.
void PlatformSip::HandleInCallAck(const SipMessage& packet, const std::string&, const SipEvent&) {
    if (m_nRefusedReinviteSeq != 0 && CSeqNumber(packet) == m_nRefusedReinviteSeq) {
        m_pChannel->log(LOG_INFO, "Refused reinvite acknowledged, the call goes on\n");
        return;
    }
    m_pChannel->log(LOG_WARNING, "SIP transition not defined in %s, %s ignored\n",
                    SipState::GetName(m_State.Get()).c_str(), "SEack");
}

void PlatformSip::HandleSentReinviteOkAck(const SipMessage& packet, const std::string&, const SipEvent&) {
    const SdpHold sdp = ReadHold(std::string(packet.Body()), 1000);
    size_t pieces = 0;
    for (const std::string& piece : TarnUtils::Split(sdp.host, ' ')) pieces += piece.empty() ? 0 : 1;
    m_pChannel->log(LOG_INFO, "Reinvited, tsize %d, e '%s'\n", static_cast<int>(pieces), sdp.host.c_str());
    // An answer in the ACK cannot be refused: one we cannot take leaves the
    // media as they were.
    const std::string refused = pieces > 0 ? UnusableSdp(packet.Body()) : std::string();
    if (!refused.empty()) {
        m_pChannel->log(LOG_WARNING, "Reinvite ACK's sdp not taken (%s), the call keeps its media\n", refused.c_str());
    } else if (pieces > 0) {
        const bool hold = IsHold(sdp);
        m_pChannel->log(LOG_INFO, "Reinvited, on %d, off %d\n", hold ? 1 : 0, hold ? 0 : 1);
        ApplyHold(sdp.host, sdp.send, sdp.port);
    } else {
        m_pChannel->log(LOG_INFO, "Reinvite ACK does not contain sdp packet\n");
    }
    m_State.Set(m_StateBeforeReinvite.Get());
    m_pChannel->log(LOG_INFO, "Reinvite ack received, restoring state to '%s'\n",
                    SipState::GetName(m_State.Get()).c_str());
}

// ---------------------------------------------------------------------------
// Digits in INFO

void PlatformSip::HandleInfo(const SipMessage& packet, const std::string&, const SipEvent&) {
    // The type alone, without parameters (at most 100 characters).
    std::string type = Lower(packet.Header("content-type").substr(0, 100));
    type = Trim(type.substr(0, type.find_first_of("; \t")));
    if (type != "application/dtmf-relay" && type != "text/plain" && type != "application/dtmf") {
        m_pChannel->log(LOG_INFO, "Unknown INFO packet ignored\n");
    } else {
        const std::string body(packet.Body());
        std::string digit = Element(body, "Signal=", 100);
        if (digit.empty()) digit = DtmfDigitValue(body);
        if (digit.empty() && type == "application/dtmf") {
            digit = Trim(body);
            m_pChannel->log(LOG_INFO, "Parsed dtmf from info - %s\n", digit.c_str());
        }
        const int code = DigitCode(digit);
        if (code < 0) {
            m_pChannel->log(LOG_INFO, "Unable to parse the dtmf value from the INFO packet\n");
        } else {
            const auto value = static_cast<unsigned char>(code);
            m_pChannel->AddDigit(value);
            m_pChannel->m_bDigitFlag = false;
            m_pChannel->ProcessEvent(CE_DIGIT_AVAIL);
            PlatformBaseMedia* media = m_pChannel->GetMedia();
            if (media != nullptr && media->m_bBridgeDtmf.load()) media->BridgeDtmf(value);
        }
    }
    // The answer goes back by the INFO's Via; our requests keep their target.
    m_Dialog.m_sVia = GetVia(packet);
    SendTemplate(SipTemplates::InfoOk, false);
}

// ---------------------------------------------------------------------------
// Transfer

// With exactly two members in our conference, the other one's dialog is
// the one the transfer target replaces (unless transfers are spliced).
std::string PlatformSip::ReplacesPart() {
    if (Lower(Option("Environment", "SplicedTransfers")) == "true") return "";
    std::shared_ptr<SipConference> conference;
    {
        std::lock_guard<std::mutex> hold(ConfMember().lock);
        conference = ConfMember().conference;
    }
    if (conference == nullptr) return "";
    std::lock_guard<std::recursive_mutex> hold(conference->m_MembersLock);
    if (conference->m_Members.size() != 2) return "";
    PlatformSip* other = conference->m_Members[0] == this ? conference->m_Members[1] : conference->m_Members[0];
    if (other == this) return "";
    return "?Replaces=" + TarnUtils::UriEncode(other->m_Dialog.m_sCallId) + "%3Bto-tag%3D" +
           TarnUtils::UriEncode(GetTag(other->m_Dialog.m_sRemoteUri)) + "%3Bfrom-tag%3D" +
           TarnUtils::UriEncode(GetTag(other->m_Dialog.m_sLocalUri));
}

CRV PlatformSip::Transfer(TarnParameters* params) {
    if (params == nullptr || params->m_Items.size() < 3) return CRV_OK;
    const std::vector<std::string>& words = params->m_Items;
    m_bRequestPending = true;
    m_Dialog.m_sTarget = RemoteTarget();
    m_Dialog.m_sVia = NewVia(m_Dialog.m_sLocalIp);
    if (words[0] == "cancel") {
        m_Dialog.m_sReferTo = words[1];
        m_State.Set(SipState::SSReferCancelled);
        SendTemplate(SipTemplates::ReferCancel, false);
        return CRV_OK;
    }
    m_Dialog.m_nReferSeq = m_Dialog.m_nNextSeq;
    m_bBlindTransfer = words[0] == "TransferBlind";
    m_Dialog.m_sReferTo = words[1] + ReplacesPart();
    m_bInTransfer = true;
    m_State.Set(SipState::SSSentRefer);
    SendTemplate(SipTemplates::Refer, false);
    return CRV_OK;
}

void PlatformSip::HandleReferReply(const SipMessage& packet, const std::string&, const SipEvent& event) {
    if (!packet.IsResponse()) {
        // A request of the far end while our REFER waits (its NOTIFY has a
        // row of its own): nothing to do with the transfer, answered as
        // such a request is in any state.
        AnswerRequestWithoutRow(packet);
        return;
    }
    const int real = packet.StatusCode();
    const int code = real > 0 ? real : SipEvent::GetResponseCode(event.Get());
    if (code == 202) {
        m_State.Set(SipState::SSInTransfer);
        m_pChannel->log(LOG_INFO, "Got reply to refer\n");
    } else if (code == 405) {
        m_State.Set(SipState::SSInCall);
        const std::vector<std::string> items{"0", "405"};
        m_pChannel->ProcessEvent(CE_TRANSFER_RESULT, &items);
        m_bRequestPending = false;
        m_pChannel->log(LOG_INFO, "Transfer completed - not implemented, continuing\n");
    } else if (code == 500) {
        m_pChannel->log(LOG_INFO, "Server error, ignoring\n");
        m_State.Set(SipState::SSInCall);
    } else if (code >= 300) {
        // Any other refusal ends the transfer with its code.
        m_State.Set(SipState::SSInCall);
        const std::vector<std::string> items{"0", std::to_string(code)};
        m_pChannel->ProcessEvent(CE_TRANSFER_RESULT, &items);
        m_bRequestPending = false;
        m_pChannel->log(LOG_INFO, "Transfer refused with %d, continuing\n", code);
    }
}

void PlatformSip::HandleNotify(const SipMessage& packet, const std::string&, const SipEvent&) {
    m_bTransferConnected = false;
    std::string package = Lower(Trim(packet.Header("event").substr(0, 100)));
    package = Trim(package.substr(0, package.find(';')));
    if (package != "refer") {
        // Not ours to take; the far end hears so instead of resending.
        m_pChannel->log(LOG_INFO, "Not a refer notifty, ignored\n");
        SendPacket(MakeStatelessResponse(packet, "489 Bad Event"), m_Dialog.m_sReplyHost, false);
        return;
    }
    const std::string fragment(packet.Body());
    const int code = fragment.empty() ? 0 : atoi(GetPacketName(fragment).c_str());
    std::string state = Lower(Trim(packet.Header("subscription-state").substr(0, 100)));
    std::string reason;
    const size_t semicolon = state.find(';');
    if (semicolon != std::string::npos) {
        reason = state.substr(semicolon + 1);
        TarnUtils::Replace(reason, "reason=", "", true);
        reason = Trim(reason);
        state = Trim(state.substr(0, semicolon));
    }
    std::vector<std::string> result;
    if (code >= 100 && code <= 199 && state != "terminated") {
        m_pChannel->log(LOG_INFO, "Notify with '%s' - will wait\n", GetPacketName(fragment).c_str());
    }
    if (state == "terminated" && m_bBlindTransfer) {
        result = {"1", reason == "noresource" ? "OK" : "network_busy"};
    }
    if (code >= 200 && code <= 299) {
        result = {"1", m_bBlindTransfer ? "OK" : "Connected"};
        if (!m_bBlindTransfer) m_bTransferConnected = true;
    }
    if (code >= 300) result = {"1", TransferReason(code)};
    m_Dialog.m_sVia = GetVia(packet);
    SendTemplate(SipTemplates::NotifyOk, false);
    if (result.empty()) {
        m_pChannel->log(LOG_INFO, "Subscription still active, waiting\n");
        return;
    }
    m_pChannel->log(LOG_INFO, "Transferred completed, continuing\n");
    m_State.Set(SipState::SSInCall);
    m_pChannel->ProcessEvent(CE_TRANSFER_RESULT, &result);
    m_bRequestPending = false;
}
