// Recognizer methods and recognition events.
#include <cstdlib>

#include "AsrBase.h"
#include "ClassChannel.h"
#include "ClassGlobals.h"
#include "MrcpMessage.h"
#include "MrcpSession.h"
#include "MrcpTemplates.h"
#include "ServerContext.h"
#include "TarnLog.h"
#include "TarnUtils.h"

namespace {

// Picks the entry of a template pair: 1 for version 2, 0 for every other value, so V(2) selects
// the second text and V(1) the first.
int V(int version) { return version == 2 ? 1 : 0; }

}  // namespace

// Routes one request by the first method name that matches. Requests that need an answer get it
// from the method called here; GET-RESULT is just logged, and STOP works on the session's state
// directly. An unknown method is logged and changes nothing.
void MrcpSession::RecognizerDispatch(const std::string& text) {
    const int version = m_pContext->GetVersion();
    AsrBase* asr = m_pContext->GetAsr();
    if (MrcpMessage::IsMethod(text, "DEFINE-GRAMMAR", version)) {
        DefineGrammar(text);
    } else if (MrcpMessage::IsMethod(text, "RECOGNIZE", version)) {
        Recognize(text);
    } else if (MrcpMessage::IsMethod(text, "RECOGNITION-START-TIMERS", version) ||
               MrcpMessage::IsMethod(text, "START-INPUT-TIMERS", version)) {
        StartTimers(text);
    } else if (MrcpMessage::IsMethod(text, "SET-PARAMS", version)) {
        SetParams(text);
    } else if (MrcpMessage::IsMethod(text, "GET-PARAMS", version)) {
        GetParams(text);
    } else if (MrcpMessage::IsMethod(text, "GET-RESULT", version)) {
        m_pChannel->log(LOG_INFO, "GET-RESULT accepted\n");
    } else if (MrcpMessage::IsMethod(text, "STOP", version)) {
        if (g_class != nullptr) ++g_class->m_nRecognizerStops;
        // A result that comes after the stop is not reported.
        m_bRecognizing = false;
        // The flag is cleared before the engine is reset, so a result that the reset itself brings
        // out finds it false in SendRecognitionComplete and is dropped.
        if (asr != nullptr) asr->ResetSession(this);
    } else {
        m_pChannel->log(LOG_WARNING, "Unknown announce for asr- '%s'\n", text.c_str());
    }
}

// Hands each body part to the engine as one grammar and sends a single reply for the whole
// request. A failing part does not end the loop; the later parts are still defined, but one
// failure is enough to make the reply 005.
void MrcpSession::DefineGrammar(const std::string& text) {
    const int version = m_pContext->GetVersion();
    const std::string requestId = MrcpMessage::RequestId(text, "DEFINE-GRAMMAR", version);
    const std::string sequence = version == 2 ? requestId : Sequence(text);
    if (g_class != nullptr) ++g_class->m_nGrammarDefinitions;
    const std::vector<std::string> parts = MrcpMessage::BodyParts(text, version);
    const std::string id = version == 2 ? m_sChannelIdentifier : GetId();
    // A request without a body is answered with error 406 in place of the usual reply. It has
    // already been counted as a grammar definition by then.
    if (parts.empty()) {
        SendError(406, id, sequence);
        return;
    }
    bool failed = false;
    for (const std::string& part : parts) {
        // The part's own headers are applied as parameters first, so they are in force when the
        // engine gets this grammar.
        for (const std::string& line : MrcpMessage::HeaderLines(part)) SetParameterLine(line);
        const std::string type = MrcpMessage::HeaderValue(part, "Content-Type:");
        const std::string contentId = MrcpMessage::HeaderValue(part, "Content-Id:");
        m_pChannel->log(LOG_INFO, "Grammar type '%s', grammar id '%s'\n", type.c_str(), contentId.c_str());
        AsrBase* asr = m_pContext->GetAsr();
        // Without an engine the code is 1, which the check below treats like any other failure.
        const int32_t rc = asr != nullptr ? asr->DefineGrammar(this, type, contentId, MrcpMessage::Body(part)) : 1;
        m_pChannel->log(LOG_INFO, "Defining grammar '%s', asr rc %d\n", contentId.c_str(), rc);
        if (rc != 0) failed = true;
    }
    std::string reply = mrcp_text::kDefineGrammar[V(version)];
    MrcpMessage::Fill(reply, "CCAUSE", failed ? "005 gram-comp-failure" : "000 success");
    MrcpMessage::Fill(reply, "SEQ", Sequence(text));
    MrcpMessage::Fill(reply, "MRCPSEQ", requestId);
    FillSession(reply);
    // The length comes after the other fills because each of them can change the size of the text.
    MrcpMessage::FillContentLength(reply);
    Send(reply);
}

// Takes the parameters and the body out of the request, answers it, then starts the engine. A
// request without the blank line that ends the headers is logged and goes no further.
void MrcpSession::Recognize(const std::string& text) {
    const int version = m_pContext->GetVersion();
    const std::string part = MrcpMessage::MrcpPart(text, version);
    const size_t end = part.find("\r\n\r\n");
    if (end == std::string::npos) {
        m_pChannel->log(LOG_WARNING, "Unable to locate end of MRCP packet in RECOGNIZE '%s'\n", text.c_str());
        return;
    }
    // The cut at end + 2 keeps the line break of the last header, and the body starts at end + 4,
    // behind the blank line.
    const std::string headers = part.substr(0, end + 2);
    const long length = atol(MrcpMessage::HeaderValue(headers, "Content-Length:").c_str());
    std::string body = part.substr(end + 4);
    // A body longer than announced is cut: 150 bytes with a length of 120 become 120. A length
    // above the real size or below zero leaves the body as it is, and text that atol cannot read
    // counts as 0, which empties it.
    if (length >= 0 && static_cast<size_t>(length) < body.size()) body.resize(static_cast<size_t>(length));
    AsrBase* asr = m_pContext->GetAsr();
    bool first = true;
    for (const std::string& line : TarnUtils::Split(headers, "\r\n")) {
        if (first) {
            first = false;
            // The first line is the request line, not a parameter.
            continue;
        }
        const size_t colon = line.find(": ");
        // A line must hold ": " exactly once. Both "Name:value" without the blank and "Name: a: b"
        // are passed over.
        if (colon == std::string::npos || line.find(": ", colon + 2) != std::string::npos) continue;
        const std::string name = line.substr(0, colon);
        const std::string value = line.substr(colon + 2);
        if (name.find("Content") != std::string::npos || name == "Channel-Identifier") continue;
        m_pChannel->log(LOG_INFO, "Setting recog parameter '%s' = '%s'\n", name.c_str(), value.c_str());
        if (asr != nullptr) asr->SetParam(this, name, value, false);
    }
    const std::string requestId = MrcpMessage::RequestId(text, "RECOGNIZE", version);
    // Kept for the events, which come later and have no request text to read the id from. It has
    // to be set before the engine starts, as an event may follow at once.
    m_nRecognitionId = atoi(requestId.c_str());
    std::string reply = mrcp_text::kRecognize[V(version)];
    MrcpMessage::Fill(reply, "SEQ", Sequence(text));
    MrcpMessage::Fill(reply, "MRCPSEQ", requestId);
    FillSession(reply);
    MrcpMessage::FillContentLength(reply);
    // The reply goes before any event of the recognition; audio reaches the
    // engine only from here on.
    Send(reply);
    // Must be true before the engine is called; a result that comes during the call would
    // otherwise be dropped by SendRecognitionComplete.
    m_bRecognizing = true;
    if (asr != nullptr) asr->Recognize(this, body);
}

void MrcpSession::StartTimers(const std::string& text) {
    const int version = m_pContext->GetVersion();
    if (m_pContext->GetAsr() != nullptr) m_pContext->GetAsr()->StartInputTimers(this);
    // RequestId has to be given the method name that stands in the request, and two names lead to
    // this handler.
    const std::string method =
        MrcpMessage::IsMethod(text, "START-INPUT-TIMERS", version) ? "START-INPUT-TIMERS" : "RECOGNITION-START-TIMERS";
    std::string reply = mrcp_text::kStartTimers[V(version)];
    MrcpMessage::Fill(reply, "SEQ", Sequence(text));
    MrcpMessage::Fill(reply, "MRCPSEQ", MrcpMessage::RequestId(text, method, version));
    FillSession(reply);
    MrcpMessage::FillContentLength(reply);
    Send(reply);
}

// Reports that the caller has begun to speak. It leaves m_bRecognizing alone, so the result of the
// same recognition can still follow.
void MrcpSession::SendStartOfInput() {
    const int version = m_pContext->GetVersion();
    std::string event = mrcp_text::kStartOfInput[V(version)];
    MrcpMessage::Fill(event, "SERV", Serv());
    MrcpMessage::Fill(event, "SERV_SEQ", std::to_string(m_pContext->NextServerSequence()));
    MrcpMessage::Fill(event, "MRCPSEQ", std::to_string(m_nRecognitionId.load()));
    FillSession(event);
    MrcpMessage::FillContentLength(event);
    Send(event);
}

// Turns the engine's result text into the completion event. The cause is found by searching the
// whole text, with no-match tested before no-input, so data that holds both is sent as 001. For
// these two causes the data itself is not passed on.
void MrcpSession::SendRecognitionComplete(const std::string& data) {
    const int version = m_pContext->GetVersion();
    std::string event = mrcp_text::kRecognitionComplete[V(version)];
    MrcpMessage::Fill(event, "SERV", Serv());
    MrcpMessage::Fill(event, "SERV_SEQ", std::to_string(m_pContext->NextServerSequence()));
    MrcpMessage::Fill(event, "MRCPSEQ", std::to_string(m_nRecognitionId.load()));
    FillSession(event);
    std::string code = "000 success";
    std::string result = "\r\n" + data + "\r\n";
    // The length counts the data and the line break after it, but not the one before it: 100 bytes
    // of data give 102, while the text filled in has 104.
    size_t length = data.size() + 2;
    if (data.find("no-match") != std::string::npos || data.find("nomatch") != std::string::npos) {
        code = "001 no-match";
        result = "\r\n";
        length = 0;
    } else if (data.find("no-input") != std::string::npos || data.find("noinput") != std::string::npos) {
        code = "002 no-input-timeout";
        result = "\r\n";
        length = 0;
    }
    MrcpMessage::Fill(event, "REC_CODE", code);
    MrcpMessage::Fill(event, "RLEN", std::to_string(length));
    MrcpMessage::Fill(event, "REC_RES", result);
    MrcpMessage::FillContentLength(event);
    // Cleared before the send: a second result of the same recognition is
    // never reported.
    if (!m_bRecognizing.exchange(false)) return;
    Send(event);
}
