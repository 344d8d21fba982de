#include "ClassChannel.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "ClassChannelWorker.h"
#include "ClassControllerBase.h"
#include "ClassEventAbstr.h"
#include "ClassGlobals.h"
#include "ClassInstance.h"
#include "ClassPlayElement.h"
#include "ClassStreamRegistry.h"
#include "ClientMessage.h"
#include "PlatformBaseCc.h"
#include "PlatformBaseMedia.h"
#include "TarnLock.h"
#include "TarnLockHold.h"
#include "TarnLog.h"
#include "TarnParameters.h"
#include "TarnUtils.h"
#include "platform/Clock.h"
#include "platform/Errors.h"

namespace {

constexpr int kReplyTag = 3270;
constexpr int kPlayTag = 3280;
constexpr int kAnalysisTag = 2221;
constexpr char kUlawSilence = 0x7F;
constexpr int kDeleteTag = 3290;
constexpr int kApplicationTimers = 0;
constexpr int kPlatformTimers = 1;
constexpr int kWatchTimers = 2;
constexpr int kDefaultInactivitySeconds = 600;

const char* const kEndpointNames[ClassChannel::ENDPOINTS] = {"ClientIn", "ClientOut", "ServerIn", "ServerOut"};

std::string Item(const TarnParameters* params, size_t index) {
    return params != nullptr && index < params->m_Items.size() ? params->m_Items[index] : std::string();
}

}  // namespace

ClassEventHandlerFn ClassChannel::m_EventObserver = nullptr;

const char* ClassChannel::EndpointName(int endpoint) {
    return endpoint >= 0 && endpoint < ENDPOINTS ? kEndpointNames[endpoint] : "";
}

int ClassChannel::EndpointByName(const std::string& name) {
    for (int i = 0; i < ENDPOINTS; ++i) {
        if (name == kEndpointNames[i]) return i;
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Life

ClassChannel::ClassChannel(ClassInstance* instance, int number)
    : TarnCounter("ClassChannel"),
      m_pInstance(instance),
      m_nNumber(number),
      m_pReplyLock(std::make_unique<TarnLock>()),
      m_pPlayLock(std::make_unique<TarnLock>()),
      m_pAnalysisLock(std::make_unique<TarnLock>()),
      m_MessageQueue(this) {
    const std::string base = instance != nullptr ? instance->GetName() : std::string("class");
    char name[64];
    snprintf(name, sizeof(name), "-chan-%03d", number);
    m_pLog = std::make_unique<TarnLog>(base + name, instance != nullptr ? instance->GetConfig() : nullptr);
    // Thousands of channels hold calls at once: their logs hold no
    // descriptor, and a call's lines are written a block at a time.
    m_pLog->WriteInBlocks();
    m_pWorker = std::make_unique<ClassChannelWorker>(base + name);
}

ClassChannel::~ClassChannel() {
    // Out of the instance's list first (no operator command finds it any
    // more), then the thread: nothing it runs may see the channel half gone.
    if (m_pInstance != nullptr) m_pInstance->RemoveChannel(this);
    if (m_pInstance != nullptr && m_nState.exchange(CS_RELEASED) == CS_WAITING) m_pInstance->ChannelWaiting(false);
    // Platforms stop their own threads' work on the channel (streamers,
    // writers) while the channel's thread can still take their events.
    for (PlatformBase* platform : m_Owned) platform->RequestStop();
    // The worker is stopped and joined while the member still points at it:
    // its last task may ask whether it runs on the channel's thread.
    delete m_pWorker.get();
    (void)m_pWorker.release();
    delete m_pController;
    m_pController = nullptr;
    for (PlatformBase* platform : m_Owned) delete platform;
    m_Owned.clear();
    m_pCallControl = nullptr;
    m_pMedia = nullptr;
    std::fill(std::begin(m_Endpoints), std::end(m_Endpoints), nullptr);
    ClearPlayList();
    {
        std::lock_guard<std::mutex> hold(m_RecordMutex);
        if (m_pRecordFile != nullptr) {
            // A recording the process's end cuts short lasts until then.
            WriteRecordSilence(RecordDueBytes() - m_nRecordBytes);
            CloseRecordFile();
        }
        m_bRecordingToFile = false;
    }
}

std::string ClassChannel::GetAsString() {
    return "ClassChannel " + std::to_string(m_nNumber) + " " + GetChanStatus();
}

void ClassChannel::AdoptPlatform(PlatformBase* platform) {
    if (platform == nullptr) return;
    if (std::find(m_Owned.begin(), m_Owned.end(), platform) == m_Owned.end()) m_Owned.push_back(platform);
}

void ClassChannel::SetController(ClassControllerBase* controller) {
    delete m_pController;
    m_pController = controller;
}

void ClassChannel::Post(ClassTask task) {
    if (m_pWorker) m_pWorker->Post(std::move(task));
}

bool ClassChannel::IsChannelThread() const { return m_pWorker && m_pWorker->IsWorkerThread(); }

bool ClassChannel::Drain(int timeoutMs) { return !m_pWorker || m_pWorker->Drain(timeoutMs); }

bool ClassChannel::Logs(LogLevel level) const {
    return m_pLog && (level <= m_pLog->GetLevel() || level == LOG_ANY);
}

void ClassChannel::log(LogLevel level, const char* format, ...) const {
    // A line the level filters out costs one load (only warnings and
    // errors still go to the screen when the log is off).
    if (!m_pLog || (level > LOG_WARNING && !Logs(level))) return;
    va_list args;
    va_start(args, format);
    vlog(level, format, args);
    va_end(args);
}

void ClassChannel::vlog(LogLevel level, const char* format, va_list args) const {
    if (!m_pLog) return;
    m_pLog->vlog(level, format, args);
}

// ---------------------------------------------------------------------------
// Requests

CRV ClassChannel::SubmitClientRequest(ClassClientRequest request, int value) {
    Submit(request, [this, request, value] { ExecuteRequest(request, value, nullptr); });
    return CRV_OK;
}

CRV ClassChannel::SubmitClientRequest(ClassClientRequest request, TarnParameters* params) {
    Submit(request, [this, request, owned = std::unique_ptr<TarnParameters>(params)]() mutable {
        ExecuteRequest(request, 0, std::move(owned));
    });
    return CRV_OK;
}

CRV ClassChannel::SubmitClientRequests(ClassClientRequest request, std::vector<TarnParameters*> params) {
    std::vector<std::unique_ptr<TarnParameters>> owned;
    for (TarnParameters* one : params) owned.emplace_back(one);
    Submit(request, [this, request, owned = std::move(owned)]() mutable {
        for (std::unique_ptr<TarnParameters>& one : owned) ExecuteRequest(request, 0, std::move(one));
    });
    return CRV_OK;
}

void ClassChannel::Submit(ClassClientRequest request, ClassTask task) {
    if (!m_pWorker) return;
    if (ReturnsAtOnce(request)) {
        m_pWorker->RunOrPost(std::move(task));
        return;
    }
    m_pWorker->Post(std::move(task));
}

bool ClassChannel::ReturnsAtOnce(ClassClientRequest request) const {
    // The speech requests go to the controller and a stream request goes
    // to an endpoint: those always run on the strand. A recording makes its
    // file with its first audio; only one that ends a running recording
    // (whose file it writes and closes) goes there too.
    if (request == CCR_RECOGNIZER || request == CCR_SYNTHESIZER || request == CCR_STREAM) return false;
    if (request == CCR_RECORD && IsRecordingToFile()) return false;
    bool any = false;
    for (PlatformBase* platform : DistinctPlatforms()) {
        if (platform == nullptr) continue;
        if (!platform->ReturnsAtOnce(request)) return false;
        any = true;
    }
    return any;
}

void ClassChannel::ExecuteRequest(ClassClientRequest request, int value, std::unique_ptr<TarnParameters> params) {
    if (Logs(LOG_INFO)) {
        // Formatted only when written: this runs for every request.
        const std::string name = ClassEventAbstr::GetClientRequestName(request);
        log(LOG_INFO, "Request %s (%d), value %d%s%s\n", name.c_str(), request, value, params ? ", items " : "",
            params ? params->GetAsString().c_str() : "");
    }
    for (PlatformBase* platform : DistinctPlatforms()) {
        if (platform == nullptr) continue;
        if (platform->PeekAtRequest(request, value, params.get()) == CRV_OK) return;  // the platform took it
    }
    m_sFailureCause.clear();
    if (ExecutePlatformRequest(request, value, params.get()) == CRV_FAILED) RaiseFailure(request);
}

CRV ClassChannel::ExecutePlatformRequest(ClassClientRequest request, int value, TarnParameters* params) {
    PlatformBaseCc* cc = m_pCallControl;
    PlatformBaseMedia* media = m_pMedia;
    switch (request) {
        case CCR_ANSWER:
            return cc != nullptr ? cc->AnswerCall(params) : CRV_FAILED;
        case CCR_REJECT:
            return cc != nullptr ? cc->RejectCall(params) : CRV_FAILED;
        case CCR_TRANSFER:
            return cc != nullptr ? cc->Transfer(params) : CRV_FAILED;
        case CCR_WAIT_CALL:
        case CCR_WAIT_CALL_REMOTE:
            return WaitCall();
        case CCR_MAKE_CALL:
            if (g_class != nullptr) ++g_class->m_nOutgoingTransactions;
            return cc != nullptr ? cc->MakeCall(params) : CRV_FAILED;
        case CCR_DROP:
        case CCR_HANGUP: {
            const int state = GetState();
            if (cc == nullptr || state == CS_RELEASED || state == CS_WAITING) {
                // No call to drop: the owner still hears that it ended.
                Deliver(CE_CALL_ENDED, {}, m_nCallGeneration.load(), "", false);
                Deliver(CE_CALL_GONE, {}, m_nCallGeneration.load(), "", false);
                return CRV_OK;
            }
            return cc->HangupCall(request == CCR_DROP);
        }
        case CCR_PLAY:
            if (media == nullptr) return CRV_FAILED;
            if (Item(params, 0) == "RemoteStream" && params->m_Items.size() >= 3 && !TakeRegisteredList(params))
                return CRV_FAILED;
            m_nPlayState = 2;
            return media->StartPlay(Item(params, 0), &m_PlayList, m_pPlayLock.get());
        case CCR_RECORD: {
            if (!SetRecordTarget(params)) return CRV_FAILED;
            if (Item(params, 1) == "recordings" && !StartFileRecording(params)) return CRV_FAILED;
            m_nRecordState = 2;
            return media != nullptr ? media->StartRecord(params) : CRV_OK;
        }
        case CCR_PLAY_ELEMENT:
            AddPlayElementFromRequest(params);
            return CRV_OK;
        case CCR_STOP_PLAY:
            ClearPlayList();
            return media != nullptr ? media->KillVoiceOperation(1) : CRV_OK;
        case CCR_STOP_MEDIA: {
            const unsigned kills = m_nVoiceKills.load();
            const CRV result = media != nullptr ? media->KillVoiceOperation(value) : CRV_OK;
            // The recording's end is reported once: by the media face's
            // kill event when it raised one, else by the recording's own.
            if ((value == 3 || value == 4) && IsRecordingToFile()) EndRecording("stopped", kills == m_nVoiceKills.load());
            return result;
        }
        case CCR_CLEAR_DIGITS:
            FlushDigitsQueue();
            return CRV_OK;
        case CCR_APP_TIMER:
            m_pWorker->AddTimer(
                value, [this] { Deliver(CE_TIMER, {}, m_nCallGeneration.load(), "", false); }, kApplicationTimers);
            return CRV_OK;
        case CCR_DIAL:
            return media != nullptr ? (media->PlayTone(Item(params, 0).c_str(), Item(params, 1).c_str()) < 0
                                           ? CRV_FAILED
                                           : CRV_OK)
                                    : CRV_FAILED;
        case CCR_USER:
            m_UserEventData = params != nullptr ? params->m_Items : std::vector<std::string>();
            Deliver(CE_USER_EVENT, m_UserEventData, m_nCallGeneration.load(), "", false);
            return CRV_OK;
        case CCR_RECOGNIZER:
            return m_pController != nullptr ? m_pController->Recognize(params) : CRV_FAILED;
        case CCR_SYNTHESIZER:
            return m_pController != nullptr ? m_pController->Speak(params) : CRV_FAILED;
        case CCR_STREAM: {
            PlatformBaseMedia* endpoint = GetAudioPlatform(Item(params, 1));
            if (endpoint == nullptr) {
                // Nothing streams on an endpoint the channel does not have.
                log(LOG_INFO, "No endpoint '%s' for '%s'\n", Item(params, 1).c_str(), Item(params, 0).c_str());
                return CRV_PENDING;
            }
            return endpoint->Rtp(params);
        }
        case CCR_OBJECT:
            return cc != nullptr ? (cc->ObjectExchange(params) == 0 ? CRV_OK : CRV_FAILED) : CRV_FAILED;
        case CCR_RECORD_CONFIRM:
            m_nRecordState = 1;
            return CRV_OK;
        case CCR_EVENT: {
            // [event name, data...] from the far side of a session.
            const ClassEvent event = ClassEventAbstr::GetEvent(Item(params, 0));
            if (event == 0) return CRV_FAILED;
            std::vector<std::string> data(params->m_Items.begin() + 1, params->m_Items.end());
            m_bPassThrough = true;
            Deliver(event, std::move(data), m_nCallGeneration.load(), "", false);
            m_bPassThrough = false;
            return CRV_OK;
        }
        case CCR_PLATFORM_PARAMETER:
            return cc != nullptr ? cc->SendMsg(params) : CRV_FAILED;
        default:
            log(LOG_WARNING, "Request %d is not handled\n", request);
            return CRV_FAILED;
    }
}

void ClassChannel::RaiseFailure(ClassClientRequest request) {
    std::string cause;
    cause.swap(m_sFailureCause);
    Deliver(CE_FAILURE, FailureItems(request, cause), m_nCallGeneration.load(), "", true);
}

std::vector<std::string> ClassChannel::FailureItems(ClassClientRequest request, const std::string& cause) {
    const std::string name = ClassEventAbstr::GetClientRequestName(request);
    log(LOG_WARNING, "Request %s failed\n", name.c_str());
    if (g_class != nullptr) ++g_class->m_nErrors;
    std::vector<std::string> items{name};
    if (!cause.empty()) items.push_back(cause);
    return items;
}

void ClassChannel::AddPlayElementFromRequest(TarnParameters* params) {
    const std::string file = Item(params, 0);
    const bool last = Item(params, 2) == "true";
    const std::wstring name(file.begin(), file.end());
    // No name and the last flag: the end of what plays now (speech relayed
    // from a synthesizer), not a prompt of a play still to come. It goes to
    // the media face at once when nothing waits before it.
    const bool end = file.empty() && last;
    ClassPlayElement* element = ClassPlayElement::New(nullptr, 0, last, name, end ? kEndOfPlay : "file");
    element->SetCount(atoll(Item(params, 1).c_str()));
    bool alone = false;
    {
        TarnLockHold hold(m_pPlayLock.get(), kPlayTag);
        m_PlayList.push_back(element);
        alone = m_PlayList.size() == 1;
    }
    PlatformBaseMedia* media = m_pMedia;
    if (end && alone && media != nullptr) media->AddPlayBlockHook();
}

bool ClassChannel::TakeRegisteredList(TarnParameters* params) {
    ClassStreamRegistry::Handles handles;
    std::list<ClassPlayElement*> taken;
    if (!ClassStreamRegistry::Parse(Item(params, 1), Item(params, 2), handles) ||
        !ClassStreamRegistry::Take(handles, taken)) {
        log(LOG_WARNING, "Stream list '%s', lock '%s' is not registered, play refused\n", Item(params, 1).c_str(),
            Item(params, 2).c_str());
        return false;
    }
    log(LOG_INFO, "Playing %d elements of stream list %s\n", static_cast<int>(taken.size()), Item(params, 1).c_str());
    TarnLockHold hold(m_pPlayLock.get(), kPlayTag);
    m_PlayList.splice(m_PlayList.end(), taken);
    return true;
}

// ---------------------------------------------------------------------------
// Events

void ClassChannel::RegisterEventHandler(ClassEventHandlerFn handler) { m_EventHandler = handler; }

void ClassChannel::ProcessEvent(ClassEvent event, const std::vector<std::string>* items) {
    if (event == CE_VOICE_KILLED) ++m_nVoiceKills;
    std::vector<std::string> data = items != nullptr ? *items : std::vector<std::string>();
    // The controller's reply is cleared right after it raises its event:
    // the event carries its own copy.
    std::string reply;
    if (event == CE_RECOGNIZER_RESPONSE || event == CE_SYNTHESIZER_RESPONSE) reply = GetLastReply();
    const uint64_t generation = m_nCallGeneration.load();
    const int64_t raised = tarn::plat::Clock::MonoMicros();
    Post([this, event, data = std::move(data), generation, reply, raised]() mutable {
        Deliver(event, std::move(data), generation, reply, false, raised);
    });
}

void ClassChannel::Deliver(ClassEvent event, std::vector<std::string> items, uint64_t generation,
                           const std::string& reply, bool error, int64_t raised) {
    if (Logs(LOG_INFO)) {
        log(LOG_INFO, "Event %s (%d), %d items\n", ClassEventAbstr::GetEventName(event).c_str(), event,
            static_cast<int>(items.size()));
    }
    // A call gone after the channel took a new call is of the call before:
    // neither the platform nor the clean-up touch the call of now.
    const bool stale = event == CE_CALL_GONE && generation != m_nCallGeneration.load();
    const uint64_t cleanups = m_nCleanups.load();
    if (stale) {
        log(LOG_INFO, "Call gone for an earlier call, no clean-up\n");
    } else if (m_pCallControl != nullptr && m_pCallControl->EventHook(event, items)) {
        log(LOG_VERBOSE, "Event %d taken by the platform\n", event);
        return;
    }
    if (event == CE_CALL_GONE && !stale) {
        // The call's clean-up, unless the platform's hook just did it.
        if (m_nCleanups.load() == cleanups) CleanupCall(true);
        if (GetState() != CS_WAITING) SetState(CS_RELEASED);
    }
    // A call passed through from another service's channel was counted there.
    if (event == CE_RING && !m_bPassThrough && g_class != nullptr) ++g_class->m_nIncomingTransactions;
    m_EventData = std::move(items);
    m_nCurrentEvent = event;
    m_bEventError = error;
    m_sEventReply = reply;
    m_nEventRaised = raised != 0 ? raised : tarn::plat::Clock::MonoMicros();
    m_nLastEventTime = tarn::plat::Clock::WallSeconds();
    if (m_EventObserver != nullptr) m_EventObserver(event, this);
    if (m_EventHandler != nullptr) m_EventHandler(event, this);
    m_bEventError = false;
    m_nCurrentEvent = 0;
}

std::string ClassChannel::GetTransactionId() const {
    std::lock_guard<std::mutex> hold(m_TransactionMutex);
    return m_sTransactionId;
}

void ClassChannel::SetTransactionId(const std::string& id) {
    std::lock_guard<std::mutex> hold(m_TransactionMutex);
    m_sTransactionId = id;
}

std::string ClassChannel::GetEventItem(size_t index) const {
    return index < m_EventData.size() ? m_EventData[index] : std::string();
}

void ClassChannel::SetLastReply(const std::string& reply) {
    TarnLockHold hold(m_pReplyLock.get(), kReplyTag);
    m_sLastReply = reply;
}

std::string ClassChannel::GetLastReply() const {
    TarnLockHold hold(m_pReplyLock.get(), kReplyTag);
    return m_sLastReply;
}

void ClassChannel::DeliverMessage(std::unique_ptr<ClientMessage> message) {
    if (m_pInstance != nullptr && m_pInstance->Examine(message.get(), this) == CRV_OK) return;
    if (m_pCallControl == nullptr) {
        log(LOG_WARNING, "Message #%lld for a channel without call control dropped\n",
            static_cast<long long>(message->GetNumber()));
        return;
    }
    m_pCallControl->ProcessMessage(message.get());
}

// ---------------------------------------------------------------------------
// Calls

void ClassChannel::SetState(int state) {
    const int previous = m_nState.exchange(state);
    if (m_pInstance != nullptr && (previous == CS_WAITING) != (state == CS_WAITING)) {
        m_pInstance->ChannelWaiting(state == CS_WAITING);
    }
    if (previous == CS_WAITING && (state == CS_OFFERED || state == CS_IN_CALL)) {
        ++m_nCallGeneration;
        m_nCallStartTime = tarn::plat::Clock::WallSeconds();
    }
    if (state == CS_IN_CALL && previous != CS_IN_CALL && IsActivityWatched()) {
        // A connected call is watched from its start: what came before does not count.
        m_nActivityTime = std::max(m_nActivityTime.load(), tarn::plat::Clock::WallSeconds());
        WatchActivity(static_cast<int64_t>(GetInactivityLimit()) * 1000, m_nCallGeneration.load());
    }
}

bool ClassChannel::IsActivityWatched() const {
    // A channel whose calls another service's channel carries (remote call
    // control) has no media of its own: that channel watches the far end.
    return m_pInstance == nullptr || m_pInstance->GetOption("Service", "CallControl") != "remote";
}

int ClassChannel::GetInactivityLimit() const {
    const int limit = m_pInstance != nullptr ? atoi(m_pInstance->GetOption("Service", "ChannelInactivityTimeout").c_str())
                                             : 0;
    return limit > 0 ? limit : kDefaultInactivitySeconds;
}

void ClassChannel::WatchActivity(int64_t delayMs, uint64_t generation) {
    if (m_pWorker == nullptr) return;
    const int64_t before = m_nWatchTimer.exchange(
        m_pWorker->AddTimer(delayMs, [this, generation] { CheckActivity(generation); }, kWatchTimers));
    if (before != 0) m_pWorker->CancelTimer(before);
}

void ClassChannel::CheckActivity(uint64_t generation) {
    if (generation != m_nCallGeneration.load() || GetState() != CS_IN_CALL) return;
    const int limit = GetInactivityLimit();
    const long idle = tarn::plat::Clock::WallSeconds() - m_nActivityTime.load();
    if (idle < limit) {
        WatchActivity(static_cast<int64_t>(limit - idle) * 1000, generation);
        return;
    }
    // The far end sends nothing and says nothing: the call is ended here, and
    // what the call control sends it (a BYE) is its last word.
    log(LOG_WARNING, "No activity on the channel for %ld s (ChannelInactivityTimeout %d s): the far end is gone, "
                     "ending the call\n", idle, limit);
    if (m_pCallControl != nullptr) m_pCallControl->HangupCall(false);
    SetState(CS_RELEASED);
    const std::vector<std::string> ended{"0"};
    const std::vector<std::string> cause{"far end gone: no RTP for " + std::to_string(idle) + " s"};
    ProcessEvent(CE_CALL_ENDED, &ended);
    ProcessEvent(CE_CALL_GONE, &cause);
}

void ClassChannel::SetChanState(int state, int playState) {
    SetState(state);
    m_nPlayState = playState;
}

std::string ClassChannel::GetChanStatus() const {
    char text[96];
    snprintf(text, sizeof(text), "state %d, play %d, record %d, digits %d", GetState(), GetPlayState(),
             GetRecordState(), static_cast<int>(GetDigitCount()));
    return text;
}

CRV ClassChannel::CleanupCall(bool flag) {
    ++m_nCleanups;
    CRV result = CRV_OK;
    for (PlatformBase* platform : DistinctPlatforms()) {
        if (platform == nullptr) continue;
        if (platform->CleanupCall(flag) == CRV_FAILED) result = CRV_FAILED;
    }
    if (m_pController != nullptr) m_pController->ResetSession();
    // The call's activity watch goes with it.
    const int64_t watch = m_nWatchTimer.exchange(0);
    if (watch != 0 && m_pWorker != nullptr) m_pWorker->CancelTimer(watch);
    FlushDigitsQueue();
    ClearPlayList();
    if (IsRecordingToFile()) EndRecording(kRecordEndCallEnded);
    {
        std::lock_guard<std::mutex> hold(m_RecordMutex);
        m_pRecordTarget.reset();
    }
    m_nPlayState = 1;
    m_nRecordState = 1;
    m_nInactivityLimit = 0;
    m_sCallId.clear();
    return result;
}

CRV ClassChannel::WaitCall() {
    const CRV result = m_pCallControl != nullptr ? m_pCallControl->WaitCall() : CRV_OK;
    SetState(CS_WAITING);
    // The call's lines are in the file once the channel waits again.
    if (m_pLog) m_pLog->WriteBlock();
    return result == CRV_FAILED ? CRV_FAILED : CRV_OK;
}

CRV ClassChannel::HangupCall(bool flag) { return m_pCallControl != nullptr ? m_pCallControl->HangupCall(flag) : CRV_OK; }

void ClassChannel::Reset() {
    ClearPlayList();
    if (m_pMedia != nullptr) {
        m_pMedia->KillVoiceOperation(1);
        m_pMedia->KillVoiceOperation(4);
    }
    if (IsRecordingToFile()) EndRecording(kRecordEndReset);
}

// ---------------------------------------------------------------------------
// Digits

void ClassChannel::AddDigit(unsigned char code) {
    std::lock_guard<std::mutex> hold(m_DigitMutex);
    m_Digits.push_back(code);
    m_bDigitFlag = true;
}

CRV ClassChannel::GetDigit(unsigned char& code) {
    std::lock_guard<std::mutex> hold(m_DigitMutex);
    if (m_Digits.empty()) return CRV_FAILED;
    code = m_Digits.front();
    m_Digits.pop_front();
    return CRV_OK;
}

void ClassChannel::FlushDigitsQueue() {
    std::lock_guard<std::mutex> hold(m_DigitMutex);
    m_Digits.clear();
}

size_t ClassChannel::GetDigitCount() const {
    std::lock_guard<std::mutex> hold(m_DigitMutex);
    return m_Digits.size();
}

bool ClassChannel::PeekDigit(unsigned char& code) const {
    std::lock_guard<std::mutex> hold(m_DigitMutex);
    if (m_Digits.empty()) return false;
    code = m_Digits.front();
    return true;
}

std::vector<unsigned char> ClassChannel::TakeDigits(size_t max) {
    std::lock_guard<std::mutex> hold(m_DigitMutex);
    const size_t count = max == 0 ? m_Digits.size() : std::min(max, m_Digits.size());
    std::vector<unsigned char> digits(m_Digits.begin(), m_Digits.begin() + static_cast<long>(count));
    m_Digits.erase(m_Digits.begin(), m_Digits.begin() + static_cast<long>(count));
    return digits;
}

// ---------------------------------------------------------------------------
// Play and record

void ClassChannel::AddPlayElement(const void* data, int length, bool last, const std::wstring& name,
                                  const std::string& text) {
    ClassPlayElement* element = ClassPlayElement::New(data, length, last, name, text);
    {
        TarnLockHold hold(m_pPlayLock.get(), kPlayTag);
        m_PlayList.push_back(element);
    }
    PlatformBaseMedia* media = m_pMedia;
    if (m_bPlayBlockHook.load() && media != nullptr) media->AddPlayBlockHook();
}

ClassPlayElement* ClassChannel::GetPlayElement(bool pop) {
    TarnLockHold hold(m_pPlayLock.get(), kPlayTag);
    if (m_PlayList.empty()) return nullptr;
    ClassPlayElement* element = m_PlayList.front();
    if (pop) m_PlayList.pop_front();
    return element;
}

size_t ClassChannel::GetPlayListSize() const {
    TarnLockHold hold(m_pPlayLock.get(), kPlayTag);
    return m_PlayList.size();
}

void ClassChannel::ClearPlayList() {
    TarnLockHold hold(m_pPlayLock.get(), kPlayTag);
    for (ClassPlayElement* element : m_PlayList) ClassPlayElement::Delete(element, kDeleteTag);
    m_PlayList.clear();
}

bool ClassChannel::StartFileRecording(TarnParameters* params) {
    const std::string folder = Item(params, 1);
    // The message name comes from the script: it names one file in the folder.
    const std::string message = Item(params, 0).empty() ? "message" : TarnUtils::SafeFileName(Item(params, 0));
    char suffix[48];
    snprintf(suffix, sizeof(suffix), "-%03d.wav", m_nNumber);
    const std::string path = folder + "/" + message + suffix;
    // The file is made with the recording's first block (or at its end, an
    // empty recording when nothing came), and the folder with it when it is
    // missing: a recording the call ends before any audio costs no file
    // until then. A file that cannot be made fails
    // the request at the recording's end, with the cause.
    std::unique_ptr<TarnRecordingFile> file =
        TarnRecordingFile::CreateAtFirstAudio(path, TarnRecordingFile::Kind::Wave, true);
    std::lock_guard<std::mutex> hold(m_RecordMutex);
    if (m_pRecordFile != nullptr) {
        WriteRecordSilence(RecordDueBytes() - m_nRecordBytes);
        CloseRecordFile();
    }
    m_pRecordFile = std::move(file);
    m_bRecordingToFile = true;
    m_sRecordPath = path;
    m_nRecordStartUs = tarn::plat::Clock::MonoMicros();
    m_nRecordBytes = 0;
    const PlatformBaseMedia* in = GetEndpoint(CLIENT_IN);
    m_bRecordRealTime = in != nullptr && in->m_nRate.load() != 0;
    log(LOG_INFO, "Recording to '%s'\n", path.c_str());
    return true;
}

bool ClassChannel::SetRecordTarget(TarnParameters* params) {
    const std::string list = Item(params, 3);
    const std::string lock = Item(params, 4);
    std::shared_ptr<ClassStreamRegistry::Entry> target;
    // No handles (or the address of nothing, "0"): no list.
    const auto none = [](const std::string& handle) { return handle.empty() || handle == "0"; };
    if (!none(list) || !none(lock)) {
        ClassStreamRegistry::Handles handles;
        if (ClassStreamRegistry::Parse(list, lock, handles)) target = ClassStreamRegistry::Find(handles);
        if (!target) {
            log(LOG_WARNING, "Record list '%s', lock '%s' is not registered, recording refused\n", list.c_str(),
                lock.c_str());
            return false;
        }
        log(LOG_INFO, "Recording into stream list %s\n", list.c_str());
    }
    std::lock_guard<std::mutex> hold(m_RecordMutex);
    m_pRecordTarget = std::move(target);
    return true;
}

bool ClassChannel::IsRecordingToFile() const { return m_bRecordingToFile.load(std::memory_order_acquire); }

void ClassChannel::AddRecordElement(const void* data, int length, bool last, const std::wstring&) {
    bool notify = false;
    std::shared_ptr<ClassStreamRegistry::Entry> target;
    {
        std::lock_guard<std::mutex> hold(m_RecordMutex);
        if (data != nullptr && length > 0) {
            const char* bytes = static_cast<const char*>(data);
            if (m_pRecordFile != nullptr) {
                WriteRecordBlock(bytes, length, 0);
            } else if (m_pRecordTarget) {
                target = m_pRecordTarget;
            } else {
                notify = m_RecordBuffer.empty();
                m_RecordBuffer.insert(m_RecordBuffer.end(), bytes, bytes + length);
            }
        }
    }
    // Appended with no lock of the channel's held (the list's owner may
    // hold the list's lock for a while).
    if (target) ClassStreamRegistry::Append(*target, ClassPlayElement::New(data, length, false, L"", "recorded"));
    if (notify) ProcessEvent(CE_RECORD_DATA);
    if (last) EndRecording("last block");
}

std::vector<char> ClassChannel::TakeRecordBuffer() {
    std::lock_guard<std::mutex> hold(m_RecordMutex);
    std::vector<char> data;
    data.swap(m_RecordBuffer);
    return data;
}

int64_t ClassChannel::RecordDueBytes() const {
    if (!m_bRecordRealTime) return 0;
    return (tarn::plat::Clock::MonoMicros() - m_nRecordStartUs) * 8 / 1000;
}

void ClassChannel::WriteRecordSilence(int64_t bytes) {
    static const std::vector<char> silence(4000, kUlawSilence);
    for (int64_t left = bytes; left > 0;) {
        const size_t chunk = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(silence.size())));
        m_pRecordFile->Write(silence.data(), chunk);
        m_nRecordBytes += static_cast<int64_t>(chunk);
        left -= static_cast<int64_t>(chunk);
    }
}

int ClassChannel::CloseRecordFile(bool* made) {
    const bool closed = m_pRecordFile->Close();
    const int error = m_pRecordFile->GetError();
    if (made != nullptr) *made = m_pRecordFile->IsMade();
    if (!closed) {
        log(LOG_ERROR, "Unable to write the end of the recording '%s': %s\n", m_pRecordFile->Path().c_str(),
            tarn::plat::ErrorText(error).c_str());
    }
    m_pRecordFile.reset();
    return error;
}

void ClassChannel::WriteRecordBlock(const char* data, int length, int gapBytes) {
    // The block ends now: what went missing before it, or what the
    // recording waited before the first block, is silence, never more than
    // the real time gone by.
    const int64_t room = RecordDueBytes() - length - m_nRecordBytes;
    const int64_t missing = m_nRecordBytes == 0 ? room : std::min<int64_t>(gapBytes, room);
    if (missing > 0) WriteRecordSilence(missing);
    m_pRecordFile->Write(data, static_cast<size_t>(length));
    m_nRecordBytes += length;
}

void ClassChannel::EndRecording(const std::string& reason, bool raiseEvent) {
    std::string path;
    int error = 0;
    bool made = true;
    {
        std::lock_guard<std::mutex> hold(m_RecordMutex);
        if (m_pRecordFile == nullptr) return;
        // The recording lasts the time it ran: a far end that fell silent
        // (or never spoke) is silence up to now.
        const int64_t silence = RecordDueBytes() - m_nRecordBytes;
        // Said when its audio ends: writing that silence, the file's end and
        // its closing, which a busy disk can hold up, come after.
        log(LOG_INFO, "Recording '%s' ended (%s)\n", m_sRecordPath.c_str(), reason.c_str());
        WriteRecordSilence(silence);
        error = CloseRecordFile(&made);
        m_bRecordingToFile = false;
        path.swap(m_sRecordPath);
    }
    m_nRecordState = 1;
    // A recording that could not be written whole (a full disk) fails its
    // request while the call lasts, in place of its end: the application
    // hears why, in words. Once the call is over nobody waits for it.
    const bool callOver = reason == kRecordEndCallEnded || reason == kRecordEndReset;
    if (error != 0 && !callOver) {
        const std::string cause =
            "recording '" + path + (made ? "' not written whole: " : "' not made: ") + tarn::plat::ErrorText(error);
        const uint64_t generation = m_nCallGeneration.load();
        Post([this, items = FailureItems(CCR_RECORD, cause), generation]() mutable {
            Deliver(CE_FAILURE, std::move(items), generation, "", true);
        });
        return;
    }
    if (!raiseEvent) return;
    const std::vector<std::string> items = {path, reason};
    ProcessEvent(CE_RECORD_DONE, &items);
}

void ClassChannel::ProcessIncomingDataBlock(const char* data, int length, int, int gapBytes) {
    if (!IsRecordingToFile() || data == nullptr || length <= 0) return;
    std::lock_guard<std::mutex> hold(m_RecordMutex);
    if (m_pRecordFile != nullptr) WriteRecordBlock(data, length, gapBytes);
}

void ClassChannel::CancelAppTimeouts() {
    const size_t cancelled = m_pWorker->CancelTimers(kApplicationTimers);
    if (cancelled != 0) log(LOG_INFO, "Cancelled %d application timers\n", static_cast<int>(cancelled));
}

int64_t ClassChannel::StartPlatformTimer(int64_t ms, ClassTask task) {
    return m_pWorker ? m_pWorker->AddTimer(ms, std::move(task), kPlatformTimers) : 0;
}

bool ClassChannel::CancelPlatformTimer(int64_t id) { return m_pWorker && m_pWorker->CancelTimer(id); }

void ClassChannel::CancelPlatformTimers() {
    if (m_pWorker) m_pWorker->CancelTimers(kPlatformTimers);
}

void ClassChannel::StartCallAnalysis(int mode, const std::string& setting) {
    // "T-F": time-out T ms, final silence F ms; one mark per 5 ms of the
    // time-out.
    const size_t dash = setting.find('-');
    const int timeout = atoi(setting.c_str());
    const int finalSilence = dash != std::string::npos ? atoi(setting.c_str() + dash + 1) : 0;
    TarnLockHold hold(m_pAnalysisLock.get(), kAnalysisTag);
    m_CallAnalysis.mode = mode;
    m_CallAnalysis.state = 1;
    m_CallAnalysis.timeoutMs = timeout;
    m_CallAnalysis.finalSilenceMs = finalSilence;
    m_CallAnalysis.ring.assign(static_cast<size_t>(std::max(timeout / 5, 10)), 0);
    m_CallAnalysis.write = 0;
    m_CallAnalysis.startTime = 0;
    m_CallAnalysis.silenceOnset = 0;
}

void ClassChannel::StopCallAnalysis() {
    TarnLockHold hold(m_pAnalysisLock.get(), kAnalysisTag);
    m_CallAnalysis.mode = 1;
    m_CallAnalysis.state = 1;
}

// ---------------------------------------------------------------------------
// Fetching

bool ClassChannel::GetHttpData(const std::string& url, char*& data, int& length, HttpDataCallback callback,
                               void* user) {
    data = nullptr;
    length = 0;
    HttpFetcherFn fetcher = ClassGlobals::m_HttpFetcher.load();
    if (fetcher == nullptr) {
        log(LOG_WARNING, "Inet option is not configured\n");
        return false;
    }
    return fetcher(this, url, data, length, callback, user, m_nNumber) == CRV_PENDING;
}

// ---------------------------------------------------------------------------
// The application link

void ClassChannel::StartApplicationLink() {
    if (m_pInstance == nullptr) return;
    m_pInstance->StartApplicationLink();
    m_pInstance->Start();
}

CRV ClassChannel::SendApplicationMessage(TarnParameters* params) {
    std::unique_ptr<TarnParameters> owned(params);
    std::string line;
    if (owned) {
        for (const std::string& item : owned->m_Items) line += (line.empty() ? "" : " ") + item;
    }
    const bool sent = m_pInstance != nullptr && m_pInstance->SendApplicationMessage(line);
    log(LOG_INFO, "Application message '%s'%s\n", line.c_str(), sent ? "" : " (no application link)");
    return sent ? CRV_OK : CRV_PENDING;
}

// ---------------------------------------------------------------------------
// Platforms

PlatformBaseMedia* ClassChannel::GetEndpoint(int endpoint) const {
    return endpoint >= 0 && endpoint < ENDPOINTS ? m_Endpoints[endpoint] : nullptr;
}

PlatformBaseMedia* ClassChannel::GetAudioPlatform(const std::string& name) const {
    return GetEndpoint(EndpointByName(name));
}

std::array<PlatformBase*, 2> ClassChannel::DistinctPlatforms() const {
    // No list is made: this runs for every request.
    PlatformBase* callControl = m_pCallControl;
    PlatformBase* media = m_pMedia;
    if (callControl == nullptr) return {media, nullptr};
    return {callControl, media != callControl ? media : nullptr};
}
