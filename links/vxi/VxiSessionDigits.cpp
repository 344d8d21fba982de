// The digits a session received, its timers, the time values of prompt and
// recognition properties, pages launched on a session from outside with
// the hang-up link between launcher and launched, the call data merged
// into session variables, and the external transfer request.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "ClassChannel.h"
#include "ClassGlobals.h"
#include "Manager.h"
#include "ManagerMsg.h"
#include "TarnLockHold.h"
#include "TarnLog.h"
#include "TarnParameters.h"
#include "TarnUtils.h"
#include "VXIinet.h"
#include "VxiCallData.h"
#include "VxiClient.h"
#include "VxiSession.h"
#include "VxiThread.h"
#include "platform/Clock.h"

namespace {

// The pause follows each digit SubmitAccumulatedDigits sends, the last one included, so sending
// ten queued digits takes at least 700 ms.
constexpr int kDigitSpacingMs = 70;
constexpr int kInsertTag = 3267;
// The limit is in hours and is multiplied by 3600 where it is used: 100000 hours are 360000000
// seconds, over eleven years.
constexpr long kStartPageQuietHours = 100000;

// "name=value" items, encoded runs decoded.
std::map<std::string, std::string> ReadLaunchItems(VxiSession* session, const std::vector<std::string>& items) {
    std::map<std::string, std::string> values;
    for (const std::string& item : items) {
        // Decoding comes before the split, so an '=' that comes out of the decoding can act as the
        // separator too.
        const std::string text = TarnUtils::w2s(TarnUtils::t2w(item));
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
// Digits

void VxiSession::AddDigit(char digit) {
    std::lock_guard<std::mutex> hold(m_DigitLock);
    m_sDigits += digit;
}

// Returns a copy made under the lock, so the caller can read it while further digits arrive.
std::string VxiSession::GetAllDigits() {
    std::lock_guard<std::mutex> hold(m_DigitLock);
    return m_sDigits;
}

// Reads the newest digit when last is set and the oldest otherwise, and takes it out of the buffer
// only when remove is set. An empty buffer gives the character code 0, which differs from the key
// '0', so callers can loop until they get 0.
char VxiSession::GetDigit(bool remove, bool last) {
    std::lock_guard<std::mutex> hold(m_DigitLock);
    if (m_sDigits.empty()) return 0;
    const char digit = last ? m_sDigits.back() : m_sDigits.front();
    if (remove) {
        if (last) {
            m_sDigits.pop_back();
        } else {
            m_sDigits.erase(0, 1);
        }
    }
    return digit;
}

size_t VxiSession::GetDigitsSize() {
    std::lock_guard<std::mutex> hold(m_DigitLock);
    return m_sDigits.size();
}

void VxiSession::ClearDigits() {
    std::lock_guard<std::mutex> hold(m_DigitLock);
    m_sDigits.clear();
}

// Code 0 stands for "no terminator" and is answered before the lock is taken. The digits stay in
// the buffer; TakeDigits is what removes them.
bool VxiSession::HaveTerminator(char digit) {
    if (digit == 0) return false;
    std::lock_guard<std::mutex> hold(m_DigitLock);
    return m_sDigits.find(digit) != std::string::npos;
}

// Takes digits from the front of the buffer in one locked step, so a digit arriving meanwhile
// lands either before or after the whole operation. A terminator of 0, or a maximum or exact of 0,
// switches that condition off. count tells how many digits stood before the terminator, or in the
// whole buffer without one, and it is not reduced by the two limits.
std::string VxiSession::TakeDigits(char terminator, int maximum, int exact, bool& terminated, int& count,
                                   size_t& left) {
    std::lock_guard<std::mutex> hold(m_DigitLock);
    const size_t at = terminator != 0 ? m_sDigits.find(terminator) : std::string::npos;
    terminated = at != std::string::npos;
    count = static_cast<int>(terminated ? at : m_sDigits.size());
    // The smaller of the two limits wins. With "12#34", terminator '#' and maximum 1, count is 2,
    // "1" is taken, the '#' is dropped, and "234" remains, so left is 3. Without limits "12" is
    // taken and "34" remains.
    int take = count;
    if (maximum != 0 && maximum < take) take = maximum;
    if (exact != 0 && exact < take) take = exact;
    const std::string taken = m_sDigits.substr(0, static_cast<size_t>(take));
    // The terminator goes first because its position was found in the unshortened buffer; removing
    // the taken digits before it would shift that position.
    if (terminated) m_sDigits.erase(at, 1);
    m_sDigits.erase(0, static_cast<size_t>(take));
    left = m_sDigits.size();
    return taken;
}

// Drains the buffer oldest digit first. Each GetDigit call locks for itself, so the sleep happens
// without the lock and AddDigit can append meanwhile; digits added during the loop are sent too.
// The calling thread is blocked until the buffer is empty.
void VxiSession::SubmitAccumulatedDigits() {
    for (char digit = GetDigit(true, false); digit != 0; digit = GetDigit(true, false)) {
        Submit(CCR_DIAL, {std::string(1, digit), "ServerOut"});
        log(10590, "Submitted intermediate digit '%c' to rec\n", digit);
        std::this_thread::sleep_for(std::chrono::milliseconds(kDigitSpacingMs));
    }
}

std::string VxiSession::GetRecognitionResult() {
    std::lock_guard<std::mutex> hold(m_RecognitionLock);
    return m_sRecognitionResult;
}

void VxiSession::SetRecognitionResult(const std::string& text) {
    std::lock_guard<std::mutex> hold(m_RecognitionLock);
    m_sRecognitionResult = text;
}

// ---------------------------------------------------------------------------
// Timers

void VxiSession::TimeoutExpired(ClassSessionTimeoutType type, const std::string& comment) {
    log(10590, "Session timeout %d, '%s'\n", type, comment.c_str());
    // Handled ahead of the in-page test, which would otherwise drop this timeout in a session that
    // has no page yet.
    if (type == TO_START_PAGE) {
        m_pVxiClient->LaunchStartPage(this);
        return;
    }
    if (!m_bInPage) {
        log(10590, "Not in page, timeout ignored\n");
        return;
    }
    switch (type) {
        case TO_FILLER:
        case TO_FILLER_BARGEABLE:
            FillerTimeout(type);
            return;
        case TO_OBJECT:
            // The flag is set before the pulse so the woken thread can tell a timeout from a
            // normal end.
            m_bObjectTimedOut = true;
            log(10590, "Object timeout expired\n");
            m_ObjectEvent.Pulse(10590);
            return;
        case TO_TRANSFER_CONNECT:
            SetTransferResult("", "connect_timeout");
            log(10590, "Transfer - connect timeout expired\n");
            m_TransferEvent.Pulse(10590);
            return;
        case TO_TRANSFER_MAXTIME:
            SetTransferResult("", "maxtime_disconnect");
            log(10590, "Transfer - maxtime timeout expired\n");
            m_TransferEvent.Pulse(10590);
            return;
        case TO_DTMF_INITIAL:
        case TO_DTMF_INTERDIGIT:
        case TO_DTMF_TERMINATOR:
            // Of the three digit timers, the initial one alone has a started flag; clearing it
            // lets the timer count as not running again.
            if (type == TO_DTMF_INITIAL) m_bInitialTimerStarted = false;
            SetRecognitionResult(type == TO_DTMF_INITIAL      ? "timeout"
                                 : type == TO_DTMF_INTERDIGIT ? "timeoutInterdigit"
                                                              : "timeoutTerminator");
            // The recognition waits on the completion latch.
            m_Endpoints.CompletionEvent().Pulse(10590);
            return;
        case TO_MRCP_LAST_WAIT:
            SendLastPlayElement();
            return;
        case TO_RECORDING:
            // A timer that expires after the recording has ended is ignored, so it cannot stop
            // media that belongs to something else.
            if (m_bRecording) {
                m_bRecordTimedOut = true;
                Submit(CCR_STOP_MEDIA, 4);
                log(10590, "Killed recording due to timeout\n");
            }
            return;
        case TO_ENDPOINT_CHANGE:
            // SetCurrentEndpoint arms this timer for a synthesizer change nobody waits on. If
            // there is no change left to abandon, the talk queue must stay as it is; otherwise the
            // queue is emptied and the waiter on the speech end is released.
            if (!m_Endpoints.AbandonSpeakChange()) return;
            ClearTalkQueue();
            m_SpeechEndEvent.Pulse(10590);
            return;
        default:
            log(10590, "Unknown vxi session timeout %d\n", type);
    }
}

// Gives whole seconds. A bare number counts as milliseconds here, unlike in GetVxiTimeoutValue,
// and the division drops the remainder: "1500" and "1500ms" give 1, "500ms" gives 0, "5s" gives 5.
// An unknown unit is logged and the number is returned unscaled; text without a leading number
// yields 0.
long VxiSession::ConvertTimeValue(const std::string& text) {
    char* end = nullptr;
    const long number = strtol(text.c_str(), &end, 10);
    const std::string unit = end != nullptr ? std::string(end) : std::string();
    if (unit.empty() || unit == "ms") return number / 1000;
    if (unit == "s") return number;
    if (g_pLog != nullptr) g_pLog->log(LOG_WARNING, "Unknown time value '%s'\n", text.c_str());
    return number;
}

// Gives milliseconds, with a bare number read as seconds: "5" and "5s" give 5000. With another
// unit the number passes unchanged, so "500ms" gives 500. The two converters differ both in the
// default unit and in the unit of the result and cannot be swapped.
long VxiSession::GetVxiTimeoutValue(const std::string& text) {
    char* end = nullptr;
    const long number = strtol(text.c_str(), &end, 10);
    const std::string unit = end != nullptr ? std::string(end) : std::string();
    return unit.empty() || unit == "s" ? number * 1000 : number;
}

// ---------------------------------------------------------------------------
// Launches

VxiSession* VxiSession::Launch(TarnParameters* launch, TarnParameters* reply, bool startPage, std::string& result) {
    // Set in advance for the paths that give no answer of their own, such as the "no reply" result
    // of StartLaunched.
    reply->m_Items = {"res=failure"};
    log(10590, "Launching, start %d\n", startPage ? 1 : 0);
    if (GetManager()->m_nClientState.load() == CLIENT_SHUTTING_DOWN) {
        reply->m_Items = {"res=shutdown"};
        log(10590, "Shutting down, will not launch\n");
        result = "shutdown";
        return nullptr;
    }
    // The cast also yields null for a session of another type, which is then answered like having
    // no session at all.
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
    // The link has two halves: the launcher lists the session in m_Launched, and the session
    // points back through m_pLauncher. Both are set before the page starts, so a page that ends at
    // once still finds its launcher. Each half is written under its own session's lock, one after
    // the other, so the two locks are not held together and two sessions cannot block each other
    // here.
    if (value("hangup_handling") == "auto" && session != this) {
        {
            std::lock_guard<std::mutex> hold(m_LaunchLock);
            m_Launched.push_back(session);
        }
        log(10590, "Added launched session %d\n", session->GetChannelNumber());
        {
            std::lock_guard<std::mutex> hold(session->m_LaunchLock);
            session->m_pLauncher = this;
            session->m_sTerminationEvent = value("termination_event");
        }
        log(10590, "Launching auto session, te '%s'\n", value("termination_event").c_str());
    }
    log(10590, "Found session at %p, num %d, launching\n", static_cast<void*>(session), session->GetChannelNumber());
    result = session->StartLaunched(launch, startPage, reply);
    if (result == "ok") return session;
    // A page that could not start: no link stays, the session is free again.
    {
        std::lock_guard<std::mutex> hold(m_LaunchLock);
        // Does nothing if no link was made, so this cleanup serves launches with and without
        // automatic hang-up.
        m_Launched.erase(std::remove(m_Launched.begin(), m_Launched.end(), session), m_Launched.end());
    }
    {
        std::lock_guard<std::mutex> hold(session->m_LaunchLock);
        session->m_pLauncher = nullptr;
        session->m_sTerminationEvent.clear();
    }
    session->ClearAfterTransaction();
    return nullptr;
}

// Runs on the launched session and prepares all that the page needs before anyone is told of it:
// page address, flags, cookies, variables and reply service. Then it asks for a call handler, and
// only when one accepts does it pulse the page request. Each return other than "ok" makes Launch
// undo the link and clear the session.
std::string VxiSession::StartLaunched(TarnParameters* launch, bool startPage, TarnParameters* reply) {
    const std::map<std::string, std::string> values = ReadLaunchItems(this, launch->m_Items);
    RemoteService handler;
    // Checked before any state of the session changes, so this failure leaves nothing behind from
    // this method.
    if (GetManager()->FindRemote({"CallHandler"}, handler, this, false) == nullptr) {
        log(10590, "!No reply service, launch fails\n");
        return "no reply";
    }
    log(10590, "Launched session at %p, num %d\n", static_cast<void*>(this), GetChannelNumber());
    auto page = values.find("page");
    CallCopies copies = GetCallCopies();
    // The copies are read, changed in the page alone and written back, which keeps their other
    // fields. A launch without a "page" item stores an empty page.
    copies.page = page != values.end() ? page->second : std::string();
    SetCallCopies(copies);
    m_bStartPage = startPage;
    m_bLaunched = true;
    if (startPage) AllowStartPageQuiet();
    // Unless the "Cookies" setting is "false" in any letter case, the session is given a newly
    // created, empty jar.
    if (TarnUtils::ToLower(m_pVxiClient->GetConfig("Cookies")) != "false") {
        VXIinetInterface* inet = m_Resources.inet;
        if (inet != nullptr && inet->SetCookieJar != nullptr) {
            VXIVector* jar = VXIVectorCreate();
            inet->SetCookieJar(inet, jar);
            VXIVectorDestroy(&jar);
        }
    }
    std::string lastDestination;
    {
        // The destination is copied out first, so the data lock is released before the variables
        // lock is taken.
        std::lock_guard<std::mutex> hold(m_DataLock);
        lastDestination = m_sLastTransferDest;
    }
    {
        std::lock_guard<std::mutex> hold(m_VariablesLock);
        // Launch items are stored under their plain names, whereas MergeXMLIntoSessVars puts
        // "session." in front. Existing variables of the same name are overwritten, and the last
        // transfer destination is written afterwards so that it wins over a launch item of that
        // name.
        for (const auto& [name, text] : values) m_Variables[name] = text;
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
    {
        std::lock_guard<std::mutex> hold(m_LaunchLock);
        // Set before the request goes out, because the refusal could arrive before FindAndSend
        // returns. It is cleared on success only; after a failure it has to stay so the refusal
        // can still be recognized.
        m_sRefusedLaunch = GetTransactionId();
    }
    if (!GetManager()->FindAndSend(this, message)) {
        log(10590, "!No free session at the call handler '%s', launch fails\n", handler.m_sName.c_str());
        reply->m_Items = {"res=no-session"};
        return "no session";
    }
    {
        std::lock_guard<std::mutex> hold(m_LaunchLock);
        m_sRefusedLaunch.clear();
    }
    m_Endpoints.Fire(VxiStateEvent::PageLaunched);
    log(10590, "Launched page '%s' on %d\n", copies.page.c_str(), GetChannelNumber());
    // Comes last, when page, variables and state are in place for the thread that wakes.
    m_PageRequest.Pulse(10590);
    reply->m_Items = {"res=ok", "session=" + std::to_string(GetChannelNumber()), "trans=" + GetTransactionId()};
    return "ok";
}

void VxiSession::AllowStartPageQuiet() {
    // A start page may wait as long as it likes: its channel does not count
    // as inactive before the limit, which its transaction's end clears.
    const long limit = tarn::plat::Clock::WallSeconds() + kStartPageQuietHours * 3600L;
    if (ClassChannel* channel = GetChannel()) channel->m_nInactivityLimit = limit;
    // Both times are moved into the future, so a check of either the channel or the session sees
    // no inactivity.
    m_nLastActivity = limit;
    log(10524, "Setting inactivity time + %d hours to %ld for start session\n", static_cast<int>(kStartPageQuietHours),
        limit);
}

// Cuts the hang-up link in both directions: sessions launched from here are asked to end, and the
// session that launched this one receives the termination event as key presses. Both halves are
// emptied while being read, so a second call finds nothing to do.
void VxiSession::TerminateLaunched() {
    std::vector<VxiSession*> launched;
    {
        std::lock_guard<std::mutex> hold(m_LaunchLock);
        // The swap empties the member under the lock and leaves the loop to work on a private
        // list, so RequestEndTrans is called without the lock held.
        launched.swap(m_Launched);
    }
    if (launched.empty()) log(10590, "No (more) launched sessions, nothing to terminated\n");
    for (VxiSession* session : launched) {
        if (session == this) {
            log(10590, "!Launched ourselves? Doing nothing.\n");
            continue;
        }
        log(10590, "Requesting end of the launched session %d\n", session->GetChannelNumber());
        session->RequestEndTrans();
    }
    VxiSession* launcher = nullptr;
    std::string text;
    {
        std::lock_guard<std::mutex> hold(m_LaunchLock);
        launcher = m_pLauncher;
        text = m_sTerminationEvent;
        m_pLauncher = nullptr;
        m_sTerminationEvent.clear();
    }
    // Nothing is sent without a launcher, without a termination_event, or when the launcher is no
    // longer in a transaction, where the keys would reach no call.
    if (launcher == nullptr || text.empty() || !launcher->m_bInTransaction) return;
    log(10590, "Launched by %d, sending them '%s' by one\n", launcher->GetChannelNumber(), text.c_str());
    // Older digits are discarded so that the launcher's buffer starts with the termination event.
    launcher->ClearDigits();
    for (char key : text) {
        log(10590, "Launched by %d, sending them '%c'\n", launcher->GetChannelNumber(), key);
        m_pVxiClient->HandleDigitAvailable(launcher, key);
    }
}

// Delivers keys to the session at the given place in the manager's list. A negative index, one
// past the end, or a session of another type leaves target null; the log then shows result 1
// instead of 0.
void VxiSession::InsertDtmf(int index, const std::string& digits) {
    VxiSession* target = nullptr;
    {
        // The session lock covers the lookup alone and is released before the keys are handled, so
        // digit processing does not run under it.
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

// Each attribute becomes a variable with the prefix "session.", so coder="x" is stored as
// "session.coder". Existing values are replaced. A "coder" attribute also updates the current
// coder name; without one, the earlier name stays.
void VxiSession::MergeXMLIntoSessVars(const std::string& xml) {
    const std::map<std::string, std::string> pairs = VxiCallData::ReadAttributes(xml);
    size_t count = 0;
    {
        std::lock_guard<std::mutex> hold(m_VariablesLock);
        for (const auto& [name, value] : pairs) m_Variables["session." + name] = value;
        count = m_Variables.size();
    }
    auto coder = pairs.find("coder");
    if (coder != pairs.end()) {
        std::lock_guard<std::mutex> hold(m_DataLock);
        m_sCoderName = coder->second;
    }
    log(10590, "Added %d variables, count now is %d\n", static_cast<int>(pairs.size()), static_cast<int>(count));
    log(10590, "Current coder set to '%s'\n", GetCoderName().c_str());
}

// Returns 1 once a transfer has been submitted and 0 for any other operation or a rejected
// request. The two items are the transaction id and the destination, in that order.
int VxiSession::ExecuteExternal(const std::string& operation, const std::vector<std::string>& items) {
    if (operation != "Transfer") return 0;
    if (items.size() != 2) {
        log(10590, "!Wrong number of items in external transfer request - %d\n", static_cast<int>(items.size()));
        return 0;
    }
    // The id must match the current transaction, so a late request meant for an earlier call
    // cannot transfer the present one.
    if (items[0] != GetTransactionId()) {
        log(10590, "!Trans id mismatch, external transfer for '%s'\n", items[0].c_str());
        return 0;
    }
    SetPostTransferDigits("994*650#");
    {
        std::lock_guard<std::mutex> hold(m_DataLock);
        // Remembered before the transfer is submitted; StartLaunched later publishes it as
        // last_transfer_destination.
        m_sLastTransferDest = items[1];
    }
    Submit(CCR_TRANSFER, {"TransferBlind", items[1], "vesk@", "aai", "5:10"});
    return 1;
}
