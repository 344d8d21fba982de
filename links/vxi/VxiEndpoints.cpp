// The speech services of a session (see VxiEndpoints.h): the choice of
// synthesizer and recognizer by capability, the change from one to the
// next, and the state table that carries the change through the MRCP and
// RTP answers.
#include "VxiEndpoints.h"

#include "ClassChannel.h"
#include "ClassInstance.h"
#include "ClassVormManager.h"
#include "Manager.h"
#include "VxiClient.h"
#include "VxiSession.h"
#include "VxiTalkItem.h"

namespace {

// Bounds both ways of waiting for an endpoint change: the blocking wait of SetCurrentEndpoint and
// the session timer set for a synthesizer when the caller does not wait.
constexpr uint32_t kEndpointWaitMs = 11003;
constexpr int kStateLog = 10590;

std::string Joined(const std::vector<std::string>& list) {
    std::string text;
    for (const std::string& item : list) text += (text.empty() ? "" : ",") + item;
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// The state table

const std::vector<VxiEndpoints::Row>& VxiEndpoints::Table() {
    typedef VxiState S;
    typedef VxiStateEvent E;
    // Built once, at the first call, and shared by reference afterwards. A row without a handler
    // only moves the state; the request whose answer drives the next row is made elsewhere, as
    // SetCurrentEndpoint does with EndSession before it fires SpeakChange.
    static const std::vector<Row> rows = {
        // The call
        {Any, E::AutoAnswer, nullptr, S::Answering},
        {int(S::Answering), E::Connected, &VxiClient::HandleCallStart, S::Ready},
        {Any, E::ManualAnswer, nullptr, S::Ready},
        {Any, E::PageLaunched, nullptr, S::Ready},
        // Recognizer: the old one's audio and MRCP session end, then the
        // new one's MRCP session, then the caller's audio out to it.
        {int(S::Ready), E::RecogChange, nullptr, S::RecogStreamEnding},
        {int(S::Ready), E::FirstRecog, &VxiClient::HandleInitRecognizerSession, S::RecogMrcpStarting},
        {int(S::RecogStreamEnding), E::RtpResponse, &VxiClient::HandleCloseMrcpRecogSession, S::RecogMrcpClosing},
        {int(S::RecogMrcpClosing), E::RecognizerResponse, &VxiClient::HandleInitRecognizerSession,
         S::RecogMrcpStarting},
        {int(S::RecogMrcpStarting), E::RecognizerResponse, &VxiClient::HandleStartRtpOut, S::RecogStreamStarting},
        {int(S::RecogStreamStarting), E::RtpResponse, &VxiClient::HandleEndpointOutChangeComplete, S::Ready},
        // Synthesizer: the old one's audio and MRCP session end, then the
        // new one's audio in, then its MRCP session.
        {int(S::Ready), E::SpeakChange, nullptr, S::SynthStreamEnding},
        {int(S::Ready), E::FirstSpeak, &VxiClient::HandleStartRtpIn, S::SynthStreamStarting},
        {int(S::SynthStreamEnding), E::RtpResponse, &VxiClient::HandleCloseMrcpSynthesizerSession,
         S::SynthMrcpClosing},
        {int(S::SynthMrcpClosing), E::SynthesizerResponse, &VxiClient::HandleStartRtpIn, S::SynthStreamStarting},
        {int(S::SynthStreamStarting), E::RtpResponse, &VxiClient::HandleInitSynthesizerSession,
         S::SynthMrcpStarting},
        {int(S::SynthMrcpStarting), E::SynthesizerResponse, &VxiClient::HandleEndpointInChangeComplete, S::Ready},
    };
    return rows;
}

// The split rests on the event numbers alone: RtpResponse (38) is below AutoAnswer (1001) and is
// kept, SpeakChange (1004) is not. A new channel event must therefore stay below 1001, and a new
// step of the session must be numbered from there up.
std::vector<VxiEndpoints::Row> VxiEndpoints::ChannelRows() {
    std::vector<Row> rows;
    for (const Row& row : Table()) {
        if (static_cast<int>(row.event) < static_cast<int>(VxiStateEvent::AutoAnswer)) rows.push_back(row);
    }
    return rows;
}

// The numbers have gaps, so a value such as 1 or 3 matches no case and ends as "Unknown".
const char* VxiEndpoints::StateName(int state) {
    switch (static_cast<VxiState>(state)) {
        case VxiState::Idle: return "Idle";
        case VxiState::Answering: return "Answering";
        case VxiState::SynthMrcpStarting: return "SynthMrcpStarting";
        case VxiState::RecogMrcpStarting: return "RecogMrcpStarting";
        case VxiState::SynthStreamStarting: return "SynthStreamStarting";
        case VxiState::RecogStreamStarting: return "RecogStreamStarting";
        case VxiState::SynthMrcpClosing: return "SynthMrcpClosing";
        case VxiState::RecogMrcpClosing: return "RecogMrcpClosing";
        case VxiState::SynthStreamEnding: return "SynthStreamEnding";
        case VxiState::RecogStreamEnding: return "RecogStreamEnding";
        case VxiState::Ready: return "Ready";
    }
    return "Unknown";
}

const char* VxiEndpoints::EventName(int event) {
    switch (static_cast<VxiStateEvent>(event)) {
        case VxiStateEvent::Connected: return "Connected";
        case VxiStateEvent::RecognizerResponse: return "RecognizerResponse";
        case VxiStateEvent::SynthesizerResponse: return "SynthesizerResponse";
        case VxiStateEvent::RtpResponse: return "RtpResponse";
        case VxiStateEvent::AutoAnswer: return "AutoAnswer";
        case VxiStateEvent::ManualAnswer: return "ManualAnswer";
        case VxiStateEvent::PageLaunched: return "PageLaunched";
        case VxiStateEvent::SpeakChange: return "SpeakChange";
        case VxiStateEvent::RecogChange: return "RecogChange";
        case VxiStateEvent::FirstSpeak: return "FirstSpeak";
        case VxiStateEvent::FirstRecog: return "FirstRecog";
    }
    return "Unknown";
}

VxiEndpoints::VxiEndpoints(VxiSession& session) : m_Session(session) {}

// The number is kept in the session, not here, so nothing in this class may cache it.
VxiState VxiEndpoints::State() const { return static_cast<VxiState>(m_Session.m_nState.load()); }

// True says only that a row was found, not that its handler succeeded: of the handler's results
// just CRV_PENDING is looked at, and it puts the old state back.
bool VxiEndpoints::Fire(VxiStateEvent event) {
    const int from = m_Session.m_nState.load();
    const Row* found = nullptr;
    for (const Row& row : Table()) {
        if (row.event != event || (row.state != from && row.state != Any)) continue;
        // A row for the exact state beats an Any row wherever the two stand in the table; among
        // Any rows the first one found stays.
        if (found == nullptr || row.state != Any) found = &row;
    }
    if (found == nullptr) {
        m_Session.log(kStateLog, "No state change in %s on %s\n", StateName(from), EventName(int(event)));
        return false;
    }
    const int next = static_cast<int>(found->next);
    // The new state is stored before the handler runs, so the handler, and an answer that comes
    // while it still works, finds the state that the next row expects.
    m_Session.m_nState = next;
    NoteChange(from, int(event), next, false);
    if (found->handler == nullptr) return true;
    if (found->handler(&m_Session, 0) == CRV_PENDING) {
        m_Session.m_nState = from;
        NoteChange(next, int(event), from, true);
    }
    return true;
}

// Only writes the log line; the caller has already stored the state.
void VxiEndpoints::NoteChange(int from, int event, int to, bool held) {
    m_Session.log(kStateLog, "State %s -> %s on %s%s\n", StateName(from), StateName(to), EventName(event),
                  held ? " (its handler waits)" : "");
}

// ---------------------------------------------------------------------------
// Choosing endpoints

CRV VxiEndpoints::SetRecogEndpoint(const std::string& capability, bool wait) {
    const std::string wanted =
        capability.empty() ? m_Session.GetVxiClient()->GetDefaultRecognizeCapability() : capability;
    m_Session.log(10590, "Requesting recog capability '%s'\n", wanted.c_str());
    return SetCurrentEndpoint({"Recognize", wanted}, wait);
}

// With attempts at 3 there are at most three requests and two waits between them; with 0 nothing
// is asked and CRV_PENDING comes back. Since SetRecogEndpoint is told to wait, CRV_PENDING from it
// means that the session was busy, not that a change has begun.
CRV VxiEndpoints::SetRecogEndpointWhenReady(const std::string& capability, int attempts, uint32_t waitMs,
                                            int logNumber, const char* busyLine) {
    CRV rc = CRV_PENDING;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0) {
            m_Session.log(logNumber, "%s", busyLine);
            m_ReadyEvent.Wait(waitMs);
        }
        // Re-armed before the request, not after it: a change that ends while the request is being
        // refused leaves the latch released, and the next wait returns at once. Cleaning it
        // afterwards would lose that release and cost the full waitMs.
        m_ReadyEvent.Clean(kStateLog);
        rc = SetRecogEndpoint(capability, true);
        // A finished or failed change ends the tries, and so does a hang-up, after which waiting
        // has no use.
        if (rc != CRV_PENDING || m_Session.IsHangup()) break;
    }
    return rc;
}

// The capability is the item's own, else the one the channel used last, else the client's default.
// The item must not be null. CRV_PENDING comes back both when a change has begun and when it has
// to be asked for again later.
CRV VxiEndpoints::SetSpeakEndpoint(VxiTalkItem* item) {
    std::string wanted = item->m_sCapability;
    if (wanted.empty()) {
        ClassChannel* channel = m_Session.GetChannel();
        // The list has the form SetCurrentEndpoint posts, {"Speak", capability}, so the capability
        // is entry 1 and a shorter list holds none.
        if (channel != nullptr && channel->m_SynthesizerCaps.size() >= 2) {
            wanted = channel->m_SynthesizerCaps[1];
        } else {
            wanted = m_Session.GetVxiClient()->GetDefaultSpeakCapability();
        }
    }
    m_Session.log(10590, "Requesting speak capability '%s'\n", wanted.c_str());
    const CRV rc = SetCurrentEndpoint({"Speak", wanted}, false);
    if (rc == CRV_PENDING) m_Session.log(10590, "Started endpoint change process\n");
    if (rc == CRV_FAILED) {
        m_Session.log(10590, "Failed to set speak endpoint\n");
        m_Session.Talk().SetCompletion("Completion-Cause:8 Error\n\r");
    }
    return rc;
}

// CRV_OK means the wanted service is in place, CRV_PENDING that a change has begun or must be
// asked for later, CRV_FAILED that no service was found or the wait ran out; in both failures the
// interpreter is told to stop. The first capability decides the side: "Speak" is the synthesizer,
// anything else the recognizer.
CRV VxiEndpoints::SetCurrentEndpoint(const std::vector<std::string>& capabilities, bool wait) {
    const bool speak = !capabilities.empty() && capabilities[0] == "Speak";
    RemoteService found;
    if (m_Session.GetManager()->FindRemote(capabilities, found, &m_Session, false) == nullptr) {
        m_Session.StopInterpreter();
        m_Session.log(10590, "!Unable to find service with caps '%s', hanging up\n", Joined(capabilities).c_str());
        return CRV_FAILED;
    }
    const std::optional<RemoteService> current = speak ? GetSpeakEndpoint() : GetRecogEndpoint();
    // Services are compared by name, so two capabilities offered by the same service cause no
    // change.
    if (current && current->m_sName == found.m_sName) {
        m_Session.log(10590, "Endpoint change is not required\n");
        return CRV_OK;
    }
    // Only a synthesizer change is held back by local talking; a recognizer may change meanwhile.
    if (speak && m_Session.Talk().IsTalkingLocal()) {
        m_Session.log(10590, "Need to switch, but talking now, will wait\n");
        return CRV_PENDING;
    }
    // Both sides share one state, so a recognizer change also holds back a synthesizer change, and
    // the other way round. Nothing has been altered up to here, so the caller can simply ask
    // again.
    if (State() != VxiState::Ready) {
        m_Session.log(10590, "Concurrent rtp endpoint change, will wait\n");
        return CRV_PENDING;
    }
    const char* side = speak ? "ServerIn" : "ServerOut";
    {
        // The lock covers just the swap, as the calls below may lead to handlers that read the
        // endpoints through the locking getters. On the first change of a side the previous
        // endpoint becomes empty.
        std::lock_guard<std::mutex> hold(m_Lock);
        if (speak) {
            m_PrevSpeakEndpoint = m_SpeakEndpoint;
            m_SpeakEndpoint = found;
        } else {
            m_PrevRecogEndpoint = m_RecogEndpoint;
            m_RecogEndpoint = found;
        }
    }
    m_Change = speak ? Change::ServerIn : Change::ServerOut;
    if (ClassChannel* channel = m_Session.GetChannel()) {
        // The controller reads the lists on the channel's thread.
        channel->Post([channel, speak, capabilities] {
            (speak ? channel->m_SynthesizerCaps : channel->m_RecognizerCaps) = capabilities;
        });
    }
    // Must come before the request and the event below: their answers arrive on other threads and
    // may release the latch before the wait begins. The latch keeps such a release, but a later
    // Clean would forget it and the wait would run its full time.
    m_EndpointEvent.Clean(10590);
    m_Session.log(10590, "%s rtp was '%s', need '%s' - switching\n", side, current ? current->m_sName.c_str() : "",
                  found.m_sName.c_str());
    // A replaced synthesizer goes Ready, SynthStreamEnding, SynthMrcpClosing, SynthStreamStarting,
    // SynthMrcpStarting, Ready, one step for each answer. The first one of a call has nothing to
    // close and starts at SynthStreamStarting. The copy in current was taken before the swap and
    // still names the old service.
    if (current) {
        m_Session.Submit(CCR_STREAM, {"EndSession", side});
        Fire(speak ? VxiStateEvent::SpeakChange : VxiStateEvent::RecogChange);
    } else {
        Fire(speak ? VxiStateEvent::FirstSpeak : VxiStateEvent::FirstRecog);
    }
    if (!wait) {
        // A synthesizer that never answers must not hold the page.
        if (speak) m_Session.SetTimeout(VxiSession::TO_ENDPOINT_CHANGE, kEndpointWaitMs, "Endpoint change timeout");
        return CRV_PENDING;
    }
    if (m_EndpointEvent.Wait(kEndpointWaitMs)) return CRV_OK;
    EndpointChangeFailed();
    return CRV_FAILED;
}

// The alarm is raised only when the channel, its instance and the manager are all there; the
// interpreter is stopped in any case.
void VxiEndpoints::EndpointChangeFailed() {
    ClassChannel* channel = m_Session.GetChannel();
    ClassInstance* instance = channel != nullptr ? channel->GetInstance() : nullptr;
    if (instance != nullptr && instance->GetVormManager() != nullptr) {
        instance->GetVormManager()->UpdateResource(
            "/Vesk/<#Host>/Config/<#ConfigName>/Service/<#Service>/Alarm/Vxi/Error",
            "event:" + m_Session.GetTransactionId() + ":MRCP server did not respond to setup");
    }
    m_Session.log(10590, "!Unable to change endpoint, requesting stop\n");
    m_Session.StopInterpreter();
}

// The change is cleared before the pulses, so that a woken thread does not still find it under
// way. Two latches are released because two kinds of waiter exist: SetCurrentEndpoint waits for
// its own change, SetRecogEndpointWhenReady for any change to be over.
void VxiEndpoints::EndSpeakChange() {
    m_Change = Change::None;
    m_EndpointEvent.Pulse(10549);
    m_ReadyEvent.Pulse(10549);
}

// Pulses the same two latches as EndSpeakChange, with another number, so LastWho tells which side
// ended.
void VxiEndpoints::EndRecogChange() {
    m_Change = Change::None;
    m_EndpointEvent.Pulse(10551);
    m_ReadyEvent.Pulse(10551);
}

// With a recognizer change or none under way it returns false and touches nothing, so a timer that
// fires after the change has ended does no harm.
bool VxiEndpoints::AbandonSpeakChange() {
    if (m_Change.load() != Change::ServerIn) return false;
    EndpointChangeFailed();
    m_Change = Change::None;
    return true;
}

// Hands out a copy made under the lock, which stays usable while another thread replaces the
// endpoint; it is empty when none was chosen.
std::optional<RemoteService> VxiEndpoints::GetSpeakEndpoint() {
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_SpeakEndpoint;
}

std::optional<RemoteService> VxiEndpoints::GetRecogEndpoint() {
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_RecogEndpoint;
}

std::optional<RemoteService> VxiEndpoints::GetPrevSpeakEndpoint() {
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_PrevSpeakEndpoint;
}

std::optional<RemoteService> VxiEndpoints::GetPrevRecogEndpoint() {
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_PrevRecogEndpoint;
}

void VxiEndpoints::ForgetPrevSpeakEndpoint() {
    std::lock_guard<std::mutex> hold(m_Lock);
    m_PrevSpeakEndpoint.reset();
}

void VxiEndpoints::ForgetPrevRecogEndpoint() {
    std::lock_guard<std::mutex> hold(m_Lock);
    m_PrevRecogEndpoint.reset();
}

// With the current endpoint gone as well, the next request finds nothing to close and goes through
// FirstSpeak instead of SpeakChange.
void VxiEndpoints::ForgetSpeakEndpoints() {
    std::lock_guard<std::mutex> hold(m_Lock);
    m_SpeakEndpoint.reset();
    m_PrevSpeakEndpoint.reset();
}

void VxiEndpoints::ForgetRecogEndpoints() {
    std::lock_guard<std::mutex> hold(m_Lock);
    m_RecogEndpoint.reset();
    m_PrevRecogEndpoint.reset();
}

// Each call takes m_Lock itself and the mutex is not recursive, so the caller must not hold it.
// The session's state number and the latches are left as they are.
void VxiEndpoints::Clear() {
    ForgetSpeakEndpoints();
    ForgetRecogEndpoints();
    m_Change = Change::None;
}
