// The dialog state machine: the transition table, the handling of every
// queued message on the channel's thread, the generic rules, and the
// handlers of requests outside a call.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "ClassChannel.h"
#include "ClassInstance.h"
#include "ClientMessage.h"
#include "PlatformRtp.h"
#include "PlatformSip.h"
#include "SipTemplates.h"
#include "SipText.h"
#include "TarnTimer.h"
#include "TarnUtils.h"
#include "TcpHandler.h"
#include "UdpHandler.h"

namespace {

std::shared_mutex g_TransMutex;
std::unordered_map<int, PlatformSip::Handler> g_Transitions;
std::once_flag g_StaticsOnce;

constexpr int64_t kAckWaitMs = 32000;
constexpr uint32_t kInviteErrorMs = 10000;
// What the end of a call reports when the ACK of our 487 never came.
constexpr int kAckWaitEndCode = 200;

int Key(int32_t state, int32_t event) { return state * 1000 + event; }

using sip_text::Lower;
using sip_text::Trim;

}  // namespace

// The first word after prefix (compared without case) on a line of a
// message's body: the host of "c=IN IP4 " or the port of "m=audio ".
std::string PlatformSip::SdpLineWord(const std::string& message, const std::string& prefix) {
    return SdpWord(SipMessage(message).Body(), prefix);
}

std::string PlatformSip::SdpWord(std::string_view text, const std::string& prefix) {
    const std::string original(text);
    const std::string body = Lower(original);
    size_t at = body.compare(0, prefix.size(), prefix) == 0 ? 0 : body.find("\n" + prefix);
    if (at == std::string::npos) return "";
    if (at != 0) ++at;
    const size_t from = at + prefix.size();
    const size_t end = original.find_first_of(" \r\n", from);
    return Trim(original.substr(from, end == std::string::npos ? std::string::npos : end - from));
}

// ---------------------------------------------------------------------------
// Tables

void PlatformSip::InitStaticTables() {
    std::call_once(g_StaticsOnce, [] {
        PlatformBaseCc::m_RequestChannelHook = nullptr;
        SipEvent::BuildSipEventNames();
        SipState::BuildSipStateNames();
        typedef SipState S;
        typedef SipEvent E;
        const struct {
            int32_t state;
            int32_t event;
            Handler handler;
        } rows[] = {
            {S::SSReady, E::SEinvite, &PlatformSip::HandleReadyInvite},
            {S::SSSentInviteOk, E::SEack, &PlatformSip::HandleSentInviteOkAck},
            {S::SSSentRinging, E::SEcancel, &PlatformSip::HandleCancel},
            {S::SSSentTrying, E::SEcancel, &PlatformSip::HandleCancel},
            {S::SSSentInviteOk, E::SEcancel, &PlatformSip::HandleCancel},
            {S::SSSentCancel, E::SEcancel, &PlatformSip::HandleCancel},
            {S::SSCancelingInvite, E::SEack, &PlatformSip::HandleSentCancelOkAck},
            {S::SSCancelingInvite, E::SE200ok, &PlatformSip::HandleSentCancelOkAck},
            {S::SSCancelingInvite, E::SE503serviceunavailable, &PlatformSip::HandleSentCancelOkAck},
            {S::SSReinviting, E::SE200ok, &PlatformSip::HandleReinviteOk},
            {S::SSAnyState, E::SEbye, &PlatformSip::HandleInCallBye},
            {S::SSSentBye, E::SE100trying, &PlatformSip::HandleSentByeTrying},
            {S::SSSentBye, E::SE200ok, &PlatformSip::HandleSentByeAck},
            {S::SSSentCancel, E::SE200ok, &PlatformSip::HandleSentCancelOk},
            {S::SSSentCancel, E::SE487requestterminated, &PlatformSip::HandleSentCancel487},
            {S::SSSentCancelGot487, E::SE200ok, &PlatformSip::HandleSentCancelOk},
            {S::SSSentCancel, E::SEAny, &PlatformSip::HandleSentCancelReply},
            {S::SSSentCancelGotOk, E::SEAny, &PlatformSip::HandleSentCancelReply},
            {S::SSAnyState, E::SEoptions, &PlatformSip::HandleOptions},
            {S::SSAnyState, E::SEinfo, &PlatformSip::HandleInfo},
            {S::SSSentInvite, E::SE100trying, &PlatformSip::HandleCallStartInfo},
            {S::SSSentInvite, E::SE180ringing, &PlatformSip::HandleCallStartInfo},
            {S::SSSentInvite, E::SE200ok, &PlatformSip::HandleCallStartResponse},
            {S::SSSentInvite, E::SE302movedtemporarily, &PlatformSip::HandleCallStartMovedTemporarily},
            {S::SSInCall, E::SEinvite, &PlatformSip::HandleIncomingReinvite},
            {S::SSInTransfer, E::SEinvite, &PlatformSip::HandleIncomingReinvite},
            {S::SSSentReinviteOk, E::SEack, &PlatformSip::HandleSentReinviteOkAck},
            {S::SSInCall, E::SEack, &PlatformSip::HandleInCallAck},
            {S::SSInTransfer, E::SEack, &PlatformSip::HandleInCallAck},
            {S::SSSentInviteError, E::SEack, &PlatformSip::HandleInviteErrorAck},
            {S::SSSentRefer, E::SEAny, &PlatformSip::HandleReferReply},
            {S::SSReferCancelled, E::SEAny, &PlatformSip::HandleReferReply},
            {S::SSSentRefer, E::SEnotify, &PlatformSip::HandleNotify},
            {S::SSInTransfer, E::SEnotify, &PlatformSip::HandleNotify},
            {S::SSSentRegister, E::SE200ok, &PlatformSip::HandleRegisterOk},
            {S::SSSentRegister, E::SEAny, &PlatformSip::HandleRegister},
            {S::SSSentBusy, E::SEAny, &PlatformSip::HandleBusyAck},
            {S::SSRedirected, E::SEAny, &PlatformSip::HandleRedirectAck},
            {S::SSReady, E::SEoptions, &PlatformSip::HandleStandaloneOptions},
            {S::SSReady, E::SEnotify, &PlatformSip::HandleStandaloneNotify},
            {S::SSAnyState, E::SE481calltransactiondoesnotexist, &PlatformSip::HandleTransactionDoesNotExist},
            {S::SSAnyState, E::SEregister, &PlatformSip::HandleRegisterRequest},
            {S::SSSentSetMWINotify, E::SEAny, &PlatformSip::HandleSetMWIResult},
            {S::SSSentSetMWINotify, E::SE481calltransactiondoesnotexist, &PlatformSip::HandleSetMWIResult},
            // The time-outs, in every state: their handlers see whether
            // the state still wants them.
            {S::SSAnyState, E::SETimeoutInvite, &PlatformSip::HandleInviteTimeout},
            {S::SSAnyState, E::SETimeoutInviteError, &PlatformSip::HandleInviteErrorAck},
        };
        static_assert(sizeof(rows) / sizeof(rows[0]) == 46);
        for (const auto& row : rows) AddHandler(SipState(row.state), SipEvent(row.event), row.handler);
    });
}

void PlatformSip::AddHandler(const SipState& state, const SipEvent& event, Handler handler) {
    std::unique_lock<std::shared_mutex> hold(g_TransMutex);
    g_Transitions[Key(state.Get(), event.Get())] = handler;
}

PlatformSip::Handler PlatformSip::GetHandler(const SipState& state, const SipEvent& event) {
    std::shared_lock<std::shared_mutex> hold(g_TransMutex);
    for (int key : {Key(state.Get(), event.Get()), Key(SipState::SSAnyState, event.Get()),
                    Key(state.Get(), SipEvent::SEAny)}) {
        auto found = g_Transitions.find(key);
        if (found != g_Transitions.end() && found->second != nullptr) return found->second;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// The incoming store

std::string PlatformSip::GetIncoming(const std::string& eventName) const {
    const std::shared_ptr<const SipMessage> stored = GetStored(eventName);
    return stored != nullptr ? stored->Text() : std::string();
}

std::shared_ptr<const SipMessage> PlatformSip::GetStored(const std::string& eventName) const {
    std::lock_guard<std::mutex> hold(m_IncomingMutex);
    auto found = m_Incoming.find(eventName);
    return found == m_Incoming.end() ? nullptr : found->second.packet;
}

std::string PlatformSip::StoredHeader(const std::string& eventName, std::string_view name) const {
    const std::shared_ptr<const SipMessage> stored = GetStored(eventName);
    return stored != nullptr ? stored->Header(name) : std::string();
}

void PlatformSip::SetIncoming(const std::string& eventName, const std::string& text) {
    SetIncoming(eventName, std::make_shared<const SipMessage>(text));
}

void PlatformSip::SetIncoming(const std::string& eventName, std::shared_ptr<const SipMessage> packet) {
    std::lock_guard<std::mutex> hold(m_IncomingMutex);
    if (packet == nullptr) {
        m_Incoming.erase(eventName);
        return;
    }
    const long cseq = CSeqNumber(*packet);
    m_Incoming[eventName] = Stored{std::move(packet), cseq};
}

void PlatformSip::ClearIncoming() {
    std::lock_guard<std::mutex> hold(m_IncomingMutex);
    m_Incoming.clear();
}

long PlatformSip::CSeqNumber(const SipMessage& packet) { return atol(packet.Header("cseq").c_str()); }

std::string PlatformSip::CSeqMethod(const SipMessage& packet) {
    const std::string cseq = packet.Header("cseq");
    const size_t blank = cseq.find_last_of(" \t");
    return blank == std::string::npos ? std::string() : TarnUtils::ToUpper(cseq.substr(blank + 1));
}

// ---------------------------------------------------------------------------
// A queued message

CRV PlatformSip::ProcessMessage(ClientMessage* message) {
    if (message == nullptr) return CRV_FAILED;
    const char* copy = message->GetSourceCopy();
    const std::string source = copy != nullptr ? copy : "";
    // The router read the message already; what came another way is read now.
    auto read = std::dynamic_pointer_cast<const SipMessage>(message->GetAttachment());
    ProcessPacket(read != nullptr ? read : std::make_shared<const SipMessage>(message->GetText()), source);
    return CRV_OK;
}

void PlatformSip::ProcessPacket(const std::shared_ptr<const SipMessage>& read, const std::string& source) {
    const SipMessage& packet = *read;
    bool assigned = false;
    {
        std::lock_guard<std::mutex> hold(m_PendingMutex);
        if (!m_sPendingCallId.empty()) {
            m_Dialog.m_sCallId = m_sPendingCallId;
            m_sPendingCallId.clear();
            assigned = true;
        }
        if (m_bPendingClient) {
            if (m_pTcpClient != nullptr && m_pTcpClient != m_pPendingClient) RemovePlatformFromTcpClient(m_pTcpClient);
            m_pTcpClient = m_pPendingClient;
            m_bPendingClient = false;
        }
    }
    if (!packet.IsResponse() && OfAnotherDialog(packet)) {
        // Its tags name no dialog of ours: the call is not touched, its
        // resending goes on (an ACK is never answered).
        m_pChannel->log(LOG_INFO, "%s of another dialog (tags '%s', '%s')%s\n",
                        std::string(packet.Method()).c_str(), TagParam(packet.Header("to")).c_str(),
                        TagParam(packet.Header("from")).c_str(), packet.Method() == "ACK" ? " ignored" : ", answered 481");
        if (packet.Method() != "ACK") {
            SendPacket(MakeStatelessResponse(packet, "481 Call Leg/Transaction Does Not Exist"), m_Dialog.m_sReplyHost,
                       false);
        }
        return;
    }
    const SipEvent event = packet.Event();
    const std::string name = event.Get() == 0 ? std::string() : SipEvent::GetName(event.Get());
    const long cseq = CSeqNumber(packet);
    // A message heard before only asks for our answer again: what we resend
    // goes on (our 200 to an INVITE until its ACK, even when the caller
    // resends the INVITE because it heard none of our copies).
    const bool duplicate = !name.empty() && HeardBefore(name, cseq, packet);
    if (!duplicate) RemoveFromRetransm();
    if (event.Get() == 0) {
        m_pChannel->log(LOG_WARNING, "Ignoring unrecognized packet\n");
        return;
    }
    if (m_bMwiPending.load() && packet.Header("call-id") == m_sMwiCallId) {
        // The answer to our message-waiting NOTIFY: a dialog of its own,
        // kept apart from the call's stored messages.
        if (packet.StatusCode() >= 200) HandleSetMWIResult(packet, source, event);
        return;
    }
    // The router gave this channel the dialog; a wait request of the
    // application that ran in between does not make it idle again.
    if (assigned && m_pChannel->GetState() == CS_WAITING) m_pChannel->SetState(CS_IN_CALL);
    if (m_pChannel->GetState() == CS_WAITING && event.Get() != SipEvent::SEinvite && !m_bRegistering.load() &&
        m_State.Get() != SipState::SSSentSetMWINotify) {
        m_pChannel->log(LOG_WARNING, "Ignoring, state '%d', event '%s'\n", m_pChannel->GetState(), name.c_str());
        return;
    }
    if (duplicate) {
        m_pChannel->log(LOG_INFO, "Ignoring duplicate packet '%s' seq %ld\n", name.c_str(), cseq);
        // The peer did not hear our answer: it hears it again.
        const bool isResponse = packet.IsResponse();
        const bool okToInvite = isResponse && CSeqMethod(packet) == "INVITE";
        auto answer = m_Answers.find(isResponse ? (okToInvite ? std::string("SE200ok") : std::string()) : name);
        if (answer != m_Answers.end() && (!isResponse || event.Get() == SipEvent::SE200ok)) {
            SendOn(answer->second.text, answer->second.host, answer->second.port, m_Dialog.m_sCallId, false);
        }
        return;
    }
    m_pChannel->log(LOG_INFO, "==>Adding '%s'-\r\n%s' from '%s'\n", name.c_str(), packet.Text().c_str(),
                    source.c_str());
    SetIncoming(name, read);
    m_sCurrentEvent = name;
    const Handler handler = GetHandler(m_State, event);
    HandleGeneric(packet, event);
    if (handler != nullptr) {
        (this->*handler)(packet, source, event);
        return;
    }
    if (AnswerRequestWithoutRow(packet)) return;
    if (GeneralResponseHandling(packet, source, event)) {
        m_pChannel->log(LOG_INFO, "Handled by generic rules\n");
    } else {
        m_pChannel->log(m_State.Get() == SipState::SSReady ? LOG_INFO : LOG_WARNING,
                        "SIP transition not defined in %s, %s ignored\n", SipState::GetName(m_State.Get()).c_str(),
                        name.c_str());
    }
}

bool PlatformSip::HeardBefore(const std::string& name, long cseq, const SipMessage& packet) const {
    std::lock_guard<std::mutex> hold(m_IncomingMutex);
    auto found = m_Incoming.find(name);
    // A 200 to our CANCEL and a 200 to our INVITE share the number: the
    // method tells them apart.
    return found != m_Incoming.end() && found->second.cseq.has_value() && *found->second.cseq == cseq &&
           CSeqMethod(*found->second.packet) == CSeqMethod(packet);
}

void PlatformSip::ProcessTimeout(const SipEvent& event) {
    const Handler handler = GetHandler(m_State, event);
    if (handler == nullptr) {
        m_pChannel->log(LOG_INFO, "Time-out %s has no row in %s\n", SipEvent::GetName(event.Get()).c_str(),
                        SipState::GetName(m_State.Get()).c_str());
        return;
    }
    // A time-out is no message: its handlers read none.
    static const SipMessage none{std::string()};
    (this->*handler)(none, "", event);
}

// A request that names a dialog (a To tag) belongs to ours only with our
// tag in its To and the far end's in its From (RFC 3261 12.2.2). A dialog
// whose tags are not known yet takes what comes.
bool PlatformSip::OfAnotherDialog(const SipMessage& request) const {
    const std::string toTag = TagParam(request.Header("to"));
    const std::string ours = TagParam(m_Dialog.m_sLocalUri);
    if (toTag.empty() || ours.empty()) return false;
    if (toTag != ours) return true;
    const std::string theirs = TagParam(m_Dialog.m_sRemoteUri);
    return !theirs.empty() && TagParam(request.Header("from")) != theirs;
}

// A request of the dialog that no row of the state takes still gets an
// answer: a CANCEL that matches no INVITE waiting for its answer 481 (RFC
// 3261 9.2), a NOTIFY 200 when it reports on the REFER we sent, else 481
// (no subscription of ours, RFC 6665 4.1.3). False for what it leaves to
// the generic rules (an ACK, an INVITE).
bool PlatformSip::AnswerRequestWithoutRow(const SipMessage& request) {
    if (request.IsResponse()) return false;
    const std::string_view method = request.Method();
    if (method == "CANCEL") {
        m_pChannel->log(LOG_INFO, "CANCEL of no INVITE waiting in %s, answered 481\n",
                        SipState::GetName(m_State.Get()).c_str());
        SendPacket(MakeStatelessResponse(request, "481 Call Leg/Transaction Does Not Exist"), m_Dialog.m_sReplyHost,
                   false);
        return true;
    }
    if (method != "NOTIFY") return false;
    std::string package = Lower(request.Header("event"));
    package = Trim(package.substr(0, package.find(';')));
    if (package == "refer" && m_bInTransfer) {
        m_Dialog.m_sVia = GetVia(request);
        SendTemplate(SipTemplates::NotifyOk, false);
        return true;
    }
    m_pChannel->log(LOG_INFO, "NOTIFY of no subscription of ours ('%s') in %s, answered 481\n", package.c_str(),
                    SipState::GetName(m_State.Get()).c_str());
    SendPacket(MakeStatelessResponse(request, "481 Subscription Does Not Exist"), m_Dialog.m_sReplyHost, false);
    return true;
}

// The route set comes from the message that makes the dialog: the INVITE
// of a new call, or the 2xx to our INVITE. A target refresh (a re-INVITE,
// its answer) or the answer to any other request leaves it as it is.
bool PlatformSip::CreatesDialog(const SipMessage& packet, const SipEvent& event) const {
    const int32_t state = m_State.Get();
    if (event.Get() == SipEvent::SEinvite) return state == SipState::SSReady;
    if (event.Get() != SipEvent::SE200ok || CSeqMethod(packet) != "INVITE") return false;
    return state == SipState::SSSentInvite || state == SipState::SSSentCancel || state == SipState::SSSentCancelGotOk;
}

bool PlatformSip::HandleGeneric(const SipMessage& packet, const SipEvent& event) {
    if (CreatesDialog(packet, event)) SetRoute(packet);
    if (!m_Dialog.m_sRemoteUri.empty() && m_Dialog.m_sRemoteUri.find("tag=") == std::string::npos) {
        const std::string tag = ToTagItem(packet);
        if (!tag.empty()) {
            m_Dialog.m_sRemoteUri += ";" + tag;
            m_pChannel->log(LOG_INFO, "Added tag '%s' to remote uri\n", tag.c_str());
        }
    }
    const int code = SipEvent::GetResponseCode(event.Get());
    if (code == 401 || code == 407) ResubmitWithAuth(packet);
    return true;
}

bool PlatformSip::GeneralResponseHandling(const SipMessage& packet, const std::string&, const SipEvent& event) {
    const int code = SipEvent::GetResponseCode(event.Get());
    const bool isResponse = packet.IsResponse();
    if (m_State.Get() == SipState::SSSentBye && isResponse && packet.StatusCode() >= 200 &&
        CSeqMethod(packet) == "BYE") {
        HandleSentByeAck(packet, "", event);
        return true;
    }
    const bool sentInvite = m_State.Get() == SipState::SSSentInvite;
    const bool challenged = (code == 401 || code == 407) && m_bAuthResubmitted;
    const bool result = code == 401 || code == 407 || (sentInvite && code >= 101 && code <= 199 && code != 180);
    if (m_State.Get() == SipState::SSReinviting && isResponse && packet.StatusCode() >= 300 && !challenged) {
        // Our re-INVITE refused: acknowledged, and the call goes on.
        m_Dialog.m_nErrorSeq = static_cast<int>(CSeqNumber(packet));
        // The ACK goes to the URI the re-INVITE went to (the target).
        if (m_Dialog.m_sTarget.empty()) m_Dialog.m_sTarget = RemoteTarget();
        SendTemplate(SipTemplates::ErrorAck, false);
        m_State.Set(SipState::SSInCall);
        m_pChannel->log(LOG_INFO, "Reinvite refused with %d, call continues\n", packet.StatusCode());
        return true;
    }
    if (!sentInvite || code < 400 || code > 699 || challenged) return result;
    m_Dialog.m_nErrorSeq = static_cast<int>(CSeqNumber(packet));
    SendTemplate(SipTemplates::ErrorAck, false);
    // The real code, not the class's x00 its event may stand for.
    const int real = packet.StatusCode();
    const std::vector<std::string> items{std::to_string(real > 0 ? real : code)};
    m_pChannel->ProcessEvent(CE_CALL_ENDED, &items);
    // The call's end carries its cause: the final status as the far end gave it.
    const std::vector<std::string> cause{StatusText(std::string(packet.StartLine()))};
    m_pChannel->ProcessEvent(CE_CALL_GONE, &cause);
    m_pChannel->CleanupCall(true);
    return true;
}

std::string PlatformSip::StatusText(const std::string& response) {
    const size_t end = response.find_first_of("\r\n");
    std::string line = response.substr(0, end);
    if (line.compare(0, 8, "SIP/2.0 ") == 0) line.erase(0, 8);
    // Printable text only: it reaches scripts and their output lines.
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
    return Trim(line.substr(0, 120));
}

// ---------------------------------------------------------------------------
// Helpers of the handlers

std::string PlatformSip::TakeLocalTag() {
    return ";tag=" + std::to_string(TarnUtils::RandomId()) + "_" + std::to_string(TarnUtils::RandomId());
}

std::string PlatformSip::DefaultContact(bool withTransport) const {
    const bool overTcp = m_pTcpClient != nullptr;
    int port = 0;
    if (overTcp && m_pTcpHandler != nullptr) port = m_pTcpHandler->GetPort();
    if (!overTcp && m_pUdpHandler != nullptr) port = m_pUdpHandler->GetPort();
    std::string text = "\"VESK\" <sip:vesk@" + m_Dialog.m_sLocalIp + ":" + std::to_string(port);
    if (withTransport) text += std::string(";transport=") + (overTcp ? "tcp" : "udp");
    return text + ">";
}

void PlatformSip::ReleaseChannel() {
    m_pChannel->CleanupCall(true);
    m_pChannel->WaitCall();
}

void PlatformSip::EndWithEvents(int code, const char* line) {
    m_pChannel->SetState(CS_RELEASED);
    const std::vector<std::string> items{std::to_string(code)};
    m_pChannel->ProcessEvent(CE_CALL_ENDED, &items);
    m_pChannel->ProcessEvent(CE_CALL_GONE, nullptr);
    m_pChannel->log(LOG_INFO, "%s", line);
    ReleaseChannel();
}

void PlatformSip::StartAckWait() {
    if (m_nAckWaitTimer != 0) m_pChannel->CancelPlatformTimer(m_nAckWaitTimer);
    m_nAckWaitTimer = m_pChannel->StartPlatformTimer(kAckWaitMs, [this] {
        m_nAckWaitTimer = 0;
        const int32_t state = m_State.Get();
        if (state == SipState::SSSentInviteOk || state == SipState::SSSentBusy || state == SipState::SSRedirected ||
            state == SipState::SSSentInviteError || state == SipState::SSSentReinviteOk) {
            EndWithEvents(0, "No ACK within 32 s, channel released\n");
        }
    });
}

CRV PlatformSip::RejectSipCall() {
    ClearRoute();
    SendTemplate(SipTemplates::Rejection, false);
    m_State.Set(SipState::SSSentBusy);
    if (m_pTimer != nullptr) m_pTimer->CancelTimeouts(m_nInviteTimerId, ~0ULL);
    StartAckWait();
    return CRV_OK;
}

// ---------------------------------------------------------------------------
// Requests outside a call

void PlatformSip::HandleStandaloneOptions(const SipMessage& packet, const std::string&, const SipEvent& event) {
    const bool options = event.Get() == SipEvent::SEoptions;
    m_Dialog.m_sRemoteUri = packet.Header("from");
    m_Dialog.m_sLocalUri = packet.Header("to");
    if (m_Dialog.m_sLocalUri.find(";tag=") == std::string::npos) m_Dialog.m_sLocalUri += TakeLocalTag();
    m_Dialog.m_sContact = Option("Sip", "Contact");
    if (m_Dialog.m_sContact.empty()) m_Dialog.m_sContact = DefaultContact(false);
    SetIncoming("SEinvite", GetStored(SipEvent::GetName(event.Get())));
    m_Dialog.m_sVia = GetVia(packet);
    SetReplyAddress(packet, true);
    SendTemplate(options ? SipTemplates::OptionsOk : SipTemplates::NotifyOk, false);
    m_pChannel->log(LOG_INFO, "Replied to the out of call options packet\n");
    ReleaseChannel();
}

void PlatformSip::HandleStandaloneNotify(const SipMessage& packet, const std::string& source, const SipEvent& event) {
    HandleStandaloneOptions(packet, source, event);
}

void PlatformSip::HandleRegisterRequest(const SipMessage& packet, const std::string&, const SipEvent& event) {
    m_Dialog.m_sRejection = "488 Not Acceptable Here";
    m_Dialog.m_sRemoteUri = packet.Header("from");
    m_Dialog.m_sLocalUri = packet.Header("to");
    if (m_Dialog.m_sLocalUri.find(";tag=") == std::string::npos) m_Dialog.m_sLocalUri += TakeLocalTag();
    SetIncoming("SEinvite", GetStored(SipEvent::GetName(event.Get())));
    m_Dialog.m_sVia = GetVia(packet);
    SetReplyAddress(packet, false);
    RejectSipCall();
    m_pChannel->ProcessEvent(CE_CALL_GONE, nullptr);
}

void PlatformSip::HandleOptions(const SipMessage& packet, const std::string&, const SipEvent&) {
    m_Dialog.m_sVia = GetVia(packet);
    SetReplyAddress(packet, true);
    SendTemplate(SipTemplates::OptionsOk, false);
}

void PlatformSip::HandleBusyAck(const SipMessage&, const std::string&, const SipEvent& event) {
    EndWithEvents(SipEvent::GetResponseCode(event.Get()), "Busy acked, good buy\n");
}

void PlatformSip::HandleRedirectAck(const SipMessage&, const std::string&, const SipEvent& event) {
    EndWithEvents(SipEvent::GetResponseCode(event.Get()), "Redirect acked, good buy\n");
}

void PlatformSip::HandleTransactionDoesNotExist(const SipMessage&, const std::string&, const SipEvent& event) {
    EndWithEvents(SipEvent::GetResponseCode(event.Get()), "Transaction does not exist on far end - forget about it.\n");
}

void PlatformSip::HandleSentByeTrying(const SipMessage&, const std::string&, const SipEvent&) {}

void PlatformSip::HandleInviteError() {
    // A time-out that was on its way when the call was answered (or ended)
    // changes nothing.
    const int32_t state = m_State.Get();
    if (m_bAnswered || (state != SipState::SSSentTrying && state != SipState::SSSentRinging)) {
        m_pChannel->log(LOG_INFO, "Unanswered invite time-out in %s ignored\n", SipState::GetName(state).c_str());
        return;
    }
    m_State.Set(SipState::SSSentInviteError);
    SendTemplate(SipTemplates::InviteError, false);
    if (m_pTimer != nullptr) m_pTimer->AddTimeout(m_nInviteTimerId, kInviteErrorMs, "inc invite error", this);
    m_pChannel->log(LOG_INFO, "----End of HandleInviteError, state is %s\n", SipState::GetName(m_State.Get()).c_str());
}

void PlatformSip::HandleInviteTimeout(const SipMessage&, const std::string&, const SipEvent&) { HandleInviteError(); }

void PlatformSip::HandleInviteErrorAck(const SipMessage&, const std::string&, const SipEvent& event) {
    // The caller's ACK ends the call with "0"; the wait for it running out
    // with "200".
    const int code =
        event.Get() == SipEvent::SETimeoutInviteError ? kAckWaitEndCode : SipEvent::GetResponseCode(event.Get());
    const std::vector<std::string> items{std::to_string(code)};
    m_pChannel->ProcessEvent(CE_CALL_ENDED, &items);
    m_pChannel->ProcessEvent(CE_CALL_GONE, nullptr);
}

void PlatformSip::HandleSetMWIResult(const SipMessage& packet, const std::string&, const SipEvent& event) {
    ClearPlatform(packet.Header("call-id"), this);
    std::string result;
    if (event.Get() == SipEvent::SE200ok) {
        result = "ok";
    } else if (event.Get() == SipEvent::SE481calltransactiondoesnotexist) {
        result = "needs_subscription";
    } else {
        result = "failure(" + std::to_string(SipEvent::GetResponseCode(event.Get())) + ")";
    }
    m_pChannel->log(LOG_INFO, "Message is processed, state %s, evt %s, old call id '%s' erased\n",
                    SipState::GetName(m_State.Get()).c_str(), SipEvent::GetName(event.Get()).c_str(),
                    packet.Header("call-id").c_str());
    // An idle channel stays idle; a call goes on as it was.
    EndMwiWait(result);
}

// Our RTP port of the channel's ClientIn: the configured base (44000 when
// none) plus two per channel; 0 when the base is 0 (the system picks).
std::string PlatformSip::LocalRtpPort(bool warn) {
    if (warn && Option("Environment", "SpeakRtpPortBase").empty()) {
        m_pChannel->log(LOG_WARNING, "PlatformSip: Environment/SpeakRtpPortBase not specified, %s assumed\n", "44000");
    }
    return std::to_string(RtpPortOfChannel(44000));
}

int PlatformSip::RtpPortOfChannel(int defaultBase) {
    const std::string base = Trim(Option("Environment", "SpeakRtpPortBase"));
    if (base.empty()) return defaultBase + 2 * m_pChannel->GetNumber();
    const int first = atoi(base.c_str());
    return first == 0 ? 0 : first + 2 * m_pChannel->GetNumber();
}

// With a port the system picks, ClientIn listens before the answer goes,
// and the answer names the port it got.
void PlatformSip::OpenAnswerRtp() {
    if (m_bSdpReady || m_bAnswerRtpOpen || LocalRtpPort(false) != "0") return;
    auto* in = dynamic_cast<PlatformRtp*>(m_pChannel->GetEndpoint(ClassChannel::CLIENT_IN));
    if (in == nullptr) return;
    const std::string localDtmf = TarnUtils::ParseDtmfPayload(m_Dialog.m_sSdp);
    InitRtpStream(m_Dialog.m_sLocalIp.c_str(), 0, "ClientIn", 0, localDtmf.c_str());
    const int port = in->GetLocalRtpPort();
    if (port <= 0) {
        m_pChannel->log(LOG_WARNING, "No RTP port could be opened for the answer\n");
        return;
    }
    m_bAnswerRtpOpen = true;
    SetSdpPort(port);
    m_pChannel->log(LOG_INFO, "ClientIn listens on port %d, the answer names it\n", port);
}

// A new call offered on a free channel: 100 (and 180 over UDP), the SDP
// answer prepared, and event 1 with the calldata; the application answers.
void PlatformSip::HandleReadyInvite(const SipMessage& packet, const std::string&, const SipEvent&) {
    if (m_pTimer != nullptr) m_pTimer->AddTimeout(m_nInviteTimerId, kInviteErrorMs, "inc invite", this);
    m_bAnswered = false;
    m_Dialog.m_sRemoteUri = packet.Header("from");
    m_Dialog.m_sLocalUri = packet.Header("to");
    m_Dialog.m_sLocalIp = m_sViaIp.empty() ? TarnUtils::GetMyIpAddress() : m_sViaIp;
    m_sRemoteAddress = GetIpAddr(m_Dialog.m_sRemoteUri);
    m_Dialog.m_sContact = Option("Sip", "Contact");
    if (m_Dialog.m_sContact.empty()) m_Dialog.m_sContact = DefaultContact(true);

    m_sRemoteSdp = std::string(packet.Body());
    const long declared = atol(packet.Header("content-length").c_str());
    if (packet.Has("content-length") && static_cast<long>(packet.BytesAfterHeaders()) != declared) {
        m_pChannel->log(LOG_INFO, "Content length mismatch on invite %d-%ld\n",
                        static_cast<int>(packet.BytesAfterHeaders()), declared);
    }
    bool negotiated = false;
    ForgetSdpSession();
    m_Dialog.m_sSdp = NegotiateCoders(m_sRemoteSdp, m_Dialog.m_sLocalIp, LocalRtpPort(false), negotiated);
    // The offer as it came, for an application that makes its own answer.
    m_sReceivedSdp = m_sRemoteSdp;
    m_bSdpReady = false;

    SetReplyAddress(packet, false);
    m_Dialog.m_sVia = GetVia(packet);
    m_Dialog.m_sLocalUri += TakeLocalTag();
    m_pChannel->log(LOG_INFO, "Accepting, adding tag '%s'\n", m_Dialog.m_sLocalUri.c_str());

    ClassInstance* instance = m_pChannel->GetInstance();
    if (instance != nullptr && instance->GetState() == ClassInstance::IS_SHUTDOWN) {
        SendTemplate(SipTemplates::ServiceUnavailable, false);
        m_State.Set(SipState::SSReady);
        if (m_pTimer != nullptr) m_pTimer->CancelTimeouts(m_nInviteTimerId, ~0ULL);
        ReleaseChannel();
        return;
    }
    SendTemplate(SipTemplates::Trying, false);
    m_State.Set(SipState::SSSentTrying);
    int offeredPort = 0;
    if (Lower(m_sRemoteSdp).find("m=audio") != std::string::npos &&
        !TarnUtils::ParsePort(SdpWord(packet.Body(), "m=audio "), offeredPort)) {
        m_pChannel->log(LOG_WARNING, "Offered rtp port '%s' refused\n", SdpWord(packet.Body(), "m=audio ").c_str());
        m_Dialog.m_sRejection = "488 Not Acceptable Here";
        RejectSipCall();
        return;
    }
    if ((instance != nullptr && CountFreeChannels(instance, 1) == 0) || PlatformBaseCc::m_bBusyOut.load()) {
        m_Dialog.m_sRejection = "486 Busy Here";
        // A warning: whoever runs the engine sees the calls it turned away.
        m_pChannel->log(LOG_WARNING, "Call from %s refused: %s\n", m_Dialog.m_sRemoteUri.c_str(),
                        m_Dialog.m_sRejection.c_str());
        RejectSipCall();
        return;
    }
    if (m_pTcpClient == nullptr && Lower(Option("Sip", "SendRinging")) != "false") {
        SendTemplate(SipTemplates::Ringing, false);
        m_State.Set(SipState::SSSentRinging);
    }
    m_pChannel->SetState(CS_OFFERED);
    const std::vector<std::string> items{BuildCalldata(packet)};
    m_pChannel->ProcessEvent(CE_RING, &items);
    m_pChannel->log(LOG_INFO, "----End of HandleReadyInvite, state is %s\n", SipState::GetName(m_State.Get()).c_str());
}

// The caller acknowledged our 200: the streams start and the call is
// connected (event 2).
void PlatformSip::HandleSentInviteOkAck(const SipMessage& packet, const std::string&, const SipEvent&) {
    const std::string localPort = LocalRtpPort(true);
    const std::shared_ptr<const SipMessage> stored = GetStored("SEinvite");
    const std::string_view invite = stored != nullptr ? stored->Body() : std::string_view();
    std::string host = SdpWord(invite, "c=in ip4 ");
    if (host.empty()) {
        host = SdpWord(packet.Body(), "c=in ip4 ");
        m_pChannel->log(LOG_INFO, "Did not get the rtp host from INVITE, trying ACK\n");
    }
    std::string port = SdpWord(invite, "m=audio ");
    if (port.empty()) {
        port = SdpWord(packet.Body(), "m=audio ");
        m_pChannel->log(LOG_INFO, "Did not get the rtp port from INVITE, trying ACK\n");
    }
    int remotePort = 0;
    if (!TarnUtils::ParsePort(port, remotePort)) m_pChannel->log(LOG_WARNING, "Rtp port '%s' refused\n", port.c_str());
    m_nRemoteRtpPort = static_cast<unsigned long>(remotePort);
    m_sRemoteAddress = host;
    if (m_pTimer != nullptr) m_pTimer->CancelTimeouts(m_nInviteTimerId, ~0ULL);
    if (m_nAckWaitTimer != 0) m_pChannel->CancelPlatformTimer(m_nAckWaitTimer);
    m_nAckWaitTimer = 0;
    SetReplyAddress(packet, true);

    // The far end's telephone events: the number its SDP gives them at
    // 8000 Hz (an offer may name them at other rates too).
    std::string remoteDtmf = TelephoneEventPayload(invite);
    if (remoteDtmf.empty()) remoteDtmf = TarnUtils::ParseDtmfPayload(std::string(invite));
    if (remoteDtmf.empty()) {
        remoteDtmf = TelephoneEventPayload(packet.Body());
        if (remoteDtmf.empty()) remoteDtmf = TarnUtils::ParseDtmfPayload(std::string(packet.Body()));
        if (!remoteDtmf.empty()) {
            m_pChannel->log(LOG_INFO, "Got dtmf payload of '%s' from the ACK packet\n", remoteDtmf.c_str());
        }
    }
    const std::string localDtmf = TarnUtils::ParseDtmfPayload(m_Dialog.m_sSdp);
    if (m_bAnswerRtpOpen) {
        m_pChannel->log(LOG_INFO, "ClientIn listens since the answer\n");
    } else {
        InitRtpStream(m_Dialog.m_sLocalIp.c_str(), atoi(localPort.c_str()), "ClientIn", 0, localDtmf.c_str());
    }
    int block = atoi(Option("Sip", "FileBlockSize").c_str());
    if (block <= 0) block = 400;
    InitRtpStream(host.c_str(), static_cast<int>(m_nRemoteRtpPort), "ClientOut", block, remoteDtmf.c_str());
    if (m_State.Get() != SipState::SSSentBye) {
        m_pChannel->SetState(CS_IN_CALL);
        const std::vector<std::string> items{BuildConnectData(packet)};
        m_pChannel->ProcessEvent(CE_CONNECTED, &items);
        m_State.Set(SipState::SSInCall);
    }
    m_pChannel->log(LOG_INFO, "----End of HandleSentOkAck, state is %s\n", SipState::GetName(m_State.Get()).c_str());
}

// The caller gives up before the call is connected: 487 to its INVITE,
// 200 to the CANCEL; the ACK of the 487 ends the call.
void PlatformSip::HandleCancel(const SipMessage& packet, const std::string&, const SipEvent&) {
    m_State.Set(SipState::SSCancelingInvite);
    if (m_pTimer != nullptr) m_pTimer->CancelTimeouts(m_nInviteTimerId, ~0ULL);
    RemoveFromRetransm();
    m_Dialog.m_sVia = GetVia(packet);
    SendTemplate(SipTemplates::RequestTerminated, false);
    SendTemplate(SipTemplates::CancelOk, false);
    const std::vector<std::string> items{"0"};
    m_pChannel->ProcessEvent(CE_CALL_ENDED, &items);
}

void PlatformSip::HandleSentCancelOkAck(const SipMessage&, const std::string&, const SipEvent&) {
    m_pChannel->log(LOG_INFO, "Invite sequence canceled\n");
    m_State.Set(SipState::SSReady);
    m_pChannel->SetState(CS_RELEASED);
    const std::vector<std::string> none;
    m_pChannel->ProcessEvent(CE_CALL_GONE, &none);
}

// Where a request of the dialog goes (its request URI): the far end's
// Contact, of its INVITE or of its 200 to ours, else its URI.
std::string PlatformSip::RemoteTarget() {
    std::string target = StoredHeader("SEinvite", "contact");
    if (target.empty()) target = StoredHeader("SE200ok", "contact");
    if (target.empty()) target = m_Dialog.m_sRemoteUri;
    return StripBrackets(StripUpToBrackets(target));
}

// We hang up a connected call: a BYE to the caller's Contact, resent
// until it is answered.
void PlatformSip::SendBye() {
    m_pChannel->log(LOG_INFO, "----Start of HangupCall, state is %s\n", SipState::GetName(m_State.Get()).c_str());
    m_Dialog.m_sTarget = RemoteTarget();
    m_pChannel->log(LOG_INFO, "Set target to be '%s'\n", m_Dialog.m_sTarget.c_str());
    m_Dialog.m_sVia = NewVia(m_Dialog.m_sLocalIp);
    m_State.Set(SipState::SSSentBye);
    SendTemplate(SipTemplates::Bye, m_pTcpClient == nullptr);
}

// A final answer to our BYE, whatever its code, ends the call.
void PlatformSip::HandleSentByeAck(const SipMessage& packet, const std::string&, const SipEvent& event) {
    const int real = packet.StatusCode();
    const int code = real > 0 ? real : SipEvent::GetResponseCode(event.Get());
    m_pChannel->SetState(CS_RELEASED);
    const std::vector<std::string> items{std::to_string(code)};
    m_pChannel->ProcessEvent(CE_CALL_ENDED, &items);
    m_pChannel->ProcessEvent(CE_CALL_GONE, nullptr);
    m_pChannel->CleanupCall(true);
    m_State.Set(SipState::SSReady);
    m_bRequestPending = false;
    m_pChannel->log(LOG_INFO, "----End of HandleSentByeAck, state is %s\n", SipState::GetName(m_State.Get()).c_str());
}

// The far end hangs up.
void PlatformSip::HandleInCallBye(const SipMessage& packet, const std::string&, const SipEvent&) {
    m_pChannel->log(LOG_INFO, "----Start of HandleInCallBye, state is %s\n", SipState::GetName(m_State.Get()).c_str());
    SetReplyAddress(packet, true);
    m_State.Set(SipState::SSReady);
    if (m_pTimer != nullptr) m_pTimer->CancelTimeouts(m_nInviteTimerId, ~0ULL);
    m_Dialog.m_sVia = GetVia(packet);
    SendTemplate(SipTemplates::ByeOk, false);
    m_pChannel->SetState(CS_RELEASED);
    const std::vector<std::string> items{"0"};
    m_pChannel->ProcessEvent(CE_CALL_ENDED, &items);
    m_pChannel->ProcessEvent(CE_CALL_GONE, nullptr);
    m_pChannel->log(LOG_INFO, "----End of HandleInCallBye, state is %s\n", SipState::GetName(m_State.Get()).c_str());
}
