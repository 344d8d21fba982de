/*
 * Translates event and request numbers into names and back, and picks items out of an event's data
 * whether or not the event's name leads them. Both directions read the same two tables, so one new
 * entry serves both. A number without an entry gets a numbered name that Find can parse again. The
 * item methods detect a leading name by comparing the first element with GetEventName, so changing
 * a name's text in the table also changes which element counts as item 1.
 */
#include "ClassEventAbstr.h"

#include <charconv>
#include <map>

namespace {

const std::map<int, std::string>& EventNames() {
    // Built on the first call and only read afterwards. The language lets one thread do the
    // building while others wait, so callers need no lock.
    static const std::map<int, std::string> names = {
        {CE_RING, "CE_RING"},
        {CE_CONNECTED, "CE_CONNECTED"},
        {CE_CALL_ENDED, "CE_CALL_ENDED"},
        {CE_CALL_GONE, "CE_CALL_GONE"},
        {CE_DIGIT_AVAIL, "CE_DIGIT_AVAIL"},
        {CE_FAILURE, "CE_FAILURE"},
        {CE_ERROR, "CE_ERROR"},
        {CE_USER_EVENT, "CE_USER_EVENT"},
        {CE_TIMER, "CE_TIMER"},
        {CE_CHANNEL_READY, "CE_CHANNEL_READY"},
        {CE_RECORD_DATA, "CE_RECORD_DATA"},
        {CE_TONES_SENT, "CE_TONES_SENT"},
        {CE_TRANSFER_RESULT, "CE_TRANSFER_RESULT"},
        {CE_PLAY_DONE, "CE_PLAY_DONE"},
        {CE_STREAM_STARTED, "CE_STREAM_STARTED"},
        {CE_STREAM_PLAY_DONE, "CE_STREAM_PLAY_DONE"},
        {CE_STREAM_DATA, "CE_STREAM_DATA"},
        {CE_RECORD_STOPPED, "CE_RECORD_STOPPED"},
        {CE_RECORD_STARTED, "CE_RECORD_STARTED"},
        {CE_STREAM_DONE, "CE_STREAM_DONE"},
        {CE_PLAY_FILE_DONE, "CE_PLAY_FILE_DONE"},
        {CE_PLAY_ENDED, "CE_PLAY_ENDED"},
        {CE_VOICE_KILLED, "CE_VOICE_KILLED"},
        {CE_RECORD_DONE, "CE_RECORD_DONE"},
        {CE_CALL_PROGRESS, "CE_CALL_PROGRESS"},
        {CE_CALL_PROGRESS_END, "CE_CALL_PROGRESS_END"},
        {CE_RECOGNIZER_RESPONSE, "CE_RECOGNIZER_RESPONSE"},
        {CE_SYNTHESIZER_RESPONSE, "CE_SYNTHESIZER_RESPONSE"},
        {CE_OBJECT_RESPONSE, "CE_OBJECT_RESPONSE"},
        {CE_CONFERENCE_RESULT, "CE_CONFERENCE_RESULT"},
        {CE_RTP_RESPONSE, "CE_RTP_RESPONSE"},
        {CE_PLATFORM_MESSAGE, "CE_PLATFORM_MESSAGE"},
    };
    return names;
}

const std::map<int, std::string>& RequestNames() {
    static const std::map<int, std::string> names = {
        {CCR_ANSWER, "CCRAnswer"},
        {CCR_REJECT, "CCRReject"},
        {CCR_TRANSFER, "CCRTransfer"},
        {CCR_WAIT_CALL, "CCRWaitCall"},
        {CCR_MAKE_CALL, "CCRMakeCall"},
        {CCR_DROP, "CCRDrop"},
        {CCR_HANGUP, "CCRHangup"},
        {CCR_PLAY, "CCRPlay"},
        {CCR_RECORD, "CCRRecord"},
        {CCR_PLAY_ELEMENT, "CCRPlayElement"},
        {CCR_STOP_PLAY, "CCRStopPlay"},
        {CCR_STOP_MEDIA, "CCRStopMedia"},
        {CCR_WAIT_CALL_REMOTE, "CCRWaitCallRemote"},
        {CCR_CLEAR_DIGITS, "CCRClearDigits"},
        {CCR_APP_TIMER, "CCRAppTimer"},
        {CCR_DIAL, "CCRDial"},
        {CCR_USER, "CCRUser"},
        {CCR_RECOGNIZER, "CCRRecognizer"},
        {CCR_SYNTHESIZER, "CCRSynthesizer"},
        {CCR_STREAM, "CCRStream"},
        {CCR_OBJECT, "CCRObjectExchange"},
        {CCR_RECORD_CONFIRM, "CCRRecordConfirm"},
        {CCR_EVENT, "CCREvent"},
        {CCR_PLATFORM_PARAMETER, "CCRPlatformParameter"},
    };
    return names;
}

// The number of a name; the numbered form that unnamed numbers get
// ("<prefix><n>") reads back as n; 0 for anything else.
int Find(const std::map<int, std::string>& names, const std::string& name, const std::string& prefix) {
    for (const auto& [number, text] : names) {
        if (text == name) return number;
    }
    // A name no longer than the prefix has no digits after it; the check also guarantees that the
    // range parsed below is not empty.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return 0;
    int number = 0;
    const char* first = name.data() + prefix.size();
    const char* last = name.data() + name.size();
    const auto [at, error] = std::from_chars(first, last, number);
    // The whole rest must be one positive number that has no entry. If 999 has none,
    // "CE_EVENT_999" gives 999, while "CE_EVENT_99x" stops before the end and gives 0, as does a
    // number too large for int. The numbered form of a listed number is refused too, since the
    // number-to-name direction never produces it.
    return error == std::errc() && at == last && number > 0 && names.count(number) == 0 ? number : 0;
}

}  // namespace

std::string ClassEventAbstr::GetEventName(ClassEvent event) {
    auto found = EventNames().find(event);
    return found != EventNames().end() ? found->second : "CE_EVENT_" + std::to_string(event);
}

ClassEvent ClassEventAbstr::GetEvent(const std::string& name) { return Find(EventNames(), name, "CE_EVENT_"); }

std::string ClassEventAbstr::GetClientRequestName(ClassClientRequest request) {
    auto found = RequestNames().find(request);
    // The underscore keeps the numbered form apart from the listed names, none of which starts
    // with "CCR_".
    return found != RequestNames().end() ? found->second : "CCR_" + std::to_string(request);
}

namespace {
// Items before item 1: the event's own name, when the data lead with it.
size_t NameItems(ClassEvent event, const std::vector<std::string>& data) {
    // Event 0 never counts as having its name in front. An unlisted event does when the data begin
    // with its numbered name.
    return !data.empty() && event != 0 && data.front() == ClassEventAbstr::GetEventName(event) ? 1 : 0;
}
}  // namespace

std::string ClassEventAbstr::GetItem(ClassEvent event, const std::vector<std::string>& data, size_t n) {
    // Items start at 1. Without this check, n = 0 with a leading name would compute 0 - 1 + 1 = 0
    // and return the name as an item.
    if (n == 0) return std::string();
    // With the data {name, "a", "b"}, item 1 is at 1 - 1 + 1 = 1, "a"; with {"a", "b"} it is at 0,
    // again "a".
    const size_t at = n - 1 + NameItems(event, data);
    return at < data.size() ? data[at] : std::string();
}

size_t ClassEventAbstr::GetItemCount(ClassEvent event, const std::vector<std::string>& data) {
    // Cannot go below zero: NameItems gives 1 only when the data are not empty.
    return data.size() - NameItems(event, data);
}

ClassClientRequest ClassEventAbstr::GetClientRequest(const std::string& name) {
    return Find(RequestNames(), name, "CCR_");
}
