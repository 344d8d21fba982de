// The call session of one channel of the VoiceXML service: it lives as
// long as the client and serves one call (transaction) after another. It
// keeps the transaction, the session's own interpreter and its thread, the
// logs and the copies of the call's data, and owns the parts that keep the
// rest: what the call says (VxiTalk), its keys and grammars (VxiDigits),
// its speech endpoints and state (VxiEndpoints), its recognizer state
// (VxiRecognition), its recording (VxiRecording), the audio sockets of a
// remote call handler (VxiAudioSockets), the object service an object
// waits for (VxiObjectService), its launches (VxiLaunches) and its
// transfer (VxiTransfer). Its own
// state is private; callers reach a part's methods through the part.
//
// Threads: interface calls come on the session's interpreter thread;
// channel events on the channel's thread; timers on the client's timer
// thread; audio on a streamer thread. Each shared member has its own lock
// (named beside it); RequestEndTrans releases every latch, and every
// waiter looks at the hang-up flag when it wakes. The session's locks are
// leaves; the parts keep their own (VxiTalk's two in their order).
#pragma once

#include <atomic>
#include <cstdarg>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ClassSession.h"
#include "LogLevel.h"
#include "RemoteService.h"
#include "VxiAudioSockets.h"
#include "VxiDigits.h"
#include "VxiEndpoints.h"
#include "VXIinterpreter.h"
#include "VxiLatch.h"
#include "VxiLaunches.h"
#include "VxiObjectService.h"
#include "VxiRecognition.h"
#include "VxiRecording.h"
#include "VxiTalk.h"
#include "VxiTransfer.h"

class ClassPlayElement;
class TarnParameters;
class VeskLog;
class VeskVxiLog;
class VeskVxiObject;
class VeskVxiPrompt;
class VeskVxiRec;
class VeskVxiTel;
class VxiClient;
class VxiStreamer;
class VxiTalkItem;
class VxiThread;
class VxiWaveData;

class CHANBRIDGE_API VxiSession : public ClassSession {
public:
    // Session time-out kinds (the timer id is kind + channel * 1000).
    enum Timeout {
        TO_ALL = 1,
        TO_FILLER = 3,
        TO_FILLER_BARGEABLE = 4,
        TO_OBJECT = 5,
        TO_TRANSFER_CONNECT = 6,
        TO_TRANSFER_MAXTIME = 7,
        TO_DTMF_INITIAL = 8,
        TO_DTMF_INTERDIGIT = 9,
        TO_DTMF_TERMINATOR = 10,
        TO_MRCP_LAST_WAIT = 11,
        TO_RECORDING = 12,
        TO_ENDPOINT_CHANGE = 13,  // a synthesizer change that takes too long
        TO_START_PAGE = 14,       // the start page runs again
    };

    // Takes the channel over (the session that was there gives it up);
    // makes the session's log, its interpreter resources and interface
    // objects. The interpreter and the thread are the client's to make.
    VxiSession(VxiClient* client, ClassChannel* channel);
    ~VxiSession() override;

    std::string GetSessionInfo() override;
    void TransactionEnd() override;
    void TransactionNew() override;
    size_t GetSize() override { return sizeof(VxiSession); }
    void TimeoutExpired(ClassSessionTimeoutType type, const std::string& comment) override;
    int ExecuteExternal(const std::string& operation, const std::vector<std::string>& items) override;
    // "vxi" for the session's interpreter thread, else "".
    std::string GetThreadName(long threadId) const;

    VxiClient* GetVxiClient() const { return m_pVxiClient; }

    // The session's numbered log line: the marker, the flag string, "-" and
    // the message ('~' verbose, '!' warning, otherwise information).
    void log(int number, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void vlog(int number, const char* format, va_list args);
    // Whether a line of that number and level is written: a caller whose
    // arguments cost something builds them only then.
    bool Logs(int number, LogLevel level) const;
    VeskLog* GetLog() const { return m_pLog; }
    VeskVxiLog* GetVxiLog() const { return m_pVxiLog.get(); }
    std::string FlagString() const;

    // ---- Interpreter ----
    VXIresources* GetResources() { return &m_Resources; }
    VXIinterpreterInterface* GetInterpreter() const { return m_pInterpreter; }
    void SetInterpreter(VXIinterpreterInterface* interpreter) { m_pInterpreter = interpreter; }
    VxiThread* GetThread() const { return m_pThread.get(); }
    void SetThread(std::unique_ptr<VxiThread> thread);
    // Stops the interpreter thread and frees the interpreter and its
    // resources; more calls do nothing. Before the client's parts go.
    void Shutdown();
    // Its first half: the session leaves its streamer, a page that runs is
    // told the line is gone, every wait is released and the interpreter
    // thread ends (joined). The interfaces and the interpreter stay.
    void StopThread();
    // Asks the interpreter to stop, once per transaction.
    void StopInterpreter();

    // ---- Transactions (call session object) ----
    void RequestEndTrans();
    void ClearAfterTransaction();
    // The peer refused a new transaction; a refusal naming a transaction
    // the session no longer serves, or one its launch answered, is let be.
    void RefuseTransaction(ManagerMsg* message, const std::string& kind);
    void SendPageResult();
    // The channel's current event to the object service the session waits
    // for (its name, then its items).
    void RelayToObject(ClassChannel* channel, int event);
    // The page result items of request 33 after "var1=VxmlExit" (tests).
    static std::vector<std::string> PageResultItems(int code, int kind, const std::string& text,
                                                    std::vector<std::string>* malformed = nullptr);

    // ---- Values ----
    static std::string GetVxiValue(const VXIValue* value, bool encode);
    static std::string GetVXIMapAsString(const VXIMap* map);
    static std::string GetVXIVectorAsString(const VXIVector* vector);
    // Header lines of the properties named in the key table.
    static std::string ConvertProperties(const VXIMap* properties, const std::map<std::string, std::string>& keys);
    static void UpdateResultStats(const std::string& result);
    static void PrintResultStats();
    static std::map<std::string, long> GetResultStats();
    static std::string GetProperty(const VXIMap* properties, const wchar_t* key);

    // ---- What the session says ----
    VxiTalk& Talk() { return m_Talk; }
    const VxiTalk& Talk() const { return m_Talk; }

    // ---- Speech endpoints, recognition and recording ----
    VxiEndpoints& Endpoints() { return m_Endpoints; }
    const VxiEndpoints& Endpoints() const { return m_Endpoints; }
    VxiRecognition& Recognition() { return m_Recognition; }
    const VxiRecognition& Recognition() const { return m_Recognition; }
    VxiRecording& Recording() { return m_Recording; }
    const VxiRecording& Recording() const { return m_Recording; }
    // The audio sockets a streamer serves for a remote call handler.
    VxiAudioSockets& AudioSockets() { return m_AudioSockets; }
    const VxiAudioSockets& AudioSockets() const { return m_AudioSockets; }
    // The object service an object of the page waits for.
    VxiObjectService& ObjectService() { return m_ObjectService; }
    const VxiObjectService& ObjectService() const { return m_ObjectService; }
    // The transfer of the call.
    VxiTransfer& Transfer() { return m_Transfer; }
    static bool GetResponseData(const std::string& packet, int& requestId, int& status, std::string& eventName,
                                std::string& requestState, std::string& body, VxiSession* session = nullptr);

    // ---- Digits, timers, launches ----
    VxiDigits& Digits() { return m_Digits; }
    static long ConvertTimeValue(const std::string& text);
    static long GetVxiTimeoutValue(const std::string& text);
    // A free session runs the page the launch items name ("page=..."):
    // the launched session, or null with the reason in result.
    VxiSession* Launch(TarnParameters* launch, TarnParameters* reply, bool startPage, std::string& result);
    std::string StartLaunched(TarnParameters* launch, bool startPage, TarnParameters* reply);
    void TerminateLaunched();
    // The start page's channel may stay quiet for 100,000 hours.
    void AllowStartPageQuiet();
    // Each digit to the session at index of the manager's list.
    void InsertDtmf(int index, const std::string& digits);
    void MergeXMLIntoSessVars(const std::string& xml);

    // ---- Grammars and recognition (the recognizer interface) ----
    // The transaction is over (or the line gone): nothing more is loaded,
    // recognized or recorded.
    bool TransactionEnded() const { return !m_bInTransaction || m_bHangup; }

    // ---- Requests to the channel ----
    void Submit(int request, const std::vector<std::string>& items, const std::string& modifier = "");
    void Submit(int request, int value);

    // ---- Call data kept for the interpreter thread (copies of the
    // channel's; m_DataLock) ----
    struct CallCopies {
        std::string ani;
        std::string dnis;
        std::string uui;
        std::string page;
    };
    CallCopies GetCallCopies();
    void SetCallCopies(const CallCopies& copies);
    std::map<std::string, std::string> GetConnectData();
    void SetConnectData(std::map<std::string, std::string> data);
    std::map<std::string, std::string> GetVariables();
    void SetVariable(const std::string& name, const std::string& value);

    // The service that offered the call (its new transaction's sender).
    std::optional<RemoteService> GetReplyService();
    void SetReplyService(std::optional<RemoteService> service);

    // ---- Texts (m_DataLock) ----
    std::string GetPageResult();
    void SetPageResult(const std::string& text);
    std::string GetCoderName();

    // ---- Flags and numbers of the call ----
    bool IsInPage() const { return m_bInPage.load(); }
    void SetInPage(bool value) { m_bInPage = value; }
    bool IsHangup() const { return m_bHangup.load(); }
    void SetHangup(bool value) { m_bHangup = value; }
    bool IsDropped() const { return m_bDropped.load(); }
    void SetDropped(bool value) { m_bDropped = value; }
    bool IsEndHandled() const { return m_bEndHandled.load(); }
    void SetEndHandled(bool value) { m_bEndHandled = value; }
    bool IsStopRequested() const { return m_bStopRequested.load(); }
    bool IsCc() const { return m_bCc.load(); }
    void SetCc(bool value) { m_bCc = value; }
    bool IsCallRecording() const { return m_bCallRecording.load(); }
    void SetCallRecording(bool value) { m_bCallRecording = value; }
    bool ExchangeCallRecording(bool value) { return m_bCallRecording.exchange(value); }
    bool IsNativeBeep() const { return m_bNativeBeep.load(); }
    void SetNativeBeep(bool value) { m_bNativeBeep = value; }
    bool IsStartPage() const { return m_bStartPage.load(); }
    void SetStartPage(bool value) { m_bStartPage = value; }
    bool IsLaunched() const { return m_bLaunched.load(); }
    void SetLaunched(bool value) { m_bLaunched = value; }
    long GetSynthInitTime() const { return m_nSynthInitTime.load(); }
    void SetSynthInitTime(long value) { m_nSynthInitTime = value; }
    long GetRecogInitTime() const { return m_nRecogInitTime.load(); }
    void SetRecogInitTime(long value) { m_nRecogInitTime = value; }
    int GetPageResultCode() const { return m_nPageResultCode.load(); }
    void SetPageResultCode(int value) { m_nPageResultCode = value; }
    int GetPageResultKind() const { return m_nPageResultKind.load(); }
    void SetPageResultKind(int value) { m_nPageResultKind = value; }
    // ---- Wait events ----
    VxiLatch& RefusalEvent() { return m_RefusalEvent; }
    VxiLatch& PageRequest() { return m_PageRequest; }

private:
    // Writes a line vlog let through. The text's buffer lies in this frame
    // only: a line its level leaves out touches no stack below vlog's (a
    // session thread keeps resident every page its own stack reached).
    __attribute__((noinline)) void WriteLine(int number, char marker, const char* format, va_list args);
    // True when the refusal of that transaction is not this session's to act on.
    bool RefusalAnswered(const std::string& transaction);
    bool InPageCheck(const char* what);
    void TimeoutLine(int type, const std::string& text);

    VxiClient* m_pVxiClient;
    std::unique_ptr<VeskVxiLog> m_pVxiLog;
    VeskLog* m_pLog = nullptr;
    VXIresources m_Resources{};
    VXIinterpreterInterface* m_pInterpreter = nullptr;
    std::unique_ptr<VxiThread> m_pThread;
    std::unique_ptr<VeskVxiPrompt> m_pPrompt;
    std::unique_ptr<VeskVxiTel> m_pTel;
    std::unique_ptr<VeskVxiRec> m_pRec;
    std::unique_ptr<VeskVxiObject> m_pObject;
    bool m_bShutDown = false;
    bool m_bThreadStopped = false;


    std::mutex m_DataLock;  // the texts and copies below
    CallCopies m_Copies;
    std::string m_sCoderName;
    std::string m_sPageResult;


    std::optional<RemoteService> m_ReplyService;  // m_DataLock
    VxiEndpoints m_Endpoints{*this};
    VxiDigits m_Digits;
    VxiTalk m_Talk{*this};
    VxiRecognition m_Recognition{*this};
    VxiRecording m_Recording{*this};
    VxiAudioSockets m_AudioSockets{*this};
    VxiObjectService m_ObjectService;
    VxiLaunches m_Launches;
    VxiTransfer m_Transfer;

    std::mutex m_VariablesLock;
    std::map<std::string, std::string> m_Variables;
    std::mutex m_CallDataLock;
    std::map<std::string, std::string> m_CallData;


    // ---- Wait events ----
    VxiLatch m_RefusalEvent;      // an operation waits for a resource
    VxiLatch m_PageRequest;       // the interpreter thread's

    // ---- Flags ----
    std::atomic<bool> m_bInPage{false};
    std::atomic<bool> m_bHangup{false};
    std::atomic<bool> m_bDropped{false};
    std::atomic<bool> m_bEndHandled{false};
    std::atomic<bool> m_bStopRequested{false};
    std::atomic<bool> m_bCc{false};
    std::atomic<bool> m_bCallRecording{false};
    std::atomic<bool> m_bNativeBeep{false};
    std::atomic<bool> m_bStartPage{false};
    std::atomic<bool> m_bLaunched{false};

    // ---- Numbers ----
    std::atomic<long> m_nSynthInitTime{0};
    std::atomic<long> m_nRecogInitTime{0};
    std::atomic<int> m_nPageResultCode{0};
    std::atomic<int> m_nPageResultKind{0};
};
