/*
 * Plays the far end of a phone call for a channel, with timers on the channel in place of a
 * network. A request such as WaitCall or StartPlay logs, sets the channel's state and plans a task
 * through Later or AddJob; the task then reports the outcome through Raise. The mutex m_Mutex
 * guards the call number, the connected flag, the offer timer and the running play and record
 * jobs. ForgetCall makes everything planned for a call void, so it must run before anything is
 * planned for what follows. The endpoint type answers stream requests at once, and the factory at
 * the end picks which of the two to build.
 */
#include "SimFarEndPlatform.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <string_view>

#include "ClassChannel.h"
#include "ClassGlobals.h"
#include "ClassInstance.h"
#include "ClassPlayElement.h"
#include "TarnParameters.h"
#include "TarnUtils.h"
#include "platform/Clock.h"

namespace {

constexpr int kPlayTag = 7301;
constexpr int kBlockBytes = 160;  // 20 ms of 8 kHz u-law
// 160 bytes for 20 ms make 8 bytes for 1 ms.
constexpr int kBytesPerMs = 8;
constexpr char kSilence = '\xff';  // u-law silence
constexpr const char* kDropStatus = "200";

// Defaults of the options.
constexpr int kOfferDelay = 20;
constexpr int kAnswerDelay = 20;
constexpr int kDigitDelay = 50;
constexpr int kDropDelay = 10;
constexpr int kPlayDelay = 20;
constexpr int kToneDelay = 10;
constexpr int kRecordMs = 100;
constexpr const char* kAni = "5550001";
constexpr const char* kDnis = "5550002";

// The last item is a placeholder: FinishPlay puts the talk item's number there, which is -1 again
// when no element carried one.
const std::vector<std::string> kEndOfData = {"1", "End of Data", "-1"};
// Reported when a recording that goes to no file runs its full length. EndRecordingEarly builds a
// list of the same shape, with the key pressed and one of the two reasons below.
const std::vector<std::string> kStreamRecordEnd = {"not saved", "A", "Final Silence"};
constexpr const char* kKeyEnd = "DTMF";
constexpr const char* kTimeEnd = "Max function time";

// Lets a unique_ptr hand elements back through ClassPlayElement::Delete, so each one taken off the
// play list is released on every way out of a scope.
struct ElementDeleter {
    void operator()(ClassPlayElement* element) const { ClassPlayElement::Delete(element, kPlayTag); }
};
typedef std::unique_ptr<ClassPlayElement, ElementDeleter> ElementPtr;

// A missing list, a short list and an empty item all read as "", so callers cannot tell them apart
// and treat them alike.
std::string Item(const TarnParameters* params, size_t index) {
    return params != nullptr && index < params->m_Items.size() ? params->m_Items[index] : std::string();
}


// Every numeric option is milliseconds (-1: never, where an option allows it), at most an hour.
constexpr int kLeastOption = -1;
constexpr int kMostOption = 3600000;

// The whole text must be a number: "-1" passes, while "", " 20" and "+20" do not. For "20ms" the
// result is false although value has become 20, so callers must test the result before they use
// value.
bool ParseInt(const std::string& text, int& value) {
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    return !text.empty() && error == std::errc() && at == end;
}

}  // namespace

SimFarEndPlatform::SimFarEndPlatform(ClassChannel* channel)
    : PlatformBase(channel, "SimFarEndPlatform"), PlatformBaseCc(channel), PlatformBaseMedia(channel) {}

SimFarEndPlatform::~SimFarEndPlatform() = default;

// ---------------------------------------------------------------------------
// Options

const SimFarEndPlatform::CachedOption& SimFarEndPlatform::Cached(const char* key) const {
    // The caller holds m_OptionMutex, because the list may grow here, and keeps it while reading
    // the reference returned.
    for (const CachedOption& option : m_Options) {
        if (option.key == key) return option;
    }
    // The first use of a key asks for the option once and keeps the answer, an empty one too. A
    // later change of the option is therefore not seen by this object.
    CachedOption option;
    option.key = key;
    ClassInstance* instance = m_pChannel->GetInstance();
    if (g_class != nullptr && instance != nullptr) option.text = g_class->GetOption(instance->GetName(), "Sim", key);
    int value = 0;
    option.isNumber = ParseInt(option.text, value) && value >= kLeastOption && value <= kMostOption;
    option.number = value;
    return m_Options.emplace_back(std::move(option));
}

std::string SimFarEndPlatform::TextOption(const char* key, const std::string& fallback) const {
    std::lock_guard<std::mutex> hold(m_OptionMutex);
    const CachedOption& option = Cached(key);
    return option.text.empty() ? fallback : option.text;
}

// An unset option gives the fallback silently; a bad one gives it with a warning at each call. The
// refused text is copied so that the logging happens after the lock is released.
int SimFarEndPlatform::Option(const char* key, int fallback) const {
    std::string refused;
    {
        std::lock_guard<std::mutex> hold(m_OptionMutex);
        const CachedOption& option = Cached(key);
        if (option.text.empty()) return fallback;
        if (option.isNumber) return option.number;
        refused = option.text;
    }
    m_pChannel->log(LOG_WARNING, "Sim: option %s '%s' refused: not a number from %d to %d; %d used\n", key,
                    refused.c_str(), kLeastOption, kMostOption, fallback);
    return fallback;
}

// Keys 0 to 9 give their own value, '*' gives 10 and '#' gives 11; -1 marks anything else, which
// PressDigits skips.
int SimFarEndPlatform::DigitCode(char key) {
    if (key >= '0' && key <= '9') return key - '0';
    if (key == '*') return 10;
    if (key == '#') return 11;
    return -1;
}

// ---------------------------------------------------------------------------
// Timers and jobs

template <class Task>
int64_t SimFarEndPlatform::Later(int64_t ms, Task task) {
    // The task belongs to the call that is current now. If it is planned under call number 4 and
    // ForgetCall makes that 5, it returns without doing anything. A negative delay counts as 0, so
    // AnswerDelay -1 means at once, not never.
    uint64_t call;
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        call = m_nCall;
    }
    // A cancelled timer that had already fallen due may still run: the
    // call number stops it then.
    return m_pChannel->StartPlatformTimer(std::max<int64_t>(ms, 0), [this, call, task = std::move(task)] {
        {
            std::lock_guard<std::mutex> hold(m_Mutex);
            if (call != m_nCall) return;
        }
        // Runs with the lock released, since the tasks take m_Mutex themselves and a std::mutex
        // cannot be locked twice by one thread.
        task();
    });
}

// The number goes up before the timers are cancelled, so a task that falls due in between already
// finds itself outdated. Whatever should outlive this call must be planned afterwards. The token
// counter is not reset, so a token of an old job never matches a new one.
void SimFarEndPlatform::ForgetCall() {
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        ++m_nCall;
        m_bConnected = false;
        m_Plays.clear();
        m_Records.clear();
        m_nOfferTimer = 0;
    }
    m_pChannel->CancelPlatformTimers();
}

// The job is entered with timer 0 before its timer starts, because with a delay of 0 the timer may
// fire before Later returns and its finish must find the token. The timer's id is filled in
// afterwards only if the job is still there; adding it blindly would bring a finished job back.
template <class Finish>
void SimFarEndPlatform::AddJob(Jobs& jobs, int64_t ms, Finish finish) {
    uint64_t token;
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        token = ++m_nLastToken;
        jobs.emplace(token, 0);
    }
    const int64_t timer = Later(ms, [finish = std::move(finish), token] { finish(token); });
    std::lock_guard<std::mutex> hold(m_Mutex);
    auto found = jobs.find(token);
    if (found != jobs.end()) found->second = timer;
}

// Erasing the token decides between a job's end and its kill: whoever removes it reports the
// outcome, and a finish that gets false must do nothing more.
bool SimFarEndPlatform::TakeJob(Jobs& jobs, uint64_t token) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    return jobs.erase(token) != 0;
}

// The jobs are swapped out under the lock and their timers cancelled without it. A job whose timer
// id is not yet filled in still counts as killed; its timer may fire later, but TakeJob then
// refuses it.
bool SimFarEndPlatform::KillJobs(Jobs& jobs) {
    Jobs killed;
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        killed.swap(jobs);
    }
    for (const auto& [token, timer] : killed) {
        if (timer != 0) m_pChannel->CancelPlatformTimer(timer);
    }
    return !killed.empty();
}

void SimFarEndPlatform::CancelOffer() {
    int64_t timer;
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        timer = m_nOfferTimer;
        m_nOfferTimer = 0;
    }
    if (timer != 0) m_pChannel->CancelPlatformTimer(timer);
}

void SimFarEndPlatform::Raise(ClassEvent event, const std::vector<std::string>& items) {
    m_pChannel->ProcessEvent(event, &items);
}

// ---------------------------------------------------------------------------
// Calls

CRV SimFarEndPlatform::WaitCall() {
    // A repeated wait replaces the offer planned before, so that two waits do not bring two calls.
    CancelOffer();
    const int delay = Option("OfferDelay", kOfferDelay);
    // With OfferDelay -1 the wait still succeeds; a call then comes only from the operator command
    // "offer".
    if (delay < 0) {
        m_pChannel->log(LOG_INFO, "Sim: waiting for a call, none offered by itself\n");
        return CRV_OK;
    }
    const std::string ani = TextOption("Ani", kAni);
    const std::string dnis = TextOption("Dnis", kDnis);
    m_pChannel->log(LOG_INFO, "Sim: waiting for a call, offered in %d ms\n", delay);
    const int64_t timer = Later(delay, [this, ani, dnis] {
        {
            std::lock_guard<std::mutex> hold(m_Mutex);
            m_nOfferTimer = 0;
        }
        Offer(ani, dnis);
    });
    std::lock_guard<std::mutex> hold(m_Mutex);
    m_nOfferTimer = timer;
    return CRV_OK;
}

// The text in more is added to the call data as it stands: it must be encoded already and begin
// with a space, as ExecutePlatformCmd builds it.
void SimFarEndPlatform::Offer(const std::string& ani, const std::string& dnis, const std::string& more) {
    if (m_pChannel->GetState() != CS_WAITING) {
        m_pChannel->log(LOG_WARNING, "Sim: the channel does not wait for a call (state %d), none offered\n",
                        m_pChannel->GetState());
        return;
    }
    // Whoever owns the channel hears that a call takes it.
    if (!RequestChannel(m_pChannel)) {
        m_pChannel->log(LOG_WARNING, "Sim: the channel was taken meanwhile, none offered\n");
        return;
    }
    m_pChannel->log(LOG_INFO, "Sim: offering a call from '%s' to '%s'\n", ani.c_str(), dnis.c_str());
    m_pChannel->m_sCallingParty = ani;
    m_pChannel->m_sCalledParty = dnis;
    m_pChannel->m_sCallUri = "sip:" + dnis + "@127.0.0.1";
    m_pChannel->m_sCallText.clear();
    // Set before the ring is raised, so that an AnswerCall made while the ring is handled finds a
    // state it accepts.
    m_pChannel->SetState(CS_OFFERED);
    Raise(CE_RING, {"<calldata ani=\"" + TarnUtils::EncodeSpecial(ani) + "\" dnis=\"" + TarnUtils::EncodeSpecial(dnis) +
                        "\"" + more + "/>"});
}

CRV SimFarEndPlatform::AnswerCall(TarnParameters*) {
    bool connected;
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        connected = m_bConnected;
    }
    if (connected) {
        // Answered already (an application may answer as the call is
        // offered, and its script again): the connection is confirmed.
        m_pChannel->log(LOG_INFO, "Sim: answered already\n");
        // Only the event is repeated. Going through Connect again would plan the far end's digits
        // and hangup a second time.
        Later(0, [this] { Raise(CE_CONNECTED, {"<connect_data connect_result=\"ok\"/>"}); });
        return CRV_OK;
    }
    // The call's owner may count an offered call as in progress already.
    const int state = m_pChannel->GetState();
    if (state != CS_OFFERED && state != CS_IN_CALL) {
        m_pChannel->log(LOG_WARNING, "Sim: no call to answer (state %d)\n", state);
        return CRV_FAILED;
    }
    const int delay = Option("AnswerDelay", kAnswerDelay);
    m_pChannel->log(LOG_INFO, "Sim: answering, connected in %d ms\n", delay);
    Later(delay, [this] { Connect("<connect_data connect_result=\"ok\"/>"); });
    return CRV_OK;
}

CRV SimFarEndPlatform::MakeCall(TarnParameters* params) {
    const int state = m_pChannel->GetState();
    if (state == CS_OFFERED || state == CS_IN_CALL) {
        m_pChannel->log(LOG_WARNING, "Sim: a call is up already (state %d), no new call\n", state);
        return CRV_FAILED;
    }
    // A planned incoming call must not cut into the outgoing one. The state set below also makes a
    // second MakeCall fail and Offer refuse until this call is over.
    CancelOffer();
    const std::string calling = Item(params, 0);
    const std::string called = Item(params, 1);
    const int delay = Option("AnswerDelay", kAnswerDelay);
    m_pChannel->log(LOG_INFO, "Sim: calling '%s' from '%s', answered in %d ms\n", called.c_str(), calling.c_str(),
                    delay);
    m_pChannel->SetState(CS_OFFERED);
    // A copy of its own (not const), so the task moves into place.
    Later(delay, [this, dest = called] {
        Connect("<connect_data connect_result=\"ok\" dest=\"" + TarnUtils::EncodeSpecial(dest) + "\"/>");
    });
    return CRV_OK;
}

// Both answered and outgoing calls end up here. The flag is set before the event is raised, so an
// application that answers while handling it gets the "answered already" branch, not a second
// connection.
void SimFarEndPlatform::Connect(const std::string& connectData) {
    m_pChannel->log(LOG_INFO, "Sim: connected\n");
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        m_bConnected = true;
    }
    m_pChannel->SetState(CS_IN_CALL);
    Raise(CE_CONNECTED, {connectData});
    // What the far end does once connected.
    const std::string digits = TextOption("Digits", "");
    if (!digits.empty()) {
        Later(Option("DigitDelay", kDigitDelay), [this, digits] { PressDigits(digits); });
    }
    // Counted from the connection, not from the last digit. With DigitDelay 50 and FarEndHangup 30
    // the hangup comes first, and its ForgetCall drops the digits. Zero, the default, or less
    // means the far end stays.
    const int hangup = Option("FarEndHangup", 0);
    if (hangup > 0) Later(hangup, [this] { FarEndHangsUp(); });
}

// The keys follow each other without a pause. For "12x#" the channel gets the codes 1, 2 and 11,
// and the 'x' is logged and skipped.
void SimFarEndPlatform::PressDigits(const std::string& digits) {
    m_pChannel->log(LOG_INFO, "Sim: the far end presses '%s'\n", digits.c_str());
    for (char key : digits) {
        const int code = DigitCode(key);
        if (code < 0) {
            m_pChannel->log(LOG_WARNING, "Sim: '%c' is no key, skipped\n", key);
            continue;
        }
        m_pChannel->AddDigit(static_cast<unsigned char>(code));
        Raise(CE_DIGIT_AVAIL);
        bool ends;
        {
            // Looked up anew for each key, as handling the digit event may have started or stopped
            // a recording. The first key that ends one also clears the flag, so the keys after it
            // are plain digits.
            std::lock_guard<std::mutex> hold(m_Mutex);
            ends = m_bKeyEndsRecording && !m_Records.empty();
        }
        if (ends && !m_pChannel->IsRecordingToFile()) EndRecordingEarly(std::string(1, key), kKeyEnd);
    }
}

void SimFarEndPlatform::FarEndHangsUp() {
    m_pChannel->log(LOG_INFO, "Sim: the far end hangs up\n");
    // Comes before the events, so that whatever their handlers plan belongs to the new call number
    // and is not swept away with the old call.
    ForgetCall();
    Raise(CE_CALL_ENDED, {kDropStatus});
    Raise(CE_CALL_GONE);
}

CRV SimFarEndPlatform::HangupCall(bool flag) {
    const int delay = Option("DropDelay", kDropDelay);
    m_pChannel->log(LOG_INFO, "Sim: hanging up%s, gone in %d ms\n", flag ? " (drop)" : "", delay);
    // Nothing planned for the call may follow its end.
    ForgetCall();
    // Planned after ForgetCall, or it would be void itself. A second hangup within the delay
    // replaces this task, so the two events still come once.
    Later(delay, [this] {
        Raise(CE_CALL_ENDED, {kDropStatus});
        Raise(CE_CALL_GONE);
    });
    return CRV_OK;
}

CRV SimFarEndPlatform::RejectCall(TarnParameters* params) {
    const std::string status = Item(params, 0).empty() ? std::string("486 Busy Here") : Item(params, 0);
    // May come from any thread: the call ends on the channel's.
    m_pChannel->StartPlatformTimer(0, [this, status] {
        // The call's owner may count an offered call as in progress.
        const int state = m_pChannel->GetState();
        bool connected;
        {
            std::lock_guard<std::mutex> hold(m_Mutex);
            connected = m_bConnected;
        }
        if ((state != CS_OFFERED && state != CS_IN_CALL) || connected) {
            m_pChannel->log(LOG_WARNING, "Sim: no offered call to reject (state %d)\n", state);
            return;
        }
        m_pChannel->log(LOG_INFO, "Sim: call rejected '%s'\n", status.c_str());
        ForgetCall();
        Raise(CE_CALL_ENDED, {status});
        Raise(CE_CALL_GONE);
    });
    return CRV_OK;
}

CRV SimFarEndPlatform::CleanupCall(bool) {
    m_pChannel->log(LOG_INFO, "Sim: call cleaned up\n");
    ForgetCall();
    return CRV_OK;
}

void SimFarEndPlatform::ExecutePlatformCmd(const std::vector<std::string>& words) {
    int number = -1;
    // The third word is the command, the fourth the channel's number, and the rest are arguments.
    // A line for another channel is ignored without a message.
    if (words.size() < 4 || !ParseInt(words[3], number) || number != m_pChannel->GetNumber()) return;
    const std::string& command = words[2];
    m_pChannel->log(LOG_INFO, "Sim: operator command '%s'\n", command.c_str());
    // Carried out on the channel's thread, as everything of a call.
    if (command == "digits") {
        if (words.size() < 5) {
            m_pChannel->log(LOG_WARNING, "Sim: platform sim digits <channel> <digits>: no digits\n");
            return;
        }
        const std::string digits = words[4];
        m_pChannel->StartPlatformTimer(0, [this, digits] {
            if (m_pChannel->GetState() != CS_IN_CALL) {
                m_pChannel->log(LOG_WARNING, "Sim: no call to press digits in\n");
                return;
            }
            PressDigits(digits);
        });
    } else if (command == "hangup") {
        m_pChannel->StartPlatformTimer(0, [this] {
            const int state = m_pChannel->GetState();
            if (state != CS_OFFERED && state != CS_IN_CALL) {
                m_pChannel->log(LOG_WARNING, "Sim: no call to hang up\n");
                return;
            }
            FarEndHangsUp();
        });
    } else if (command == "offer") {
        std::vector<std::string> parties;
        std::string more;
        // Words without '=' are the calling and the called party, in that order. The others are
        // split at their first '=', so "vars=a=b" gives the name vars and the value "a=b".
        for (size_t i = 4; i < words.size(); ++i) {
            const size_t equals = words[i].find('=');
            if (equals == std::string::npos) {
                parties.push_back(words[i]);
                continue;
            }
            const std::string name = words[i].substr(0, equals);
            if (name != "uri" && name != "vars" && name != "cc" && name != "headers") {
                m_pChannel->log(LOG_WARNING, "Sim: '%s' is no call data (uri, vars, cc, headers), skipped\n",
                                words[i].c_str());
                continue;
            }
            more += " " + name + "=\"" + TarnUtils::EncodeSpecial(words[i].substr(equals + 1)) + "\"";
        }
        const std::string ani = parties.size() > 0 ? parties[0] : TextOption("Ani", kAni);
        const std::string dnis = parties.size() > 1 ? parties[1] : TextOption("Dnis", kDnis);
        m_pChannel->StartPlatformTimer(0, [this, ani, dnis, more] {
            // Takes the place of the offer WaitCall planned, which would otherwise still come on
            // its own.
            CancelOffer();
            Offer(ani, dnis, more);
        });
    } else {
        m_pChannel->log(LOG_WARNING, "Sim: unknown operator command '%s'\n", command.c_str());
    }
}

// ---------------------------------------------------------------------------
// Media

CRV SimFarEndPlatform::StartPlay(const std::string& name, std::list<ClassPlayElement*>*, TarnLock*) {
    const int delay = Option("PlayDelay", kPlayDelay);
    if (m_pChannel->Logs(LOG_INFO)) {
        m_pChannel->log(LOG_INFO, "Sim: play '%s' of %d elements, done in %d ms\n", name.c_str(),
                        static_cast<int>(m_pChannel->GetPlayListSize()), delay);
    }
    // The play state is 2 while a job runs and 1 after it. It is set before the job is added, so
    // that a job that ends at once is not overwritten with 2.
    m_pChannel->SetPlayState(2);
    AddJob(m_Plays, delay, [this](uint64_t token) { FinishPlay(token); });
    return CRV_OK;
}

void SimFarEndPlatform::FinishPlay(uint64_t token) {
    if (!TakeJob(m_Plays, token)) return;
    bool streamed = false;
    int count = 0;
    int64_t item = -1;
    // Empties the whole play list, including elements added since StartPlay. One element with a
    // length makes it a streamed play. The last positive count wins: counts 3, 0, 5, 0 report talk
    // item 5.
    for (ElementPtr element(m_pChannel->GetPlayElement(true)); element;
         element.reset(m_pChannel->GetPlayElement(true))) {
        streamed = streamed || element->GetLength() > 0;
        if (element->GetCount() > 0) item = element->GetCount();
        ++count;
    }
    if (item > 0) {
        std::lock_guard<std::mutex> hold(m_Mutex);
        m_nTalkItem = item;
    }
    m_pChannel->log(LOG_INFO, "Sim: played %d %s\n", count, streamed ? "data blocks" : "prompts");
    m_pChannel->SetPlayState(1);
    // Numbered by the last talk item the owner numbered (request 12).
    std::vector<std::string> items = kEndOfData;
    items[2] = std::to_string(item);
    Raise(streamed ? CE_PLAY_DONE : CE_PLAY_FILE_DONE, items);
}

CRV SimFarEndPlatform::AddPlayBlockHook() {
    ClassPlayElement* next = m_pChannel->GetPlayElement(false);
    // Only an end-of-play mark at the front is taken. Otherwise the list stays untouched and the
    // answer is CRV_PENDING.
    if (next == nullptr || next->GetOrigin() != ClassChannel::kEndOfPlay) return CRV_PENDING;
    ElementPtr element(m_pChannel->GetPlayElement(true));
    int64_t count = element->GetCount();
    // A mark without a number of its own ends the talk item last remembered by FinishPlay or
    // KillVoiceOperation.
    if (count <= 0) {
        std::lock_guard<std::mutex> hold(m_Mutex);
        count = m_nTalkItem;
    }
    const int delay = Option("PlayDelay", kPlayDelay);
    m_pChannel->log(LOG_INFO, "Sim: end of speech for talk item %lld in %d ms\n", static_cast<long long>(count), delay);
    AddJob(m_Plays, delay, [this, count](uint64_t token) { FinishEndOfPlay(token, count); });
    return CRV_OK;
}

void SimFarEndPlatform::FinishEndOfPlay(uint64_t token, int64_t count) {
    if (!TakeJob(m_Plays, token)) return;
    m_pChannel->SetPlayState(1);
    Raise(CE_PLAY_DONE, {"1", "End of Data", std::to_string(count)});
}

CRV SimFarEndPlatform::StartRecord(TarnParameters* params) {
    // RecordMs -1 passes as an option but counts as 0 here: the recording ends at once and holds
    // no data.
    const int ms = std::max(Option("RecordMs", kRecordMs), 0);
    // With options a key ends it, unless they say "dtmfterm:false".
    const std::string options = Item(params, 5);
    const bool keyEnds = !options.empty() && options.find("dtmfterm:false") == std::string::npos;
    m_pChannel->log(LOG_INFO, "Sim: record '%s', %d ms%s\n", Item(params, 0).c_str(), ms,
                    keyEnds ? ", a key ends it" : "");
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        m_nRecordStart = tarn::plat::Clock::MonoMicros();
        m_bKeyEndsRecording = keyEnds;
    }
    m_pChannel->SetRecordState(2);
    AddJob(m_Records, ms, [this, ms](uint64_t token) { FinishRecord(token, ms); });
    return CRV_OK;
}

void SimFarEndPlatform::AddSilence(int ms) {
    const std::string silence(kBlockBytes, kSilence);
    // The last block may be short: 50 ms are 400 bytes, added as 160, 160 and 80. The longest
    // RecordMs, 3600000, makes 28800000 bytes, which an int holds.
    for (int left = ms * kBytesPerMs; left > 0; left -= kBlockBytes) {
        m_pChannel->AddRecordElement(silence.data(), std::min(left, kBlockBytes), false, L"");
    }
}

void SimFarEndPlatform::EndRecordingEarly(const std::string& key, const std::string& reason) {
    // Goes first, so that FinishRecord no longer finds its token and the recording's end is not
    // reported twice.
    KillJobs(m_Records);
    int64_t start;
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        start = m_nRecordStart;
        m_bKeyEndsRecording = false;
    }
    // The silence covers the time that really passed, not RecordMs: 45300 microseconds become 45
    // ms, or 360 bytes.
    const int ms = static_cast<int>((tarn::plat::Clock::MonoMicros() - start) / 1000);
    AddSilence(ms);
    m_pChannel->log(LOG_INFO, "Sim: recorded %d bytes, ended by '%s'\n", ms * kBytesPerMs, reason.c_str());
    m_pChannel->SetRecordState(1);
    Raise(CE_RECORD_STOPPED, {"not saved", key, reason});
}

void SimFarEndPlatform::FinishRecord(uint64_t token, int ms) {
    if (!TakeJob(m_Records, token)) return;
    const bool toFile = m_pChannel->IsRecordingToFile();
    AddSilence(ms);
    m_pChannel->log(LOG_INFO, "Sim: recorded %d bytes%s\n", ms * kBytesPerMs, toFile ? " to the file" : "");
    m_pChannel->SetRecordState(1);
    // The end of a recording to a file is left to the channel's EndRecording; this class raises
    // the stop event only for the other kind.
    if (toFile) {
        m_pChannel->EndRecording("max time");
    } else {
        Raise(CE_RECORD_STOPPED, kStreamRecordEnd);
    }
}

int SimFarEndPlatform::PlayTone(const char* digits, const char* where) {
    const int delay = Option("ToneDelay", kToneDelay);
    m_pChannel->log(LOG_INFO, "Sim: tones '%s'%s%s, sent in %d ms\n", digits != nullptr ? digits : "",
                    where != nullptr && *where != '\0' ? " to " : "", where != nullptr ? where : "", delay);
    // Tied to the current call: after a hangup or cleanup the event no longer comes.
    Later(delay, [this] { Raise(CE_TONES_SENT); });
    return 0;
}

CRV SimFarEndPlatform::KillVoiceOperation(int type) {
    bool stopped = false;
    // Types 1 and 2 stop plays, 3 and 4 recordings. The play list is emptied only if a job was
    // stopped, but the state goes back to 1 either way.
    if (type == 1 || type == 2) {
        stopped = KillJobs(m_Plays);
        if (stopped) {
            // The talk item the kill cuts short is the one a terminator's end
            // reports.
            int64_t item = -1;
            for (ElementPtr element(m_pChannel->GetPlayElement(true)); element;
                 element.reset(m_pChannel->GetPlayElement(true))) {
                if (element->GetCount() > 0) item = element->GetCount();
            }
            if (item > 0) {
                std::lock_guard<std::mutex> hold(m_Mutex);
                m_nTalkItem = item;
            }
        }
        m_pChannel->SetPlayState(1);
    } else if (type == 3 || type == 4) {
        if (m_pChannel->IsRecordingToFile()) {
            KillJobs(m_Records);
            m_pChannel->EndRecording("stopped");
            stopped = true;
        } else {
            // Without this check a kill with no recording under way would add silence and report
            // the end of a recording that never ran.
            bool running;
            {
                std::lock_guard<std::mutex> hold(m_Mutex);
                running = !m_Records.empty();
            }
            if (running) {
                EndRecordingEarly("", kTimeEnd);
                stopped = true;
            }
        }
        m_pChannel->SetRecordState(1);
    }
    m_pChannel->log(LOG_INFO, "Sim: kill %d, %s\n", type, stopped ? "stopped" : "nothing to stop");
    if (stopped) Raise(CE_VOICE_KILLED);
    // As a SIP call's stream does: the kill of a stream's play leaves a
    // terminator in its place, whose end is reported as a play's end.
    if (type == 2) {
        // Done for type 2 even if nothing was playing. The item is the one just cut short, or else
        // the last one remembered; 0 is reported when there has been none.
        int64_t item;
        {
            std::lock_guard<std::mutex> hold(m_Mutex);
            item = m_nTalkItem;
        }
        m_pChannel->SetPlayState(2);
        AddJob(m_Plays, Option("PlayDelay", kPlayDelay),
               [this, item](uint64_t token) { FinishEndOfPlay(token, item > 0 ? item : 0); });
    }
    return CRV_OK;
}

// ---------------------------------------------------------------------------

SimEndpoint::SimEndpoint(ClassChannel* channel, const std::string& name)
    : PlatformBase(channel, "SimEndpoint"), PlatformBaseMedia(channel), m_sName(name) {}

// The answer event is raised before this returns, so the caller must be ready for it while still
// inside the request. An unknown operation raises none and fails.
CRV SimEndpoint::Rtp(const TarnParameters* params) {
    const std::string operation = Item(params, 0);
    std::vector<std::string> items = {m_sName};
    if (operation == "BeginSession") {
        // These two names also report items 2 and 3 of the request joined by a colon, as in
        // "host:4000"; the others answer with the name alone.
        if (m_sName == "ServerIn" || m_sName == "ClientIn") items.push_back(Item(params, 2) + ":" + Item(params, 3));
    } else if (operation == "EndSession") {
        items.push_back("SessionClosed");
    } else if (operation == "BeginStream") {
        items.push_back("StreamStarted");
    } else if (operation == "EndStream") {
        items.push_back("StreamEnded");
    } else {
        m_pChannel->log(LOG_WARNING, "Sim: stream request '%s' on %s not known\n", operation.c_str(), m_sName.c_str());
        return CRV_FAILED;
    }
    m_pChannel->log(LOG_INFO, "Sim: %s on %s\n", operation.c_str(), m_sName.c_str());
    m_pChannel->ProcessEvent(CE_RTP_RESPONSE, &items);
    return CRV_OK;
}

// The factory the layer looks up: the channel's call-control and media
// slots get one far end; an endpoint slot gets an endpoint that does nothing.
extern "C" __attribute__((visibility("default"))) PlatformBase* CreateObject(ClassChannel* channel,
                                                                           PlatformBaseCc*& callControl,
                                                                           PlatformBaseMedia*& media) {
    if (channel == nullptr) return nullptr;
    // The references are the channel's own slots, so comparing addresses tells which one is to be
    // filled. For an endpoint, callControl is left as it was.
    if (&media != &channel->MediaSlot()) {
        int slot = 0;
        while (slot < ClassChannel::ENDPOINTS && &media != &channel->EndpointSlot(slot)) ++slot;
        auto* endpoint = new SimEndpoint(channel, ClassChannel::EndpointName(slot));
        media = endpoint;
        return endpoint;
    }
    // Both slots and the result point to one and the same object, so it must be deleted only once.
    auto* platform = new SimFarEndPlatform(channel);
    callControl = platform;
    media = platform;
    return platform;
}
