// The session state table's handlers: the call's start, and the two
// sequences that attach a recognizer (MRCP first, then the caller's audio
// out) or a synthesizer (the audio in first, then MRCP) to a call.
#include <cstdlib>

#include "ClassChannel.h"
#include "ClassInstance.h"
#include "TarnUtils.h"
#include "VXIinet.h"
#include "VxiCallData.h"
#include "VxiClient.h"
#include "VxiSession.h"
#include "platform/Clock.h"

namespace {

// Yields null when the session is null or of another type. The state handlers below all test for
// that and return CRV_OK at once, so a session that is not a VxiSession passes through with
// nothing submitted.
VxiSession* Vxi(ClassSession* session) { return dynamic_cast<VxiSession*>(session); }

// Item n of the event the session's channel handles now.
std::string SessionItem(VxiSession* session, size_t n) { return VxiClient::EventItem(session->GetChannel(), n); }

std::string Lower(const std::string& text) { return TarnUtils::ToLower(text); }

// The recognizer and the synthesizer each pass their own key, so the two audio directions can be
// bound to different local addresses. An empty setting falls back to the machine's own address.
std::string LocalAddress(VxiSession* session, const char* key) {
    const std::string configured = VxiClient::Environment(session->GetChannel(), key);
    return configured.empty() ? TarnUtils::GetMyIpAddress() : configured;
}

}  // namespace

// Each pair is followed by a space, the last one too: {A, 1} and {B, 2} give A="1" B="2" plus a
// trailing blank. The close handlers rely on that blank when they append Instance directly. Values
// go in unescaped, so they must not contain a double quote.
std::string VxiClient::AttributeText(const std::vector<std::pair<std::string, std::string>>& attributes) {
    std::string text;
    for (const auto& [name, value] : attributes) text += name + "=\"" + value + "\" ";
    return text;
}

// ---------------------------------------------------------------------------
// A new call

void VxiClient::NewCallHandler(ClassChannel* channel) {
    VxiSession* session = SessionOf(channel);
    if (session == nullptr) return;
    std::map<std::string, std::string> data = VxiCallData::ReadAttributes(EventItem(channel, 1));
    // A missing attribute reads as an empty string, so the code below need not tell an absent
    // attribute from an empty one.
    auto value = [&](const char* key) {
        auto found = data.find(key);
        return found != data.end() ? found->second : std::string();
    };
    VxiSession::CallCopies copies;
    copies.page = VxiCallData::PageName(value("uri"));
    copies.ani = value("ani");
    copies.dnis = value("dnis");
    copies.uui = value("uui");
    // The call's own variables become session variables before any answer is submitted or event
    // fired, so they are in place by the time the call moves on.
    for (const auto& [name, text] : VxiCallData::ReadVars(value("vars"))) session->SetVariable(name, text);
    channel->m_sCallUri = copies.page;
    channel->m_sCallingParty = copies.ani;
    channel->m_sCalledParty = copies.dnis;
    // Only the exact lower-case text "true" turns this on; unlike the Cookies and Answer settings
    // below, the value is not lower-cased first.
    session->SetCc(value("cc") == "true");
    session->SetCallCopies(copies);
    session->SetConnectData(data);
    session->log(10518, "New call %d, url '%s', platform id '%s', ani '%s', dnis '%s', uui '%s', cc %d, xml at %p\n",
                 static_cast<int>(m_nCallCtr.load()), copies.page.c_str(), value("cliid").c_str(), copies.ani.c_str(),
                 copies.dnis.c_str(), copies.uui.c_str(), session->IsCc() ? 1 : 0, static_cast<void*>(&data));
    // Any value but "false", in whatever case, leaves cookies on. The call is then given a newly
    // created, empty jar.
    if (Lower(GetConfig("Cookies")) != "false") {
        VXIinetInterface* inet = session->GetResources()->inet;
        // Both the interface and its function pointer are tested, since either may be null; the
        // call then goes on without a jar being set.
        if (inet != nullptr && inet->SetCookieJar != nullptr) {
            VXIVector* jar = VXIVectorCreate();
            inet->SetCookieJar(inet, jar);
            // The jar is created and destroyed here; this function stays its owner after handing
            // it to SetCookieJar.
            VXIVectorDestroy(&jar);
        }
    }
    // Any value but "manual" answers the call. This path submits the answer, fires AutoAnswer and
    // returns without launching the page; the manual path below submits no answer and calls
    // HandleCallStart directly.
    if (Lower(GetConfig("Answer")) != "manual") {
        session->Submit(CCR_ANSWER, {"auto"});
        session->Endpoints().Fire(VxiStateEvent::AutoAnswer);
        // Counted after the log line above, which therefore shows the value before this call.
        // HandleStartRtpIn uses the counter's lowest bit to choose a port block.
        ++m_nCallCtr;
        return;
    }
    session->Endpoints().Fire(VxiStateEvent::ManualAnswer);
    HandleCallStart(session, 0);
    session->log(10518, "Manual answer, will not answer automatically\n");
}

// Takes item 1 of the event the channel is handling at this moment, so it depends on being called
// while that event is current. NewCallHandler calls it directly for a manual answer.
CRV VxiClient::HandleCallStart(ClassSession* base, int) {
    VxiSession* session = Vxi(base);
    if (session == nullptr) return CRV_OK;
    const std::string data = SessionItem(session, 1);
    session->log(10552, "Launching page, conn data '%s'\n", data.c_str());
    // The merge must come before the pulse: whatever waits on PageRequest may run as soon as it is
    // pulsed, and would otherwise not find the connect data among the session variables.
    session->MergeXMLIntoSessVars(data);
    session->PageRequest().Pulse(10552);
    return CRV_OK;
}

// ---------------------------------------------------------------------------
// Recognizer: MRCP session, then the caller's audio out

CRV VxiClient::HandleInitRecognizerSession(ClassSession* base, int) {
    // Sends the MRCP request that opens the recognizer session. Without an endpoint the kind is
    // empty, and the request still goes out, with the full SDP lines.
    VxiSession* session = Vxi(base);
    if (session == nullptr) return CRV_OK;
    const std::optional<RemoteService> endpoint = session->Endpoints().GetRecogEndpoint();
    const std::string kind = endpoint ? endpoint->m_sKind : std::string();
    std::string portBase = Environment(session->GetChannel(), "RecognizeRtpPortBase");
    if (portBase.empty()) portBase = "43000";
    const long port = atol(portBase.c_str());
    // The range is a pair of adjacent ports: the default base gives "43000-43001".
    const std::string range = portBase + "-" + std::to_string(port + 1);
    // A server of kind "Nuance1" gets an empty SDP; every other kind is offered telephone events
    // as payload 98 and PCMU as payload 0.
    const std::string sdp = kind == "Nuance1" ? std::string()
                                              : "a=rtpmap:98 telephone-event/8000\r\na=fmtp:98 0-15\r\n"
                                                "a=rtpmap:0 PCMU/8000\r\n";
    const std::string attributes = AttributeText({{"PortRange", range},
                                                  {"ServerType", "speechrecognizer"},
                                                  {"HostIpAddress", LocalAddress(session, "RecogSdpAddr")}});
    // Stamped just before the submit, so the time covers the whole wait for the server.
    session->SetRecogInitTime(tarn::plat::Clock::WallSeconds());
    session->Submit(CCR_RECOGNIZER, {"BeginTransactionRecog", sdp, attributes});
    session->log(10543, "Submitted  MRCP init request, server '%s'\n", kind.c_str());
    return CRV_OK;
}

CRV VxiClient::HandleStartRtpOut(ClassSession* base, int) {
    // Opens the outgoing stream from item 1 of the event, a colon-separated text whose first two
    // parts are passed on unchanged and whose third is the DTMF payload type. Missing or short
    // data fails the step with CRV_FAILED before anything is submitted.
    VxiSession* session = Vxi(base);
    if (session == nullptr) return CRV_OK;
    session->log(10554, "Init rtp out\n");
    if (ClassChannel* channel = session->GetChannel()) {
        channel->log(LOG_INFO, "MRCP session init completed, initializing output stream\n");
    }
    const std::string data = SessionItem(session, 1);
    if (data.empty()) {
        session->log(10555, "!Missing out rtp info\n");
        return CRV_FAILED;
    }
    const std::vector<std::string> parts = TarnUtils::Split(data, ':');
    if (parts.size() < 3) {
        session->log(10556, "!Malformed rtp data item '%s' - ignoring\n", data.c_str());
        return CRV_FAILED;
    }
    // Payload choice, weakest first: 96 when the third part is empty, then the part itself, then
    // the client's configured value. With "101" in the event and "98" configured, 98 is sent.
    std::string payload = parts[2].empty() ? std::string("96") : parts[2];
    const std::string configured = session->GetVxiClient()->GetMrcpDtmfPayload();
    if (!configured.empty()) {
        payload = configured;
        session->log(10556, "Setting dtmf payload to '%s' due to config option\n", payload.c_str());
    }
    session->Submit(CCR_STREAM, {"BeginSession", "ServerOut", parts[0], parts[1], "240", payload});
    return CRV_OK;
}

CRV VxiClient::HandleEndpointOutChangeComplete(ClassSession* base, int) {
    VxiSession* session = Vxi(base);
    if (session == nullptr) return CRV_OK;
    // Tested before the event is even looked at. When something waits on RefusalEvent, this
    // handler only releases it: the previous endpoint is kept and EndRecogChange is not called.
    if (session->RefusalEvent().IsWaiting()) {
        session->log(10550, "Get resource object is waiting, releasing for recog\n");
        session->RefusalEvent().Pulse(10550);
        return CRV_OK;
    }
    if (SessionItem(session, 1) != "ServerOut") {
        // The end of the previous stream can report here as well. That and any other event not for
        // ServerOut give CRV_PENDING, so the change is not completed by the wrong event; the two
        // cases differ only in what is logged.
        if (SessionItem(session, 2) == "StreamEnded") {
            session->log(10550, "Results of closing of previous stream received\n");
        } else {
            session->log(10550, "!Rtp event for wrong direction (not ServerOut), will wait\n");
        }
        return CRV_PENDING;
    }
    session->Endpoints().ForgetPrevRecogEndpoint();
    session->log(10551, "Endpoint out change completed\n");
    session->Endpoints().EndRecogChange();
    return CRV_OK;
}

// A nonzero argument closes the previous endpoint's session and forgets that endpoint alone; zero
// closes the current one and forgets the recognizer endpoints. With no such endpoint nothing is
// submitted, and the result is still CRV_OK.
CRV VxiClient::HandleCloseMrcpRecogSession(ClassSession* base, int named) {
    VxiSession* session = Vxi(base);
    if (session == nullptr) return CRV_OK;
    // Named: the old recognizer of a change (the new one stays).
    const std::optional<RemoteService> endpoint = named != 0 ? session->Endpoints().GetPrevRecogEndpoint() : session->Endpoints().GetRecogEndpoint();
    const std::string instance = named != 0 && endpoint ? endpoint->m_sName : std::string();
    session->log(10558, "Shutting down recog MRCP session, instance '%s'\n", instance.c_str());
    if (!endpoint) {
        session->log(10559, "MRCP recog does not exist\n");
        return CRV_OK;
    }
    std::string attributes = AttributeText({{"ServerType", "speechrecognizer"}});
    // Sent only for a named close with a nonempty name; otherwise the request carries ServerType
    // alone.
    if (!instance.empty()) attributes += "Instance=\"" + instance + "\"";
    // The MRCP session is ended before its audio stream, and the endpoint is forgotten last, once
    // both requests are submitted.
    session->Submit(CCR_RECOGNIZER, {"EndTransactionRecog", "", attributes});
    session->Submit(CCR_STREAM, {"EndSession", "ServerOut"});
    if (named != 0) {
        session->Endpoints().ForgetPrevRecogEndpoint();
    } else {
        session->Endpoints().ForgetRecogEndpoints();
    }
    return CRV_OK;
}

// ---------------------------------------------------------------------------
// Synthesizer: the audio in, then the MRCP session

CRV VxiClient::HandleStartRtpIn(ClassSession* base, int) {
    // Submits only the incoming stream. The MRCP request follows in HandleInitSynthesizerSession,
    // because it needs the address and port reported in the RTP event.
    VxiSession* session = Vxi(base);
    if (session == nullptr) return CRV_OK;
    session->log(10553, "Init rtp in\n");
    ClassChannel* channel = session->GetChannel();
    const std::string address = LocalAddress(session, "SpeakSdpAddr");
    std::string portBase = Environment(channel, "SpeakRtpPortBase");
    if (portBase.empty()) {
        ClassInstance* instance = channel != nullptr ? channel->GetInstance() : nullptr;
        session->log(10573, "!%s: Environment/%s is not specified in class.xml, %s assumed\n",
                     instance != nullptr ? instance->GetName().c_str() : "", "SpeakRtpPortBase", "53000");
        portBase = "53000";
    }
    const long first = atol(portBase.c_str());
    // A base of 0 asks for a port the system picks (the RTP answer names it).
    const long port = first == 0 ? 0
                                 : first + 1000 * static_cast<long>(m_nCallCtr.load() & 1) +
                                       2 * static_cast<long>(session->GetChannelNumber());
    session->Submit(CCR_STREAM, {"BeginSession", "ServerIn", address, std::to_string(port)});
    return CRV_OK;
}

CRV VxiClient::HandleInitSynthesizerSession(ClassSession* base, int) {
    // Item 1 of the event names the stream's direction and item 2 holds address and port. An event
    // for another direction leaves the step pending, while unusable data fails it.
    VxiSession* session = Vxi(base);
    if (session == nullptr) return CRV_OK;
    if (SessionItem(session, 1) != "ServerIn") {
        session->log(10544, "!Rtp event for wrong direction (not ServerIn), will wait\n");
        return CRV_PENDING;
    }
    const std::optional<RemoteService> endpoint = session->Endpoints().GetSpeakEndpoint();
    // A missing endpoint is logged but does not stop the request; the kind stays empty, so the SDP
    // is sent.
    if (!endpoint) session->log(10545, "!Class session cleaned in state routine\n");
    const std::string kind = endpoint ? endpoint->m_sKind : std::string();
    const std::string sdp = "a=rtpmap:0 PCMU/8000\r\na=rtpmap:98 telephone-event/8000\r\na=fmtp:98 0-15\r\n\r\n";
    const std::string voice = Environment(session->GetChannel(), "VoiceType");
    if (VxiClient::EventItemCount(session->GetChannel()) < 1) {
        session->log(10546, "!Missing in rtp info\n");
        return CRV_FAILED;
    }
    const std::string data = SessionItem(session, 2);
    const std::vector<std::string> parts = TarnUtils::Split(data, ':');
    if (parts.size() < 2) {
        session->log(10547, "!Malformed rtp data '%s'\n", data.c_str());
        return CRV_FAILED;
    }
    // The port comes from the event rather than the configuration, so a port picked by the system
    // works too: "54010" becomes "54010-54011".
    const std::string range = parts[1] + "-" + std::to_string(atol(parts[1].c_str()) + 1);
    const std::string attributes = AttributeText({{"PortRange", range},
                                                  {"ServerType", "speechsynthesizer"},
                                                  {"HostIpAddress", parts[0]},
                                                  {"VoiceType", voice}});
    session->SetSynthInitTime(tarn::plat::Clock::WallSeconds());
    session->Submit(CCR_SYNTHESIZER, {"BeginTransactionSpeak", kind == "Nuance1" ? std::string() : sdp, attributes});
    session->log(10548, "Requested MRCP sessions, rtp data '%s', MRCP server '%s'\n", data.c_str(), kind.c_str());
    return CRV_OK;
}

CRV VxiClient::HandleEndpointInChangeComplete(ClassSession* base, int) {
    VxiSession* session = Vxi(base);
    if (session == nullptr) return CRV_OK;
    // As on the recognizer side, a waiter on RefusalEvent is released first and the change is left
    // unfinished: the timeout stays set and talking does not start.
    if (session->RefusalEvent().IsWaiting()) {
        session->log(10550, "Get resource object is waiting, releasing for speak\n");
        session->RefusalEvent().Pulse(10550);
        return CRV_OK;
    }
    session->Endpoints().ForgetPrevSpeakEndpoint();
    // The timeout is cleared before talking resumes, so it cannot expire for a change that has
    // already completed.
    session->ClearTimeout(VxiSession::TO_ENDPOINT_CHANGE);
    session->log(10549, "Endpoint in change completed\n");
    session->Talk().StartTalkingAfterEndpointChange();
    return CRV_OK;
}

// Mirrors HandleCloseMrcpRecogSession, with the same meaning of the argument, but the instance is
// written as name@address instead of the name alone.
CRV VxiClient::HandleCloseMrcpSynthesizerSession(ClassSession* base, int named) {
    VxiSession* session = Vxi(base);
    if (session == nullptr) return CRV_OK;
    // Named: the old synthesizer of a change (the new one stays).
    const std::optional<RemoteService> endpoint = named != 0 ? session->Endpoints().GetPrevSpeakEndpoint() : session->Endpoints().GetSpeakEndpoint();
    const std::string instance = named != 0 && endpoint ? endpoint->m_sName + "@" + endpoint->m_sAddress : std::string();
    session->log(10560, "Shutting down speak MRCP session, instance '%s'\n", instance.c_str());
    if (!endpoint) {
        session->log(10561, "MRCP synthesizer does not exist\n");
        return CRV_OK;
    }
    std::string attributes = AttributeText({{"ServerType", "speechsynthesizer"}});
    if (!instance.empty()) attributes += "Instance=\"" + instance + "\"";
    session->Submit(CCR_SYNTHESIZER, {"EndTransactionSpeak", "", attributes});
    session->Submit(CCR_STREAM, {"EndSession", "ServerIn"});
    if (named != 0) {
        session->Endpoints().ForgetPrevSpeakEndpoint();
    } else {
        session->Endpoints().ForgetSpeakEndpoints();
    }
    return CRV_OK;
}
