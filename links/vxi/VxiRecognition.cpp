// Recognition, its results and recording (see VxiRecognition.h): an MRCP
// RECOGNIZE on the session's recognizer or the digits collected against the active DTMF
// grammar; the NLSML result with the fixed no-match and no-input results
// the completion cause asks for; the utterance kept with a result; the
// recording of the caller for the record element.
#include "VxiRecognition.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>

#include "ClassChannel.h"
#include "ClassControllerBase.h"
#include "ClassGlobals.h"
#include "ClassInstance.h"
#include "ClassPlayElement.h"
#include "TarnLog.h"
#include "TarnUtils.h"
#include "VeskVxiRec.h"
#include "VxiClient.h"
#include "VxiSession.h"
#include "VxiWaveData.h"
#include "platform/Clock.h"

namespace {

constexpr uint32_t kRecordingDrainMs = 5000;
constexpr uint32_t kIdleWaitMs = 220000;
constexpr uint32_t kRecognitionWaitMs = 600000;
constexpr uint32_t kInputSlackMs = 10000;
constexpr uint32_t kTimersDelayMs = 200;
constexpr uint32_t kStreamEndMs = 150;
constexpr uint32_t kRecordWaitMs = 600000;
constexpr int kStreamCloseRounds = 100;
constexpr uint32_t kStreamCloseStepMs = 100;
constexpr int kEndpointAttempts = 50;
constexpr uint32_t kEndpointRetryMs = 30;
constexpr long kCutOffLimitMs = 10000;
// Sizes are turned into durations at 8 bytes a millisecond, which is 8000 one-byte samples a
// second: 16000 bytes make 2000 ms. Audio with another sample size or rate would give wrong
// durations and cut-offs.
constexpr int kBytesPerMs = 8;
constexpr int kLongChunk = 10000;
constexpr const char* kGrammarPrefix = "com.korvane.vesk.gram-";
constexpr const char* kRecordingsFolder = "recordings";
constexpr uint32_t kDigitSpacingMs = 70;

// A pause on the process clock (tests drive it).
void Pause(uint32_t ms) {
    // The latch is local and nothing signals it, so the wait runs its full time. A hang-up does
    // not shorten it.
    VxiLatch pause;
    pause.Wait(ms);
}

long NumberProperty(const VXIMap* properties, const wchar_t* key) {
    // A property that is missing or does not begin with a number gives 0, which callers take as
    // "no such time set".
    return atol(VxiSession::GetProperty(properties, key).c_str());
}

// Text put between the tags or inside the double-quoted attributes of a result goes through here
// first. Without it a grammar name such as a&b would make the XML malformed. The single quote is
// left as it is, so the output must not be put into a single-quoted attribute.
std::string XmlEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// A time of a record attribute in ms: "2s", "1500ms", a bare number is ms.
long RecordTimeMs(const std::string& text) {
    // strtod leaves end on the first character it did not use, so the rest is the unit: "1.5s"
    // gives 1.5 and "s", hence 1500. Only an exact "s" multiplies; any other rest counts as ms,
    // and an empty text gives 0.
    char* end = nullptr;
    const double number = strtod(text.c_str(), &end);
    const std::string unit = end != nullptr ? std::string(end) : std::string();
    return static_cast<long>(unit == "s" ? number * 1000 : number);
}

// Content bytes owned by the content: freed with it.
struct Owned {
    VxiSession* session;
    const char* what;
};

// Runs when the content is destroyed, with the Owned record that MakeContent passed along. It logs
// through the session pointer kept there, so a content with a session must be destroyed while that
// session still exists. Bytes and record are both freed here and must not be freed elsewhere.
void FreeBytes(VXIbyte** bytes, void* user) {
    auto* owned = static_cast<Owned*>(user);
    if (owned != nullptr && owned->session != nullptr) {
        owned->session->log(10450, "~Destroying %s at %p\n", owned->what, static_cast<void*>(bytes != nullptr ? *bytes : nullptr));
    }
    if (bytes != nullptr) {
        delete[] * bytes;
        *bytes = nullptr;
    }
    delete owned;
}

// Copies the data, so the caller's buffer may go as soon as this returns. An empty input still
// allocates one byte, which gives the content a valid pointer while its size stays 0. The new
// content belongs to the caller, here the result record that later destroys it.
VXIContent* MakeContent(VxiSession* session, const wchar_t* mime, const void* data, size_t size, const char* what) {
    auto* bytes = new VXIbyte[size > 0 ? size : 1];
    if (size > 0) memcpy(bytes, data, size);
    return VXIContentCreate(mime, bytes, static_cast<VXIulong>(size), &FreeBytes, new Owned{session, what});
}

VXIContent* NlsmlContent(VxiSession* session, const std::wstring& text) {
    // The size is in bytes, not characters, and no terminating null is included: with a 4-byte
    // VXIchar, 10 characters make 40 bytes. A reader has to go by the content's size.
    return MakeContent(session, REC_MIME_NLSML, text.data(), text.size() * sizeof(VXIchar), "xmlresult");
}

// Set as the record's Destroy, so whoever receives the result frees it through that pointer. The
// contents go before the record that holds them, and the caller's pointer is nulled, so a second
// call returns at once. Parts that were not filled in are skipped.
void DestroyRecognitionResult(VXIrecRecognitionResult** result) {
    if (result == nullptr || *result == nullptr) return;
    if ((*result)->xmlresult != nullptr) VXIContentDestroy(&(*result)->xmlresult);
    if ((*result)->utterance != nullptr) VXIContentDestroy(&(*result)->utterance);
    delete *result;
    *result = nullptr;
}

void DestroyRecordResult(VXIrecRecordResult** result) {
    if (result == nullptr || *result == nullptr) return;
    if ((*result)->waveform != nullptr) VXIContentDestroy(&(*result)->waveform);
    if ((*result)->xmlresult != nullptr) VXIContentDestroy(&(*result)->xmlresult);
    delete *result;
    *result = nullptr;
}

long CutOffMs(VxiSession* session) {
    // An unset or non-numeric CutOffEnd gives 0, and CutOffBytes then removes nothing.
    return atol(VxiClient::Environment(session->GetChannel(), "CutOffEnd").c_str());
}

}  // namespace

// ---------------------------------------------------------------------------
// The session's recognizer state

VxiRecognition::VxiRecognition(VxiSession& session)
    : m_Session(session), m_nLastRecogRequestTime(tarn::plat::Clock::WallSeconds()) {}

std::string VxiRecognition::GetRecogResponse() {
    // The text is returned as a copy made under the lock, so the caller can go on using it while
    // another thread stores a new response. The recognition result has a lock of its own, and no
    // method here holds both.
    std::lock_guard<std::mutex> hold(m_ResponseLock);
    return m_sRecogResponse;
}

void VxiRecognition::SetRecogResponse(const std::string& text) {
    std::lock_guard<std::mutex> hold(m_ResponseLock);
    m_sRecogResponse = text;
}

std::string VxiRecognition::GetRecognitionResult() {
    std::lock_guard<std::mutex> hold(m_ResultLock);
    return m_sRecognitionResult;
}

void VxiRecognition::SetRecognitionResult(const std::string& text) {
    std::lock_guard<std::mutex> hold(m_ResultLock);
    m_sRecognitionResult = text;
}

// Sends a parameter block to the recognizer or the synthesizer, chosen by the flag, and keeps the
// request's sequence number in the field for that side. The number comes from the controller's
// GetParameter(1), the same source RecognizeVoice uses for its request. Without a channel or
// controller the request still goes out, with number 0.
void VxiRecognition::SetMrcpParameters(const std::string& text, bool recognizer) {
    ClassChannel* channel = m_Session.GetChannel();
    ClassControllerBase* controller = channel != nullptr ? channel->GetController() : nullptr;
    const int sequence = controller != nullptr ? controller->GetParameter(1) : 0;
    m_Session.Submit(CCR_RECOGNIZER,
                     {recognizer ? "SetParamsRecog" : "SetParamsSpeak", text,
                      std::string("ServerType=\"") + (recognizer ? "speechrecognizer" : "speechsynthesizer") +
                          "\" MrcpSequenceNumber=\"" + std::to_string(sequence) + "\""});
    m_nLastRecogRequestTime = tarn::plat::Clock::WallSeconds();
    (recognizer ? m_nRecogParamsSeq : m_nSynthParamsSeq) = sequence;
}

void VxiRecognition::SendStartTimers() {
    // The exchange sets the flag and reads its old value in one step, so when two threads get here
    // together just one sends the request. RecognizeVoice and Clear lower the flag again; without
    // that a later recognition would never have its timers started.
    if (m_bStartTimersSent.exchange(true)) {
        m_Session.log(10590, "Already sent start timers.\n");
        return;
    }
    ClassChannel* channel = m_Session.GetChannel();
    ClassControllerBase* controller = channel != nullptr ? channel->GetController() : nullptr;
    const int sequence = controller != nullptr ? controller->GetParameter(2) : 0;
    m_nStartTimersSeq = sequence;
    m_Session.Submit(CCR_RECOGNIZER,
                     {"StartRecogTimers", "",
                      "ServerType=\"speechrecognizer\" TargetRequest=\"" + std::to_string(m_nRecogTarget.load()) +
                          "\" RtspSequenceNumber=\"" + std::to_string(sequence) + "\""});
    m_Session.log(10590, "Sending start recog timers packet, req %d\n", m_nRecogTarget.load());
    m_nLastRecogRequestTime = tarn::plat::Clock::WallSeconds();
}

// Passes digits the caller has already keyed to the recognizer, one dial request each, taking them
// out of the digit buffer as it goes. The calling thread is held for the spacing: three digits
// mean two waits of 70 ms, so about 140 ms.
void VxiRecognition::SubmitAccumulatedDigits() {
    VxiDigits& digits = m_Session.Digits();
    for (char digit = digits.GetDigit(true, false); digit != 0; digit = digits.GetDigit(true, false)) {
        m_Session.Submit(CCR_DIAL, {std::string(1, digit), "ServerOut"});
        m_Session.log(10590, "Submitted intermediate digit '%c' to rec\n", digit);
        // Looks whether another digit is there before waiting, so no pause follows the last one.
        if (digits.GetDigit(false, false) == 0) return;
        // The next digit waits its turn on the process clock; the line's
        // end lets it go at once and stops the rest.
        if (m_DigitSpacing.Wait(kDigitSpacingMs) || m_Session.IsHangup()) return;
    }
}

// Returns the numbers and flags to their starting state. The response and result texts are not
// touched here; Recognize empties those itself before it starts.
void VxiRecognition::Clear() {
    for (std::atomic<int>* number : {&m_nRecogParamsSeq, &m_nSynthParamsSeq, &m_nStartTimersSeq, &m_nRecogTarget})
        *number = 0;
    for (std::atomic<bool>* flag : {&m_bRecognizing, &m_bRecognitionPending, &m_bStartTimersSent, &m_bMrcpDisconnectAfter})
        *flag = false;
    // The spacing latch is reset too, because one left signalled would make
    // SubmitAccumulatedDigits stop after its first digit.
    m_DigitSpacing.Clean(10556);
}

// Both texts have the form of an MRCP completion cause header. BuildDtmfResult can thus hand back
// a failed digit entry in the same shape as a recognizer's answer, and ApplySpecialResult turns
// either into the fixed NLSML result.
const char* const VxiRecognition::kDtmfNoInputCause = "Completion-Cause:002 no-input\r\n";
const char* const VxiRecognition::kDtmfNoMatchCause = "Completion-Cause:001 no-match\r\n";

const std::wstring& VxiRecognition::NoMatchResult() {
    static const std::wstring text =
        L"<?xml version='1.0'?><result><interpretation><instance/><input><nomatch/></input></interpretation></result>";
    return text;
}

const std::wstring& VxiRecognition::NoInputResult() {
    static const std::wstring text =
        L"<?xml version='1.0'?><result><interpretation><instance/><input><noinput/></input></interpretation></result>";
    return text;
}

// ---------------------------------------------------------------------------
// Recognition

VXIrecResult VxiRecognition::Recognize(VxiSession* session, const VXIMap* properties,
                                       VXIrecRecognitionResult** result) {
    // Nulled before anything can return, so a caller never sees an old pointer when no result is
    // made.
    if (result != nullptr) *result = nullptr;
    if (session->Logs(10420, LOG_INFO))
        session->log(10420, "----------VeskRecognize, prop '%s'", VxiSession::GetVXIMapAsString(properties).c_str());
    session->SetLastActivityTime();
    // Timers left from an earlier recognition or recording would otherwise fire during this one
    // and end it early.
    for (int type : {VxiSession::TO_DTMF_INITIAL, VxiSession::TO_DTMF_INTERDIGIT, VxiSession::TO_DTMF_TERMINATOR,
                     VxiSession::TO_RECORDING})
        session->ClearTimeout(type);
    session->Digits().SetInitialTimerStarted(false);
    // With the call already over nothing is started. The caller gets a no-match result and
    // success, so it need not deal with a missing result.
    if (session->TransactionEnded()) {
        CreateDummyResult(session, result);
        return VXIrec_RESULT_SUCCESS;
    }
    std::string capability = VxiSession::GetProperty(properties, L"com.korvane.Recog.Capability");
    if (capability.empty()) capability = session->GetVxiClient()->GetDefaultRecognizeCapability();
    // The separator between grammar references depends on the recognizer: one line break for this
    // one, an empty line for the rest. Two grammars a and b become "session:a", separator,
    // "session:b", with no separator at either end.
    const std::string separator = capability == "Lumenvox" ? "\r\n" : "\r\n\r\n";
    std::string grammars;
    for (const std::string& name : session->Digits().GetActiveVoiceGrammars())
        grammars += (grammars.empty() ? "" : separator) + "session:" + name;
    // A recording still running is given up to 5 seconds to end and a pending recognition up to
    // 220 seconds. The results of these waits are not checked, so the new recognition goes ahead
    // after the limit as well.
    if (session->Recording().IsRecording()) session->Recording().RecordingEvent().Wait(kRecordingDrainMs);
    if (session->Recognition().IsRecognitionPending()) session->Endpoints().RecogIdleEvent().Wait(kIdleWaitMs);
    // The event is reset and the old texts are emptied before the request goes out. Done later,
    // this could wipe out a quick answer to the new request; left out, a completion from the
    // previous recognition could end the wait at once.
    session->Endpoints().CompletionEvent().Clean(10420);
    session->Recognition().SetRecognitionPending(true);
    session->Recognition().SetRecognitionResult("");
    session->Recognition().SetRecogResponse("");
    std::string recordType = VxiSession::GetProperty(properties, L"@rectype");
    if (recordType.empty()) recordType = "audio/x-wav";

    const bool dtmf = session->Digits().IsDigitsGrammar();
    bool wait = true;
    if (dtmf) {
        wait = RecognizeDtmf(session, properties);
    } else if (RecognizeVoice(session, properties, grammars) != VXIrec_RESULT_SUCCESS) {
        // The pending flag set above has to be taken back and the idle event pulsed when the voice
        // path fails. Otherwise the next Recognize would sit in its idle wait for up to 220
        // seconds.
        session->Recognition().SetRecognitionPending(false);
        session->Endpoints().RecogIdleEvent().Pulse(10420);
        return VXIrec_RESULT_FAILURE;
    }
    if (wait) {
        const long noInput = NumberProperty(properties, L"vxi.rec.timeout");
        // The wait is 600000 ms unless the no-input time is longer, and then it is that time plus
        // 10 seconds: 5000 gives 600000, 700000 gives 710000. The slack lets the no-input timer
        // fire before this wait gives up.
        const uint32_t limit =
            noInput > static_cast<long>(kRecognitionWaitMs) ? static_cast<uint32_t>(noInput) + kInputSlackMs
                                                           : kRecognitionWaitMs;
        session->log(10420, "Waiting for up to %u msec for recogntion response.\n", limit);
        // No completion within the limit, with the transaction still open, is treated as a lost
        // recognizer: the session is marked as hung up and ended. The code then carries on below
        // and still builds a result from whatever was stored.
        if (!session->Endpoints().CompletionEvent().Wait(limit) && !session->TransactionEnded()) {
            session->log(10420, "!Recognizer failed to asnswer on time.\n");
            session->SetHangup(true);
            session->GetVxiClient()->HandleEndSession(session);
        }
    }
    session->Recognition().SetRecognitionPending(false);
    // Collecting ends before the timers are cleared and the result is built, so digits keyed from
    // now on are no longer gathered for this recognition.
    session->Digits().SetCollecting(false);
    session->log(10420, "Recognition completed\n");
    for (int type : {VxiSession::TO_DTMF_INITIAL, VxiSession::TO_DTMF_INTERDIGIT, VxiSession::TO_DTMF_TERMINATOR})
        session->ClearTimeout(type);
    session->Digits().SetInitialTimerStarted(false);
    return BuildRecognitionResult(properties, recordType, session, result);
}

// The DTMF settings of the recognition; false when the digits typed
// ahead already complete it (nothing to wait for).
bool VxiRecognition::RecognizeDtmf(VxiSession* session, const VXIMap* properties) {
    // The times are in ms, and a missing one comes out as 0. Only the first character of the
    // terminator property counts; without the property the terminator is 0, meaning none.
    const long noInput = NumberProperty(properties, L"vxi.rec.timeout");
    const int interdigit = static_cast<int>(NumberProperty(properties, L"vxi.rec.timeoutInterdigit"));
    const int termTime = static_cast<int>(NumberProperty(properties, L"vxi.rec.timeoutTerminator"));
    const std::string termText = VxiSession::GetProperty(properties, L"vxi.rec.terminatorChar");
    const char term = termText.empty() ? 0 : termText[0];
    session->Digits().SetTimes(static_cast<int>(noInput), interdigit, termTime, term);
    // Collecting from here: a digit that arrives from now on completes
    // the collection through the digit handler.
    session->Digits().SetCollecting(true);
    const int count = static_cast<int>(session->Digits().GetDigitsSize());
    const VxiDigits::Settings settings = session->Digits().GetSettings();
    const int maximum = settings.maximum;
    const int exact = settings.exact;
    session->log(10421, "Digits grammar set to %d, idto %d, termto %d, term %d, max %d, len %d, %d digits, waiting ...\n",
                 static_cast<int>(noInput), interdigit, termTime, term,
                 maximum, exact, count);
    if (g_class != nullptr) ++g_class->m_nDtmfRecognitions;
    // A limit of 0 means the grammar has none. With a maximum of 4 and four digits keyed during
    // the prompt this returns false, and Recognize goes straight to building the result. A
    // terminator already in the buffer has the same effect, even when fewer digits than the
    // maximum are there.
    if ((maximum != 0 && count >= maximum) || (exact != 0 && count >= exact) ||
        (count >= 1 && session->Digits().HaveTerminator(term))) {
        session->log(10421, "Have enough digits already - %d, won't wait\n", count);
        return false;
    }
    if (noInput > 0) {
        // The no-input time should count only from the end of the prompts. The timer is therefore
        // started here only if nothing is playing; otherwise the started flag stays false, as
        // Recognize left it.
        session->Talk().WhenQuiet([&] {
            session->SetTimeout(VxiSession::TO_DTMF_INITIAL, static_cast<unsigned>(noInput), "DTMF Initial timeout");
            session->Digits().SetInitialTimerStarted(true);
            session->log(10421, "Not talking, so started initial timeout\n");
        });
    }
    return true;
}

VXIrecResult VxiRecognition::RecognizeVoice(VxiSession* session, const VXIMap* properties, const std::string& grammars) {
    const std::string capability = VxiSession::GetProperty(properties, L"com.korvane.Recog.Capability");
    // Up to 50 attempts 30 ms apart, so about 1.5 seconds until a recognizer endpoint is there.
    // CRV_PENDING after that means it did not become ready in time; any other code but CRV_OK
    // fails as well, without this log line. Nothing has been submitted yet, so there is nothing to
    // undo.
    const CRV rc = session->Endpoints().SetRecogEndpointWhenReady(capability, kEndpointAttempts, kEndpointRetryMs, 10422,
                                                                  "Waiting for 30ms to set recog endpoint\n");
    if (rc != CRV_OK) {
        if (rc == CRV_PENDING) session->log(10422, "!Unable to set recog endpoint after timeout\n");
        return VXIrec_RESULT_FAILURE;
    }
    session->Submit(CCR_STREAM, {"BeginStream", "ServerOut"});
    const bool save = TarnUtils::ToLower(VxiSession::GetProperty(properties, L"rec_save")) == "true";
    // The recording request is sent even when the utterance is not kept, but then with an empty
    // stream kind and no handles. With rec_save it names the local or remote stream and carries
    // the list and lock handles of the session's recording store.
    const char* kind = save ? (session->AudioSockets().DecideLocalStream() ? "LocalStream" : "RemoteStream") : "";
    std::vector<std::string> record = {"", kind, "audio/basic"};
    if (save) {
        // Taking the recorded data here empties the store, so that audio from an earlier recording
        // does not end up in front of this utterance.
        session->Recording().TakeRecorded();
        record.push_back(std::to_string(session->Recording().GetRecorded()->GetListHandle()));
        record.push_back(std::to_string(session->Recording().GetRecorded()->GetLockHandle()));
    }
    // Reset the event, raise the flag, then submit: in another order the end of a very short
    // recording could be lost, or the flag could be raised after the recording is already over.
    session->Recording().RecordingEvent().Clean(10422);
    session->Recording().SetRecording(true);
    session->Submit(CCR_RECORD, record);
    ClassControllerBase* controller = session->GetChannel() != nullptr ? session->GetChannel()->GetController() : nullptr;
    const int sequence = controller != nullptr ? controller->GetParameter(1) : 0;
    // Target number, timers flag and recognizing flag are set before the request is submitted,
    // because the answer may come in on another thread and has to find them in place.
    // SendStartTimers also reads the target number.
    session->Recognition().SetRecogTarget(sequence);
    // A new recognition: the recognizer's timers start once the prompts end.
    session->Recognition().SetStartTimersSent(false);
    session->Recognition().SetRecognizing(true);
    session->Submit(CCR_RECOGNIZER,
                    {"VeskRecognize", grammars,
                     "ServerType=\"speechrecognizer\" MrcpSequenceNumber=\"" + std::to_string(sequence) + "\"",
                     VxiSession::ConvertProperties(properties, VeskVxiRec::RecognizeHeaders())});
    session->Recognition().SetLastRecogRequestTime(tarn::plat::Clock::WallSeconds());
    session->log(10422, "Recognize seq set to %d\n", sequence);
    if (g_class != nullptr) ++g_class->m_nRecognitions;
    // The recognition request has a 200 ms head start on the start-timers request. If prompts are
    // still playing after that, nothing is sent here and the timers have to be started when the
    // prompts end.
    Pause(kTimersDelayMs);
    if (session->Talk().WhenQuiet([] {})) session->Recognition().SendStartTimers();
    return VXIrec_RESULT_SUCCESS;
}

// Turns the outcome of either path into the result record. It first gets the NLSML text, from the
// digits or from the recognizer's response, then lets a completion cause replace the text or the
// return code, and finally adds the utterance if it was asked for. With an empty text no record is
// made and the caller's pointer stays null.
VXIrecResult VxiRecognition::BuildRecognitionResult(const VXIMap* properties, const std::string& recordType,
                                                VxiSession* session, VXIrecRecognitionResult** result) {
    int code = VXIrec_RESULT_SUCCESS;
    std::wstring text;
    std::wstring raw;
    if (session->Digits().IsDigitsGrammar()) {
        // The stored text goes in as the reason the collection ended, such as "timeout", and comes
        // back as NLSML or as a completion cause line. Keeping it in raw as well lets the cause
        // check below work for digits just as for speech.
        text = TarnUtils::s2w(session->Recognition().GetRecognitionResult());
        BuildDtmfResult(session, text);
        raw = text;
    } else {
        // The recognizing flag drops first, then the stream is ended and given 150 ms before media
        // is stopped and any speech still playing is killed.
        session->Recognition().SetRecognizing(false);
        session->Submit(CCR_STREAM, {"EndStream", "ServerOut"});
        Pause(kStreamEndMs);
        session->Submit(CCR_STOP_MEDIA, 4);
        session->Talk().KillSpeech("", true);
        session->log(10423, "Recognition complete, killing streaming\n");
        const std::string response = session->Recognition().GetRecogResponse();
        raw = TarnUtils::s2w(response);
        const size_t complete = response.find("RECOGNITION-COMPLETE");
        if (complete == std::string::npos) {
            text = NoMatchResult();
            session->log(10423, "Recog result with no completion, assuming hangup\n");
        } else {
            // The NLSML body starts after the first empty line following the completion event.
            // Without an empty line the search falls back to the next line break, and the check
            // below steps over it. With neither, the body is empty.
            size_t body = response.find("\r\n\r\n", complete);
            body = body != std::string::npos ? body + 4 : response.find("\r\n", complete);
            if (body != std::string::npos && response.compare(body, 2, "\r\n") == 0) body += 2;
            text = TarnUtils::s2w(body != std::string::npos ? response.substr(body) : std::string());
            if (session->Logs(10423, LOG_INFO))
                session->log(10423, "Recognition result '%s'\n", TarnUtils::w2t(text).c_str());
            ClassControllerBase* controller =
                session->GetChannel() != nullptr ? session->GetChannel()->GetController() : nullptr;
            const std::optional<RemoteService> endpoint = session->Endpoints().GetRecogEndpoint();
            if (controller != nullptr) {
                text = controller->ConvertRecogResult(text, endpoint ? endpoint->m_sAdapter : std::string());
            }
            // The declaration is put in front when the converted text has none. This also means
            // that an empty body becomes a non-empty text here, so a result record is still made
            // for it.
            if (text.find(L"<?xml") == std::wstring::npos) text = L"<?xml version=\"1.0\"?> " + text;
        }
    }
    // The cause is looked for in the raw response, since the body cut out above no longer has the
    // headers. A cause that only changes the return code, such as an unsupported language, leaves
    // special equal to raw: the text found above is kept, but code has been changed all the same.
    std::wstring special = raw;
    if (ApplySpecialResult(special, code, session) && special != raw) {
        session->log(10423, "Using special rec result\n");
        text = special;
    }
    if (!text.empty() && result != nullptr) {
        auto* record = new VXIrecRecognitionResult{};
        record->Destroy = &DestroyRecognitionResult;
        if (TarnUtils::ToLower(VxiSession::GetProperty(properties, L"rec_save")) == "true") {
            // A remote call handler streamed the utterance in.
            session->Talk().TakeStreamedIn(*session->Recording().GetRecorded());
            size_t chunks = 0;
            const std::string data = session->Recording().TakeRecorded(&chunks);
            session->log(10424, "Utterance recorded: %d chunks, %d bytes\n", static_cast<int>(chunks),
                         static_cast<int>(data.size()));
            // The header and the cut at the end apply to both the saved file and the content
            // handed back, as both are made from this one string.
            const std::string audio = WithHeader(data, recordType, CutOffMs(session), session);
            const std::string pattern = VxiSession::GetProperty(properties, L"rec_filename");
            if (!pattern.empty()) {
                const std::string path = RecordingPath(pattern, session->GetChannelNumber(),
                                                       session->GetTransactionId(), "wav");
                if (StoreRecording(path, audio, recordType, session)) {
                    session->log(10424, "Recorded utterance saved in file '%s'\n", path.c_str());
                }
            }
            const wchar_t* mime = recordType == "audio/x-wav" ? L"audio/x-wav" : L"audio/basic";
            record->utterance = MakeContent(session, mime, audio.data(), audio.size(), "utterance");
            // The duration comes from the recorded bytes less the cut-off, without the header.
            // With 16000 bytes and a cut-off of 200 ms, 1600 bytes go and 14400 / 8 gives 1800 ms.
            record->utteranceDuration =
                static_cast<VXIlong>((data.size() - CutOffBytes(CutOffMs(session), data.size())) / kBytesPerMs);
        }
        // From here the record owns the contents, and the caller owns the record and frees it
        // through its Destroy pointer.
        record->xmlresult = NlsmlContent(session, text);
        *result = record;
        if (session->Logs(10424, LOG_INFO))
            session->log(10424, "Result submitted '%s', content %p, xml %p, result %p\n", TarnUtils::w2t(text).c_str(),
                         static_cast<void*>(record->utterance), static_cast<void*>(record->xmlresult),
                         static_cast<void*>(record));
    }
    session->Digits().ClearActiveVoiceGrammars();
    session->log(10424, "+++++++ VeskRecognize, return %d\n", code);
    return static_cast<VXIrecResult>(code);
}

// Works in two ways: no-match and no-input causes replace the text and leave the code alone, while
// the others set the code and leave the text alone. It returns false, with both untouched, when no
// cause is found or when the cause has no special handling. The session may be null as far as the
// logging here goes.
bool VxiRecognition::ApplySpecialResult(std::wstring& text, int& code, VxiSession* session) {
    int cause = 0;
    const std::string name = VxiClient::GetCompletionCause(TarnUtils::w2t(text), cause, session);
    if (name.empty()) return false;
    typedef VxiClient::RecogCause Cause;
    switch (static_cast<Cause>(cause)) {
        case Cause::NoMatch:
        case Cause::Error:
            text = NoMatchResult();
            break;
        case Cause::NoInputTimeout:
        case Cause::RecognitionTimeout:
            text = NoInputResult();
            break;
        case Cause::SpeechTooEarly:
            code = VXIrec_RESULT_FAILURE;
            break;
        case Cause::TooMuchSpeechTimeout:
            code = VXIrec_RESULT_MAX_SPEECH_TIMEOUT;
            break;
        case Cause::UriFailure:
            code = VXIrec_RESULT_UNSUPPORTED_URI;
            break;
        case Cause::LanguageUnsupported:
            code = VXIrec_RESULT_UNSUPPORTED_LANGUAGE_REC;
            break;
        default:
            return false;
    }
    if (session != nullptr) session->log(10425, "Processed special result - code %d , cause '%s'\n", code, name.c_str());
    return true;
}

// Gives the caller a complete result when no recognition could be run. The record is
// value-initialised, so the utterance stays null and its duration 0, which the destroy function
// accepts. A null result pointer is allowed and just means nothing is made.
void VxiRecognition::CreateDummyResult(VxiSession* session, VXIrecRecognitionResult** result) {
    session->log(10426, "Creating dummy recognition result\n");
    if (result == nullptr) return;
    auto* record = new VXIrecRecognitionResult{};
    record->Destroy = &DestroyRecognitionResult;
    record->xmlresult = NlsmlContent(session, NoMatchResult());
    *result = record;
    session->log(10426, "Dummy result submitted '%s', content %p, xml %p, result %p\n",
                 TarnUtils::w2t(NoMatchResult()).c_str(), nullptr, static_cast<void*>(record->xmlresult),
                 static_cast<void*>(record));
}

// ---------------------------------------------------------------------------
// DTMF results

void VxiRecognition::BuildDtmfResult(VxiSession* session, std::wstring& text) {
    const std::string given = TarnUtils::w2t(text);
    text.clear();
    const VxiDigits::Settings settings = session->Digits().GetSettings();
    const int minimum = settings.minimum;
    const int maximum = settings.maximum;
    const int exact = settings.exact;
    const char term = settings.terminator;
    // The digits before the terminator count; the terminator goes, what the
    // caller keyed after it stays for the next recognition.
    bool terminated = false;
    int count = 0;
    size_t left = 0;
    const std::string digits = session->Digits().TakeDigits(term, maximum, exact, terminated, count, left);
    session->log(10430, "Had %d digits, left %d digits in the buffer, need %d, took %d\n", count, static_cast<int>(left),
                 minimum, static_cast<int>(digits.size()));
    // A limit of 0 is "not set", and its flag then stays false. These flags go by count, the
    // digits that were in the buffer, while the check further down goes by the digits actually
    // taken.
    const bool reachedMin = minimum != 0 && count >= minimum;
    const bool reachedMax = maximum != 0 && count >= maximum;
    const bool reachedExact = exact != 0 && count >= exact;
    session->log(10430, "Digits min %d, max %d, term %d, exact %d, tc %c, result '%s', have %d\n", reachedMin ? 1 : 0,
                 reachedMax ? 1 : 0, terminated ? 1 : 0, reachedExact ? 1 : 0, term != 0 ? term : ' ', given.c_str(),
                 count);
    std::string cause;
    // A timeout decides the outcome only while the minimum is not reached. With a minimum of 4 and
    // two digits keyed, the interdigit timeout gives no-match; with four digits it is ignored and
    // the entry goes on to be matched.
    if (!reachedMin && given == "timeout") cause = kDtmfNoInputCause;
    if (!reachedMin && given == "timeoutInterdigit") cause = kDtmfNoMatchCause;
    const int taken = static_cast<int>(digits.size());
    // Reached for example when the caller keys only the terminator: nothing is left to match, so
    // it counts as no input.
    if (cause.empty() && taken == 0) cause = kDtmfNoInputCause;
    // Fewer digits than the grammar takes is no match, whatever ended them.
    if (cause.empty() && ((minimum != 0 && taken < minimum) || (exact != 0 && taken < exact))) {
        cause = kDtmfNoMatchCause;
    }
    std::string grammarName;
    // If none of the conditions holds, the grammar name and the text stay empty, and the check
    // after this block ends in no-match.
    if (cause.empty() && (reachedMax || terminated || reachedExact || reachedMin)) {
        VxiDigits::ActiveDtmf active = session->Digits().GetActiveDtmf();
        if (active.parameters) {
            grammarName = (*active.parameters)["grammar_name"];
            BuildBuiltinDtmfResult(digits, session, text);
        } else {
            // With one activated grammar the result names that grammar and carries the value found
            // for the digits as its instance. With two or more, the grammar is picked by the
            // digits themselves: its name is the fixed prefix followed by them, so keying 3
            // selects the one whose name ends in "-3".
            if (active.activated < 2) {
                grammarName = active.name;
                const std::string instance = session->Digits().TakeOptionValue(digits);
                text = TarnUtils::s2w("<?xml version='1.0'?><result><interpretation grammar=\"" +
                                      XmlEscaped(grammarName) + "\" confidence=\"100\"><input mode=\"dtmf\">" +
                                      XmlEscaped(digits) + "</input><instance>" + XmlEscaped(instance) +
                                      "</instance></interpretation></result>");
            } else {
                grammarName = kGrammarPrefix + digits;
                text = TarnUtils::s2w("<?xml version='1.0'?><result><interpretation grammar=\"session:" +
                                      XmlEscaped(grammarName) + "\" confidence=\"100\"><input mode=\"dtmf\">" +
                                      XmlEscaped(digits) + "</input><instance></instance></interpretation></result>");
                session->Digits().ClearOptions();
            }
        }
    }
    if (cause.empty()) {
        // The name worked out above may belong to no active grammar, for instance when the caller
        // keys an option that was not offered. That turns the finished NLSML back into a no-match.
        const bool known = session->Digits().IsActiveGrammar(grammarName);
        session->log(10430, "Checking if known grammar '%s'-'%s'\n", grammarName.c_str(), digits.c_str());
        if (!known) {
            cause = kDtmfNoMatchCause;
        } else if (text.empty()) {
            session->log(10430, "!Unable to resolve result for DTMF grammar\n");
            cause = kDtmfNoMatchCause;
        } else {
            session->log(10430, "Found DTMF grammar '%s' for rec result\n", grammarName.c_str());
        }
    }
    if (!cause.empty()) text = TarnUtils::s2w(cause);
    session->log(10430, "DTMF grammar, submitting digits '%s', result '%s'\n", digits.c_str(),
                 TarnUtils::w2t(text).c_str());
    // Done for a match and for a failure alike, since a later Recognize may already be waiting for
    // the idle event.
    session->Digits().EndRecognition();
    session->Recognition().SetRecognitionPending(false);
    session->Endpoints().RecogIdleEvent().Pulse(10430);
}

// Converts digits to the value form of the built-in grammar type and wraps it as NLSML. An unknown
// type, or a boolean key that is neither yes nor no, leaves the value empty and gives the no-match
// result.
void VxiRecognition::BuildBuiltinDtmfResult(const std::string& digits, VxiSession* session, std::wstring& text) {
    std::map<std::string, std::string> parameters;
    if (const VxiDigits::ActiveDtmf active = session->Digits().GetActiveDtmf(); active.parameters) {
        parameters = *active.parameters;
    }
    auto parameter = [&](const char* name, const char* fallback) {
        auto found = parameters.find(name);
        return found != parameters.end() ? found->second : std::string(fallback);
    };
    const std::string type = parameter("grammar_type", "");
    const int n = static_cast<int>(digits.size());
    std::string value;
    if (type == "boolean") {
        // Unless the grammar sets its own y and n keys, 1 is true and 2 is false.
        if (digits == parameter("y", "1")) value = "true";
        if (digits == parameter("n", "2")) value = "false";
    } else if (type == "date") {
        value = std::string(static_cast<size_t>(std::max(0, 8 - n)), '?') + digits;
    } else if (type == "digits") {
        value = digits;
    } else if (type == "currency") {
        std::string number = digits;
        // The star key serves as the decimal point, and the amount is brought to two decimals:
        // "12*5" becomes "12.5" and then "12.50".
        TarnUtils::Replace(number, "*", ".", true);
        char formatted[64];
        snprintf(formatted, sizeof(formatted), "%.2f", atof(number.c_str()));
        value = formatted;
    } else if (type == "number") {
        value = digits;
        TarnUtils::Replace(value, "*", ".", true);
    } else if (type == "phone") {
        value = digits;
        // Here the star stands for the extension mark: "5551234*42" becomes "5551234x42".
        TarnUtils::Replace(value, "*", "x", true);
    } else if (type == "time") {
        // Filled at the end up to five characters, so "1230" becomes "1230?". Five or more digits
        // are left as they are.
        value = digits + std::string(static_cast<size_t>(std::max(0, 5 - n)), '?');
    }
    if (value.empty()) {
        text = NoMatchResult();
    } else {
        text = TarnUtils::s2w("<?xml version='1.0'?><result><interpretation grammar=\"session:" +
                              XmlEscaped(parameter("grammar_name", "")) +
                              "\" confidence=\"100\"><input mode=\"dtmf\">" + XmlEscaped(value) +
                              "</input><instance></instance></interpretation></result>");
    }
    if (session->Logs(10431, LOG_INFO)) session->log(10431, "Builtin grammar result '%s'\n", TarnUtils::w2t(text).c_str());
}

// ---------------------------------------------------------------------------
// Recording

VXIrecResult VxiRecognition::Record(VxiSession* session, const VXIMap* properties, VXIrecRecordResult** result) {
    if (result != nullptr) *result = nullptr;
    if (session->Logs(10440, LOG_INFO))
        session->log(10440, "----------VeskRecord, prop '%s'", VxiSession::GetVXIMapAsString(properties).c_str());
    std::string recordType = VxiSession::GetProperty(properties, L"@rectype");
    if (recordType.empty()) {
        ClassInstance* instance = session->GetChannel() != nullptr ? session->GetChannel()->GetInstance() : nullptr;
        const std::string sample =
            g_class != nullptr && instance != nullptr ? g_class->GetOption(instance->GetName(), "Voice", "SampleType") : "";
        recordType = sample == "Alaw" ? "audio/x-alaw-basic" : "audio/basic";
    }
    const std::string maxTime = VxiSession::GetProperty(properties, L"@maxtime");
    const std::string pattern = VxiSession::GetProperty(properties, L"rec_filename");
    const bool dtmfTerm = TarnUtils::ToLower(VxiSession::GetProperty(properties, L"@dtmfterm")) == "true";
    session->Talk().DeleteWaveData(5);
    size_t leftover = 0;
    // The store is emptied before the request is built, so the new recording starts without chunks
    // from an earlier one.
    session->Recording().TakeRecorded(&leftover);
    session->log(10440, "Deleted %d leftover record elements\n", static_cast<int>(leftover));
    const long finalSilence = RecordTimeMs(VxiSession::GetProperty(properties, L"@finalsilence"));
    std::string options = finalSilence > 0 ? "finalsilence:" + std::to_string(finalSilence) : std::string();
    // A final silence of 2 seconds with DTMF termination gives "finalsilence:2000,dtmfterm:true".
    // Without a final silence the text starts with the comma.
    options += std::string(",dtmfterm:") + (dtmfTerm ? "true" : "false");
    const bool local = session->AudioSockets().DecideLocalStream();
    const std::vector<std::string> request = {"",
                                              local ? "LocalStream" : "RemoteStream",
                                              recordType,
                                              std::to_string(session->Recording().GetRecorded()->GetListHandle()),
                                              std::to_string(session->Recording().GetRecorded()->GetLockHandle()),
                                              options};
    session->log(10440, "Waiting for speech to end, local stream %d\n", local ? 1 : 0);
    if (!local) {
        const std::optional<RemoteService> handler = session->GetReplyService();
        session->log(10440, "This is remote stream - '%s:%s'\n", handler ? handler->m_sName.c_str() : "",
                     handler ? handler->m_sAddress.c_str() : "");
    }
    session->Talk().WaitForSpeechToEnd();
    // The end character and the two time flags describe one recording and are read after it. They
    // are reset once the prompts are over and before the request, so values from the previous
    // recording do not show up in this result.
    session->Recording().SetRecordEndChar(0);
    session->Recording().SetRecordMaxTime(false);
    session->Recording().SetRecordTimedOut(false);
    // Checked after the wait for the prompts, because the caller may have hung up while they
    // played.
    if (session->IsHangup() || session->GetTransactionId().empty()) {
        session->log(10440, "Did not record - hangup\n");
    } else {
        session->log(10440, "Speech ended, starting recording.\n");
        if (!maxTime.empty()) {
            session->SetTimeout(VxiSession::TO_RECORDING,
                                static_cast<unsigned>(VxiSession::GetVxiTimeoutValue(maxTime)), "Recording timeout");
        }
        // The same order as for the utterance in RecognizeVoice: reset, raise the flag, submit.
        // The maximum-time timer is already running by then.
        session->Recording().RecordingEvent().Clean(10440);
        session->Recording().SetRecording(true);
        session->Submit(CCR_RECORD, request);
        // Only a wait that runs out on a live call sends the stop request. After a hang-up there
        // is nothing to stop here, and what was recorded up to then is still collected below.
        if (!session->Recording().RecordingEvent().Wait(kRecordWaitMs) && !session->IsHangup()) {
            session->log(10440, "!Recording timed out, stopping.\n");
            session->Submit(CCR_STOP_MEDIA, 4);
        }
        session->ClearTimeout(VxiSession::TO_RECORDING);
        session->log(10440, "Recording stopped\n");
        // With a remote stream the audio arrives over a socket and must be moved into the store
        // before the store is taken below.
        if (!local) WaitForStreamedIn(session);
    }
    size_t chunks = 0;
    const std::string data = session->Recording().TakeRecorded(&chunks);
    session->log(10440, "Recorded %d chunks, %d bytes total\n", static_cast<int>(chunks), static_cast<int>(data.size()));
    // The store has been emptied by now, so a caller that passes no result loses the audio, but
    // the next recording does not inherit it.
    if (result == nullptr) return VXIrec_RESULT_SUCCESS;
    auto* record = new VXIrecRecordResult{};
    record->Destroy = &DestroyRecordResult;
    if (!data.empty()) {
        const std::string audio = WithHeader(data, recordType, CutOffMs(session), session);
        if (!pattern.empty()) {
            const std::string path =
                RecordingPath(pattern, session->GetChannelNumber(), session->GetTransactionId(), "wav");
            if (StoreRecording(path, audio, recordType, session)) {
                session->log(10440, "Recording saved in file '%s'\n", path.c_str());
            }
        }
        const wchar_t* mime = recordType == "audio/x-wav" ? L"audio/x-wav" : L"audio/basic";
        record->waveform = MakeContent(session, mime, audio.data(), audio.size(), "waveform");
        record->duration = static_cast<VXIlong>((data.size() - CutOffBytes(CutOffMs(session), data.size())) / kBytesPerMs);
        // The cast through unsigned char keeps a character above 127 from turning into a negative
        // number and then into a wrong wide character.
        record->termchar = static_cast<VXIchar>(static_cast<unsigned char>(session->Recording().GetRecordEndChar()));
        record->maxtime = session->Recording().IsRecordMaxTime() ? 1 : 0;
        session->log(10440, "+++++++++VeskRecord - %d bytes, cont at %p, res at %p, removed %d\n",
                     static_cast<int>(audio.size()), static_cast<void*>(record->waveform),
                     static_cast<void*>(record), static_cast<int>(chunks));
    } else {
        session->log(10440, "Session ended or recorded nothing\n");
        // Eight bytes of 0xFF, which is silence in mu-law, make the one millisecond given as the
        // duration below.
        const std::string silence(kBytesPerMs, '\xff');
        record->waveform = MakeContent(session, L"audio/basic", silence.data(), silence.size(), "waveform");
        record->duration = 1;
    }
    *result = record;
    return VXIrec_RESULT_SUCCESS;
}

void VxiRecognition::WaitForStreamedIn(VxiSession* session) {
    // The call handler closes the stream once it has sent the recording
    // (the streamer then releases the socket; a hang-up ends the wait too).
    session->AudioSockets().InSocketClosed().Clean(10440);
    if (session->AudioSockets().GetInSocket() >= 0 && !session->IsHangup()) {
        session->log(10440, "Socket is still open - %d\n", session->AudioSockets().GetInSocket());
        // 100 rounds of 100 ms, so at most 10 seconds. The elements that have arrived are taken
        // below even if the socket is still open then.
        session->AudioSockets().InSocketClosed().Wait(kStreamCloseRounds * kStreamCloseStepMs);
    }
    if (session->AudioSockets().GetInSocket() < 0) session->log(10440, "Socket closed\n");
    const size_t moved = session->Talk().TakeStreamedIn(*session->Recording().GetRecorded());
    session->log(10440, "Took %d streamed-in elements\n", static_cast<int>(moved));
}

// Gives the number of bytes to drop from the end. The time is capped at 10 seconds, which is 80000
// bytes, and at least one byte is kept: 200 ms of a 1000-byte recording asks for 1600 but cuts
// 999. Callers can thus subtract the result from the size without going below zero.
size_t VxiRecognition::CutOffBytes(long cutOffMs, size_t size) {
    if (cutOffMs <= 0 || size == 0) return 0;
    const size_t cut = static_cast<size_t>(std::min(cutOffMs, kCutOffLimitMs)) * kBytesPerMs;
    return std::min(cut, size - 1);
}

// Returns the audio without its cut-off end and with the wave header in front, if one was made for
// the type. Without a header the bytes come back raw, which StoreRecording allows for.
std::string VxiRecognition::WithHeader(const std::string& data, const std::string& recordType, long cutOffMs,
                                   VxiSession* session) {
    const size_t cut = CutOffBytes(cutOffMs, data.size());
    const size_t kept = data.size() - cut;
    if (cut > 0 && session != nullptr) {
        session->log(10441, "Cut off %d bytes due to '%ld' msec cut off option, real size %d\n", static_cast<int>(cut),
                     cutOffMs, static_cast<int>(data.size()));
    }
    // The variable goes in as the length of the audio and is read back as the length of the
    // header. The audio length has to be the kept one, or the header would announce bytes that
    // were cut off.
    int size = static_cast<int>(kept);
    char* header = TarnUtils::CreateWaveHeader(recordType, size, false);
    std::string audio;
    if (header != nullptr) {
        audio.assign(header, static_cast<size_t>(size));
        TarnUtils::tarn_delete(header, true, __FILE__, __LINE__);
        if (session != nullptr) session->log(10441, "Created header for %d bytes\n", static_cast<int>(kept));
    }
    audio.append(data, 0, kept);
    return audio;
}

std::string VxiRecognition::RecordingPath(const std::string& pattern, int channel, const std::string& transactionId,
                                      const std::string& format) {
    std::string name = pattern;
    // The placeholders are filled in before the name goes through SafeFileName, so the transaction
    // id is covered by it too. On channel 7, "call-$(CN).$(COD)" with "wav" becomes "call-7.wav".
    TarnUtils::Replace(name, "$(CN)", std::to_string(channel), true);
    TarnUtils::Replace(name, "$(TID)", transactionId, true);
    TarnUtils::Replace(name, "$(COD)", format, true);
    name = TarnUtils::SafeFileName(name);
    // An empty path tells StoreRecording not to save; without this check the path would be the
    // bare folder.
    if (name.empty()) return "";
    return std::string(kRecordingsFolder) + TarnUtils::sep + name;
}

bool VxiRecognition::StoreRecording(const std::string& path, const std::string& audio, const std::string& recordType,
                                VxiSession* session) {
    if (path.empty()) {
        if (session != nullptr) session->log(10442, "!Recording file name is empty, not saved\n");
        return false;
    }
    std::error_code error;
    // The error is not looked at here: a folder that could not be made shows up as a failed fopen
    // below.
    std::filesystem::create_directories(kRecordingsFolder, error);
    std::string header;
    // A file named as a wave file is one, also for audio handed over raw.
    const std::string lower = TarnUtils::ToLower(path);
    const bool wave = lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".wav") == 0;
    // Audio that already begins with the RIFF mark has its header, and a second one would be
    // played as sound. Only raw audio going into a .wav file gets one here, with the A-law type
    // kept and the other types written as audio/x-wav.
    if (wave && audio.compare(0, 4, "RIFF") != 0) {
        int size = static_cast<int>(audio.size());
        const std::string type = recordType == "audio/x-alaw-basic" ? recordType : std::string("audio/x-wav");
        if (char* made = TarnUtils::CreateWaveHeader(type, size, false)) {
            header.assign(made, static_cast<size_t>(size));
            TarnUtils::tarn_delete(made, true, __FILE__, __LINE__);
        }
    }
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) {
        if (session != nullptr) session->log(10442, "!Unable to save recording in '%s', errno %d\n", path.c_str(), errno);
        return false;
    }
    // Both writes must be complete for success; after a short header the audio is not written.
    // With no header needed the first write is zero bytes and passes. A failed write leaves the
    // partial file on disk, and the caller only learns of it through the false result.
    const bool ok = fwrite(header.data(), 1, header.size(), file) == header.size() &&
                    fwrite(audio.data(), 1, audio.size(), file) == audio.size();
    fclose(file);
    if (!ok && session != nullptr) session->log(10442, "!Unable to write recording '%s'\n", path.c_str());
    return ok;
}
