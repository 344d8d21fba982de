// The channel events and speech responses of the service's channels: each
// updates its session and releases what the interpreter thread waits for.
// They run on the channels' threads and never wait for the interpreter.
#include <algorithm>
#include <cstdlib>

#include "ClassChannel.h"
#include "ClassEventAbstr.h"
#include "ClassGlobals.h"
#include "ClassInstance.h"
#include "ClassPlayElement.h"
#include "TarnUtils.h"
#include "VxiClient.h"
#include "VxiSession.h"
#include "VxiStreamer.h"
#include "VxiTalkItem.h"
#include "platform/Clock.h"

namespace {

std::atomic<bool> g_bChannelReady{false};

// The value of a header line ("Name:" then an optional blank), up to its
// line end and at most limit characters.
std::string HeaderValue(const std::string& text, const std::string& name, size_t limit = 1000) {
    // The name is matched with its exact case and anywhere in the text, and the first match wins,
    // so pass it with the colon. "Proxy-Sync-Id: 42" followed by a line end gives "42". One blank
    // after the colon is skipped and further ones stay in the value. A last line without a line
    // end is read to the end of the text.
    size_t at = text.find(name);
    if (at == std::string::npos) return "";
    at += name.size();
    if (at < text.size() && text[at] == ' ') ++at;
    const size_t end = text.find_first_of("\r\n", at);
    return text.substr(at, std::min(limit, (end == std::string::npos ? text.size() : end) - at));
}

// A speech response as the channel's event carries it, read.
struct Response {
    explicit Response(std::string reply) : text(std::move(reply)) {}
    std::string text;
    // The numbers start at 0, which the handlers treat as no number: they test requestId against a
    // kept set-params or barge number only together with a check that it is not 0. Otherwise a
    // response without an id would match a request that was never sent.
    int requestId = 0;
    int status = 0;
    std::string eventName;
    std::string state;
    std::string body;
    bool Read(VxiSession* session) {
        return VxiSession::GetResponseData(text, requestId, status, eventName, state, body, session);
    }
};

// Returns 0 when there is no CSeq line. atoi stops at the first character that is no digit, so the
// line end needs no search.
int CSeqOf(const std::string& text) {
    const size_t at = text.find("CSeq: ");
    return at == std::string::npos ? 0 : atoi(text.c_str() + at + 6);
}

}  // namespace

// Events of a channel without a session are dropped. Any other event counts as session activity,
// is then offered to a running object, and at last goes to the handler of its kind. The handlers
// read their data through EventItem from the event the channel is handling now, so they have to be
// called from here, while that event is current.
void VxiClient::ClassClientEventHandler(int event, ClassChannel* channel) {
    VxiSession* session = SessionOf(channel);
    if (session == nullptr) return;
    session->SetLastActivityTime();
    session->log(10531, "Processing in VxiClient '%s', %d data items, os %d, h %d\n", EventItems(channel).c_str(),
                 static_cast<int>(EventItemCount(channel)), session->ObjectService().IsObjectSession() ? 1 : 0,
                 session->IsHangup() ? 1 : 0);
    // While an object runs in the session, the channel's events belong to it. CE_OBJECT_RESPONSE
    // is excepted because ObjectResponseHandler must see it to release the wait for the object.
    // After a hang-up nothing is relayed and the session handles the events itself.
    if (session->ObjectService().IsObjectSession() && event != CE_OBJECT_RESPONSE && !session->IsHangup()) {
        session->RelayToObject(channel, event);
        session->log(10570, "Event '%s' relayed to object\n", ClassEventAbstr::GetEventName(event).c_str());
        channel->SetState(CS_IN_CALL);
        // Events numbered from CE_PLAY_DONE up to 31 are relayed and handled below as well, so the
        // end of a play still updates the session's own talk state. The others stop here.
        if (event < CE_PLAY_DONE || event > 31) return;
    }
    switch (event) {
        case CE_RING:
            NewCallHandler(channel);
            break;
        case CE_DIGIT_AVAIL:
            // The -1 tells the handler to take the key from the event's data;
            // TransferCompletedHandler passes the key's character instead.
            HandleDigitAvailable(session, -1);
            break;
        case CE_FAILURE:
            HandleFailure(channel);
            break;
        case CE_USER_EVENT: {
            session->log(10536, "User event\n");
            const std::vector<std::string>& user = channel->GetUserEventData();
            if (!user.empty() && user[0].rfind("Vxi", 0) == 0 && user[0] == "VxiSessionClear") {
                session->ClearAfterTransaction();
            }
            break;
        }
        case CE_CHANNEL_READY:
            g_bChannelReady = true;
            break;
        case CE_TRANSFER_RESULT:
            TransferCompletedHandler(session, channel);
            break;
        case CE_PLAY_DONE:
        case CE_PLAY_FILE_DONE:
            // Item 3 is the number of the talk item that ended. An event with fewer items gives
            // -1, and the handler then skips its check for late ends.
            PlayCompletedHandler(channel, false, EventItemCount(channel) >= 3 ? atoll(EventItem(channel, 3).c_str()) : -1);
            break;
        case CE_STREAM_STARTED:
            HandleStreamingStart(session, channel);
            break;
        case CE_RECORD_STOPPED:
            RecordingStopped(session, channel);
            break;
        case CE_RECORD_STARTED:
            RecordingStarted(session, channel);
            break;
        case CE_RECOGNIZER_RESPONSE:
            RecognizerResponseHandler(channel);
            break;
        case CE_SYNTHESIZER_RESPONSE:
            SynthesizerResponseHandler(channel);
            break;
        case CE_OBJECT_RESPONSE:
            ObjectResponseHandler(channel);
            break;
        case CE_RTP_RESPONSE:
            session->log(10532, "Rtp response\n");
            break;
        case CE_PLATFORM_MESSAGE:
            HandlePlatformMessage(session, channel);
            break;
        default:
            break;
    }
}

// A null channel reads as an empty item, and in EventItemCount as no items, so callers need no
// check of their own.
std::string VxiClient::EventItem(ClassChannel* channel, size_t n) {
    return channel != nullptr ? ClassEventAbstr::GetItem(channel->GetCurrentEvent(), channel->GetEventData(), n)
                              : std::string();
}

size_t VxiClient::EventItemCount(ClassChannel* channel) {
    return channel != nullptr ? ClassEventAbstr::GetItemCount(channel->GetCurrentEvent(), channel->GetEventData()) : 0;
}

std::string VxiClient::EventItems(ClassChannel* channel) {
    std::string text;
    // Items count from 1, so the bar goes in front of every item but the first: "1" and "done"
    // give "1|done".
    for (size_t n = 1; n <= EventItemCount(channel); ++n) text += (n == 1 ? "" : "|") + EventItem(channel, n);
    return text;
}

// ---------------------------------------------------------------------------
// Completion causes

std::string VxiClient::GetCompletionCause(const std::string& text, int& code, VxiSession* session) {
    // Code 0 is also the value of Success and Normal. A caller has to look at the returned text to
    // tell a good end from a missing or malformed line, since both leave 0 here.
    code = 0;
    if (text.empty()) return "";
    // The header's name is searched in a lower-case copy because its case may differ between
    // servers. The position found is then used on the original text, so the cause keeps its own
    // case.
    const std::string lower = TarnUtils::ToLower(text);
    size_t at = lower.find("completion-cause:");
    if (at == std::string::npos) return "";
    at += 17;
    while (at < text.size() && text[at] == ' ') ++at;
    // The line must be closed by a line end; one that breaks off counts as no cause.
    const size_t end = text.find("\r\n", at);
    if (end == std::string::npos) return "";
    std::string value = TarnUtils::TrimSpaces(TarnUtils::TrimSpaces(text.substr(at, end - at), true), false);
    std::vector<std::string> words;
    for (const std::string& word : TarnUtils::Split(value, ' ')) {
        if (!word.empty()) words.push_back(word);
    }
    // Just a number and one word are accepted, with empty pieces from double blanks already
    // dropped. "Completion-Cause: 001 no-match" sets code to 1 and returns "no-match"; "001 no
    // match" has three words and returns nothing, with code still 0.
    if (words.size() != 2) return "";
    code = atoi(words[0].c_str());
    if (session != nullptr) session->log(10567, "Mrcp operation - code %d, cause '%s'\n", code, words[1].c_str());
    return words[1];
}

// ---------------------------------------------------------------------------
// Speech responses

void VxiClient::RecognizerResponseHandler(ClassChannel* channel) {
    // The response passes a row of filters, each of which returns for an answer that does not end
    // the recognition. What gets through to the bottom pulses the events the interpreter thread
    // waits on, so a new kind of intermediate answer needs its own return above them.
    VxiSession* session = SessionOf(channel);
    if (session == nullptr) return;
    // An answer that arrives after the transaction must not release a wait of the next one.
    if (!session->m_bInTransaction) {
        session->log(10507, "Not in transaction, rec repsponse ignored\n");
        return;
    }
    if (session->IsInPage()) session->SetRecogInitTime(tarn::plat::Clock::WallSeconds());
    Response response(channel->GetEventReply());
    // The text is handed over before any filter, so it is already in place when the events are
    // pulsed at the end.
    session->Recognition().SetRecogResponse(response.text);
    if (!response.Read(session)) return;
    const std::string& text = response.text;
    const int requestId = response.requestId;
    const int status = response.status;
    const int cseq = CSeqOf(text);
    // This only reports the error. The response still goes through the filters below, which decide
    // whether the wait ends.
    if (status > 399) {
        Alarm(CC_ALARM_EVENT, "warning", 4, session, "MRCP recognition operation failure, rc " + std::to_string(status));
        session->log(10568, "MRCP error %d\n", status);
    }
    // The reply to set-params has its own request number and says nothing about a recognition, so
    // it must not release the wait.
    if (requestId == session->Recognition().GetRecogParamsSeq() && requestId != 0) {
        session->log(10508, "Mrcp set-params recognizer response ignored\n");
        return;
    }
    if (session->Digits().IsCollecting()) {
        session->log(10509, "!Recognizer response while recognizing on KORVANE DTMF grammar\n");
    }
    // MRCP version 1 names this event START-OF-SPEECH and version 2 START-OF-INPUT. Either means
    // the caller has begun to speak, so the prompt is cut. There is no return here: if the text
    // also says IN-PROGRESS, the next test ends the handling.
    if (text.find("START-OF-SPEECH") != std::string::npos || text.find("START-OF-INPUT") != std::string::npos) {
        session->log(10586, "Start of speech\n");
        session->Talk().KillSpeech(HeaderValue(text, "Proxy-Sync-Id:"), true);
    }
    // The request is now running at the server, so keys pressed before that point can be submitted
    // to it. Returning here keeps the interpreter thread waiting for the real end.
    if (text.find("IN-PROGRESS") != std::string::npos) {
        session->Recognition().SubmitAccumulatedDigits();
        session->log(10510, "Operation is still in progress\n");
        return;
    }
    const bool complete = text.find("RECOGNITION-COMPLETE") != std::string::npos;
    if (complete) {
        // The flag has to drop before the two tests of IsRecognizing below, which would otherwise
        // go by a recognition that has just ended.
        session->Recognition().SetRecognizing(false);
        session->log(10511, "Operation is completed\n");
    }
    // A 402 has raised the alarm above but does not release the wait. If the same text reported
    // completion, the recognizing flag is already cleared.
    if (status == 402) {
        session->log(10512, "402 recognizer response ignored\n");
        return;
    }
    // The reply to the start-timers request is known by its CSeq, not by the request id. It comes
    // in the middle of a recognition and must not be taken for its result.
    if (cseq == session->Recognition().GetStartTimersSeq() && cseq != 0 && session->Recognition().IsRecognizing()) {
        session->log(10514, "Reply to the Start Timers packet received, seq %d\n", cseq);
        return;
    }
    // While a recognition runs, only RECOGNITION-COMPLETE ends it. Outside one, a plain answer
    // such as "200 COMPLETE" passes and releases whoever waits for that request.
    if (session->Recognition().IsRecognizing() && !complete) {
        session->log(10512, "Ignoring '%s'\n", text.substr(0, text.find("\r\n")).c_str());
        return;
    }
    // Two events are released: one for the operation itself and one for whoever waits until the
    // recognizer is idle. The recognizing flag and the response text are up to date by now, which
    // the woken thread relies on.
    session->Endpoints().CompletionEvent().Pulse(10515);
    session->Endpoints().RecogIdleEvent().Pulse(10515);
    session->log(10515, "Releasing recog operation and sequence locks\n");
}

void VxiClient::SynthesizerResponseHandler(ClassChannel* channel) {
    // Several speak requests may be queued at the server, so one completion need not be the end of
    // the speech. The handler works out which request ended, returns while later ones are
    // outstanding, and then either plays the talk queue on or drops it.
    VxiSession* session = SessionOf(channel);
    if (session == nullptr) return;
    if (!session->m_bInTransaction) {
        session->log(10519, "Not in transaction, synth repsponse ignored\n");
        return;
    }
    if (session->IsInPage()) session->SetSynthInitTime(tarn::plat::Clock::WallSeconds());
    Response response(channel->GetEventReply());
    session->SetSynthResponse(response.text);
    if (!response.Read(session)) return;
    const std::string& text = response.text;
    int requestId = response.requestId;
    const int status = response.status;
    if (status > 400) {
        Alarm(CC_ALARM_EVENT, "warning", 5, session, "MRCP speak operation failure, rc " + std::to_string(status));
        session->log(10569, "MRCP synthesizer error %d\n", status);
    }
    // The number of the synthesizer's set-params request is kept with the recognition data, next
    // to the recognizer's own.
    if (requestId == session->Recognition().GetSynthParamsSeq() && requestId != 0) {
        session->log(10520, "Mrcp set-params synthesizer response ignored\n");
        return;
    }
    // PENDING is the state of a speak request that waits behind another one at the server, so
    // neither state ends anything.
    if (text.find("IN-PROGRESS") != std::string::npos || text.find("PENDING") != std::string::npos) {
        session->log(10521, "Operation is still in progress\n");
        return;
    }
    const int highest = session->Talk().GetMaxSpeakSeq();
    session->log(10522, "Cur seq %d, max %d, parm %d\n", requestId, highest, session->Recognition().GetSynthParamsSeq());
    // This also matches SPEAK-COMPLETE, the event at the end of a prompt, besides the plain
    // COMPLETE state of a direct reply.
    if (text.find("COMPLETE") == std::string::npos) return;
    // The answer to the request that cut the speech ends it whatever else was queued, so it skips
    // the comparison with the highest number below.
    const bool barge = requestId == session->Talk().GetBargeSeq() && requestId != 0;
    if (barge) session->log(10523, "Barge reply received\n");
    // A number above the highest speak request belongs to some other request, so the speak
    // requests concerned are taken from its list. With highest 12, a reply 15 listing "11,12"
    // becomes 12 and goes on, while one listing "10,11" becomes 11 and waits unless it is the
    // barge reply. Without a list the number stays 15 and passes.
    if (requestId > highest) {
        session->log(10524, "Current requests exceeds max %d-%d, barge %d\n", requestId, highest, barge ? 1 : 0);
        const std::string list = HeaderValue(text, "Active-Request-Id-List:");
        if (!list.empty()) {
            int largest = 0;
            for (const std::string& id : TarnUtils::Split(list, ',')) largest = std::max(largest, atoi(id.c_str()));
            requestId = largest;
            session->log(10580, "Set seqence to max in the list - %d, max %d\n", requestId, highest);
        }
    }
    // With requests 5, 6 and 7 queued, the completions of 5 and 6 return here and 7 goes on.
    if (requestId < highest && !barge) {
        session->log(10526, "More requests in the server, will wait %d-%d\n", requestId, highest);
        return;
    }
    session->Talk().SetSpeakingMrcp(false);
    // Local playing may still be under way when the server has finished. If MrcpLastWait is set in
    // the instance's environment, a timer covers the delay; otherwise the last play element is
    // sent at once.
    if (session->Talk().IsTalkingLocal()) {
        const std::string lastWait = Environment(channel, "MrcpLastWait");
        if (!lastWait.empty()) {
            session->SetTimeout(VxiSession::TO_MRCP_LAST_WAIT, static_cast<unsigned>(atol(lastWait.c_str())),
                                "Mrcp speak end delay");
            // The exchange reads the flag and clears it in one step, so a disconnect asked for is
            // carried out once.
            if (session->Recognition().ExchangeMrcpDisconnectAfter(false)) HandleCloseMrcpSynthesizerSession(session, 0);
        } else {
            session->Talk().SendLastPlayElement();
        }
    }
    int code = 0;
    const bool found = !GetCompletionCause(text, code, session).empty();
    // The speech ended (also with a text it could not read, or an error of
    // the synthesizer): the queue plays on; otherwise it is dropped.
    const auto cause = static_cast<SpeakCause>(code);
    // The check of found matters because a missing cause leaves code at 0, which would read as
    // Normal. "004 error" plays the queue on and "001 barge-in" drops it, unless this is the barge
    // reply, which plays on with any cause.
    if ((found && (cause == SpeakCause::Normal || cause == SpeakCause::ParseFailure || cause == SpeakCause::Error)) ||
        barge) {
        session->Talk().StartTalking();
    } else {
        session->Talk().ClearTalkQueue();
    }
}

void VxiClient::ObjectResponseHandler(ClassChannel* channel) {
    VxiSession* session = SessionOf(channel);
    if (session == nullptr) return;
    // The answer as a list behind the event's name, whatever form the event
    // came in.
    std::vector<std::string> items = {"CE_OBJECT_RESPONSE"};
    // The event's name takes index 0, so item n of the event is also index n of the list.
    for (size_t n = 1; n <= EventItemCount(channel); ++n) items.push_back(EventItem(channel, n));
    // The answer is stored before the pulse because the woken thread reads it straight away.
    session->ObjectService().SetObjectResponse(items);
    session->ObjectService().ObjectEvent().Pulse(10516);
    session->log(10516, "Received object execution event\n");
}

// ---------------------------------------------------------------------------
// Plays

void VxiClient::PlayCompletedHandler(ClassChannel* channel, bool, int64_t talkItem) {
    // The order here is deliberate: discard late ends, clear the playing state, queue the
    // follow-up texts, wake the waiting page, start the no-input timer if nothing is left to play,
    // and then play on.
    VxiSession* session = SessionOf(channel);
    if (session == nullptr) return;
    const bool ok = EventItem(channel, 1) == "1";
    session->log(10527, "Play completed - %s, reason %s, pl at %p\n", ok ? "ok" : "failed", EventItem(channel, 2).c_str(),
                 static_cast<void*>(session->Talk().GetWaveData()));
    // This is the number of the newest file item; an event with a lower number normally reports an
    // item that is already over.
    const int64_t current = session->Talk().GetLastFileItem();
    // A barge-in that reached the call handler before the play it cut
    // short had started there ends with the number of the item before: that
    // end is the killed item's (once), else the page would wait for it.
    const int64_t killed = talkItem != -1 ? session->Talk().TakeKilledFileItem() : 0;
    // With current 8, an end numbered 7 is ignored, because accepting it would end item 8 too
    // early. If item 8 is the one marked as killed, the same event is accepted as the end of 8. An
    // event without a number (-1) is accepted and leaves the killed mark alone.
    if (talkItem != -1 && talkItem < current && killed != current) {
        session->log(10578, "Insufficient talk item number %lld-%lld event ignored\n", static_cast<long long>(talkItem),
                     static_cast<long long>(current));
        return;
    }
    if (talkItem != -1 && talkItem < current) {
        session->log(10578, "End of talk item %lld cut short before it played, reported as %lld\n",
                     static_cast<long long>(current), static_cast<long long>(talkItem));
    }
    // The playing state is cleared before SpeechEndEvent is pulsed and before StartTalking, since
    // both lead to code that asks whether something is still playing.
    session->Talk().SetTalkingLocal(false);
    session->Talk().DeleteWaveData(4);
    session->Talk().SetBargeableNow(false);
    // The names are taken on success too, so that they are not reported against a later play.
    const std::wstring files = session->Talk().TakePlayedFiles(talkItem);
    // A prompt file the call handler could not play (not found, or empty):
    // the operator hears of it (the call handler's channel log says why).
    // A fetch the play's stop cancelled is no fault.
    if (!ok && !files.empty() && EventItem(channel, 2) != "Download cancelled") {
        session->log(10527, "!Prompt file '%s' was not played (%s)\n", TarnUtils::w2t(files).c_str(),
                     EventItem(channel, 2).c_str());
    }
    if (session->IsInPage()) {
        std::wstring endText;
        std::wstring failText;
        session->Talk().TakePromptTexts(failText, endText);
        const std::string headers = session->GetPromptHeaders();
        // The end text is queued after any play, the fail text behind it only when the play
        // failed. Both must be in the queue before its length is tested below, or the no-input
        // timer would start while a text is still to be spoken.
        for (const std::wstring& text : {endText, ok ? std::wstring() : failText}) {
            if (text.empty()) continue;
            // No item may come back, and then there is nothing to make ready.
            if (VxiTalkItem* item = session->Talk().AddTalkItem(text, false, false, -1, -1, headers, true, nullptr)) {
                session->Talk().MakeReady(item);
            }
        }
    }
    session->Talk().SpeechEndEvent().Pulse(10583);
    session->log(10583, "Produced Speak Operation Event for VeskWait\n");
    // The caller's time to answer starts once no prompt is left. A collection of digits uses the
    // session's own timer, an MRCP recognition the timers of the server, and with prompts still
    // queued or nothing listening neither is started.
    session->Talk().WithQueueLength([&](size_t queued) {
        // A collection of digits is no MRCP recognition: its no-input
        // timer starts when the last prompt ends.
        if (queued != 0 || (!session->Recognition().IsRecognizing() && !session->Digits().IsCollecting())) {
            session->log(10529, "Not recognizing or q not empty - not sending StartRecogTimers packet\n");
        } else if (session->Digits().IsCollecting()) {
            // An initial time of 0 means no such timer. The started flag keeps a second play end
            // from extending the time: with 5000, the first end on an empty queue starts the timer
            // and the next one leaves it running.
            const int initial = session->Digits().GetSettings().initialMs;
            if (initial != 0 && !session->Digits().InitialTimerStarted()) {
                session->SetTimeout(VxiSession::TO_DTMF_INITIAL, static_cast<unsigned>(initial),
                                    "DTMF Initial timeout 2");
                session->Digits().SetInitialTimerStarted(true);
            } else {
                session->log(10528, "Wait until the last prompt starting initial timeout. to %d to %d, item at %p\n",
                             initial, session->Digits().InitialTimerStarted() ? 1 : 0, nullptr);
            }
        } else {
            // The server's reply to this request is filtered out in RecognizerResponseHandler by
            // its CSeq.
            session->Recognition().SendStartTimers();
        }
    });
    // Outside a page no one waits for the remaining prompts, so they are dropped rather than
    // played into whatever comes next.
    if (session->IsInPage()) {
        session->Talk().StartTalking();
    } else {
        session->log(10530, "No longer in page, will not keep talking\n");
        session->Talk().ClearTalkQueue();
    }
}

// Connects the session's outgoing audio to the address in the event, host in item 1 and port in
// item 2. Returns 0 when connected or when no local stream is being played, and 1 for bad data or
// a failed connection.
int VxiClient::HandleStreamingStart(VxiSession* session, ClassChannel* channel) {
    if (!session->Talk().IsWaveStreaming()) {
        session->log(10564, "Not playing local stream, not reacting.\n");
        return 0;
    }
    // atoi gives 0 for text that is no number, and the test below rejects that as malformed.
    const int port = atoi(EventItem(channel, 2).c_str());
    if (EventItemCount(channel) >= 3 && port != 0) {
        const std::string host = EventItem(channel, 1);
        const int socket = TarnUtils::GetConnectedSocket(host, port);
        if (socket < 0) {
            session->log(10565, "!Unable to connect to '%s:%d' for playing local wave.\n", host.c_str(), port);
            return 1;
        }
        // The new socket is put in place first and the old one closed afterwards, so the session
        // does not hold a closed socket in between. A negative number means there was none.
        const int old = session->AudioSockets().ExchangeOutSocket(socket);
        if (old >= 0) TarnUtils::CloseSocket(old, "vxi session", false);
        session->log(10566, "Connected for streaming to '%s:%d', sock %d\n", host.c_str(), port, socket);
        // The talking flag is set before the streamer is woken, so the session counts as playing
        // by the time audio flows.
        session->Talk().SetTalkingLocal(true);
        if (VxiStreamer* streamer = session->AudioSockets().GetStreamer()) streamer->Wake();
        return 0;
    }
    session->log(10564, "!Malformed data for playing local wave '%s'\n", EventItems(channel).c_str());
    return 1;
}

// ---------------------------------------------------------------------------
// Recordings

void VxiClient::RecordingStopped(VxiSession* session, ClassChannel* channel) {
    // A recording that stops while a recognition is running is submitted again at once and the
    // recording flag stays set. In both branches the code goes on to note why this recording
    // ended.
    if (session->Recognition().IsRecognizing()) {
        session->log(10533, "Recognizing, starting rcs again\n");
        session->Recording().RecordingEvent().Clean(24);
        session->Recording().SetRecording(true);
        session->Submit(CCR_RECORD, {"", "", "audio/basic"});
    } else {
        session->Recording().SetRecording(false);
    }
    session->log(10534, "Recording stopped\n");
    // The end character is a key the caller pressed: not the mark of a
    // final silence, nothing after the maximum time.
    const std::string end = EventItem(channel, 2);
    const std::string why = EventItem(channel, 3);
    const bool silence = why.find("Final Silence") != std::string::npos;
    // Only the first character of item 2 counts, and it has to be a telephone key. "#" with no
    // silence in the reason is kept as the end key; the same "#" with "Final Silence" in the
    // reason gives 0.
    const bool key = !end.empty() && std::string("0123456789*#ABCD").find(end[0]) != std::string::npos;
    session->Recording().SetRecordEndChar(key && !silence ? end[0] : 0);
    // The maximum is reached either by the reason the event reports or by the session's own
    // recording timer.
    const bool maxTime = why.find("Max function time") != std::string::npos || session->Recording().IsRecordTimedOut();
    session->Recording().SetRecordMaxTime(maxTime);
    // This must follow the assignment above: for "#" with the reason "Max function time" the key
    // is stored first and cleared again here.
    if (maxTime) session->Recording().SetRecordEndChar(0);
    // The pulse comes last because the woken thread reads the end key and the maximum-time mark.
    session->Recording().RecordingEvent().Pulse(10534);
}

void VxiClient::RecordingStarted(VxiSession* session, ClassChannel* channel) {
    session->Recording().SetRecording(true);
    // An event without an address still marks the recording as started; there is just no stream to
    // connect.
    if (EventItemCount(channel) >= 2) {
        const std::string host = EventItem(channel, 1);
        const int port = atoi(EventItem(channel, 2).c_str());
        // The caller's audio comes in on this socket: the session's
        // streamer turns it into play elements.
        const int socket = TarnUtils::GetConnectedSocket(host, port);
        // The exchange returns the previous socket, which is closed only after the new one has
        // taken its place. The streamer is then woken to notice the change.
        const int old = session->AudioSockets().ExchangeInSocket(socket);
        if (old >= 0) TarnUtils::CloseSocket(old, "vxi session", false);
        session->log(10535, "Connected to remote streamer at %s:%d sock %d, strid %d\n", host.c_str(), port, socket,
                     atoi(EventItem(channel, 3).c_str()));
        if (VxiStreamer* streamer = session->AudioSockets().GetStreamer()) streamer->Wake();
    }
    session->log(10536, "Recording started\n");
}

// ---------------------------------------------------------------------------
// Digits, transfers, platform messages, failures

void VxiClient::HandleDigitAvailable(VxiSession* session, int digit) {
    // A key passes three stages: it may be refused, it is stored, and then it goes to whichever is
    // listening, a local digit collection or an MRCP recognition. With neither it stays stored.
    const bool playing = session->Talk().IsTalkingLocal() || session->Talk().IsSpeakingMrcp();
    // Keys pressed during a prompt that may not be interrupted are dropped, not kept for later.
    // When nothing is playing the bargeable flag does not matter.
    if (!session->Talk().IsBargeableNow() && playing) {
        session->log(10577, "Playing non bargeable prompt, ignoring dtmf\n");
        return;
    }
    char key = 0;
    if (digit == -1) {
        ClassChannel* channel = session->GetChannel();
        int code = 0;
        if (EventItemCount(channel) < 1) {
            session->log(10577, "!Digit event, data not available\n");
        } else {
            code = atoi(EventItem(channel, 1).c_str());
        }
        // The event carries a key number, not a character. 5 becomes '5', while 10 and 11 land on
        // the characters after '9', ':' and ';', which the two lines below turn into '*' and '#'.
        key = static_cast<char>('0' + code);
    } else {
        key = static_cast<char>(digit);
    }
    if (key == ':') key = '*';
    if (key == ';') key = '#';
    const std::string& acceptable = GetAcceptableDigits();
    // An empty list accepts any key. The test follows the conversion, so the list has to name '*'
    // and '#' themselves.
    if (!acceptable.empty() && acceptable.find(key) == std::string::npos) {
        session->log(10577, "Digit %c not in range '%s', ignoring\n", key, acceptable.c_str());
        return;
    }
    // The key is stored before anything is decided, because the count below and
    // SubmitAccumulatedDigits both work on the stored digits.
    session->Digits().AddDigit(key);
    if (session->Digits().IsCollecting()) {
        // A key cuts the prompt and stops all three timers, whichever was running. The code below
        // then starts the one that fits the new count, or none when the collection is done.
        session->Talk().KillSpeech("", false);
        session->ClearTimeout(VxiSession::TO_DTMF_INITIAL);
        session->ClearTimeout(VxiSession::TO_DTMF_INTERDIGIT);
        session->ClearTimeout(VxiSession::TO_DTMF_TERMINATOR);
        session->Digits().SetInitialTimerStarted(false);
        const int n = static_cast<int>(session->Digits().GetDigitsSize());
        const VxiDigits::Settings settings = session->Digits().GetSettings();
        const int minimum = settings.minimum;
        const int maximum = settings.maximum;
        const int exact = settings.exact;
        const char term = settings.terminator;
        // A limit of 0 means not set. minR serves only the log line; reaching the minimum is
        // handled by the test of n == minimum below.
        const bool maxR = maximum != 0 && n >= maximum;
        const bool minR = minimum != 0 && n >= minimum;
        const bool exactR = exact != 0 && n >= exact;
        const bool termR = term != 0 && session->Digits().HaveTerminator(term);
        session->log(10563, "Digit %c(%d,%d,%d), min %d, max %d, term %d, exact %d, tc %c, maxp %d, minp %d\n", key,
                     minimum, maximum, exact, minR ? 1 : 0, maxR ? 1 : 0, termR ? 1 : 0, exactR ? 1 : 0,
                     term != 0 ? term : ' ', maximum != 0 && n >= maximum + 1 ? 1 : 0,
                     minimum != 0 && n >= minimum + 1 ? 1 : 0);
        bool done = false;
        // At exactly the minimum the caller gets the terminator time to end the input, unless a
        // limit is reached too. With minimum 4, maximum 6 and terminator '#', the fourth digit
        // starts the terminator timer, a fifth the interdigit timer, and a sixth completes. With
        // minimum and maximum both 4, the fourth digit completes at once.
        if (n == minimum && term != 0 && settings.terminatorMs != 0) {
            if (maxR || exactR) {
                done = true;
            } else {
                session->SetTimeout(VxiSession::TO_DTMF_TERMINATOR, static_cast<unsigned>(settings.terminatorMs),
                                    "DTMF Terminator timeout");
                return;
            }
        } else if (maxR || termR || exactR) {
            done = true;
        } else {
            // The collection stays open here. With an interdigit time of 0 no timer is set, and it
            // then waits for further keys.
            if (settings.interdigitMs != 0) {
                session->SetTimeout(VxiSession::TO_DTMF_INTERDIGIT,
                                    static_cast<unsigned>(settings.interdigitMs), "DTMF Interdigit timeout");
            }
            return;
        }
        if (done) {
            ClassChannel* channel = session->GetChannel();
            ClassInstance* instance = channel != nullptr ? channel->GetInstance() : nullptr;
            // The first value joins instance name and channel number, for example "ab_3"; without
            // an instance it is "_3". The event goes out before the completion pulse, while the
            // digits of this collection are still there to be read.
            session->SendCstaEvent(8, {(instance != nullptr ? instance->GetName() : std::string()) + "_" +
                                           std::to_string(session->GetChannelNumber()),
                                       session->Digits().GetAllDigits()});
            session->log(10579, "Digit collection completed, processing result\n");
            // The recognition waits on the completion latch.
            session->Endpoints().CompletionEvent().Pulse(10579);
        }
        return;
    }
    // The server matches the keys against its own grammar, so they are passed on without the
    // limits and timers of a local collection.
    if (session->Recognition().IsRecognizing()) {
        session->log(10587, "Got dtmf while MRCP recognizing, sending to server\n");
        session->Recognition().SubmitAccumulatedDigits();
        return;
    }
    session->log(10577, "Digit event not expected, ignored (data put in queue)\n");
}

void VxiClient::TransferCompletedHandler(VxiSession* session, ClassChannel* channel) {
    auto item = [channel](size_t n) { return EventItem(channel, n); };
    // Post-transfer digits select the mode. Without them the event is the result the page waits
    // for; with them it serves as the signal to dial those digits.
    const std::string digits = session->GetPostTransferDigits();
    if (digits.empty()) {
        // Each report replaces the stored result, but only "1" or "0" in item 1 ends the wait. The
        // result is stored before the pulse so that the woken thread finds it.
        session->SetTransferResult(item(1), item(2));
        session->log(10517, "Received scripted transfer response - code '%s', res '%s'\n", item(1).c_str(),
                     item(2).c_str());
        // A refused transfer ("0" and the refusal's code) ends the wait too.
        if (item(1) == "1" || item(1) == "0") {
            session->TransferEvent().Pulse(10517);
            session->log(10517, "Received scripted transfer completion\n");
        }
        return;
    }
    if (item(2) == "405") {
        session->log(10543, "Transfer code %s, sending them '%s'\n", item(1).c_str(), digits.c_str());
        // Keys left from before the transfer are removed so they do not mix with the configured
        // ones.
        session->Digits().ClearDigits();
        // The digits take the same path as keys pressed by the caller, so the acceptable list, the
        // barge-in rule and a running collection apply to them as well.
        for (char key : digits) HandleDigitAvailable(session, key);
    }
}

// The items are name=value pairs, gathered into a map before the kind in var1 is looked at, so
// their order does not matter. Returns 0 when the message was handled and 1 when it was rejected.
int VxiClient::HandlePlatformMessage(VxiSession* session, ClassChannel* channel) {
    std::map<std::string, std::string> pairs;
    for (size_t n = 1; n <= EventItemCount(channel); ++n) {
        const std::string pair = EventItem(channel, n);
        const std::vector<std::string> parts = TarnUtils::Split(pair, '=');
        // One bad item rejects the whole message before anything has been changed. A value that
        // itself contains '=' splits into more than two parts and is rejected too.
        if (parts.size() != 2) {
            session->log(10571, "!Wrong item format '%s' on splitting\n", pair.c_str());
            return 1;
        }
        pairs[parts[0]] = parts[1];
    }
    // Reading a missing name from the map yields an empty text, so a message without var1 ends as
    // an unknown one.
    const std::string kind = pairs["var1"];
    if (kind == "PlatformEvent") {
        const std::string number = std::to_string(session->GetChannelNumber());
        // The embedded variables are shared by the sessions of this client, so the channel number
        // in front keeps them apart: channel 12 uses "12-call_log-i" and "12-call_log-o".
        SetEmbeddedVariable(number + "-call_log-i", pairs["ifname"]);
        SetEmbeddedVariable(number + "-call_log-o", pairs["ofname"]);
        session->log(10506, "Set embedded variable for input log '%s'='%s'\n", (number + "-call_log-i").c_str(),
                     pairs["ifname"].c_str());
        session->log(10506, "Set embedded variable for output log '%s'='%s'\n", (number + "-call_log-o").c_str(),
                     pairs["ofname"].c_str());
        return 0;
    }
    if (kind == "VxmlEvent") {
        // var2 and var3 name what val2 and val3 hold: var2=EventName with val2 as the event,
        // var3=EventString with val3 as its message. Both names are checked so that the values are
        // not taken in the wrong roles.
        if (pairs["var2"] != "EventName" || pairs["var3"] != "EventString") {
            session->log(10573, "!Wrong VxmlEvent parameters '%s', '%s'\n", pairs["var2"].c_str(),
                         pairs["var3"].c_str());
            return 1;
        }
        if (VXIinterpreterInterface* interpreter = session->GetInterpreter()) {
            // The converted texts are temporaries that live until this statement ends, so the
            // pointers are valid only during the call.
            interpreter->InsertEvent(interpreter, TarnUtils::t2w(pairs["val2"]).c_str(),
                                     TarnUtils::t2w(pairs["val3"]).c_str());
        }
        session->log(10574, "Inserted event '%s', string '%s'\n", pairs["val2"].c_str(), pairs["val3"].c_str());
        return 0;
    }
    session->log(10572, "!Unknown platform message '%s'\n", kind.c_str());
    return 1;
}

void VxiClient::HandleFailure(ClassChannel* channel) {
    VxiSession* session = SessionOf(channel);
    if (session == nullptr) return;
    session->log(10557, "!Terminating call\n");
    // The end request is set before the interpreter is stopped, so that code running when it
    // returns already sees that the call is to end.
    session->m_bEndRequested = true;
    session->StopInterpreter();
}

// Unlike HandleFailure this does not stop the interpreter: it marks the end as requested, closes
// the transaction and then drops the prompts still queued.
void VxiClient::HandleEndSession(VxiSession* session) {
    session->log(10556, "Ending session, tearing down.\n");
    session->m_bEndRequested = true;
    session->TransactionEnd();
    session->Talk().ClearTalkQueue();
}
