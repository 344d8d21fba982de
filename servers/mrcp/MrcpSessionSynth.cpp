// Synthesizer methods and the pacing of speech, on the session's channel
// thread; SET-PARAMS and GET-PARAMS for both resources.
#include <algorithm>
#include <cstdlib>
#include <set>

#include "AsrBase.h"
#include "ClassChannel.h"
#include "ClassGlobals.h"
#include "MrcpMessage.h"
#include "MrcpSession.h"
#include "MrcpTemplates.h"
#include "PlatformRtp.h"
#include "ServerContext.h"
#include "SpeakRequest.h"
#include "TarnLog.h"
#include "TarnUtils.h"
#include "TtsBase.h"
#include "platform/Clock.h"

namespace {

// A full piece makes 50 play elements of 160 bytes.
constexpr size_t kPieceBytes = 8000;  // one second of audio
constexpr int kElementBytes = 160;    // 20 ms
// The amount of audio, in milliseconds, that should still be queued when the next piece is
// fetched; NextFetchWaitMs subtracts it.
constexpr int kAheadMs = 2000;
// The lower limit for the wait, needed because the calculation gives zero or less when the queue
// is short.
constexpr int kLeastWaitMs = 30;

int V(int version) { return version == 2 ? 1 : 0; }

// The MRCP header lines of a request that name parameters (the request
// line and the headers of the transport left out).
std::vector<std::string> ParameterHeaders(const std::string& message, int version) {
    // Names are compared in lower case, so a header is left out however it is written, while the
    // lines returned keep their spelling. The compared lengths, 19 and 15, include the colon.
    // Empty lines are dropped too.
    std::vector<std::string> lines;
    const std::string headers = MrcpMessage::MrcpHeaders(message, version);
    bool first = true;
    for (std::string line : TarnUtils::Split(headers, "\r\n")) {
        if (first) {
            first = false;
            continue;
        }
        const std::string lower = TarnUtils::ToLower(line);
        if (lower.compare(0, 19, "channel-identifier:") == 0 || lower.compare(0, 15, "content-length:") == 0) continue;
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

}  // namespace

// Routes one request by the first method name that matches. For versions other than 2 a text
// without a blank line holds no MRCP packet and is ignored with a log entry.
void MrcpSession::SynthesizerDispatch(const std::string& text) {
    const int version = m_pContext->GetVersion();
    if (version != 2 && text.find("\r\n\r\n") == std::string::npos) {
        m_pChannel->log(LOG_WARNING, "Unable to find MRCP packet in '%s', ignoring\n", text.c_str());
        return;
    }
    if (MrcpMessage::IsMethod(text, "SPEAK", version)) {
        Speak(text);
    } else if (MrcpMessage::IsMethod(text, "STOP", version)) {
        Stop(text, "STOP");
    } else if (MrcpMessage::IsMethod(text, "BARGE-IN-OCCURRED", version)) {
        // Barge-in is handled like STOP. The name is passed on because the request id is looked up
        // by method name.
        Stop(text, "BARGE-IN-OCCURRED");
    } else if (MrcpMessage::IsMethod(text, "SET-PARAMS", version)) {
        SetParams(text);
    } else if (MrcpMessage::IsMethod(text, "GET-PARAMS", version)) {
        GetParams(text);
    } else if (MrcpMessage::IsMethod(text, "PAUSE", version)) {
        PauseResume(text, true);
    } else if (MrcpMessage::IsMethod(text, "RESUME", version)) {
        PauseResume(text, false);
    } else if (MrcpMessage::IsMethod(text, "CONTROL", version)) {
        const std::string sequence = version == 2 ? MrcpMessage::RequestId(text, "CONTROL", 2) : Sequence(text);
        // CONTROL is not carried out; the client gets error 401 whether or not speech is playing.
        SendError(401, version == 2 ? m_sChannelIdentifier : GetId(), sequence);
    } else {
        m_pChannel->log(LOG_WARNING, "Unknown announce for tts- '%s'\n", text.c_str());
    }
}

// Any status other than "PENDING" selects the in-progress text. The numbers come from the stored
// request, not from the message being handled, so the reply carries the ids of the SPEAK it
// belongs to.
void MrcpSession::SendSpeakReply(const char* status, const SpeakRequest& request) {
    const int v = V(m_pContext->GetVersion());
    std::string reply = std::string(status) == "PENDING" ? mrcp_text::kPending[v] : mrcp_text::kInProgress[v];
    MrcpMessage::Fill(reply, "SEQ", request.m_sSequence);
    MrcpMessage::Fill(reply, "MRCPSEQ", request.m_sRequestId);
    FillSession(reply);
    MrcpMessage::FillContentLength(reply);
    Send(reply);
}

// An event has its own server sequence number but carries the id of the SPEAK that it completes.
// The request is read here, so callers must send before they delete it.
void MrcpSession::SendSpeakComplete(const char* cause, const SpeakRequest& request) {
    const int v = V(m_pContext->GetVersion());
    std::string event = mrcp_text::kSpeakComplete[v];
    MrcpMessage::Fill(event, "SERV", Serv());
    MrcpMessage::Fill(event, "SERV_SEQ", std::to_string(m_pContext->NextServerSequence()));
    MrcpMessage::Fill(event, "MRCPSEQ", request.m_sRequestId);
    MrcpMessage::Fill(event, "SRES", cause);
    FillSession(event);
    MrcpMessage::FillContentLength(event);
    Send(event);
}

// Makes one SpeakRequest of each body part and puts them in the queue. They share the request id
// of the SPEAK, by which PlayFinished and Stop recognize parts that belong together.
void MrcpSession::Speak(const std::string& text) {
    const int version = m_pContext->GetVersion();
    const std::string requestId = MrcpMessage::RequestId(text, "SPEAK", version);
    std::string sequence = version == 2 ? requestId : Sequence(text);
    // Without a sequence number no answer could be matched to the request, so it is dropped before
    // it is counted.
    if (version != 2 && sequence.empty()) {
        m_pChannel->log(LOG_WARNING, "Unable to parse out RTSP seq, packet '%s'\n", text.c_str());
        return;
    }
    if (g_class != nullptr) ++g_class->m_nSpeakRequests;
    const std::string id = version == 2 ? m_sChannelIdentifier : GetId();
    const std::vector<std::string> parts = MrcpMessage::BodyParts(text, version);
    if (parts.empty()) {
        SendError(406, id, sequence);
        return;
    }
    int queued = 0;
    for (const std::string& part : parts) {
        std::string body = MrcpMessage::Body(part);
        if (body.empty()) {
            SendError(408, id, sequence);
            // An empty part brings an error of its own, but the other parts of the request are
            // still queued.
            continue;
        }
        auto request = std::make_unique<SpeakRequest>(std::move(body), MrcpMessage::HeaderLines(part), sequence, requestId);
        // Held for one push and released at the end of each pass. WorkQueue takes the same mutex,
        // which is not recursive, so it must not be held at the call below.
        std::lock_guard<std::mutex> hold(m_QueueMutex);
        m_TalkQueue.push_back(std::move(request));
        ++queued;
    }
    // Called once for all parts, so that a SPEAK with three parts gets one reply and not three.
    if (queued > 0) WorkQueue(true);
}

// Decides what is spoken next. After a SPEAK (added is true) during speech it just answers PENDING
// and leaves the queue as it is; PlayFinished comes back for the request later. In the other cases
// the front request becomes the current one and is executed, or the session goes idle if the queue
// is empty.
void MrcpSession::WorkQueue(bool added) {
    m_pChannel->log(LOG_INFO, "Working queue for %s\n", added ? "added" : "existing");
    if (m_pContext->GetVersion() != 2 && !GetConnection()) m_pChannel->log(LOG_INFO, "Connection pointer loss\n");
    std::unique_ptr<SpeakRequest> next;
    {
        std::unique_lock<std::mutex> hold(m_QueueMutex);
        if (added && m_bTalking.load()) {
            if (!m_TalkQueue.empty()) {
                SpeakRequest& last = *m_TalkQueue.back();
                hold.unlock();
                SendSpeakReply("PENDING", last);
            }
            return;
        }
        // Sent before the request is run, so the client sees IN-PROGRESS ahead of any completion.
        // A request taken up later from the queue gets no such reply here, having been answered
        // PENDING when it came.
        if (added && !m_TalkQueue.empty()) SendSpeakReply("IN-PROGRESS", *m_TalkQueue.front());
        if (!m_TalkQueue.empty()) {
            // From here the request is no longer in the queue; Stop finds it through m_pCurrent
            // instead.
            next = std::move(m_TalkQueue.front());
            m_TalkQueue.pop_front();
        }
    }
    if (!next) {
        m_pChannel->log(LOG_INFO, "No request and not added -> not talking\n");
        m_bTalking = false;
        return;
    }
    m_pCurrent = std::move(next);
    // Must be set before the call, since Execute returns at once when the session is not talking.
    m_bTalking = true;
    Execute();
}

// Runs the current request (first is set for a new one) or continues
// speaking it after a timer.
void MrcpSession::Execute() {
    SpeakRequest* request = m_pCurrent.get();
    if (request == nullptr) return;
    m_pChannel->log(LOG_INFO, "Executing speak request #%lld set '%s', ssml '%s'\n",
                    static_cast<long long>(request->GetSerial()), request->m_sRequestId.c_str(),
                    request->m_sText.c_str());
    if (!m_bTalking.load()) {
        m_pChannel->log(LOG_INFO, "No longer talking, exiting\n");
        return;
    }
    if (m_nAudioRead < m_Audio.size()) m_pChannel->log(LOG_INFO, "New request with old TTS data available\n");
    // The headers of the part are applied before synthesis, so that they affect this text.
    for (const std::string& line : request->m_Headers) SetParameterLine(line);
    TtsBase* tts = m_pContext->GetTts();
    m_pChannel->log(LOG_INFO, "Started generation\n");
    const int64_t started = tarn::plat::Clock::MonoMillis();
    ++m_pContext->m_nSynthesizing;
    const int32_t rc = tts != nullptr ? tts->Synthesize(this, request->m_sText) : 1;
    // Counted down before the result is looked at, so the number stays balanced on the failure
    // path too.
    --m_pContext->m_nSynthesizing;
    if (rc != 0) {
        // The event is sent first because the request belongs to m_pCurrent and is gone after the
        // reset. WorkQueue then tries the next request, and through it Execute may be entered
        // again from within this call.
        SendSpeakComplete("002 synthesis failure", *request);
        m_pCurrent.reset();
        WorkQueue(false);
        return;
    }
    m_pChannel->log(LOG_INFO, "Generated the wave, took %d msec\n",
                    static_cast<int>(tarn::plat::Clock::MonoMillis() - started));
    m_bLastPiece = false;
    // Checked again because the flag may have been cleared while the synthesis ran; its audio is
    // then not played.
    if (!m_bTalking.load()) return;
    FeedPiece();
}

// Goes on with the wave already being spoken, without new synthesis. The check covers a timer that
// arrives after the speech was stopped.
void MrcpSession::ContinueSpeech() {
    if (!m_bTalking.load()) {
        m_pChannel->log(LOG_INFO, "No longer talking, exiting\n");
        return;
    }
    FeedPiece();
}

// Moves at most one second of audio per call from the engine to the play list. It fetches a new
// chunk when m_Audio is used up, cuts a piece into 20 ms elements, and asks for a timer to be
// called again unless the wave is finished. m_nAudioRead marks how far the chunk has been used.
void MrcpSession::FeedPiece() {
    TtsBase* tts = m_pContext->GetTts();
    if (m_nAudioRead >= m_Audio.size()) {
        // The engine has already said that it is done, so it must not be asked again.
        if (m_bLastPiece) return;
        m_pChannel->log(LOG_INFO, "Attempting to get next chunk\n");
        const unsigned char* data = nullptr;
        int32_t length = 0;
        bool done = false;
        const int64_t started = tarn::plat::Clock::MonoMillis();
        if (tts != nullptr) tts->GetNextChunk(this, data, length, done);
        if (!m_bTalking.load()) return;
        m_pChannel->log(LOG_INFO, "Got wave data of %d bytes in %d msec, done %d\n", length,
                        static_cast<int>(tarn::plat::Clock::MonoMillis() - started), done ? 1 : 0);
        if (length <= 0 && !done) return;
        if (length <= 0) {
            m_pChannel->log(LOG_INFO, "No data produced, speak operation completed\n");
            m_bLastPiece = true;
            // No closing element is added on this path, so the event that ends the speech is
            // raised directly.
            m_pChannel->ProcessEvent(CE_PLAY_DONE);
            return;
        }
        // The chunk is copied, so the later pieces of it do not depend on the engine's buffer.
        m_Audio.assign(data, data + length);
        m_nAudioRead = 0;
        if (done) {
            m_bLastPiece = true;
            m_pChannel->log(LOG_INFO, "This is going to be the last chunk\n");
        }
    }
    PlatformRtp* out = Endpoint(ClassChannel::CLIENT_OUT);
    const size_t left = m_Audio.size() - m_nAudioRead;
    // A chunk of 20000 bytes is taken in three calls as 8000, 8000 and 4000 bytes.
    const size_t take = std::min(left, kPieceBytes);
    if (take == left) {
        m_pChannel->log(LOG_INFO, "Took last chunk, left %d\n", 0);
    } else {
        m_pChannel->log(LOG_INFO, "Took next chunk, left %d, play rate %d\n", static_cast<int>(left - take),
                        out != nullptr ? out->m_nRate.load() : 0);
    }
    const unsigned char* piece = m_Audio.data() + m_nAudioRead;
    m_pChannel->log(LOG_INFO, "Dividing %d bytes at %p\n", static_cast<int>(take), static_cast<const void*>(piece));
    m_nAudioRead += take;
    int elements = 0;
    for (size_t at = 0; at < take; at += kElementBytes) {
        // The last element may be shorter: 500 bytes give three elements of 160 and one of 20.
        const int length = static_cast<int>(std::min<size_t>(kElementBytes, take - at));
        m_pChannel->AddPlayElement(piece + at, length, false, L"", "");
        ++elements;
    }
    m_bTalking = true;
    if (elements == 0) m_pChannel->log(LOG_WARNING, "No synthesis done\n");
    const bool usedUp = m_nAudioRead >= m_Audio.size();
    // Another call is needed as long as the chunk has bytes left or the engine has not reported
    // its end. Both must be finished for the timer to be left out.
    if (!(usedUp && m_bLastPiece)) {
        const int queued = out != nullptr ? out->GetPlayQueueSize() : 0;
        const int wait = NextFetchWaitMs(queued);
        m_pChannel->log(LOG_INFO, "Not done, will wait %d msec with queue of %d and get more\n", wait, queued);
        m_pChannel->SubmitClientRequest(CCR_APP_TIMER, wait);
    }
    if (usedUp) {
        m_pChannel->log(LOG_INFO, "Done with the chunk, will delete\n");
        ClearAudio();
        if (m_bLastPiece) {
            m_pChannel->log(LOG_INFO, "Done with this wave\n");
            // A single byte, added with the flag that is false for audio, closes the wave. It goes
            // behind the last audio element, so its turn comes after the sound.
            m_pChannel->AddPlayElement(" ", 1, true, L"", "");
        }
    }
    m_pChannel->log(LOG_INFO, "Added %d buffers\n", elements);
}

// One queued element is 20 ms. With 150 elements there are 3000 ms of audio and the wait is 1000,
// which leaves two seconds in the queue; with 100 or fewer the result is zero or negative and the
// wait is 30.
int MrcpSession::NextFetchWaitMs(int queued) { return std::max(kLeastWaitMs, queued * 20 - kAheadMs); }

// Completes the current request and starts the next. Without a current request it just lets
// WorkQueue look, which sets the session idle if nothing is waiting.
void MrcpSession::PlayFinished() {
    if (!m_pCurrent) {
        WorkQueue(false);
        return;
    }
    bool sameRequest = false;
    {
        std::lock_guard<std::mutex> hold(m_QueueMutex);
        // The next part of the same SPEAK has the same id, so the completion is held back. With
        // three parts the first two end without an event and the third sends it.
        sameRequest = !m_TalkQueue.empty() && m_TalkQueue.front()->m_sRequestId == m_pCurrent->m_sRequestId;
    }
    if (sameRequest) {
        m_pChannel->log(LOG_INFO, "Next request for same MRCP req, seq %s\n", m_pCurrent->m_sSequence.c_str());
    } else {
        SendSpeakComplete("000 normal", *m_pCurrent);
    }
    m_pChannel->log(LOG_INFO, "Deleted speak request #%lld\n", static_cast<long long>(m_pCurrent->GetSerial()));
    m_pCurrent.reset();
    m_bLastPiece = false;
    WorkQueue(false);
}

// Ends the speech at once but sends nothing and leaves the waiting requests in m_TalkQueue; the
// caller deals with both. The engine and the timers are stopped first, so that they do not refill
// the lists cleared after them.
void MrcpSession::StopSpeech() {
    if (m_pContext->GetTts() != nullptr) m_pContext->GetTts()->StopSpeaking(this);
    m_pChannel->log(LOG_INFO, "Killing speach - clearing buffers\n");
    m_pChannel->CancelAppTimeouts();
    PlatformRtp* out = Endpoint(ClassChannel::CLIENT_OUT);
    m_pChannel->ClearPlayList();
    // Audio waits in two places, the channel's play list and the endpoint's queue, and both have
    // to be emptied for silence.
    if (out != nullptr) out->ClearPlayQueue();
    ClearAudio();
    m_bLastPiece = false;
    if (m_pCurrent) {
        m_pChannel->log(LOG_INFO, "Deleting current request #%lld, seq '%s'\n",
                        static_cast<long long>(m_pCurrent->GetSerial()), m_pCurrent->m_sSequence.c_str());
        m_pCurrent.reset();
    }
    m_bTalking = false;
}

// Removes the waiting requests that are meant, then the current one, and answers with the ids it
// stopped. An empty id list means everything. If the current request is not listed, it goes on
// playing.
void MrcpSession::Stop(const std::string& text, const std::string& method) {
    const int version = m_pContext->GetVersion();
    const std::string headers = MrcpMessage::MrcpHeaders(text, version);
    std::set<long> ids;
    for (const std::string& id : TarnUtils::Split(MrcpMessage::HeaderValue(headers, "Active-Request-Id-List:"), ','))
        if (!TarnUtils::TrimSpaces(TarnUtils::TrimSpaces(id, true), false).empty()) ids.insert(atol(id.c_str()));
    m_pChannel->log(LOG_INFO, "TTS stop\n");
    std::string answer;
    auto add = [&answer](const std::string& id) {
        // One id once in the answer.
        for (const std::string& known : TarnUtils::Split(answer, ','))
            if (known == id) return;
        answer += (answer.empty() ? "" : ",") + id;
    };
    {
        std::lock_guard<std::mutex> hold(m_QueueMutex);
        for (auto it = m_TalkQueue.begin(); it != m_TalkQueue.end();) {
            if (!ids.empty() && ids.count(atol((*it)->m_sRequestId.c_str())) == 0) {
                ++it;
                continue;
            }
            add((*it)->m_sRequestId);
            m_pChannel->log(LOG_INFO, "Deleted speak request #%lld, seq '%s'\n", static_cast<long long>((*it)->GetSerial()),
                            (*it)->m_sSequence.c_str());
            // The erase returns the following position, so the loop steps forward itself only for
            // a request that is kept.
            it = m_TalkQueue.erase(it);
        }
    }
    m_pChannel->log(LOG_INFO, "Cleaned talk queue\n");
    if (g_class != nullptr) ++g_class->m_nSynthesizerStops;
    if (m_pCurrent && (ids.empty() || ids.count(atol(m_pCurrent->m_sRequestId.c_str())) != 0)) {
        // The id is noted first, because StopSpeech deletes the current request.
        add(m_pCurrent->m_sRequestId);
        StopSpeech();
        // Starts a waiting request that the list did not name, or sets the session idle. The queue
        // mutex was released with the block above; WorkQueue takes it again.
        WorkQueue(false);
    } else if (!m_pCurrent) {
        m_pChannel->log(LOG_INFO, "No current request, nothing to kill\n");
    }
    m_pChannel->log(LOG_INFO, "Done with current request\n");
    std::string reply = mrcp_text::kStop[V(version)];
    MrcpMessage::Fill(reply, "SEQ", Sequence(text));
    MrcpMessage::Fill(reply, "MRCPSEQ", MrcpMessage::RequestId(text, method, version));
    FillSession(reply);
    // The whole header line is filled in, such as "Active-Request-Id-List:3,5" with its line
    // break, or nothing at all, so an answer without stopped requests has no empty header.
    MrcpMessage::Fill(reply, "ACTREQ", answer.empty() ? "" : "Active-Request-Id-List:" + answer + "\r\n");
    MrcpMessage::FillContentLength(reply);
    Send(reply);
}

// Pauses by setting the play rate of the outgoing endpoint to 0 and resumes with 8000. The
// request, its audio and the queue stay as they are. Without current speech the client gets error
// 402.
void MrcpSession::PauseResume(const std::string& text, bool pause) {
    const int version = m_pContext->GetVersion();
    PlatformRtp* out = Endpoint(ClassChannel::CLIENT_OUT);
    m_pChannel->log(LOG_VERBOSE, "Pause/Resume handler - %d\n", pause ? 1 : 0);
    const std::string method = pause ? "PAUSE" : "RESUME";
    const std::string requestId = MrcpMessage::RequestId(text, method, version);
    if (m_bTalking.load() && m_pCurrent) {
        if (out != nullptr) out->m_nRate = pause ? 0 : 8000;
        std::string reply = mrcp_text::kPauseResume[V(version)];
        MrcpMessage::Fill(reply, "SEQ", Sequence(text));
        MrcpMessage::Fill(reply, "MRCPSEQ", requestId);
        // Here the id alone is filled in, unlike in Stop, which supplies the header name with it.
        MrcpMessage::Fill(reply, "ACTREQ", m_pCurrent->m_sRequestId);
        MrcpMessage::Fill(reply, "MRCPRES", "200 COMPLETE");
        FillSession(reply);
        MrcpMessage::FillContentLength(reply);
        Send(reply);
    } else {
        SendError(402, version == 2 ? m_sChannelIdentifier : GetId(), version == 2 ? requestId : Sequence(text));
    }
    m_pChannel->log(LOG_VERBOSE, "Pause/Resume handler exit, play rate - %d\n", out != nullptr ? out->m_nRate.load() : 0);
}

// Offers each parameter to the engine of this session's resource and lists the refused ones in a
// single reply. A refusal does not end the loop, so the parameters after it are still set.
void MrcpSession::SetParams(const std::string& text) {
    const int version = m_pContext->GetVersion();
    std::string answer;
    std::string status = "200 COMPLETE";
    for (const std::string& line : ParameterHeaders(text, version)) {
        std::string name;
        std::string value;
        // A line that cannot be split is passed over and does not affect the status.
        if (!MrcpMessage::SplitParameter(line, name, value)) continue;
        // This start value stands if there is no engine, so every parameter is then reported as
        // refused.
        int32_t rc = TtsBase::kParamNotTaken;
        if (IsSynthesizer() && m_pContext->GetTts() != nullptr) rc = m_pContext->GetTts()->SetParam(this, name, value, true);
        if (!IsSynthesizer() && m_pContext->GetAsr() != nullptr) rc = m_pContext->GetAsr()->SetParam(this, name, value, true);
        if (rc == TtsBase::kParamNotTaken) {
            // A refused name comes back with an empty value, and one is enough to turn the status
            // into 201. Other return codes are not reported; the recognizer's codes are compared
            // with the same constant.
            answer += name + ":\r\n";
            status = "201 COMPLETE";
        }
    }
    std::string reply = mrcp_text::kParams[V(version)];
    MrcpMessage::Fill(reply, "SEQ", Sequence(text));
    MrcpMessage::Fill(reply, "MRCPSEQ", MrcpMessage::RequestId(text, "SET-PARAMS", version));
    FillSession(reply);
    MrcpMessage::Fill(reply, "PARMRES", answer);
    MrcpMessage::Fill(reply, "MRCPRES", status);
    MrcpMessage::FillContentLength(reply);
    Send(reply);
}

// Asks the engine for each named parameter and returns the values in the order of the request. The
// status is 200 in every case.
void MrcpSession::GetParams(const std::string& text) {
    const int version = m_pContext->GetVersion();
    std::string answer;
    for (const std::string& line : ParameterHeaders(text, version)) {
        // Both ends of the line are trimmed, so that the colon behind a requested name does not
        // become part of it.
        const std::string name = TarnUtils::TrimNotAlphaNum(TarnUtils::TrimNotAlphaNum(line, true), false);
        if (name.empty()) continue;
        std::string value;
        if (IsSynthesizer() && m_pContext->GetTts() != nullptr) m_pContext->GetTts()->GetParam(this, name, value);
        if (!IsSynthesizer() && m_pContext->GetAsr() != nullptr) m_pContext->GetAsr()->GetParam(this, name, value);
        // Without an engine the value stays empty, but the name is still listed.
        answer += name + ":" + value + "\r\n";
    }
    std::string reply = mrcp_text::kParams[V(version)];
    MrcpMessage::Fill(reply, "SEQ", Sequence(text));
    MrcpMessage::Fill(reply, "MRCPSEQ", MrcpMessage::RequestId(text, "GET-PARAMS", version));
    FillSession(reply);
    MrcpMessage::Fill(reply, "PARMRES", answer);
    MrcpMessage::Fill(reply, "MRCPRES", "200 COMPLETE");
    MrcpMessage::FillContentLength(reply);
    Send(reply);
}
