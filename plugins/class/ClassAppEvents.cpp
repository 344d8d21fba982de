// The layer's callbacks into the test-call engine: channel events (on the
// layer channel's thread), criteria, message examiners, alarms and figures.
#include <cstdio>
#include <cstdlib>

#include "BroxChannel.h"
#include "ClassApp.h"
#include "ClassChannel.h"
#include "ClassEventAbstr.h"
#include "ClassGlobals.h"
#include "ClassInstance.h"
#include "ClientMessage.h"
#include "EngineLog.h"
#include "Globals.h"
#include "TarnParameters.h"
#include "TarnUtils.h"

namespace {

// The pairs of an XML record (<x a="1" b="2"/>), by name.
TarnStringMap Pairs(const std::string& text) {
    TarnStringMap pairs;
    TarnUtils::ReadXmlPairs(text, pairs, " ");
    return pairs;
}

// Used for log text only. The comma depends on whether any text has been gathered yet, so {"a",
// "", "b"} gives "a,,b", while an empty first item leaves no comma behind it.
std::string JoinItems(const std::vector<std::string>& items) {
    std::string all;
    for (const std::string& item : items) all += (all.empty() ? "" : ",") + item;
    return all;
}

// Gives the alarm handlers one printable line: items {"a", "b"} become "Element [0] = 'a',Element
// [1] = 'b'". A null alarm or one without items gives an empty string.
std::string AlarmText(const TarnParameters* alarm) {
    std::string text;
    if (alarm == nullptr) return text;
    for (size_t i = 0; i < alarm->m_Items.size(); ++i) {
        text += (i == 0 ? "" : ",") + std::string("Element [") + std::to_string(i) + "] = '" + alarm->m_Items[i] + "'";
    }
    return text;
}

// Decides which events ClassEventHandler drops once m_bCallOver is set. CE_STREAM_DONE is not in
// the list, so it still reaches the switch after the call is gone.
bool IsPlayOrRecordEnd(ClassEvent event) {
    return event == CE_PLAY_DONE || event == CE_STREAM_PLAY_DONE || event == CE_PLAY_FILE_DONE ||
           event == CE_PLAY_ENDED || event == CE_RECORD_DONE || event == CE_RECORD_STOPPED ||
           event == CE_VOICE_KILLED;
}

// A play's end that says nothing was played: result "0" with "No Data"
// (the prompt file is missing or empty). A download the channel no longer
// wanted ("Download cancelled") is a stop, not a failure.
bool IsFailedPlay(ClassEvent event, const std::vector<std::string>& items) {
    // CE_STREAM_PLAY_DONE is left out, so the end of a stream play goes on to the switch whatever
    // its data says.
    if (event != CE_PLAY_FILE_DONE && event != CE_PLAY_ENDED && event != CE_PLAY_DONE) return false;
    // The size is tested first because items[1] is read. Both values must match: "0" with
    // "Download cancelled" is not a failure and is passed on as a normal end of play.
    return items.size() > 1 && items[0] == "0" && items[1] == "No Data";
}

}  // namespace

// Turns one layer event into at most one engine event for the channel's worker. The checks run in
// a fixed order: layer errors, then ends of plays that outlived their call, then plays without
// data, and only then the switch. Each of the first three returns early, so the switch sees only
// events that are to be handled normally. The result is 1 for a layer error and 0 otherwise.
long ClassApp::ClassEventHandler(ClassEvent event, ClassChannel* layerChannel) {
    auto* channel = static_cast<BroxChannel*>(layerChannel->GetUserAttr(kEngineChannelSlot));
    auto* app = static_cast<ClassApp*>(layerChannel->GetUserAttr(kApplicationSlot));
    if (layerChannel->Logs(LOG_INFO)) {
        layerChannel->log(LOG_INFO, "Class event '%s'\n", ClassEventAbstr::GetEventName(event).c_str());
    }
    if (app == nullptr) return 0;
    if (layerChannel->HasError()) {
        layerChannel->log(LOG_WARNING, "Error in class operation, going to BROXError\n");
        // A failure that says why (after the request's name) tells the script,
        // and the call's record names it.
        if (event == CE_FAILURE && layerChannel->GetEventData().size() > 1) {
            channel->SetVariable("$BROXDisconnectCode", layerChannel->GetEventItem(1));
            app->SetErrorReason(layerChannel->GetEventItem(1));
        }
        app->Submit(EventAbstr::E_ERROR);
        return 1;
    }
    // A new call lifts the block on play and recording ends. MakeCall clears the flag as well, so
    // an outgoing call does not depend on these two events for it.
    if (event == CE_RING || event == CE_CONNECTED) app->m_bCallOver = false;
    if (IsPlayOrRecordEnd(event) && app->m_bCallOver.load()) {
        // The end of a play or recording the call's end cut short: the
        // script has moved on (it may wait for the next call already).
        if (layerChannel->Logs(LOG_INFO)) {
            layerChannel->log(LOG_INFO, "Event '%s' after the call ended, not passed on\n",
                              ClassEventAbstr::GetEventName(event).c_str());
        }
        return 0;
    }
    if (IsFailedPlay(event, layerChannel->GetEventData())) {
        // Nothing was played (a prompt that is missing or empty): the
        // script's error handler hears of it, not the play's waiter.
        const std::string reason = "prompt '" + app->GetPlayPrompts() + "' not played: " + layerChannel->GetEventItem(1);
        layerChannel->log(LOG_WARNING, "%s, going to BROXError\n", reason.c_str());
        app->SetErrorReason(reason);
        app->Submit(EventAbstr::E_ERROR);
        return 0;
    }
    // E_UNUSED stands for "nothing to submit": a case that leaves it alone does its work here and
    // the worker hears nothing.
    EventAbstr::Event engineEvent = EventAbstr::E_UNUSED;
    switch (event) {
        case CE_RING: {
            auto pairs = Pairs(layerChannel->GetEventItem(0));
            channel->SetVariable("$BROXANI", pairs["ani"]);
            channel->SetVariable("$BROXDNIS", pairs["dnis"]);
            // The ring is answered straight from the layer's thread and raises no engine event.
            // The script learns of the call at CE_CONNECTED, when the two variables above are
            // already set.
            app->Request(CCR_ANSWER, 0);
            break;
        }
        case CE_CONNECTED:
            // The attribute name is appended to the prefix unchanged, so a pair id="7" sets
            // $BROXid to 7.
            for (const auto& [name, value] : Pairs(layerChannel->GetEventItem(0))) {
                channel->SetVariable(("$BROX" + name).c_str(), value);
            }
            engineEvent = EventAbstr::E_CONNECT;
            break;
        case CE_CALL_ENDED:
            // This event only puts the channel on hook and closes the streams. The script's
            // disconnect comes from CE_CALL_GONE.
            app->SetStatus(OnHook);
            // Both ends of the call's streams, in one hand-off to the layer.
            app->Requests(CCR_STREAM, {Bag(__FILE__, __LINE__, {"EndSession", "ClientIn"}),
                                       Bag(__FILE__, __LINE__, {"EndSession", "ClientOut"})});
            break;
        case CE_CALL_GONE:
            app->m_bCallOver = true;
            app->m_nDigitCount = 0;  // the next call's digits wait for a request of their own
            // The exchange sets the flag and tells whether it was set before, so a repeated event
            // cannot submit a second disconnect. Answer, MakeCall, WaitCall and Cleanup clear it
            // again.
            if (app->m_bDisconnectSent.exchange(true)) {
                layerChannel->log(LOG_INFO, "Disconnect already sent, doing nothing\n");
            } else {
                const std::string code = layerChannel->GetEventItem(0);
                channel->SetVariable("$BROXDisconnectCode", code);
                if (layerChannel->Logs(LOG_INFO)) {
                    layerChannel->log(LOG_INFO, "Set '$BROXDisconnectCode' to '%s', event data '%s'\n",
                                      code.c_str(), JoinItems(layerChannel->GetEventData()).c_str());
                }
                engineEvent = EventAbstr::E_DISCONNECT;
            }
            // Done in both branches, and before the Submit at the end, so the channel is on hook
            // by the time the worker handles the disconnect.
            app->SetStatus(OnHook);
            break;
        case CE_DIGIT_AVAIL:
            app->CheckDigits();
            // Returns here because CheckDigits submits its own event, and only when enough digits
            // are buffered.
            return 0;
        case CE_CHANNEL_READY:
            channel->SetStatus(BroxChannel::Ready);
            // Layer channels count from 0, so with 30 channels in total the one numbered 29 sends
            // the criteria. A non-zero BROXSender setting means none are sent.
            if (layerChannel->GetNumber() + 1 == m_nTotal && atoi(g_pGlobals->GetConf("BROXSender").c_str()) == 0) {
                SendCrit(m_nTotal);
            }
            break;
        case CE_RECORD_DATA:
            if (channel->HasOutputStream()) {
                const std::vector<char> data = layerChannel->TakeRecordBuffer();
                if (!data.empty()) channel->WriteOutputStreamData(data.data(), static_cast<int>(data.size()));
            }
            break;
        case CE_TONES_SENT:
            engineEvent = EventAbstr::E_DIALED;
            break;
        case CE_PLAY_DONE:
        case CE_STREAM_PLAY_DONE:
            engineEvent = EventAbstr::E_PLAY_STREAM_FINISHED;
            break;
        case CE_STREAM_DATA:
            engineEvent = EventAbstr::E_STREAM_DATA;
            break;
        case CE_RECORD_STOPPED:
        case CE_STREAM_DONE:
            // The CE_RECORD_DATA case skips empty buffers, so in this handler a write of length 0
            // happens only here, when the stream is over.
            if (channel->HasOutputStream()) channel->WriteOutputStreamData(nullptr, 0);
            engineEvent = EventAbstr::E_STREAM_DONE;
            break;
        case CE_PLAY_FILE_DONE:
        case CE_PLAY_ENDED:
            engineEvent = EventAbstr::E_PLAY_DONE;
            break;
        case CE_VOICE_KILLED:
        case CE_RECORD_DONE:
            // CE_VOICE_KILLED and CE_RECORD_DONE share this flag: whichever comes first confirms
            // the recording and submits its end, and the other stops here. Record clears the flag
            // before it sends its request.
            if (app->m_bRecordEnded.exchange(true)) {
                layerChannel->log(LOG_INFO, "Event '%s': the recording's end went to the script already\n",
                                  ClassEventAbstr::GetEventName(event).c_str());
                return 0;
            }
            app->Request(CCR_RECORD_CONFIRM, 1);
            engineEvent = EventAbstr::E_RECORD_DONE;
            break;
        case CE_CALL_PROGRESS:
        case CE_CALL_PROGRESS_END:
            layerChannel->log(LOG_INFO, "Received call progress '%s' event\n",
                              ClassEventAbstr::GetEventName(event).c_str());
            break;
        default:
            layerChannel->log(LOG_INFO, "Not handling event '%d'\n", event);
            return 0;
    }
    // Submitted last, so the variables and status set in the switch are in place before the worker
    // can act on the event. Submit drops the event if the engine channel has no worker.
    if (engineEvent != EventAbstr::E_UNUSED) app->Submit(engineEvent);
    return 0;
}

// Reached through CE_DIGIT_AVAIL, which the layer raises for new digits and GetDigits raises
// itself when enough were typed ahead.
void ClassApp::CheckDigits() {
    const int wanted = m_nDigitCount.load();
    const size_t buffered = m_pLayerChannel->GetDigitCount();
    m_pLayerChannel->log(LOG_INFO, "Digit added, size %d to get %d\n", static_cast<int>(buffered), wanted);
    // A count of 0 means no digit request is open, so the digits stay buffered. With 4 wanted, 3
    // buffered digits return here, while 6 go on and leave 2 in the buffer.
    if (wanted == 0 || buffered < static_cast<size_t>(wanted)) return;
    // Exactly the digits asked for: any typed ahead wait for the next request.
    std::string digits;
    for (unsigned char code : m_pLayerChannel->TakeDigits(static_cast<size_t>(wanted))) {
        // Codes 10 and 11 are the star and hash keys, the rest are written as numbers: 1, 0, 10
        // becomes "10*".
        digits += code == 10 ? "*" : code == 11 ? "#" : std::to_string(code);
    }
    // Cleared before the Submit below: once the worker has the event it may start another
    // GetDigits, and a later reset would wipe out that new count.
    m_nDigitCount = 0;
    GetChannel()->SetVariable("$BROXOutputValue", digits);
    m_pLayerChannel->log(LOG_INFO, "Sending E_DIGIT_AVAIL, digits '%s'\n", digits.c_str());
    Submit(EventAbstr::E_DIGIT_AVAIL);
}

// Sends one application message for each criterion in the "Crit" option, where "|" separates
// criteria and spaces separate the items of one. "default|c=crit priority=5" sends two messages:
// one built here with critid=1, and one with the two items as written. Only default criteria
// advance the critid number.
void ClassApp::SendCrit(int total) {
    if (m_pFirstInstance == nullptr || g_class == nullptr) return;
    ClassChannel* first = m_pFirstInstance->GetChannel(0);
    if (first == nullptr) return;
    const std::string instance = m_pFirstInstance->GetName();
    const std::string offset = g_class->GetOption(instance, "Cli", "ChannelOffset");
    int running = 0;
    for (const std::string& criterion : TarnUtils::Split(g_class->GetOption(instance, "Application", "Crit"), "|")) {
        if (criterion.empty()) continue;
        auto* bag = new TarnParameters(__FILE__, __LINE__);
        if (criterion == "default") {
            bag->m_Items = {"c=crit",
                            "critid=" + std::to_string(++running),
                            "priority=10",
                            "sn=" + g_class->GetOption(instance, "Cli", "Cnid"),
                            "limit=100",
                            "update=1",
                            "rr=" + offset + "-" + std::to_string(total + atoi(offset.c_str()))};
        } else {
            for (const std::string& piece : TarnUtils::Split(criterion, " ")) {
                if (!piece.empty()) bag->m_Items.push_back(piece);
            }
        }
        // Counted before sending, so that a reply handled on another thread finds its message
        // already in the count.
        ++m_nCritPending;
        first->SendApplicationMessage(bag);
    }
}

// Only logs the message. It returns the same value that AppMessageExaminer gives for messages it
// does not deal with.
CRV ClassApp::ChanMessageExaminer(ClientMessage* message, ClassChannel* channel) {
    channel->log(LOG_INFO, "App msg '%s' #%lld\n", message->GetRequestName().c_str(),
                 static_cast<long long>(message->GetNumber()));
    return CRV_PENDING;
}

CRV ClassApp::AppMessageExaminer(ClientMessage* message, ClassChannel*) {
    if (message->GetElement() != "/crit") return CRV_PENDING;
    // Each "/crit" message takes one off the count that SendCrit raised. When none is left, the
    // examiner removes itself.
    if (--m_nCritPending <= 0 && m_pFirstInstance != nullptr) {
        m_pFirstInstance->UnregisterMessageExaminer(CM_APPLICATION);
    }
    return CRV_OK;
}

void ClassApp::SkellAlarmHandler(TarnParameters* alarm) {
    EngineLogLine(VruLog::V_INFO, "SKELL Alarm '%s'\n", AlarmText(alarm).c_str());
}

void ClassApp::VormAlarmHandler(TarnParameters* alarm) {
    EngineLogLine(VruLog::V_INFO, "VORM Alarm '%s'\n", AlarmText(alarm).c_str());
}

// Installed as the status pages' callback by StartLayer and removed by the last application's
// destructor before it deletes the layer. Byte counts are shown in whole units of 1024, so 5000
// bytes read as 4.
std::string ClassApp::GetIo() {
    if (g_class == nullptr) return "";
    char text[96];
    // Three numbers of up to 10 digits and the fixed text need at most 52 characters, so the
    // buffer has room to spare.
    snprintf(text, sizeof(text), "IO: In %u, Out %u, %u K/sec.", static_cast<unsigned>(g_class->m_nBytesIn / 1024),
             static_cast<unsigned>(g_class->m_nBytesOut / 1024), g_class->m_nRate.load());
    return text;
}

std::string ClassApp::GetStreamMimeType() {
    // This function never stores its result; StartLayer does, after emptying the string so that
    // the settings are read afresh. Later calls then only read it, which lets several threads
    // share it without a lock.
    if (!m_sStreamMimeType.empty()) return m_sStreamMimeType;
    const std::string sample = g_pGlobals != nullptr ? g_pGlobals->GetConf("VoiceSampleType") : "";
    const std::string voice = g_pGlobals != nullptr ? g_pGlobals->GetConf("VoiceType") : "";
    if (sample == "ADPCM") return "audio/x-dialogic-vox";
    if (sample == "PCM" && voice == "Alaw") return "audio/x-alaw-basic";
    // Also the answer for PCM with a voice type other than "Alaw", and when there are no settings
    // to read.
    return "audio/basic";
}
