/*
 * Runs the VoiceXML session of one channel: it creates the interpreter's resources, starts or
 * launches transactions, passes requests to the channel and ends everything again. An end comes in
 * stages: RequestEndTrans raises the hang-up flag and wakes the waits, TransactionEnd closes the
 * MRCP sessions and sends the page's result before the hang-up, and ClearAfterTransaction returns
 * the state to idle. While a page runs, the end is only requested and the page has to finish
 * first. Timers and other threads store their outcome and then pulse the latch the page waits on,
 * and that order must be kept. Strings and maps read by several threads are copied under their own
 * locks, and atomic flags let a step happen once.
 */
#include "VxiSession.h"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <algorithm>
#include <cstdio>

#include <cctype>

#include "ClassChannel.h"
#include "ClassControllerBase.h"
#include "ClassEventAbstr.h"
#include "ClassGlobals.h"
#include "ClassInstance.h"
#include "ClassPlayElement.h"
#include "Manager.h"
#include "ManagerMsg.h"
#include "SBcache.h"
#include "SBinet.h"
#include "SBjsi.h"
#include "TarnLog.h"
#include "TarnParameters.h"
#include "TarnThread.h"
#include "TarnUtils.h"
#include "VeskLog.h"
#include "VeskVxiLog.h"
#include "VeskVxiObject.h"
#include "VeskVxiPrompt.h"
#include "VeskVxiRec.h"
#include "VeskVxiTel.h"
#include "VxiClient.h"
#include "VxiStreamer.h"
#include "VxiTalkItem.h"
#include "VxiThread.h"
#include "VxiWaveData.h"
#include "platform/Clock.h"
#include "TarnLockHold.h"
#include "VXIinet.h"
#include "VxiCallData.h"

namespace {

constexpr int kMessageChars = 2000;
constexpr unsigned kStartPageRelaunchMs = 1000;

// The lock and the map below are created at first use and not deleted, so a thread that still
// counts a result while the process exits finds both alive. They are one set for the whole
// process, shared by the sessions.
std::mutex& ResultStatsLock() {
    static std::mutex* lock = new std::mutex();
    return *lock;
}
std::map<std::string, long>& ResultStats() {
    static auto* stats = new std::map<std::string, long>();
    return *stats;
}

int Bit(bool value) { return value ? 1 : 0; }

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::string PercentDecoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A percent sign counts as an escape only with two hex digits behind it: "%41b" becomes
        // "Ab", while "%4" at the end of the text stays as it is. Testing the digits first also
        // keeps stoi from throwing.
        if (text[i] == '%' && i + 2 < text.size() && IsHex(text[i + 1]) && IsHex(text[i + 2])) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Only digits count, so an empty text, a sign or a space gives false. GetResponseData uses this to
// tell an MRCP 2.0 response, whose third word is a request number, from an event, whose third word
// is a name.
bool IsNumber(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Ends the process with code 155, since a session cannot work without its resources. The reason
// goes to stderr as well because the log may be null. The format must take exactly one int.
void Exit155(VeskLog* log, const char* format, int rc) {
    if (log != nullptr) log->log(10503, nullptr, format, rc);
    fprintf(stderr, format, rc);
    ClassClient::ExitProcess(155);
}

}  // namespace

// ---------------------------------------------------------------------------
// Life

VxiSession::VxiSession(VxiClient* client, ClassChannel* channel)
    : ClassSession(client, channel), m_pVxiClient(client) {
    // The channel must not be null, but its instance may be: the log's name then simply lacks the
    // instance part.
    ClassInstance* instance = channel->GetInstance();
    const std::string name = "vxi" + TarnUtils::sep + (instance != nullptr ? instance->GetName() : std::string()) +
                             "-vxi-chan-" + TarnUtils::itos(channel->GetNumber(), 2);
    // The log has to exist before the resources below, as each of them is created with it.
    m_pVxiLog = std::make_unique<VeskVxiLog>(name, nullptr, client->GetServiceName(), this);
    m_pLog = m_pVxiLog->GetVeskLog();
    m_Resources.log = m_pVxiLog.get();
    int rc = SBjsiCreateResource(m_pVxiLog.get(), &m_Resources.jsi);
    if (rc != 0) Exit155(m_pLog, "!Unable to create resource jsi - %d\n", rc);
    // Only the word "false", in any letter case, switches the cache off. The cache comes before
    // inet because inet is created with it.
    if (TarnUtils::ToLower(client->GetConfig("Cache")) != "false") {
        rc = SBcacheCreateResource(m_pVxiLog.get(), &m_Resources.cache);
        if (rc != 0) Exit155(m_pLog, "!Unable to create resource cache - %d\n", rc);
    }
    rc = SBinetCreateResource(m_pVxiLog.get(), m_Resources.cache, &m_Resources.inet);
    if (rc != 0) Exit155(m_pLog, "!Unable to create resource inet - %d\n", rc);
    m_pRec = std::make_unique<VeskVxiRec>(this);
    m_pPrompt = std::make_unique<VeskVxiPrompt>(this);
    m_pTel = std::make_unique<VeskVxiTel>(this);
    m_pObject = std::make_unique<VeskVxiObject>(this);
    m_Resources.rec = m_pRec.get();
    m_Resources.prompt = m_pPrompt.get();
    m_Resources.tel = m_pTel.get();
    m_Resources.object = m_pObject.get();
    const long now = tarn::plat::Clock::WallSeconds();
    m_Talk.SetLastSpeakTime(now);
}

VxiSession::~VxiSession() {
    // The session's thread is stopped before the talk queue, the wave data and the sockets go, so
    // a running page does not lose them while it still uses them.
    Shutdown();
    m_Talk.ClearTalkQueue();
    m_Talk.DeleteWaveData(4);
    m_AudioSockets.CloseAudioSockets();
}

void VxiSession::SetThread(std::unique_ptr<VxiThread> thread) { m_pThread = std::move(thread); }

void VxiSession::Shutdown() {
    // A second call does nothing, so the destructor may follow an explicit shutdown.
    if (m_bShutDown) return;
    m_bShutDown = true;
    StopThread();
    if (m_pInterpreter != nullptr) VXIinterpreterDestroyResource(&m_pInterpreter);
    // The table's pointers are cleared before the objects behind them are deleted. Further down,
    // inet goes before the cache it was created with. The log they were all given stays until the
    // members are destroyed, which is why the last line here can still be written.
    m_Resources.rec = nullptr;
    m_Resources.object = nullptr;
    m_Resources.prompt = nullptr;
    m_Resources.tel = nullptr;
    if (m_Resources.inet != nullptr) SBinetDestroyResource(&m_Resources.inet);
    if (m_Resources.cache != nullptr) SBcacheDestroyResource(&m_Resources.cache);
    if (m_Resources.jsi != nullptr) SBjsiDestroyResource(&m_Resources.jsi);
    m_pRec.reset();
    m_pObject.reset();
    m_pPrompt.reset();
    m_pTel.reset();
    log(10556, "Session destructor finished\n");
}

void VxiSession::StopThread() {
    if (m_bThreadStopped) return;
    m_bThreadStopped = true;
    log(10556, "Requested streamer removal\n");
    if (VxiStreamer* streamer = m_AudioSockets.TakeStreamer()) streamer->RemoveSession(this);
    log(10556, "Removed from the streamer\n");
    // A page that still runs ends at its next look at the line.
    m_bHangup = true;
    // The interpreter is asked to stop before the latches are pulsed. A call of the page that was
    // waiting then returns to an interpreter that already has its stop request; the other way
    // round, the page could run on into its next wait.
    if (m_pInterpreter != nullptr) m_pInterpreter->RequestStop(m_pInterpreter, 1);
    for (VxiLatch* latch : {&m_ObjectService.ObjectEvent(), &m_Transfer.TransferEvent(), &m_Endpoints.CompletionEvent(),
                            &m_Endpoints.RecogIdleEvent(), &m_Talk.SpeechEndEvent(), &m_Recording.RecordingEvent(),
                            &m_Endpoints.EndpointEvent(), &m_RefusalEvent, &m_Endpoints.ReadyEvent(),
                            &m_AudioSockets.InSocketClosed()})
        latch->Pulse(10590);
    m_Recognition.Release();
    if (m_pThread) {
        // The stop is requested before the page latch is pulsed, so a thread waiting for a page
        // wakes up with the stop already set and does not take the pulse for a new page.
        m_pThread->RequestStop();
        m_PageRequest.Pulse(10590);
        m_pThread.reset();
    }
}

void VxiSession::StopInterpreter() {
    // The exchange lets one request through until ClearAfterTransaction resets the flag.
    // StopThread does not look at this flag and asks the interpreter in any case.
    if (m_bStopRequested.exchange(true)) return;
    if (m_pInterpreter != nullptr) m_pInterpreter->RequestStop(m_pInterpreter, 1);
}

std::string VxiSession::GetThreadName(long threadId) const {
    return m_pThread && m_pThread->GetThreadId() == threadId ? "vxi" : "";
}

// ---------------------------------------------------------------------------
// Log

std::string VxiSession::FlagString() const {
    // The digits in order: collecting, recognizing, recording, talking locally; speaking by MRCP,
    // bargeable, in transaction, end requested, in page; dropped, hang-up, end handled. Then
    // released, waiting and held for the speech-end, completion and recognizer-idle latches;
    // kill-filler flag and filler state; native beep and wave streaming. After the slash come the
    // seconds since the last kill, or -1 if there was none, and the session's state. The arguments
    // must stay in the order of the format, or the log lines mislead.
    const long kill = m_Talk.GetLastKill();
    char flags[160];
    snprintf(flags, sizeof(flags), "%d%d%d%d-%d%d%d%d%d-%d%d%d:%d%d%d-%d%d%d-%d%d%d-%d%d-%d%d/%d,%d",
             Bit(m_Digits.IsCollecting()), Bit(m_Recognition.IsRecognizing()), Bit(m_Recording.IsRecording()), Bit(m_Talk.IsTalkingLocal()), Bit(m_Talk.IsSpeakingMrcp()),
             Bit(m_Talk.IsBargeableNow()), Bit(m_bInTransaction), Bit(m_bEndRequested), Bit(m_bInPage), Bit(m_bDropped),
             Bit(m_bHangup), Bit(m_bEndHandled), Bit(m_Talk.SpeechEndEvent().IsReleased()),
             Bit(m_Talk.SpeechEndEvent().IsWaiting()), Bit(m_Talk.SpeechEndEvent().IsHeld()), Bit(m_Endpoints.CompletionEvent().IsReleased()),
             Bit(m_Endpoints.CompletionEvent().IsWaiting()), Bit(m_Endpoints.CompletionEvent().IsHeld()), Bit(m_Endpoints.RecogIdleEvent().IsReleased()),
             Bit(m_Endpoints.RecogIdleEvent().IsWaiting()), Bit(m_Endpoints.RecogIdleEvent().IsHeld()), Bit(m_Talk.IsKillFiller()),
             m_Talk.GetFillerState(), Bit(m_bNativeBeep),
             Bit(m_Talk.IsWaveStreaming()), kill == 0 ? -1 : static_cast<int>(tarn::plat::Clock::WallSeconds() - kill),
             m_nState.load());
    return flags;
}

void VxiSession::log(int number, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlog(number, format, args);
    va_end(args);
}

bool VxiSession::Logs(int number, LogLevel level) const {
    return m_pLog != nullptr && m_pLog->ShouldLog(number, level);
}

void VxiSession::vlog(int number, const char* format, va_list args) {
    if (m_pLog == nullptr) return;
    // A null format is reported with its log number, so that the caller can be found, and is not
    // passed on to vsnprintf.
    if (format == nullptr) {
        m_pLog->log(10699, this, "!Format is NULL, will not log, id %d\n", number);
        return;
    }
    char marker = ' ';
    LogLevel level = LOG_INFO;
    // The first character chooses the level: '~' is verbose, '!' a warning, anything else info. It
    // is cut off here and handed on as the marker, so "!Empty" is written as the text "Empty" at
    // warning level.
    if (*format == '~' || *format == '!') {
        marker = *format;
        level = marker == '~' ? LOG_VERBOSE : LOG_WARNING;
        ++format;
    }
    // The level is tested before any formatting, so a line that is not wanted does not cost the
    // text or the flag string, which queries many latches and flags.
    if (!m_pLog->ShouldLog(number, level)) return;
    WriteLine(number, marker, format, args);
}

void VxiSession::WriteLine(int number, char marker, const char* format, va_list args) {
    // The buffer holds 2000 characters and the closing zero; vsnprintf cuts a longer message
    // there.
    char message[kMessageChars + 1];
    vsnprintf(message, sizeof(message), format, args);
    // The level travels as the first character of the line's own format.
    if (marker == '!') {
        m_pLog->log(number, this, "!!%s-%s", FlagString().c_str(), message);
    } else if (marker == '~') {
        m_pLog->log(number, this, "~~%s-%s", FlagString().c_str(), message);
    } else {
        m_pLog->log(number, this, " %s-%s", FlagString().c_str(), message);
    }
}

std::string VxiSession::GetSessionInfo() {
    // A shorter set than FlagString's: recognizing, recording, talking locally; speaking by MRCP,
    // bargeable, in transaction, end requested; released and waiting for the speech-end and then
    // the completion latch; the state; the number of digits collected.
    char flags[96];
    snprintf(flags, sizeof(flags), "%d%d%d-%d%d%d%d:%d%d-%d%d:%d:%d", Bit(m_Recognition.IsRecognizing()), Bit(m_Recording.IsRecording()),
             Bit(m_Talk.IsTalkingLocal()), Bit(m_Talk.IsSpeakingMrcp()), Bit(m_Talk.IsBargeableNow()), Bit(m_bInTransaction),
             Bit(m_bEndRequested), Bit(m_Talk.SpeechEndEvent().IsReleased()), Bit(m_Talk.SpeechEndEvent().IsWaiting()),
             Bit(m_Endpoints.CompletionEvent().IsReleased()), Bit(m_Endpoints.CompletionEvent().IsWaiting()), m_nState.load(),
             static_cast<int>(m_Digits.GetDigitsSize()));
    return ClassSession::GetSessionInfo() + ", vs " + std::to_string(m_nState.load()) + " " + flags;
}

// ---------------------------------------------------------------------------
// Requests

void VxiSession::Submit(int request, const std::vector<std::string>& items, const std::string& modifier) {
    ClassChannel* channel = GetChannel();
    if (channel == nullptr) return;
    // The bag goes to the channel along with the request and is not deleted here. It is created
    // only after the channel is known to exist, so a session without a channel leaves nothing
    // behind.
    auto* bag = new TarnParameters(__FILE__, __LINE__);
    bag->m_Items = items;
    bag->m_sText = modifier;
    channel->SubmitClientRequest(request, bag);
}

void VxiSession::Submit(int request, int value) {
    if (ClassChannel* channel = GetChannel()) channel->SubmitClientRequest(request, value);
}

// ---------------------------------------------------------------------------
// Transactions

void VxiSession::TransactionNew() {
    ClassSession::TransactionNew();
    // The marks of the last call's end are reset here. ClearAfterTransaction alone would not do:
    // it leaves m_bEndHandled set, and RequestEndTrans raises m_bHangup again after clearing an
    // idle session.
    m_bDropped = false;
    m_bHangup = false;
    m_bEndHandled = false;
}

void VxiSession::TransactionEnd() {
    log(10556, "VxiSession::TransactionEnd\n");
    // This comes before the checks below, so the launched sessions are ended even when this
    // session has nothing to tear down itself or its page still runs.
    TerminateLaunched();
    // While a page runs, RequestEndTrans only raises the hang-up and wakes the waits; it does not
    // call back here, so the two methods do not recurse. The teardown below needs a call made
    // after the page is over.
    if (m_bInPage) {
        RequestEndTrans();
        return;
    }
    // The teardown needs m_bEndRequested, which RequestEndTrans sets before it calls here. A call
    // without it finds the session active, or already cleared, and leaves it alone.
    if (!m_bEndRequested) {
        log(10556, "Session is still active or cleared, will do nothing\n");
        return;
    }
    if (GetTransactionId().empty()) {
        log(10556, "No longer in transaction.\n");
        return;
    }
    // Of several calls for the same transaction, even from two threads at once, the exchange lets
    // one pass.
    if (m_bEndHandled.exchange(true)) {
        log(10556, "Already handled end\n");
        return;
    }
    VxiClient::HandleCloseMrcpRecogSession(this, 0);
    VxiClient::HandleCloseMrcpSynthesizerSession(this, 0);
    log(10556, "Sending EOT to speak and recog\n");
    // The result must go out before m_bDropped is set below, as SendPageResult sends nothing for a
    // dropped call.
    SendPageResult();
    // The close handlers forgot the endpoints; the streams they used go too.
    if (m_Endpoints.GetSpeakEndpoint()) Submit(CCR_STREAM, {"EndSession", "ServerIn"});
    if (m_Endpoints.GetRecogEndpoint()) Submit(CCR_STREAM, {"EndSession", "ServerOut"});
    // The exchange marks the call as dropped in the same step that tests it, so one hang-up at
    // most is submitted here for a transaction.
    if (!m_bDropped.exchange(true) && !GetTransactionId().empty()) Submit(CCR_HANGUP, 0);
    if (m_bLaunched && GetPeer("CallHandler")) {
        // The call handler's session of a launched page has no call whose
        // end would end it: it is told.
        auto* message = new ManagerMsg(MM_END_TRANSACTION, this);
        message->SetReqCapabilities({"CallHandler"});
        GetManager()->FindAndSend(this, message);
    }
    Submit(CCR_USER, {"VxiSessionClear"});
    log(10556, "Sent CCRUser\n");
}

void VxiSession::RequestEndTrans() {
    log(10556, "Requested end of the session.\n");
    // With no page running, the end is carried out at once: a transaction is torn down, and a
    // session without one is just cleared. With a page running, this block is skipped and the page
    // is only made to end by the flag and the pulses below.
    if (!m_bInPage) {
        if (m_bInTransaction) {
            log(10556, "Ending session, tearing down.\n");
            // Set first, because TransactionEnd returns without doing anything while this flag is
            // down.
            m_bEndRequested = true;
            TransactionEnd();
            m_Talk.ClearTalkQueue();
        } else {
            ClearAfterTransaction();
        }
    }
    // The flag goes up before the latches are pulsed, so a thread that wakes finds the line gone
    // and has no reason to wait again.
    m_bHangup = true;
    TerminateLaunched();
    log(10556, "End vxi session req, in trans %d, in page %d\n", Bit(m_bInTransaction), Bit(m_bInPage));
    m_Talk.ClearTalkQueue();
    for (VxiLatch* latch : {&m_ObjectService.ObjectEvent(), &m_Transfer.TransferEvent(), &m_Endpoints.CompletionEvent(),
                            &m_Endpoints.RecogIdleEvent(), &m_Talk.SpeechEndEvent(), &m_Recording.RecordingEvent(),
                            &m_Endpoints.EndpointEvent(), &m_Endpoints.ReadyEvent(), &m_AudioSockets.InSocketClosed()})
        latch->Pulse(10556);
    m_Recognition.Release();
    log(10556, "End of transaction requested\n");
}

void VxiSession::ClearAfterTransaction() {
    // Old timers are stopped first, so that none of them fires into the next transaction. It also
    // has to happen before the start-page timer is set at the end of this method, which it would
    // otherwise cancel.
    ClearTimeout(TO_ALL);
    m_AudioSockets.CloseAudioSockets();
    m_Endpoints.Clear();
    {
        std::lock_guard<std::mutex> hold(m_CallDataLock);
        m_CallData.clear();
    }
    m_Recognition.Clear();
    // The end stays handled until the next transaction starts (TransactionNew):
    // an end that comes again while this one is cleared finds it handled.
    for (std::atomic<bool>* flag : {&m_bInPage, &m_bHangup, &m_bDropped, &m_bStopRequested, &m_bCc, &m_bCallRecording,
                                    &m_bNativeBeep, &m_bLaunched})
        *flag = false;
    m_Recording.Clear();
    m_ObjectService.Clear();
    m_Digits.Clear();
    {
        std::lock_guard<std::mutex> hold(m_VariablesLock);
        m_Variables.clear();
    }
    TerminateLaunched();
    m_Talk.ClearAfterTransaction();
    std::string pageResult;
    {
        std::lock_guard<std::mutex> hold(m_DataLock);
        // The swap empties the member for the next page and keeps the text at hand for the
        // decision about the start page below.
        pageResult.swap(m_sPageResult);
        m_Copies = CallCopies();
    }
    m_Transfer.Clear();
    // The flag is up only while the base class ends the transaction. The qualified call runs the
    // base class's end and not VxiSession::TransactionEnd, which would begin the teardown again.
    m_bEndRequested = true;
    ClassSession::TransactionEnd();
    m_bEndRequested = false;
    log(10556, "Transaction cleared\n");
    // m_bStartPage is missing from the flags reset above because it is read here. The exchange
    // makes sure that one ended start page leads to one restart at most; a session without a start
    // page is finished at this point.
    if (!m_bStartPage.exchange(false)) return;
    if (!pageResult.empty()) {
        log(10556, "!Start page ended\n");
        return;
    }
    // A start page that cannot run at all would start again at once, for
    // ever: it starts again a second later.
    log(10556, "!Start page ended with no result, restarting\n");
    SetTimeout(TO_START_PAGE, kStartPageRelaunchMs, "Start page again");
}

bool VxiSession::RefusalAnswered(const std::string& transaction) {
    // True means the refusal needs no further action. That holds in two cases: StartLaunched is
    // sending, or has failed to send, this very transaction and reports the failure itself, or the
    // session has moved on to another transaction, which a late refusal must not end.
    const std::string launch = m_Launches.GetRefusedLaunch();
    if (transaction == launch) {
        log(10575, "Refusal of '%s' answered by its launch\n", transaction.c_str());
        return true;
    }
    if (transaction != GetTransactionId()) {
        log(10575, "Refusal of '%s' ignored, the session serves '%s' now\n", transaction.c_str(),
            GetTransactionId().c_str());
        return true;
    }
    return false;
}

void VxiSession::RefuseTransaction(ManagerMsg* message, const std::string& kind) {
    const std::vector<std::string> refused = message->GetItems();
    // A refusal that names no transaction cannot be compared with the current one and is acted on.
    if (!refused.empty() && RefusalAnswered(refused.front())) return;
    std::shared_ptr<const RemoteService> peer = GetManager()->GetRemoteManager(message->m_sSourceInstance);
    // The refusing service's first capability decides which stream is closed: "Speak" closes
    // ServerIn, "Recognize" or "Recog" closes ServerOut. If the peer is unknown or lists nothing,
    // neither is closed, but the session is ended all the same.
    const std::string first = peer && !peer->m_Capabilities.empty() ? peer->m_Capabilities.front() : std::string();
    log(10575, "!New '%s' refused in vxi client operation\n", first.c_str());
    if (first == "Speak") Submit(CCR_STREAM, {"EndSession", "ServerIn"});
    if (first == "Recognize" || first == "Recog") Submit(CCR_STREAM, {"EndSession", "ServerOut"});
    (void)kind;
    if (g_class != nullptr) ++g_class->m_nRefusals;
    log(10575, "New refused in actual operation, ending session\n");
    // RequestEndTrans sets this flag only when no page runs. Setting it here lets a later
    // TransactionEnd go through when the refusal arrives during a page.
    m_bEndRequested = true;
    RequestEndTrans();
}

std::vector<std::string> VxiSession::PageResultItems(int code, int kind, const std::string& text,
                                                     std::vector<std::string>* malformed) {
    std::vector<std::string> items = {"InfoMessageRidSystem", "var1=VxmlExit", "val1=" + std::to_string(code)};
    const std::string result = text.empty() ? std::string("NOTHING") : text;
    // A result that is not a map travels as one quoted value: "abc" with code 0 gives VxmlExit 0
    // and VxmlExpr "abc". An empty text is sent as NOTHING.
    if (kind != VALUE_MAP) {
        items.push_back("var2=VxmlExpr");
        items.push_back("val2=\"" + result + "\"");
        return items;
    }
    // Number 1 belongs to VxmlExit, so the pairs start at 2: "a=1&c=3" gives var2=a, val2=1,
    // var3=c, val3=3. A part that does not split into exactly two at '=' is handed back in
    // malformed, if the caller passed a list, and its number is not used again.
    int n = 1;
    for (const std::string& pair : TarnUtils::Split(result, '&')) {
        ++n;
        const std::vector<std::string> parts = TarnUtils::Split(pair, '=');
        if (parts.size() != 2) {
            if (malformed != nullptr) malformed->push_back(pair);
            continue;
        }
        items.push_back("var" + std::to_string(n) + "=" + parts[0]);
        items.push_back("val" + std::to_string(n) + "=" + parts[1]);
    }
    return items;
}

void VxiSession::SendPageResult() {
    if (!m_bCc || m_bDropped || GetTransactionId().empty()) return;
    // When the page is over and the line is still up, VxmlDisconnect is sent ahead of the result,
    // as a message of its own.
    if (!m_bInPage && !m_bHangup) Submit(CCR_PLATFORM_PARAMETER, {"InfoMessageRidSystem", "var1=VxmlDisconnect"});
    const std::string result = GetPageResult();
    std::vector<std::string> malformed;
    const std::vector<std::string> items =
        PageResultItems(m_nPageResultCode.load(), m_nPageResultKind.load(), result, &malformed);
    for (const std::string& pair : malformed) {
        log(10556, "!Malformed pair in page result '%s', res '%s'\n", pair.c_str(), result.c_str());
    }
    Submit(CCR_PLATFORM_PARAMETER, items);
}

void VxiSession::RelayToObject(ClassChannel* channel, int event) {
    const std::optional<RemoteService> service = m_ObjectService.GetPendingObjectService();
    // An event is relayed only while an object's service is pending and that service still has a
    // peer in this transaction; otherwise it is dropped. A service without capabilities is looked
    // up as "default".
    if (!service) return;
    if (!GetPeer(service->m_Capabilities.empty() ? std::string("default") : service->m_Capabilities.front())) {
        log(10570, "~The object's transaction is over, event not relayed\n");
        return;
    }
    // The event's name is the first item and the channel's event data follow in their own order,
    // so the receiver can tell the event before it reads the rest.
    std::vector<std::string> items = {ClassEventAbstr::GetEventName(event)};
    const std::vector<std::string>& data = channel->GetEventData();
    items.insert(items.end(), data.begin(), data.end());
    // To the object's own transaction with its service, not to the call
    // handler.
    auto* message = new ManagerMsg(MM_CHANNEL_EVENT, this, &items);
    message->SetReqCapabilities(service->m_Capabilities);
    GetManager()->FindAndSend(this, message);
}

// ---------------------------------------------------------------------------
// Values

std::string VxiSession::GetVxiValue(const VXIValue* value, bool encode) {
    if (value == nullptr) return "";
    char text[64];
    switch (VXIValueGetType(value)) {
        case VALUE_INTEGER:
            return std::to_string(VXIIntegerValue(reinterpret_cast<const VXIInteger*>(value)));
        case VALUE_BOOLEAN:
            return std::to_string(VXIBooleanValue(reinterpret_cast<const VXIBoolean*>(value)));
        case VALUE_FLOAT:
            // "%f" writes six decimals, so 0.5 becomes "0.500000". ConvertProperties relies on
            // this form when it looks for "0." in the text.
            snprintf(text, sizeof(text), "%f", VXIFloatValue(reinterpret_cast<const VXIFloat*>(value)));
            return text;
        case VALUE_STRING: {
            const VXIchar* wide = VXIStringCStr(reinterpret_cast<const VXIString*>(value));
            std::wstring cut(wide != nullptr ? wide : L"");
            // The cut is made on the wide text, before the conversion, so the limit is 1000 wide
            // characters and a converted text may be longer. The encode flag chooses between the
            // two conversions, w2t and w2s.
            if (cut.size() > 1000) cut.resize(1000);
            return encode ? TarnUtils::w2t(cut) : TarnUtils::w2s(cut);
        }
        // Maps, vectors and other types give an empty text, the same as a null value, so the
        // caller cannot tell them apart.
        default:
            return "";
    }
}

std::string VxiSession::GetProperty(const VXIMap* properties, const wchar_t* key) {
    return properties != nullptr ? GetVxiValue(VXIMapGetProperty(properties, key), true) : std::string();
}

std::string VxiSession::GetVXIMapAsString(const VXIMap* map) {
    std::string text = "At '" + TarnUtils::GetTimestamp() + "', ";
    if (map == nullptr) return text;
    const VXIchar* key = nullptr;
    const VXIValue* value = nullptr;
    VXIMapIterator* it = VXIMapGetFirstProperty(map, &key, &value);
    // VXIMapGetFirstProperty already delivers the first pair, so the body runs once before the
    // iterator moves on. A null iterator means there is no pair and skips the loop.
    for (bool more = it != nullptr; more;
         more = VXIMapGetNextProperty(it, &key, &value) == VXIvalue_RESULT_SUCCESS) {
        text += "'" + TarnUtils::w2t(key != nullptr ? key : L"") + "'='" + GetVxiValue(value, true) + "',";
    }
    VXIMapIteratorDestroy(&it);
    return text;
}

std::string VxiSession::GetVXIVectorAsString(const VXIVector* vector) {
    std::string text;
    const VXIunsigned count = vector != nullptr ? VXIVectorLength(vector) : 0;
    for (VXIunsigned i = 0; i < count; ++i) text += "'" + GetVxiValue(VXIVectorGetElement(vector, i), true) + "',";
    return text;
}

std::string VxiSession::ConvertProperties(const VXIMap* properties, const std::map<std::string, std::string>& keys) {
    std::string headers;
    if (properties == nullptr) return headers;
    const VXIchar* key = nullptr;
    const VXIValue* value = nullptr;
    VXIMapIterator* it = VXIMapGetFirstProperty(properties, &key, &value);
    for (bool more = it != nullptr; more;
         more = VXIMapGetNextProperty(it, &key, &value) == VXIvalue_RESULT_SUCCESS) {
        // Only properties listed in keys become headers. The mapped text must bring its own colon
        // and space, since the value is appended directly behind it.
        auto found = keys.find(TarnUtils::w2s(key != nullptr ? key : L""));
        // The iterator moves on in the loop's own step, so this continue does not get stuck on the
        // skipped property.
        if (found == keys.end()) continue;
        std::string text = GetVxiValue(value, false);
        const double number = atof(text.c_str());
        // A fraction is turned into a whole number on a scale of 100: the float 0.5 arrives as
        // "0.500000" and leaves as "50". An integer such as "5" contains no "0." and is passed on
        // as it is.
        if (number != 0 && text.find("0.") != std::string::npos) text = std::to_string(static_cast<int>(number * 100));
        headers += found->second + text + "\r\n";
    }
    VXIMapIteratorDestroy(&it);
    return headers;
}

void VxiSession::UpdateResultStats(const std::string& result) {
    // Decoding comes before counting, so "a%20b" and "a b" raise the same counter. It is also done
    // outside the lock, which then covers the map alone.
    const std::string decoded = PercentDecoded(result);
    std::lock_guard<std::mutex> hold(ResultStatsLock());
    ++ResultStats()[decoded];
}

std::map<std::string, long> VxiSession::GetResultStats() {
    std::lock_guard<std::mutex> hold(ResultStatsLock());
    return ResultStats();
}

void VxiSession::PrintResultStats() {
    // The loop runs over the copy GetResultStats returns, so the lock is not held while the lines
    // are logged.
    for (const auto& [text, count] : GetResultStats()) {
        std::string quoted = "'" + text + "'";
        // Short texts are filled up with blanks to 50 characters, quotes included, so the counts
        // line up; longer ones are printed whole.
        if (quoted.size() < 50) quoted.append(50 - quoted.size(), ' ');
        if (g_pLog != nullptr) g_pLog->log(LOG_WARNING, "%s - %ld\n", quoted.c_str(), count);
    }
}

// ---------------------------------------------------------------------------
// Member access

VxiSession::CallCopies VxiSession::GetCallCopies() {
    // The getters return copies made under the lock, so no caller keeps a reference into data
    // another thread may replace. m_DataLock covers the call copies, the reply service, the page
    // result and the coder name; the call data and the variables have a lock each. These are plain
    // mutexes: do not call such a getter while holding its lock.
    std::lock_guard<std::mutex> hold(m_DataLock);
    return m_Copies;
}

void VxiSession::SetCallCopies(const CallCopies& copies) {
    std::lock_guard<std::mutex> hold(m_DataLock);
    m_Copies = copies;
}

std::map<std::string, std::string> VxiSession::GetConnectData() {
    std::lock_guard<std::mutex> hold(m_CallDataLock);
    return m_CallData;
}

void VxiSession::SetConnectData(std::map<std::string, std::string> data) {
    std::lock_guard<std::mutex> hold(m_CallDataLock);
    m_CallData = std::move(data);
}

std::map<std::string, std::string> VxiSession::GetVariables() {
    std::lock_guard<std::mutex> hold(m_VariablesLock);
    return m_Variables;
}

void VxiSession::SetVariable(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> hold(m_VariablesLock);
    m_Variables[name] = value;
}

std::optional<RemoteService> VxiSession::GetReplyService() {
    std::lock_guard<std::mutex> hold(m_DataLock);
    return m_ReplyService;
}

void VxiSession::SetReplyService(std::optional<RemoteService> service) {
    std::lock_guard<std::mutex> hold(m_DataLock);
    m_ReplyService = std::move(service);
}

std::string VxiSession::GetPageResult() {
    std::lock_guard<std::mutex> hold(m_DataLock);
    return m_sPageResult;
}

void VxiSession::SetPageResult(const std::string& text) {
    std::lock_guard<std::mutex> hold(m_DataLock);
    m_sPageResult = text;
}

std::string VxiSession::GetCoderName() {
    std::lock_guard<std::mutex> hold(m_DataLock);
    return m_sCoderName;
}

// ---------------------------------------------------------------------------
// Grammars and recorded audio

bool VxiSession::GetResponseData(const std::string& packet, int& requestId, int& status, std::string& eventName,
                                 std::string& requestState, std::string& body, VxiSession* session) {
    // The outputs are emptied first, so a caller that ignores a false return does not read values
    // of an earlier packet.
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
    // The packet may carry other lines before the MRCP part. The search goes back from the first
    // "MRCP/" to the line end before it, since in a 1.0 event the version stands at the end of the
    // start line and not at its beginning.
    const size_t lineEnd = packet.find_last_of("\r\n", mrcp);
    const size_t start = lineEnd == std::string::npos ? 0 : lineEnd + 1;
    const size_t stop = packet.find_first_of("\r\n", start);
    const std::string line = packet.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
    std::vector<std::string> words;
    for (const std::string& word : TarnUtils::Split(line, ' ')) {
        if (!word.empty()) words.push_back(word);
    }
    // Everything after the start line (its line end included).
    size_t after = stop == std::string::npos ? packet.size() : stop;
    // One line end is skipped, be it CR LF, a lone CR or a lone LF, so the rest starts with the
    // line after the start line.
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
    // The shortest start lines accepted have four words. The check also makes the accesses to
    // words[0] to words[3] below valid.
    if (words.size() < 4) return fail();
    auto tail = [&](size_t from) {
        std::string text;
        for (size_t i = from; i < words.size(); ++i) text += (i == from ? "" : " ") + words[i];
        return text;
    };
    if (words[0].rfind("MRCP/1.0", 0) == 0) {
        // A 1.0 response: "MRCP/1.0 12 200 COMPLETE" gives request 12, status 200 and state
        // COMPLETE.
        requestId = atoi(words[1].c_str());
        status = atoi(words[2].c_str());
        requestState = tail(3);
        body = rest;
    } else if (words[2].rfind("MRCP/1.0", 0) == 0 || words[3].rfind("MRCP/1.0", 0) == 0) {
        if (stop == std::string::npos) {
            note("!Erroneous mrcp packet '%s' ignored\n", packet);
            return false;
        }
        // A 1.0 event has its name first and the version last: "START-OF-SPEECH 12 IN-PROGRESS
        // MRCP/1.0" gives event START-OF-SPEECH for request 12. It has no status, which stays 0.
        eventName = words[0];
        requestId = atoi(words[1].c_str());
        requestState = words[2];
        // Only the line right after the start line is kept as the event's body; the other forms
        // keep everything that follows.
        const size_t bodyEnd = rest.find_first_of("\r\n");
        body = bodyEnd == std::string::npos ? rest : rest.substr(0, bodyEnd);
    } else if (words[0].rfind("MRCP/2.0", 0) == 0 && !IsNumber(words[2])) {
        // A 2.0 event: "MRCP/2.0 95 START-OF-INPUT 12 IN-PROGRESS" gives the event name and
        // request 12. The second word, the message length, is not used. A line of four words, such
        // as a request, ends here as malformed.
        if (words.size() < 5) return fail();
        eventName = words[2];
        requestId = atoi(words[3].c_str());
        requestState = tail(4);
        body = rest;
    } else if (words[0].rfind("MRCP/2.0", 0) == 0 && IsNumber(words[2]) && atoi(words[2].c_str()) != 0) {
        // A 2.0 response: "MRCP/2.0 80 12 200 COMPLETE" gives request 12 and status 200. Request
        // number 0 does not reach this branch and is treated as malformed.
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
        // A status above 260 is logged a second time as a warning, so it still shows when info
        // lines are switched off.
        if (status > 260) {
            session->log(10590, "!MRCP packet : seq %d, rc %d, result '%s', action '%s', body '%s'\n", requestId,
                         status, eventName.c_str(), requestState.c_str(), body.c_str());
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Timers and launches

namespace {

constexpr int kInsertTag = 3267;
constexpr long kStartPageQuietHours = 100000;

// "name=value" items, encoded runs decoded.
std::map<std::string, std::string> ReadLaunchItems(VxiSession* session, const std::vector<std::string>& items) {
    std::map<std::string, std::string> values;
    for (const std::string& item : items) {
        const std::string text = TarnUtils::w2s(TarnUtils::t2w(item));
        // The split is at the first '=', so a value may contain more of them: "a=b=c" stores "b=c"
        // under "a". If a name comes twice, the later item wins.
        const size_t equals = text.find('=');
        if (equals == std::string::npos) {
            session->log(10590, "!Unable to parse parm '%s'\n", text.c_str());
            continue;
        }
        values[text.substr(0, equals)] = text.substr(equals + 1);
    }
    return values;
}

}  // namespace

// ---------------------------------------------------------------------------
// Digits to the recognizer, the recognition result

// ---------------------------------------------------------------------------
// Timers

void VxiSession::TimeoutExpired(ClassSessionTimeoutType type, const std::string& comment) {
    log(10590, "Session timeout %d, '%s'\n", type, comment.c_str());
    // This timer is handled before the page check because it is set after a transaction was
    // cleared, when no page runs; the check below would discard it.
    if (type == TO_START_PAGE) {
        m_pVxiClient->LaunchStartPage(this);
        return;
    }
    // The remaining timers serve a running page. One that fires just after the page ended has
    // nobody waiting for it and must not touch the state.
    if (!m_bInPage) {
        log(10590, "Not in page, timeout ignored\n");
        return;
    }
    switch (type) {
        case TO_FILLER:
        case TO_FILLER_BARGEABLE:
            m_Talk.FillerTimeout(type);
            return;
        case TO_OBJECT:
            // The flag is set before the pulse, so the waiting page, once awake, can tell a
            // timeout from an answer. The transfer and digit timers below keep the same order with
            // their results.
            m_ObjectService.SetObjectTimedOut(true);
            log(10590, "Object timeout expired\n");
            m_ObjectService.ObjectEvent().Pulse(10590);
            return;
        case TO_TRANSFER_CONNECT:
            m_Transfer.SetTransferResult("", "connect_timeout");
            log(10590, "Transfer - connect timeout expired\n");
            m_Transfer.TransferEvent().Pulse(10590);
            return;
        case TO_TRANSFER_MAXTIME:
            m_Transfer.SetTransferResult("", "maxtime_disconnect");
            log(10590, "Transfer - maxtime timeout expired\n");
            m_Transfer.TransferEvent().Pulse(10590);
            return;
        case TO_DTMF_INITIAL:
        case TO_DTMF_INTERDIGIT:
        case TO_DTMF_TERMINATOR:
            if (type == TO_DTMF_INITIAL) m_Digits.SetInitialTimerStarted(false);
            // The result text tells the recognition which of the three timers ran out: the wait
            // for the first key, for the next key or for the terminating key.
            m_Recognition.SetRecognitionResult(type == TO_DTMF_INITIAL      ? "timeout"
                                 : type == TO_DTMF_INTERDIGIT ? "timeoutInterdigit"
                                                              : "timeoutTerminator");
            // The recognition waits on the completion latch.
            m_Endpoints.CompletionEvent().Pulse(10590);
            return;
        case TO_MRCP_LAST_WAIT:
            m_Talk.SendLastPlayElement();
            return;
        case TO_RECORDING:
            if (m_Recording.IsRecording()) {
                // The mark is set before the stop is submitted, so that it is in place when the
                // channel reports the end of the recording.
                m_Recording.SetRecordTimedOut(true);
                Submit(CCR_STOP_MEDIA, 4);
                log(10590, "Killed recording due to timeout\n");
            }
            return;
        case TO_ENDPOINT_CHANGE:
            // If AbandonSpeakChange reports nothing to abandon, the timer came too late and the
            // talk queue is left as it is. Otherwise the queued speech is dropped and the wait for
            // its end released.
            if (!m_Endpoints.AbandonSpeakChange()) return;
            m_Talk.ClearTalkQueue();
            m_Talk.SpeechEndEvent().Pulse(10590);
            return;
        default:
            log(10590, "Unknown vxi session timeout %d\n", type);
    }
}

long VxiSession::ConvertTimeValue(const std::string& text) {
    char* end = nullptr;
    const long number = strtol(text.c_str(), &end, 10);
    const std::string unit = end != nullptr ? std::string(end) : std::string();
    // The result is in whole seconds and a bare number counts as milliseconds: "1500ms" and "1500"
    // both give 1, "3s" gives 3. An unknown unit is logged and the number returned unchanged.
    if (unit.empty() || unit == "ms") return number / 1000;
    if (unit == "s") return number;
    if (g_pLog != nullptr) g_pLog->log(LOG_WARNING, "Unknown time value '%s'\n", text.c_str());
    return number;
}

long VxiSession::GetVxiTimeoutValue(const std::string& text) {
    char* end = nullptr;
    const long number = strtol(text.c_str(), &end, 10);
    const std::string unit = end != nullptr ? std::string(end) : std::string();
    // Unlike ConvertTimeValue, the result is in milliseconds and a bare number counts as seconds:
    // "5" and "5s" give 5000, "700ms" gives 700.
    return unit.empty() || unit == "s" ? number * 1000 : number;
}

// ---------------------------------------------------------------------------
// Launches

VxiSession* VxiSession::Launch(TarnParameters* launch, TarnParameters* reply, bool startPage, std::string& result) {
    // Failure is the answer set in advance, so a path that returns early without its own reply
    // items still reports one.
    reply->m_Items = {"res=failure"};
    log(10590, "Launching, start %d\n", startPage ? 1 : 0);
    if (GetManager()->m_nClientState.load() == CLIENT_SHUTTING_DOWN) {
        reply->m_Items = {"res=shutdown"};
        log(10590, "Shutting down, will not launch\n");
        result = "shutdown";
        return nullptr;
    }
    auto* session = dynamic_cast<VxiSession*>(GetManager()->TransactionStart("", nullptr, nullptr));
    if (session == nullptr) {
        reply->m_Items = {"res=no-session"};
        log(10590, "No session for launch\n");
        result = "no session";
        return nullptr;
    }
    const std::map<std::string, std::string> values = ReadLaunchItems(this, launch->m_Items);
    auto value = [&](const char* key) {
        auto found = values.find(key);
        return found != values.end() ? found->second : std::string();
    };
    // The link is made in both directions: the launcher ends the launched session with itself, and
    // the launched one sends the termination text back when it ends. TransactionStart may return
    // this very session, and a link to itself is not made.
    if (value("hangup_handling") == "auto" && session != this) {
        m_Launches.AddLaunched(session);
        log(10590, "Added launched session %d\n", session->GetChannelNumber());
        session->m_Launches.SetLauncher(this, value("termination_event"));
        log(10590, "Launching auto session, te '%s'\n", value("termination_event").c_str());
    }
    log(10590, "Found session at %p, num %d, launching\n", static_cast<void*>(session), session->GetChannelNumber());
    result = session->StartLaunched(launch, startPage, reply);
    if (result == "ok") return session;
    // A page that could not start: no link stays, the session is free again.
    m_Launches.RemoveLaunched(session);
    // The launcher's link has to go before ClearAfterTransaction, which calls TerminateLaunched:
    // with the link still there, the termination text would be keyed into the launcher for a page
    // that did not start.
    session->m_Launches.TakeLauncher();
    session->ClearAfterTransaction();
    return nullptr;
}

std::string VxiSession::StartLaunched(TarnParameters* launch, bool startPage, TarnParameters* reply) {
    const std::map<std::string, std::string> values = ReadLaunchItems(this, launch->m_Items);
    RemoteService handler;
    // The call handler is looked up before anything is changed, so without one the session keeps
    // its state and the caller's reply stays "res=failure".
    if (GetManager()->FindRemote({"CallHandler"}, handler, this, false) == nullptr) {
        log(10590, "!No reply service, launch fails\n");
        return "no reply";
    }
    log(10590, "Launched session at %p, num %d\n", static_cast<void*>(this), GetChannelNumber());
    auto page = values.find("page");
    CallCopies copies = GetCallCopies();
    copies.page = page != values.end() ? page->second : std::string();
    SetCallCopies(copies);
    m_bStartPage = startPage;
    m_bLaunched = true;
    if (startPage) AllowStartPageQuiet();
    if (TarnUtils::ToLower(m_pVxiClient->GetConfig("Cookies")) != "false") {
        VXIinetInterface* inet = m_Resources.inet;
        if (inet != nullptr && inet->SetCookieJar != nullptr) {
            // An empty jar replaces the one in use, so cookies collected by an earlier page on
            // this channel are not sent by the new one. The setting "false" for Cookies skips
            // this.
            VXIVector* jar = VXIVectorCreate();
            inet->SetCookieJar(inet, jar);
            VXIVectorDestroy(&jar);
        }
    }
    const std::string lastDestination = m_Transfer.GetLastTransferDest();
    {
        std::lock_guard<std::mutex> hold(m_VariablesLock);
        for (const auto& [name, text] : values) m_Variables[name] = text;
        // Written after the launch items, so the session's own value replaces an item of the same
        // name.
        m_Variables["last_transfer_destination"] = lastDestination;
    }
    log(10590, "======================= Launched =========, start %d\n", startPage ? 1 : 0);
    log(10590, "Reply sess set to '%s'\n", handler.m_sName.c_str());
    SetReplyService(handler);
    auto* message = new ManagerMsg(MM_NEW_TRANSACTION, this);
    message->SetReqCapabilities({"CallHandler"});
    // A call handler without a free session refuses at once: the launch
    // answers "no session", and the refusal message that follows is
    // answered with it (it is not for the session to act on).
    m_Launches.SetRefusedLaunch(GetTransactionId());
    if (!GetManager()->FindAndSend(this, message)) {
        log(10590, "!No free session at the call handler '%s', launch fails\n", handler.m_sName.c_str());
        reply->m_Items = {"res=no-session"};
        return "no session";
    }
    // The call handler has accepted, so a refusal naming this transaction is from now on a real
    // one that RefuseTransaction acts on.
    m_Launches.SetRefusedLaunch("");
    m_Endpoints.Fire(VxiStateEvent::PageLaunched);
    log(10590, "Launched page '%s' on %d\n", copies.page.c_str(), GetChannelNumber());
    // The pulse wakes the thread that waits for a page. It must stay behind the steps that store
    // the page, the variables and the reply service, because the page may start to read them at
    // once.
    m_PageRequest.Pulse(10590);
    reply->m_Items = {"res=ok", "session=" + std::to_string(GetChannelNumber()), "trans=" + GetTransactionId()};
    return "ok";
}

void VxiSession::AllowStartPageQuiet() {
    // A start page may wait as long as it likes: its channel does not count
    // as inactive before the limit, which its transaction's end clears.
    const long limit = tarn::plat::Clock::WallSeconds() + kStartPageQuietHours * 3600L;
    if (ClassChannel* channel = GetChannel()) channel->m_nInactivityLimit = limit;
    m_nLastActivity = limit;
    log(10524, "Setting inactivity time + %d hours to %ld for start session\n", static_cast<int>(kStartPageQuietHours),
        limit);
}

void VxiSession::TerminateLaunched() {
    // Taking the list empties it. The method is called from several steps of the end, and a later
    // call then finds nothing; it also stops the recursion when a launched session's end leads
    // back to its launcher.
    const std::vector<VxiSession*> launched = m_Launches.TakeLaunched();
    if (launched.empty()) log(10590, "No (more) launched sessions, nothing to terminated\n");
    for (VxiSession* session : launched) {
        if (session == this) {
            log(10590, "!Launched ourselves? Doing nothing.\n");
            continue;
        }
        log(10590, "Requesting end of the launched session %d\n", session->GetChannelNumber());
        session->RequestEndTrans();
    }
    const auto [launcher, text] = m_Launches.TakeLauncher();
    // Nothing is sent when nobody launched this session, when no termination text was given or
    // when the launcher's own transaction is over.
    if (launcher == nullptr || text.empty() || !launcher->m_bInTransaction) return;
    log(10590, "Launched by %d, sending them '%s' by one\n", launcher->GetChannelNumber(), text.c_str());
    // Digits the launcher collected before are dropped, so the termination text stands alone. Its
    // characters then go in one by one, just as keys pressed by a caller would.
    launcher->Digits().ClearDigits();
    for (char key : text) {
        log(10590, "Launched by %d, sending them '%c'\n", launcher->GetChannelNumber(), key);
        m_pVxiClient->HandleDigitAvailable(launcher, key);
    }
}

void VxiSession::InsertDtmf(int index, const std::string& digits) {
    VxiSession* target = nullptr;
    {
        // The session lock covers the lookup in the list only. The digits are handled after it is
        // released, so their handling does not run under the manager's lock. An index out of range
        // or a session of another type leaves target null, logged as result 1.
        TarnLockHold hold(GetManager()->GetSessionLock(), kInsertTag);
        const std::vector<VeskSession*> sessions = GetManager()->GetSessions();
        if (index >= 0 && index < static_cast<int>(sessions.size())) target = dynamic_cast<VxiSession*>(sessions[index]);
    }
    if (target != nullptr) {
        for (char key : digits) {
            target->log(10590, "Received dtmf %c from external\n", key);
            target->GetVxiClient()->HandleDigitAvailable(target, key);
        }
    }
    log(10590, "Sent %s to external, result %d\n", digits.c_str(), target != nullptr ? 0 : 1);
}

void VxiSession::MergeXMLIntoSessVars(const std::string& xml) {
    const std::map<std::string, std::string> pairs = VxiCallData::ReadAttributes(xml);
    size_t count = 0;
    {
        std::lock_guard<std::mutex> hold(m_VariablesLock);
        // The prefix keeps the attributes apart from launch items of the same name: "coder" is
        // stored as "session.coder".
        for (const auto& [name, value] : pairs) m_Variables["session." + name] = value;
        count = m_Variables.size();
    }
    auto coder = pairs.find("coder");
    if (coder != pairs.end()) {
        // The coder's name is kept under m_DataLock, taken after m_VariablesLock was released, so
        // the two are not held together here. GetCoderName below takes m_DataLock itself and must
        // be called outside this block.
        std::lock_guard<std::mutex> hold(m_DataLock);
        m_sCoderName = coder->second;
    }
    log(10590, "Added %d variables, count now is %d\n", static_cast<int>(pairs.size()), static_cast<int>(count));
    log(10590, "Current coder set to '%s'\n", GetCoderName().c_str());
}

int VxiSession::ExecuteExternal(const std::string& operation, const std::vector<std::string>& items) {
    // Returns 1 only when a transfer was submitted; another operation, a wrong number of items or
    // a wrong transaction gives 0.
    if (operation != "Transfer") return 0;
    if (items.size() != 2) {
        log(10590, "!Wrong number of items in external transfer request - %d\n", static_cast<int>(items.size()));
        return 0;
    }
    // The first item names the transaction the request was meant for. A request that arrives after
    // the call has changed must not transfer the new caller.
    if (items[0] != GetTransactionId()) {
        log(10590, "!Trans id mismatch, external transfer for '%s'\n", items[0].c_str());
        return 0;
    }
    // The digits and the destination are stored before the transfer is submitted, so they are in
    // place when the channel acts on it. StartLaunched later hands the destination to the next
    // page as last_transfer_destination.
    m_Transfer.SetPostTransferDigits("994*650#");
    m_Transfer.SetLastTransferDest(items[1]);
    Submit(CCR_TRANSFER, {"TransferBlind", items[1], "vesk@", "aai", "5:10"});
    return 1;
}
