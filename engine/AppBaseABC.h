// The application plug-in interface: the operations through which a
// channel's commands act on the telephony side. A plug-in derives from it
// and its "CreateObject" factory makes one object per channel (primary) and
// optionally a second one (secondary).
//
// The base also keeps a process-wide, table-driven local state machine for
// multi-step operations: rows (state, event) -> (handler, next state).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "BroxChannel.h"
#include "BroxTypes.h"

class ThreadABC;
class VruLog;

class BROX_API AppBaseABC {
public:
    // The application's status; GetAppStatus names it.
    enum Status { Unused = 1, NotReady = 2, OnHook = 3, OffHook = 4, Operation = 5, ProviderError = 6 };
    // The values that the commands pass (KILL, CONFERENCE, VXML).
    // What KILL stops: a voice operation or a stream recording.
    enum KillType : int { KILL_VOICE = 1, KILL_STREAM = 2 };
    // CONFERENCE operations: Establish, Close, Add, Remove; 0 for any other word.
    enum CAType : int { CA_NONE = 0, CA_CREATE = 1, CA_DESTROY = 2, CA_ADD = 3, CA_REMOVE = 4 };
    enum VxmlOperation : int { VXML_START = 1, VXML_STOP = 2 };
    enum LocalState : int { LS_NONE = 0, LS_ANY = 2 };
    enum LocalEvent : int { LE_NONE = 0, LE_DEFAULT = 1 };

    typedef void (*LocalHandler)(AppBaseABC* app);
    struct LocalSMEntry {
        int state = 0;
        int event = 0;
        LocalHandler handler = nullptr;
        int next = 0;  // 0: keep the current state
    };

    explicit AppBaseABC(BroxChannel* channel);
    virtual ~AppBaseABC();
    AppBaseABC(const AppBaseABC&) = delete;
    AppBaseABC& operator=(const AppBaseABC&) = delete;

    // ---- Operations; the bool ones return true when the operation was
    // started or done. Completion reaches the channel's current command as
    // an engine event on the channel's worker thread. ----
    virtual void StopStreaming() {}
    virtual const std::string GetAppStatus() const;
    virtual void StartStreaming() {}
    virtual void FullStop() {}
    virtual bool Kill(KillType type) = 0;
    virtual bool Hangup(std::string how) = 0;
    virtual bool Answer() = 0;
    virtual bool TransferCall(std::string destination) = 0;
    virtual bool Dial(std::string digits) = 0;
    virtual bool MakeCall(std::string ani, std::string dnis) = 0;
    virtual bool PlayPrompts(std::string prompts, int flags) = 0;
    virtual bool Record(std::string message, std::string terminators, std::string maxTime) = 0;
    virtual bool Recognize(std::string grammar, std::string format) = 0;
    virtual bool GetDigits(int count, int timeout, bool clear) = 0;
    virtual bool WaitCall() = 0;
    virtual bool SendFax(std::string file, std::string format, std::string pages, std::string resolution,
                         bool notStreamed) = 0;
    virtual bool ReceiveFax(std::string file, std::string format, bool notStreamed) = 0;
    virtual bool PlayStream(int kind, std::string source) = 0;
    virtual bool WaitEvent() { return true; }
    virtual bool Route(std::string a, std::string b, std::string c, std::string d, std::string e,
                       std::string f) = 0;
    virtual bool Cleanup() = 0;
    virtual bool StopNotEndingOperation() { return false; }
    // The worker thread's loop: calls worker->PerformActions() until it
    // returns true (and waits between rounds, see ThreadABC::WaitForWork).
    virtual bool Run(ThreadABC* worker) = 0;
    virtual bool Conference(CAType action, long id, std::string party, bool& result, std::string extra, int a,
                            int b) = 0;
    virtual bool RecordStream(int kind, bool a, bool b, int c, bool d) = 0;
    virtual bool HandleVxml(VxmlOperation operation, std::string a, std::string b, std::string c,
                            std::string d) = 0;
    virtual void SetLocalState(LocalState state) {}
    virtual void ProcessUserCommand(std::string command) {}

    // ---- Local state machine ----
    // Stores the row under state x 1000 + event (replacing that slot).
    static void AddLocalEvent(LocalState state, LocalEvent event, LocalHandler handler, LocalState next);
    // Looks up (state, event), then (2, event), then (state, 1); runs the
    // row's handler. False when no row applies or the row has no handler.
    bool HandleLocalEvent(LocalEvent event);
    static void PrintLocalSM();
    // Number of rows (tests and diagnostics).
    static size_t LocalSMSize();

    void StreamCallState(BroxChannel::StreamCallPhase phase, const char* text);
    static std::string GetVersion() { return ""; }
    static void Replace(std::string& text, const std::string& sought, const std::string& replacement);

    // ---- Accessors ----
    BroxChannel* GetChannel() const { return m_pChannel; }
    int GetStatus() const { return m_nStatus.load(); }
    void SetStatus(int status) { m_nStatus = status; }
    int GetStatusAtCommandStart() const { return m_nStatusAtCmdStart; }
    void SetStatusAtCommandStart(int status) { m_nStatusAtCmdStart = status; }
    // 0: a simulated application (commands arm no time-outs for it).
    int GetKind() const { return m_nKind; }
    LocalState GetLocalStateValue() const { return m_LocalState.load(); }
    void SetLocalStateValue(LocalState state) { m_LocalState = state; }
    VruLog* GetLog() const { return m_pLog; }
    static int GetRefCount() { return m_ref_ctr.load(); }
    static const char* GetStatusName(int status);
    // Why the application raises its next E_ERROR (set on any thread just
    // before the event; the channel's worker takes it with the event).
    void SetErrorReason(const std::string& reason);
    // The reason set, cleared; "" when none was given.
    std::string TakeErrorReason();

    // Set by an application once it has filled the table.
    static std::atomic<bool> m_bStaticsInitialized;
    static std::atomic<int> m_nBuildNumber;
    static void* m_stream_parm;

protected:
    BroxChannel* m_pChannel = nullptr;
    std::atomic<int> m_nStatus{NotReady};
    int m_nStatusAtCmdStart = NotReady;
    int m_nKind = 0;
    // Written on the worker; read by channel log lines of any thread.
    std::atomic<LocalState> m_LocalState{LS_NONE};
    VruLog* m_pLog = nullptr;
    // For the applications' use.
    int m_nAppInt1 = 0;
    int m_nAppInt2 = 0;
    int m_nAppInt3 = 0;
    std::string m_sAppText;

    static std::atomic<int> m_ref_ctr;

private:
    std::mutex m_ErrorReasonMutex;
    std::string m_sErrorReason;
    // Guards m_local_sm; never held while a handler runs.
    static std::mutex m_LocalSMMutex;
    static std::map<int, LocalSMEntry> m_local_sm;
};

