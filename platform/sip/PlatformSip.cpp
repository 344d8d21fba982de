// The platform object: statics, construction, the instance's start, the
// end of a call, and the small operations of the three faces.
#include "PlatformSip.h"

#include <cstdlib>

#include "ClassChannel.h"
#include "ClassInstance.h"
#include "PlatformRtp.h"
#include "SipLog.h"
#include "SipRetransmitter.h"
#include "SipTemplates.h"
#include "TarnLog.h"
#include "TarnParameters.h"
#include "TarnTimer.h"
#include "TarnUtils.h"
#include "TcpClient.h"
#include "TcpHandler.h"
#include "UdpHandler.h"
#include "platform/Clock.h"

// Carries the life of a platform and of its call, apart from the SIP messages themselves. The
// statics exist once per process: the first platform made with an instance starts the timer,
// FinishInitialization makes the handlers and the retransmitter, AllowCalls sets the handlers
// running, and the destructors count them down again. AnswerCall and HangupCall choose their step
// by the dialog's state, and CleanupCall brings the object back to SSReady for the next call.
// Dialog time-outs are posted to the channel's thread, so that the dialog is worked on there.
ClassInstance* PlatformSip::m_pInstance = nullptr;
SipRetransmitter* PlatformSip::m_pRetransmitter = nullptr;
TarnTimer* PlatformSip::m_pTimer = nullptr;
std::atomic<int> PlatformSip::m_nRefCtr{0};
std::string PlatformSip::m_sRedirectAddress;
std::mutex PlatformSip::m_RedirectMutex;

namespace {

// Guards the process-wide objects that platforms share (the timer, the
// retransmitter, the instance handlers) while they are made and dropped.
std::mutex g_SharedMutex;
// One id per platform for its whole life, not one per call; CancelTimeouts finds the platform's
// time-outs by it. Atomic because the constructor draws it outside g_SharedMutex.
std::atomic<uint64_t> g_NextTimerId{1000000};

bool IsLoopback(const std::string& ip) { return ip.compare(0, 4, "127.") == 0; }

}  // namespace

PlatformSip::PlatformSip(ClassChannel* channel, PlatformBaseCc*& callControl, PlatformBaseMedia*& media)
    : PlatformBase(channel, "PlatformSip"), PlatformBaseCc(channel), PlatformBaseMedia(channel) {
    ClassInstance* instance = channel->GetInstance();
    {
        std::lock_guard<std::mutex> hold(g_SharedMutex);
        if (m_pInstance == nullptr) m_pInstance = instance;
        if (m_pTimer == nullptr && instance != nullptr) {
            m_pTimer = new TarnTimer(instance->GetName() + "-sip-timer", instance->GetConfig());
            m_pTimer->RegisterTimeoutHandler(&PlatformSip::HandleSipTimeout);
            m_pTimer->Run();
        }
        // Raised under the same lock that made the timer, so a destructor on another thread cannot
        // see a count of zero and delete the timer just found here.
        ++m_nRefCtr;
    }
    m_nInviteTimerId = g_NextTimerId++;
    m_sViaIp = Option("Sip", "ViaIp");
    m_Dialog.m_sLocalIp = m_sViaIp.empty() ? TarnUtils::GetMyIpAddress() : m_sViaIp;
    m_Dialog.m_sReplyHost.clear();
    m_Dialog.m_nReplyPort = 5060;
    const long words = atol(Option("Sip", "FileBlockSize").c_str());
    // An option without a number, or with a negative one, gives an empty block: atol returns 0 for
    // text it cannot read.
    m_FileBlock.assign(words > 0 ? static_cast<size_t>(words) : 0, 0);
    // One object serves both faces, so the caller gets the same platform under two types and must
    // delete it once.
    callControl = this;
    media = this;
    m_pChannel->log(LOG_INFO, "Created SIP platform at %p, med strm %d\n", static_cast<void*>(this), 0);
}

// Takes this object out of everything that could still reach it, such as conferences, the
// retransmitter, the timer and the call tables, before the shared objects are released. Turned
// round, a late time-out or message could arrive at a half-destroyed platform.
PlatformSip::~PlatformSip() {
    LeaveConferencesForGood();
    RemoveFromRetransm();
    if (m_pTimer != nullptr) m_pTimer->CancelTimeouts(m_nInviteTimerId, ~0ULL);
    RemovePlatformFromTcpClient(m_pTcpClient);
    {
        std::lock_guard<std::mutex> hold(m_PendingMutex);
        if (m_bPendingClient) RemovePlatformFromTcpClient(m_pPendingClient);
    }
    ClearPlatformEverywhere(this);
    std::lock_guard<std::mutex> hold(g_SharedMutex);
    // With 30 platforms sharing a handler its count is 30, and the destructor that brings it to 0
    // deletes it. The counting is under g_SharedMutex, as two destructors may run at once.
    if (m_pUdpHandler != nullptr && --m_pUdpHandler->m_nUsers == 0) delete m_pUdpHandler;
    if (m_pTcpHandler != nullptr && --m_pTcpHandler->m_nUsers == 0) delete m_pTcpHandler;
    // Only a platform that FinishInitialization counted may lower the count; one destroyed earlier
    // would otherwise take away the share of another.
    if (m_bCountedRetransmitter && m_pRetransmitter != nullptr && --m_pRetransmitter->m_nUsers == 0) {
        delete m_pRetransmitter;
        m_pRetransmitter = nullptr;
    }
    // The shared timer goes with the last platform, not with each one.
    if (--m_nRefCtr == 0) {
        delete m_pTimer;
        m_pTimer = nullptr;
        m_pInstance = nullptr;
    }
}

std::string PlatformSip::Option(const std::string& section, const std::string& key) const {
    ClassInstance* instance = m_pChannel->GetInstance();
    return instance != nullptr ? instance->GetOption(section, key) : std::string();
}

std::string PlatformSip::GetAsString() {
    return "PlatformSip chan " + std::to_string(m_pChannel->GetNumber()) + " " + SipState::GetName(m_State.Get()) +
           " '" + m_Dialog.m_sCallId + "'";
}

// ---------------------------------------------------------------------------
// Start-up

void PlatformSip::InitStatic() { InitStaticTables(); }

// Called on one platform, it works for the whole instance: one UDP and one TCP handler are made
// and handed to the channels whose call control is a PlatformSip. Their Run is not called here but
// in AllowCalls, after the set-up is complete.
void PlatformSip::FinishInitialization() {
    ClassInstance* instance = m_pChannel->GetInstance();
    if (instance == nullptr) return;
    // A port that is no port opens nothing, said once per instance.
    auto port = [this](const char* key) {
        long long value = -1;
        const std::string line = TarnUtils::ConfigNumber(std::string("Sip/") + key, Option("Sip", key), 0, 65535, value);
        if (!line.empty() && m_pChannel->GetNumber() == 0) SipLog(LOG_ERROR, "%s", line.c_str());
        return static_cast<int>(value);
    };
    const int udpPort = port("UdpPort");
    const int tcpPort = port("TcpPort");
    const std::string bindIp = IsLoopback(m_sViaIp) ? m_sViaIp : "";
    UdpHandler* udp = udpPort < 0 ? nullptr : new UdpHandler(instance, udpPort, bindIp);
    TcpHandler* tcp = tcpPort < 0 ? nullptr : new TcpHandler(instance, tcpPort, bindIp);
    {
        std::lock_guard<std::mutex> hold(g_SharedMutex);
        if (m_pRetransmitter == nullptr) {
            m_pRetransmitter = new SipRetransmitter(instance);
            m_pRetransmitter->Run();
        }
        for (ClassChannel* channel : instance->GetChannels()) {
            auto* platform = dynamic_cast<PlatformSip*>(channel->GetCallControl());
            if (platform == nullptr) continue;
            // Raised once per platform that gets the handlers, to match the one step down in each
            // destructor.
            if (udp != nullptr) ++udp->m_nUsers;
            if (tcp != nullptr) ++tcp->m_nUsers;
            platform->m_pUdpHandler = udp;
            platform->m_pTcpHandler = tcp;
            ++m_pRetransmitter->m_nUsers;
            platform->m_bCountedRetransmitter = true;
        }
    }
    // The layer lets calls in (instance state 3) when it hears that the
    // system is ready; the platform leaves the state to it.
    ProcessPlatformEvent(1, instance, "Set:System ready");
    ProcessPlatformEvent(2, instance, "Set:Primary mode");
    m_pChannel->log(LOG_INFO, "Started event thread, ready to go\n");
}

void PlatformSip::AllowCalls() {
    if (!Option("Sip-Reg", "Target").empty()) RequestRegistration(3000);
    // The handlers are shared, so this may be reached again for another channel. Run is called
    // only if the handler is not running and has not looped before; one that has been stopped is
    // not started anew.
    if (m_pTcpHandler != nullptr && !m_pTcpHandler->IsRunning() && m_pTcpHandler->GetLoopCount() == 0) {
        m_pTcpHandler->Run();
    }
    if (m_pUdpHandler != nullptr && !m_pUdpHandler->IsRunning() && m_pUdpHandler->GetLoopCount() == 0) {
        m_pUdpHandler->Run();
    }
}

void PlatformSip::UseHandlers(UdpHandler* udp, TcpHandler* tcp) {
    m_pUdpHandler = udp;
    m_pTcpHandler = tcp;
    if (udp != nullptr) ++udp->m_nUsers;
    if (tcp != nullptr) ++tcp->m_nUsers;
}

// ---------------------------------------------------------------------------
// Faces

// Waiting for the next call: no endpoint of the channel keeps a socket of
// the last one (those a call's end closed already cost nothing here).
CRV PlatformSip::WaitCall() {
    for (int endpoint : {ClassChannel::CLIENT_IN, ClassChannel::CLIENT_OUT, ClassChannel::SERVER_IN,
                         ClassChannel::SERVER_OUT}) {
        auto* rtp = dynamic_cast<PlatformRtp*>(m_pChannel->GetEndpoint(endpoint));
        if (rtp == nullptr) continue;
        if (rtp->HasInputSockets()) rtp->CloseInputSockets();
        if (rtp->HasOutputSockets()) rtp->CloseOutputSockets();
    }
    return CRV_OK;
}

CRV PlatformSip::AnswerCall(TarnParameters*) {
    // There must be an offered call still waiting for its final answer. In another state nothing
    // is sent or changed.
    const int32_t state = m_State.Get();
    if (state != SipState::SSSentTrying && state != SipState::SSSentRinging) {
        m_pChannel->log(LOG_WARNING, "AnswerCall: no call offered in %s\n", SipState::GetName(state).c_str());
        return CRV_FAILED;
    }
    // The unanswered-call time-out ends here: a late one must not send a
    // 487 after our 200.
    m_bAnswered = true;
    m_bConfConnected = true;
    if (m_pTimer != nullptr) m_pTimer->CancelTimeouts(m_nInviteTimerId, ~0ULL);
    // An answer the application made goes out as it stands.
    if (m_bSdpReady) m_Dialog.m_sSdp = m_sOutgoingSdp;
    OpenAnswerRtp();
    // The state moves before the 200 goes out, so that an ACK arriving at once meets a dialog that
    // expects it. The wait for the ACK starts after the sending.
    m_State.Set(SipState::SSSentInviteOk);
    const std::shared_ptr<const SipMessage> invite = GetStored("SEinvite");
    SetReplyAddress(invite != nullptr ? *invite : SipMessage(""), false);
    SendTemplate(SipTemplates::InviteOk, true);
    StartAckWait();
    m_pChannel->log(LOG_INFO, "----End of AnswerCall, state is %s\n", SipState::GetName(m_State.Get()).c_str());
    return CRV_OK;
}

// States in which the dialog is confirmed and a BYE is the way to end it. The transfer states
// belong here because a REFER runs inside the call's own dialog, which lasts until a BYE.
bool PlatformSip::InConfirmedDialog(int32_t state) {
    switch (state) {
        case SipState::SSInCall:
        case SipState::SSInTransfer:
        case SipState::SSSentRefer:
        case SipState::SSReferCancelled:
            return true;
        default:
            return false;
    }
}

// Four ways out, by state: an offered call is refused, an unanswered INVITE is cancelled, a
// confirmed dialog gets a BYE, and whatever is left ends locally. The first three return early;
// only the last raises the two end events in this method.
CRV PlatformSip::HangupCall(bool) {
    // Whatever ends the call, it is ours to end now.
    m_bRequestPending = true;
    const int32_t state = m_State.Get();
    // m_bAnswered is tested as well as the state, since AnswerCall sets it before the state moves
    // on; from then on a 487 would contradict the 200.
    if (!m_bAnswered && (state == SipState::SSSentTrying || state == SipState::SSSentRinging)) {
        // An offered call is refused with a final 487 (no BYE on an early
        // dialog); its ACK, or the wait for it, ends the call.
        m_pChannel->log(LOG_INFO, "----Start of HangupCall, state is %s\n", SipState::GetName(state).c_str());
        if (m_pTimer != nullptr) m_pTimer->CancelTimeouts(m_nInviteTimerId, ~0ULL);
        HandleInviteError();
        return CRV_OK;
    }
    if (state == SipState::SSSentInvite && !m_Dialog.m_sCallId.empty()) {
        // Our INVITE is unanswered: after any provisional answer it is
        // cancelled (CSeq of the INVITE); before one, nothing may be sent.
        const bool provisional = GotProvisional();
        m_bRequestPending = true;
        // If there was no provisional answer, or the CANCEL could not be sent, control falls
        // through to the local end below.
        if (provisional && SendCancel()) return CRV_OK;
        if (!provisional) m_pChannel->log(LOG_INFO, "No 100 trying to invite yet, will not cancel\n");
    } else if (InConfirmedDialog(state) && !m_Dialog.m_sCallId.empty() && HasTransport()) {
        // Also with a transfer under way: the far end is told, or it keeps
        // a call we dropped (and its BYE gets a 481).
        SendBye();
        return CRV_OK;
    }
    RemovePlatformFromTcpClient(m_pTcpClient);
    m_pTcpClient = nullptr;
    m_pChannel->ProcessEvent(CE_CALL_ENDED, nullptr);
    // The order counts: EventHook leaves the conference on CE_CALL_ENDED and has the call cleaned
    // up on CE_CALL_GONE.
    m_pChannel->ProcessEvent(CE_CALL_GONE, nullptr);
    return CRV_OK;
}

CRV PlatformSip::Rtp(const TarnParameters*) {
    m_pChannel->log(LOG_INFO, "Sip platform itself does not support rtp\n");
    return CRV_OK;
}

// SIP takes a registration back with an expiry of zero. The check for channel 0 keeps the other
// channels from repeating the request.
void PlatformSip::RequestShutdown() {
    // The first platform told of the shutdown unregisters.
    if (IsRegistered() && m_pChannel->GetNumber() == 0) Register(0);
}

long PlatformSip::GetLastActivityTime() { return tarn::plat::Clock::WallSeconds(); }

std::string PlatformSip::GetThreadId(long threadId) {
    std::string result;
    if (m_pTcpHandler != nullptr && m_pTcpHandler->GetThreadId() == threadId) result = "tcph";
    if (m_pUdpHandler != nullptr && m_pUdpHandler->GetThreadId() == threadId) result = "udph";
    if (m_pRetransmitter != nullptr && m_pRetransmitter->GetThreadId() == threadId) result = "retr";
    return result;
}

CRV PlatformSip::GetChanData(ChanData item, unsigned long& value) {
    CRV result = CRV_OK;
    switch (item) {
        case CD_HOST:
            // The number carries a pointer to the member string, which the caller has to cast
            // back. It holds as long as the platform lives, but CleanupCall empties the string.
            value = reinterpret_cast<uintptr_t>(&m_sRemoteAddress);
            break;
        case CD_PORT:
            value = m_nRemoteRtpPort;
            break;
        case CD_SIMULATED:
            value = 0;  // a call of this platform is a real one
            break;
        default:
            result = CRV_FAILED;
    }
    m_pChannel->log(LOG_INFO, "GetChanData %d/%ld - %d\n", static_cast<int>(item), static_cast<long>(value), result);
    return result;
}

bool PlatformSip::EventHook(ClassEvent event, std::vector<std::string>&) {
    if (event == CE_DIGIT_AVAIL) EndRecordingOnKey();
    if (event == CE_CALL_ENDED) LeaveConferenceAtCallEnd();
    if (event == CE_CALL_GONE) {
        RemovePlatformFromTcpClient(m_pTcpClient);
        m_pTcpClient = nullptr;
        m_pChannel->CleanupCall(true);
    }
    return false;
}

void PlatformSip::ExecutePlatformCmd(const std::vector<std::string>& words) {
    TarnLog* log = g_pLog;
    if (log == nullptr) return;
    // The command is the third word and its argument the fourth, hence at least three words.
    if (words.size() < 3) {
        log->log(LOG_WARNING, "What would you like the RTP platform to do?\n");
        return;
    }
    const std::string& command = words[2];
    if (command == "display") {
        const std::string what = words.size() > 3 ? words[3] : "";
        if (what == "sizes") {
            log->log(LOG_WARNING, "Sizes: calls %d, olist %d, mstrm %d, conf %d, coders %d\n",
                     static_cast<int>(CountCalls()), static_cast<int>(CountOutgoing()), 0,
                     static_cast<int>(CountConferences()), 0);
        } else if (what == "clients") {
            if (m_pTcpHandler == nullptr) {
                log->log(LOG_WARNING, "TCP handler is not active\n");
            } else {
                m_pTcpHandler->LogClients(log);
            }
        } else if (what == "calls") {
            LogPlatforms(log);
        } else if (what == "conferences") {
            LogConferences(log);
        } else {
            log->log(LOG_WARNING, "Display what?\n");
        }
    } else if (command == "redirect") {
        std::lock_guard<std::mutex> hold(m_RedirectMutex);
        if (words.size() > 3) {
            m_sRedirectAddress = words[3];
            // The port is typed after a bar: host|5070 is stored as host:5070.
            TarnUtils::Replace(m_sRedirectAddress, "|", ":", true);
            log->log(LOG_WARNING, "Set redirect location to '%s'\n", m_sRedirectAddress.c_str());
        } else {
            m_sRedirectAddress.clear();
            log->log(LOG_WARNING, "Redirect location cleared\n");
        }
    }
}

// ---------------------------------------------------------------------------
// End of a call

CRV PlatformSip::CleanupCall(bool) {
    RemoveFromConference();
    ClearRoute();
    m_pChannel->log(LOG_INFO, "Cleaning channel\n");
    // Over UDP the far end may not have heard our last answers: it sends
    // its request again and hears them again. Kept before the call leaves
    // the table, so that no copy finds neither.
    if (m_pTcpClient == nullptr && m_pUdpHandler != nullptr && !m_Dialog.m_sCallId.empty()) {
        m_pUdpHandler->m_EndedCalls.Remember(m_Dialog.m_sCallId, FinalAnswers(), tarn::plat::Clock::MonoMicros());
    }
    // The table is keyed by the call id, so both entries, for example abc and abc_1, have to go
    // before the id is cleared further down.
    ClearPlatform(m_Dialog.m_sCallId, this);
    ClearPlatform(m_Dialog.m_sCallId + "_1", this);
    ClearIncoming();
    m_Answers.clear();
    m_Dialog.m_nNextSeq = 1;
    m_Dialog.m_sLocalIp = m_sViaIp.empty() ? TarnUtils::GetMyIpAddress() : m_sViaIp;
    RemoveFromRetransm();
    CleanupEndpoints();
    m_pChannel->log(LOG_INFO, "Cleaning up the call\n");
    m_Dialog.m_sRejection.clear();
    m_sPlatformRedirect.clear();
    m_bSdpReady = false;
    // The timer id is the platform's and not the call's: a time-out left over would strike the
    // next call.
    if (m_pTimer != nullptr) m_pTimer->CancelTimeouts(m_nInviteTimerId, ~0ULL);
    if (m_nAckWaitTimer != 0) {
        m_pChannel->CancelPlatformTimer(m_nAckWaitTimer);
        m_nAckWaitTimer = 0;
    }
    m_nSilenceThreshold = 20000;
    m_Dialog.m_nReferSeq = 0;
    PlatformBaseMedia::CleanupCall(true);
    m_State.Set(SipState::SSReady);
    m_pChannel->log(LOG_INFO, "Channel cleaned\n");
    // A connection no call uses any more may be reaped.
    RemovePlatformFromTcpClient(m_pTcpClient);
    m_pTcpClient = nullptr;
    m_Dialog.m_sCallId.clear();
    m_Dialog.m_sRemoteUri.clear();
    m_Dialog.m_sLocalUri.clear();
    m_Dialog.m_sContact.clear();
    m_Dialog.m_sTarget.clear();
    m_Dialog.m_sVia.clear();
    m_Dialog.m_sReferTo.clear();
    m_Dialog.m_sSdp.clear();
    ForgetSdpSession();
    m_Dialog.m_sReplyHost.clear();
    m_Dialog.m_nReplyPort = 5060;
    m_bRequestPending = false;
    m_sRemoteAddress.clear();
    m_nRemoteRtpPort = 0;
    m_sLastRequest.clear();
    m_bAuthResubmitted = false;
    m_bBlindTransfer = false;
    m_bTransferConnected = false;
    m_bInTransfer = false;
    // This request has a call id of its own in the table, which the clearing above did not cover;
    // its timer goes too, before it can fire into the next call.
    if (m_bMwiPending.load()) {
        ClearPlatform(m_sMwiCallId, this);
        if (m_nMwiTimer != 0) m_pChannel->CancelPlatformTimer(m_nMwiTimer);
        m_nMwiTimer = 0;
        m_bMwiPending = false;
    }
    return CRV_OK;
}

// ---------------------------------------------------------------------------
// Transports of a call

void PlatformSip::SetTcpClient(TcpClient* client) { m_pTcpClient = client; }

void PlatformSip::AddPlatformToTcpClient(TcpClient* client) {
    if (client != nullptr) client->AddPlatform(this);
}

void PlatformSip::RemovePlatformFromTcpClient(TcpClient* client) {
    if (client != nullptr) client->RemovePlatform(this);
}

// ---------------------------------------------------------------------------
// The shared timer

void PlatformSip::HandleSipTimeout(uint64_t, const std::string& name, void* user) {
    // Registration concerns the whole process and not one platform, so it is dealt with before the
    // user pointer is looked at.
    if (name == "sip registration") {
        SipLog(LOG_INFO, "Requesting sip registration\n");
        // Zero takes the registration back while the system is busied out, as in RequestShutdown.
        Register(PlatformBaseCc::m_bBusyOut.load() ? 0 : -1);
        return;
    }
    auto* platform = static_cast<PlatformSip*>(user);
    if (platform == nullptr) return;
    // The time-out names the timer keeps become the dialog's events, run
    // through the transition table on the channel's thread.
    static const struct {
        const char* name;
        int32_t event;
    } timeouts[] = {{"inc invite", SipEvent::SETimeoutInvite}, {"inc invite error", SipEvent::SETimeoutInviteError}};
    for (const auto& timeout : timeouts) {
        if (name != timeout.name) continue;
        const SipEvent event(timeout.event);
        // The event is captured by value, as the task runs later on the channel's thread, after
        // this function may have returned.
        platform->PostToChannel([platform, event] { platform->ProcessTimeout(event); });
        return;
    }
}

void PlatformSip::PostToChannel(std::function<void()> task) {
    ClassInstance* instance = m_pChannel->GetInstance();
    if (instance == nullptr) {
        m_pChannel->Post(std::move(task));
        return;
    }
    ClassChannel* channel = m_pChannel;
    // The inner lambda holds the task by reference, so IfListed has to run it before it returns.
    // Posting through the instance ties the task to a channel that is still on its list.
    instance->IfListed(channel, [channel, &task] { channel->Post(std::move(task)); });
}

// A request not named here counts as one that does not return at once, so a new request has to be
// added to the list if it does.
bool PlatformSip::ReturnsAtOnce(ClassClientRequest request) const {
    switch (request) {
        case CCR_ANSWER:
        case CCR_WAIT_CALL:
        case CCR_DROP:
        case CCR_HANGUP:
        case CCR_PLAY:
        case CCR_STOP_PLAY:
        case CCR_STOP_MEDIA:
        case CCR_CLEAR_DIGITS:
        case CCR_DIAL:
        case CCR_RECORD:
        case CCR_RECORD_CONFIRM:
            return true;
        default:
            return false;
    }
}

// C linkage keeps the name unmangled, so that the library can be searched for it by name at run
// time. A null channel is turned away first, because the constructor reads the channel at once.
extern "C" PlatformBase* CreateObject(ClassChannel* channel, PlatformBaseCc*& callControl, PlatformBaseMedia*& media) {
    if (channel == nullptr) return nullptr;
    return new PlatformSip(channel, callControl, media);
}
