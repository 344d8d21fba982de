// The speech services of a session: the synthesizer it speaks through
// (ServerIn: its audio comes in) and the recognizer it listens through
// (ServerOut: the caller's audio goes out), chosen by capability; the
// MRCP requests the session sends itself; and the reading of MRCP
// responses and events.
#include <cctype>
#include <cstdlib>

#include "ClassChannel.h"
#include "ClassControllerBase.h"
#include "ClassInstance.h"
#include "ClassVormManager.h"
#include "Manager.h"
#include "TarnUtils.h"
#include "VxiClient.h"
#include "VxiSession.h"
#include "VxiTalkItem.h"
#include "platform/Clock.h"

namespace {

// Milliseconds, shared by the blocking wait and by the timer of an unattended synthesizer change,
// so both give up after about 11 seconds.
constexpr uint32_t kEndpointWaitMs = 11003;

// Empty text is not a number, and neither is one with a sign. The cast is needed because isdigit
// is undefined for negative char values.
bool IsNumber(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

std::string Joined(const std::vector<std::string>& list) {
    std::string text;
    for (const std::string& item : list) text += (text.empty() ? "" : ",") + item;
    return text;
}

}  // namespace

CRV VxiSession::SetRecogEndpoint(const std::string& capability, bool wait) {
    const std::string wanted = capability.empty() ? m_pVxiClient->GetDefaultRecognizeCapability() : capability;
    log(10590, "Requesting recog capability '%s'\n", wanted.c_str());
    return SetCurrentEndpoint({"Recognize", wanted}, wait);
}

// Picks the capability in three steps: the item's own, then the one last used on the channel, then
// the configured default. It does not block, so the caller must handle CRV_PENDING as well as
// success and failure.
CRV VxiSession::SetSpeakEndpoint(VxiTalkItem* item) {
    std::string wanted = item->m_sCapability;
    if (wanted.empty()) {
        ClassChannel* channel = GetChannel();
        // SetCurrentEndpoint stores the pair {"Speak", capability} in this list, so the capability
        // is at index 1 and a shorter list holds none.
        if (channel != nullptr && channel->m_SynthesizerCaps.size() >= 2) {
            wanted = channel->m_SynthesizerCaps[1];
        } else {
            wanted = m_pVxiClient->GetDefaultSpeakCapability();
        }
    }
    log(10590, "Requesting speak capability '%s'\n", wanted.c_str());
    const CRV rc = SetCurrentEndpoint({"Speak", wanted}, false);
    if (rc == CRV_PENDING) log(10590, "Started endpoint change process\n");
    if (rc == CRV_FAILED) {
        log(10590, "Failed to set speak endpoint\n");
        // Without a completion, the item that wanted to speak would have no result to report.
        SetCompletion("Completion-Cause:8 Error\n\r");
    }
    return rc;
}

// Switches one side to the service that offers the capabilities; a first entry of "Speak" selects
// the synthesizer, anything else the recognizer. CRV_OK means the service is already chosen or,
// with wait, that the change was confirmed. CRV_PENDING covers both a change that was started and
// one that could not start yet, and the latter is returned even when wait is set.
CRV VxiSession::SetCurrentEndpoint(const std::vector<std::string>& capabilities, bool wait) {
    const bool speak = !capabilities.empty() && capabilities[0] == "Speak";
    RemoteService found;
    if (GetManager()->FindRemote(capabilities, found, this, false) == nullptr) {
        StopInterpreter();
        log(10590, "!Unable to find service with caps '%s', hanging up\n", Joined(capabilities).c_str());
        return CRV_FAILED;
    }
    const std::optional<RemoteService> current = speak ? GetSpeakEndpoint() : GetRecogEndpoint();
    // Services are compared by name, so two capabilities served by the same service cause no
    // change.
    if (current && current->m_sName == found.m_sName) {
        log(10590, "Endpoint change is not required\n");
        return CRV_OK;
    }
    if (speak && m_bTalkingLocal) {
        log(10590, "Need to switch, but talking now, will wait\n");
        return CRV_PENDING;
    }
    // A change may start only in state 12. The branches below move the state to another value,
    // which holds back a second change on either side until the state is 12 again.
    if (m_nState.load() != 12) {
        log(10590, "Concurrent rtp endpoint change, will wait\n");
        return CRV_PENDING;
    }
    const char* side = speak ? "ServerIn" : "ServerOut";
    {
        std::lock_guard<std::mutex> hold(m_EndpointLock);
        if (speak) {
            // The service in use so far is kept beside the new one, under the same lock, so a
            // reader of both sees a matching pair.
            m_PrevSpeakEndpoint = m_SpeakEndpoint;
            m_SpeakEndpoint = found;
        } else {
            m_PrevRecogEndpoint = m_RecogEndpoint;
            m_RecogEndpoint = found;
        }
    }
    m_nEndpointChange = speak ? CHANGE_SERVER_IN : CHANGE_SERVER_OUT;
    if (ClassChannel* channel = GetChannel()) {
        // The controller reads the lists on the channel's thread.
        channel->Post([channel, speak, capabilities] {
            (speak ? channel->m_SynthesizerCaps : channel->m_RecognizerCaps) = capabilities;
        });
    }
    // Cleaned before the change is started, so a pulse left from an earlier change cannot pass for
    // the answer to this one.
    m_EndpointEvent.Clean(10590);
    log(10590, "%s rtp was '%s', need '%s' - switching\n", side, current ? current->m_sName.c_str() : "",
        found.m_sName.c_str());
    // An existing session must be ended first, and the state, 10 or 11, tells which side is
    // closing. With no earlier service there is nothing to end, so the new session is set up
    // directly in state 6 or 5.
    if (current) {
        Submit(CCR_STREAM, {"EndSession", side});
        m_nState = speak ? 10 : 11;
    } else if (speak) {
        m_nState = 6;
        VxiClient::HandleStartRtpIn(this, 0);
    } else {
        m_nState = 5;
        VxiClient::HandleInitRecognizerSession(this, 0);
    }
    if (!wait) {
        // A synthesizer that never answers must not hold the page.
        if (speak) SetTimeout(TO_ENDPOINT_CHANGE, kEndpointWaitMs, "Endpoint change timeout");
        return CRV_PENDING;
    }
    if (m_EndpointEvent.Wait(kEndpointWaitMs)) return CRV_OK;
    EndpointChangeFailed();
    return CRV_FAILED;
}

// Raises an alarm where the channel has an instance with a manager for it. The interpreter is
// stopped in either case, since the page cannot go on without its speech service.
void VxiSession::EndpointChangeFailed() {
    ClassInstance* instance = GetChannel() != nullptr ? GetChannel()->GetInstance() : nullptr;
    if (instance != nullptr && instance->GetVormManager() != nullptr) {
        instance->GetVormManager()->UpdateResource(
            "/Vesk/<#Host>/Config/<#ConfigName>/Service/<#Service>/Alarm/Vxi/Error",
            "event:" + GetTransactionId() + ":MRCP server did not respond to setup");
    }
    log(10590, "!Unable to change endpoint, requesting stop\n");
    StopInterpreter();
}

// Sends parameters to the recognizer or the synthesizer. The sequence number comes from the
// controller, or is 0 without one, and the number sent is kept in the field of the side concerned.
void VxiSession::SetMrcpParameters(const std::string& text, bool recognizer) {
    ClassControllerBase* controller = GetChannel() != nullptr ? GetChannel()->GetController() : nullptr;
    const int sequence = controller != nullptr ? controller->GetParameter(1) : 0;
    Submit(CCR_RECOGNIZER,
           {recognizer ? "SetParamsRecog" : "SetParamsSpeak", text,
            std::string("ServerType=\"") + (recognizer ? "speechrecognizer" : "speechsynthesizer") +
                "\" MrcpSequenceNumber=\"" + std::to_string(sequence) + "\""});
    m_nLastRecogRequestTime = tarn::plat::Clock::WallSeconds();
    (recognizer ? m_nRecogParamsSeq : m_nSynthParamsSeq) = sequence;
}

void VxiSession::SendStartTimers() {
    // The exchange tests and sets the flag in one step, so of two threads arriving together only
    // one sends the request. Later calls do nothing as long as the flag stays set.
    if (m_bStartTimersSent.exchange(true)) {
        log(10590, "Already sent start timers.\n");
        return;
    }
    ClassControllerBase* controller = GetChannel() != nullptr ? GetChannel()->GetController() : nullptr;
    const int sequence = controller != nullptr ? controller->GetParameter(2) : 0;
    m_nStartTimersSeq = sequence;
    // TargetRequest names the recognition whose timers are to start, while the sequence number
    // identifies this request itself.
    Submit(CCR_RECOGNIZER, {"StartRecogTimers", "",
                            "ServerType=\"speechrecognizer\" TargetRequest=\"" + std::to_string(m_nRecogTarget.load()) +
                                "\" RtspSequenceNumber=\"" + std::to_string(sequence) + "\""});
    log(10590, "Sending start recog timers packet, req %d\n", m_nRecogTarget.load());
    m_nLastRecogRequestTime = tarn::plat::Clock::WallSeconds();
}

// Reads responses and events of MRCP 1.0 and 2.0 from a packet that may have other headers in
// front. The outputs are reset first and hold zeros and empty strings whenever false is returned.
// Events leave status at 0, and responses leave eventName empty. The session serves for logging
// only and may be null.
bool VxiSession::GetResponseData(const std::string& packet, int& requestId, int& status, std::string& eventName,
                                 std::string& requestState, std::string& body, VxiSession* session) {
    requestId = 0;
    status = 0;
    eventName.clear();
    requestState.clear();
    body.clear();
    auto note = [&](const char* format, const std::string& a) {
        if (session != nullptr) session->log(10590, format, a.c_str());
    };
    if (packet.empty()) {
        if (session != nullptr) session->log(10590, "!Empty mrcp packet to get response from\n");
        return false;
    }
    const size_t mrcp = packet.find("MRCP/");
    if (mrcp == std::string::npos) {
        note("Packet body '%s' is of no interest\n", packet);
        return false;
    }
    // A 1.0 event has the version at the end of its start line, so the search goes back to the
    // previous line end to find where the line begins. With no line end before it, the line starts
    // at 0.
    const size_t lineEnd = packet.find_last_of("\r\n", mrcp);
    const size_t start = lineEnd == std::string::npos ? 0 : lineEnd + 1;
    const size_t stop = packet.find_first_of("\r\n", start);
    const std::string line = packet.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
    std::vector<std::string> words;
    for (const std::string& word : TarnUtils::Split(line, ' ')) {
        // Repeated spaces produce empty parts; dropping them keeps the word positions used below
        // fixed.
        if (!word.empty()) words.push_back(word);
    }
    // Everything after the start line (its line end included).
    size_t after = stop == std::string::npos ? packet.size() : stop;
    // Skips one line end at most, whether CR, LF or both, so a blank line after the start line
    // remains at the front of the rest.
    if (after < packet.size() && packet[after] == '\r') ++after;
    if (after < packet.size() && packet[after] == '\n') ++after;
    const std::string rest = packet.substr(after);
    auto fail = [&] {
        requestId = 0;
        status = 0;
        eventName.clear();
        requestState.clear();
        body.clear();
        if (session != nullptr) session->log(10590, "Ignored malformed MRCP packet\n");
        return false;
    };
    // The branches below read words up to index 3, so this check must come before them.
    if (words.size() < 4) return fail();
    auto tail = [&](size_t from) {
        std::string text;
        for (size_t i = from; i < words.size(); ++i) text += (i == from ? "" : " ") + words[i];
        return text;
    };
    // A 1.0 response: "MRCP/1.0 17 200 COMPLETE" gives request 17, status 200 and state
    // "COMPLETE".
    if (words[0].rfind("MRCP/1.0", 0) == 0) {
        requestId = atoi(words[1].c_str());
        status = atoi(words[2].c_str());
        requestState = tail(3);
        body = rest;
    } else if (words[2].rfind("MRCP/1.0", 0) == 0 || words[3].rfind("MRCP/1.0", 0) == 0) {
        if (stop == std::string::npos) {
            note("!Erroneous mrcp packet '%s' ignored\n", packet);
            return false;
        }
        eventName = words[0];
        requestId = atoi(words[1].c_str());
        requestState = words[2];
        // For a 1.0 event the body is just the first line after the start line; the other three
        // forms keep everything that follows.
        const size_t bodyEnd = rest.find_first_of("\r\n");
        body = bodyEnd == std::string::npos ? rest : rest.substr(0, bodyEnd);
    } else if (words[0].rfind("MRCP/2.0", 0) == 0 && !IsNumber(words[2])) {
        if (words.size() < 5) return fail();
        eventName = words[2];
        requestId = atoi(words[3].c_str());
        requestState = tail(4);
        body = rest;
    } else if (words[0].rfind("MRCP/2.0", 0) == 0 && IsNumber(words[2]) && atoi(words[2].c_str()) != 0) {
        if (words.size() < 5) return fail();
        requestId = atoi(words[2].c_str());
        status = atoi(words[3].c_str());
        requestState = tail(4);
        body = rest;
    } else {
        return fail();
    }
    if (session != nullptr) {
        session->log(10590, "MRCP packet : seq %d, rc %d, result '%s', action '%s', body '%s', resp '%s'\n", requestId,
                     status, eventName.c_str(), requestState.c_str(), body.c_str(), packet.c_str());
        // Statuses above 260 are logged a second time with the "!" mark that this code puts on its
        // error lines. The packet still counts as read, so the caller has to judge the status
        // itself.
        if (status > 260) {
            session->log(10590, "!MRCP packet : seq %d, rc %d, result '%s', action '%s', body '%s'\n", requestId,
                         status, eventName.c_str(), requestState.c_str(), body.c_str());
        }
    }
    return true;
}
