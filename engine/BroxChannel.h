// One call line of the engine. A channel carries the script position of its
// calls (script threads), its variables, loops and measuring timers, the
// messages received for it, and the application objects through which its
// commands act. Its worker thread owns it, and its script code runs only on
// that worker thread; other threads reach it through the worker's
// active-channel queue (AppendMessage, ThreadABC::PostChannelEvent).
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BroxTypes.h"
#include "CallRecord.h"
#include "ChannelVariables.h"
#include "EventAbstr.h"
#include "VruLog.h"

class AppBaseABC;
class BroxChannel;
class BroxMessage;
class Calculator;
class CommandABC;
class ExecutionThread;
class Loop;
class TarnLock;
class ThreadABC;
class VTimer;
struct ActiveChannelInfo;

// The factory every application plug-in exports as "CreateObject".
typedef AppBaseABC* (*AppFactory)(BroxChannel* channel, bool primary);

class BROX_API BroxChannel : public ChannelVariables {
public:
    enum Status { Unused = 0, Unusable = 1, NotReady = 2, Ready = 3, Running = 4, Stopping = 5, Starting = 6 };
    // Call phases of the call-monitor stream.
    enum StreamCallPhase { SCP_NONE = 0, SCP_START = 1, SCP_DATA = 2, SCP_COMMAND = 3, SCP_END = 4 };

    // A received stream block waiting to be played.
    struct PlayBuffer {
        std::vector<char> data;
        size_t position = 0;
        long serial = 0;
    };

    // Builds channel `number` of `worker`: loads the application plug-in
    // (once per process) and makes the applications. A missing plug-in or
    // factory ends the engine (code 3), a null primary application too
    // (code 2).
    BroxChannel(int number, ThreadABC* worker);
    ~BroxChannel() override;
    BroxChannel(const BroxChannel&) = delete;
    BroxChannel& operator=(const BroxChannel&) = delete;

    // ---- Log ----
    // "%04d %d %d %d " (number, status, application status, local state)
    // + the caller's text, written to the worker's log; errors and warnings
    // also go to the console and the remote monitor.
    void log(VruLog::LogLevel level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
    void vlog(VruLog::LogLevel level, const char* format, va_list args) const;
    void SetLogLevel(VruLog::LogLevel level);
    VruLog::LogLevel GetLogLevel() const { return static_cast<VruLog::LogLevel>(m_nLogLevel.load()); }
    VruLog* GetLog() const { return m_pLog; }

    // ---- Plug-in ----
    // Loads "lom_" + library + ".so" once per process and returns its
    // factory `function`; a failure ends the engine with code 3.
    static AppFactory GetObjectPtr(const std::string& library, const std::string& function);
    // Uses factory instead of a plug-in library (tests; null forgets it, and
    // the next channel loads the library).
    static void SetFactory(AppFactory factory);

    // ---- Status and console ----
    static std::string GetStatusName(const BroxChannel* channel, int status);
    int GetStatus() const { return m_nStatus.load(); }
    void SetStatus(int status) { m_nStatus = status; }
    // Console "start" (on the worker thread): Running, primary OnHook, runs command 0.
    void Start();
    void Stop();
    void LogStatus();
    void BroadcastBroxChannelStatus(bool force);
    void ReportCall(const char* text);
    int GetCallsLastStatPeriod();

    // ---- Variables ----
    void SetVariable(const char* name, const std::string& value);
    std::string GetVariable(const std::string& name) const override;
    std::map<std::string, std::string> GetVariables() const;
    void SetVariables(const std::map<std::string, std::string>& variables);
    void PrintVariables() const;

    // ---- Loops and timers ----
    Loop* AddLoop(const std::string& name, const std::string& destination, int count);
    void RemoveLoop(const std::string& name);
    VTimer* AddTimer(const std::string& name, int buckets, int low, int high);
    VTimer* GetTimer(const std::string& name) const;
    // The timers are read by the status pages' thread too (under their mutex);
    // a timer, once made, lives as long as the channel.
    int GetTimerCount() const;
    std::string GetTimerName(unsigned position) const;
    void DisplayTimers() const;
    static bool ModifierPresent(const BroxChannel* channel, const std::string& modifier, bool global);

    // ---- Script flow ----
    void SetCurrentContext(ExecutionThread* thread, EventAbstr::Event event);
    bool SetCurrentContext(EventAbstr::Event event, bool& found);
    void SetEvtHandler(EventAbstr::Event event, ExecutionThread* thread);
    ExecutionThread* GetExecThread(EventAbstr::Event event) const;
    void RemoveEvents(const std::string& threadName);
    // An application's completion, on the worker: source becomes the
    // event's source, a script thread registered for the event takes it
    // (else the current one, "main" when none), and the thread's command
    // gets the event. E_ERROR sends the call to "BROXError" instead. False
    // when no command was there to take it.
    bool DeliverApplicationEvent(AppBaseABC* source, EventAbstr::Event event);
    // Launches the script threads of the command's BranchOn option.
    bool StartThreads(const CommandABC* command);
    // Jumps to label through a temporary GOTO (to "BROXEndCall" when no
    // command carries the label). False only when no GOTO could be made.
    bool TransferInternal(const std::string& label);
    void PushReturnLabel(const std::string& label);
    std::string PopReturnLabel();
    void ResetCall();
    void ResetCallError(const std::string& reason);
    void IncrementErrorCount();
    void TimeoutExpired(ExecutionThread* thread, int64_t serial, bool backstop);
    // Removes a launched script thread from the channel (its event
    // registrations too) and deletes it; when it was current, "main"
    // becomes current. False when the thread is not the channel's or is
    // "main".
    bool DeleteScriptThread(ExecutionThread* thread);

    // ---- Messages (AppendMessage runs on service threads) ----
    // A channel holds at most this many messages (and stream blocks) its
    // script has not taken; beyond it new ones are dropped with a log line.
    static constexpr size_t kMaxQueuedMessages = 1000;
    // Takes ownership of message and buffer; queues info on the worker.
    // False when the channel's queue was full and the message dropped.
    bool AppendMessage(BroxMessage* message, const ActiveChannelInfo& info, PlayBuffer* buffer);
    void ProcessQueuedMessage(const CommandABC* command);
    size_t GetMessageCount() const;
    size_t GetPlayListSize() const;

    // ---- Streaming (call monitor) ----
    static void StreamData(const char* data, int length, StreamCallPhase phase);
    // A received stream block (service thread): sets the announcing entry's
    // event (30 last block, 31 more) and makes the play buffer from the
    // block's audio; false (entry dropped) when the channel's stream state
    // takes no blocks. BroxChannelStream.cpp.
    bool CreatePlayBuffer(ActiveChannelInfo& info, PlayBuffer*& buffer, const BroxMessage& block);
    // Turns the call monitor on for channel number (address: the player's
    // host) or off (address "stop"); console "stream".
    static void StartStreaming(int number, const std::string& address, bool withVoice);
    // The call-monitor datagram: "%06d" length, "%06d" phase, the data.
    static std::string FormStreamDatagram(const char* data, int length, StreamCallPhase phase);
    // One outgoing block from the application: recorded when the stream
    // recording is open, sent to the stream destination (stream mode 2 raw,
    // 3 as engine stream blocks); returns length.
    int ChanStreamDataCallback(const char* data, unsigned length);
    // An engine stream block: "%d" number, "Pump", the last flag, the
    // channel, each ended by 0x01, then the audio.
    static std::string FormPumpBlock(int number, bool last, int channel, const char* data, int length);
    // Asks a pump for more data: 16 bytes, four little-endian 32-bit
    // integers (0, last, the channel number, first).
    void RequestStreamData(int first, const std::string& host, int port, int last);
    // Opens the next stream recording file (when the primary application
    // asks for stream recording) and removes the one four before it.
    void OpenStreamOutputFile();
    std::string StreamRecordingName(int counter) const;
    // The end of an outgoing stream: a pumped stream whose last block was
    // full gets an empty block flagged last; the TCP socket is closed.
    void FinishStreamTransmission();
    // The oldest received stream block (null when none).
    std::unique_ptr<PlayBuffer> TakePlayBuffer();
    // Call-monitor chunks for the call-monitor sender, oldest first.
    static void QueueCallmonChunk(const char* data, int length);
    static std::vector<std::string> TakeCallmonChunks(size_t most, size_t& left);

    // ---- Sockets ----
    // Sends every byte on a connected socket (MSG_NOSIGNAL); a short send
    // logs "Unable to send to remote host" and gives false. The socket is
    // left open either way: it belongs to the caller.
    static bool SendData(int socket, const char* data, int length);
    static bool SendData(int socket, const std::string& data);
    // A TCP connection to host (a name or a dotted address) and port. An
    // unknown host or a refused connection ends the engine (code 1), unless
    // mayFail is set: then the failure is logged and the result is -1.
    static int GetConnectedSocket(const char* host, int port, bool mayFail = false);
    // One receive of at most 9999 bytes into text. False, with text
    // emptied, when the peer closed the socket or the receive failed.
    static bool GetData(int socket, std::string& text);
    // The engine log, level 4: title, then 20 bytes a line, in hex and as
    // text ('.' for non-printable bytes).
    static void Dump(const char* data, int count, const char* title);
    // The whole file in a new block (plus a NUL when asked); length gets the
    // bytes of the file (0 when it cannot be read: the block is then empty).
    static void LoadBuffer(std::vector<char>& block, const char* path, int& length, bool addNul);
    static void SaveInFile(const std::string& path, const std::string& data);

    // ---- The channel's output stream (stream recordings, streamed faxes) ----
    // Opens path (created when missing, read-write) as the output stream,
    // closing an earlier one; false (logged) when it cannot be opened.
    bool OpenOutputStream(const std::string& path);
    // Appends the bytes to the open output stream; length 0 closes it.
    // Nothing without an open stream. Safe from any thread.
    void WriteOutputStreamData(const char* data, int length);
    bool HasOutputStream() const;

    // ---- Accessors ----
    int GetNumber() const { return m_nNumber; }
    ThreadABC* GetWorker() const { return m_pWorker; }
    AppBaseABC* GetPrimary() const { return m_pPrimary.get(); }
    AppBaseABC* GetSecondary() const { return m_pSecondary.get(); }
    // Replaces an application (tests, and plug-ins that rebuild one).
    void SetPrimary(std::unique_ptr<AppBaseABC> app);
    void SetSecondary(std::unique_ptr<AppBaseABC> app);
    TarnLock* GetLock() const { return m_pLock.get(); }
    Calculator* GetCalculator() const { return m_pCalculator.get(); }

    ExecutionThread* GetCurrentThread() const { return m_pCurrentThread; }
    void SetCurrentThread(ExecutionThread* thread) { m_pCurrentThread = thread; }
    // The current script thread's command (null when none).
    const CommandABC* GetCurrentCommand() const;
    ExecutionThread* GetMainThread() const;
    const std::vector<std::unique_ptr<ExecutionThread>>& GetScriptThreads() const { return m_Threads; }
    ExecutionThread* AddScriptThread(const std::string& name);

    bool IsLaunched() const { return m_bLaunched; }
    void SetLaunched(bool launched) { m_bLaunched = launched; }
    int GetCalls() const { return m_nCalls.load(); }
    void SetCalls(int calls) { m_nCalls = calls; }
    int GetErrorCount() const { return m_nErrors.load(); }
    void SetErrorCount(int errors) { m_nErrors = errors; }
    long GetCallId() const { return m_nCallId; }
    void SetCallId(long id) { m_nCallId = id; }
    // The figures of the call now running (worker only).
    CallRecord& GetCallRecord() { return m_Record; }
    // Starts the record of a new call (one the last call's error handler
    // kept open ends first).
    void BeginCallRecord();
    // Ends the record (unless the error handler holds it) and hands it to
    // the results file.
    void EndCallRecord();

    // The call pacer (CallPacer): at "BROXStartCall", true when the call
    // starts now; false when the channel waits for its moment (the command
    // runs again then) or stops, every call of the run having started.
    bool PaceCallStart(const CommandABC* command);
    // The channel waits at "BROXStartCall" for its moment: events for a
    // call that has not begun are not taken.
    bool IsWaitingToStart() const { return m_bWaitingToStart; }
    // The channel makes no more calls: it becomes Ready and may be the last
    // one a SYNC waits for.
    void BecomeIdle();

    // A channel being stopped whose call still goes on ends it now: the
    // application hangs it up, the record says so, the channel goes to the
    // end of the call (and so becomes idle). Worker only.
    void EndCallNow();

    // The SYNC command this channel waits at (-1: none). Read across workers.
    int GetSyncCommand() const { return m_nSyncCmd.load(); }
    void SetSyncCommand(int number) { m_nSyncCmd = number; }
    // WAITEVENT's mark (1 idle, 2 waiting).
    int GetWaitEventMark() const { return m_nWaitEventMark; }
    void SetWaitEventMark(int mark) { m_nWaitEventMark = mark; }
    // The application that raised the channel's current event (null: none known).
    AppBaseABC* GetEventSource() const { return m_pEventSource; }
    void SetEventSource(AppBaseABC* app) { m_pEventSource = app; }

    // Recovery (CLEANUP): where a fired time-out restarts the channel.
    const std::string& GetRecoveryLabel() const { return m_sRecoveryLabel; }
    void SetRecoveryLabel(const std::string& label) { m_sRecoveryLabel = label; }
    int GetRecoveryDelay() const { return m_nRecoveryDelay; }
    void SetRecoveryDelay(int delay) { m_nRecoveryDelay = delay; }
    BroxChannel* GetPreviousChannel() const { return m_pPrevious; }
    void SetPreviousChannel(BroxChannel* channel) { m_pPrevious = channel; }

    // Run-cycle bookkeeping (worker thread only).
    // Temporary commands (number -1) that the channel owns: made by
    // TransferInternal, retired by the run cycle, freed when no command of
    // the channel runs (FreeRetiredCommands, called by the worker).
    void RetireTemporary(const CommandABC* command);
    void FreeRetiredCommands();
    // Nesting of command State calls on this channel's stack.
    int& StateDepth() { return m_nStateDepth; }
    // Times the channel's current run of commands without a wait was
    // handed back to the worker's queue (0 once the channel waits).
    int& ChainResumes() { return m_nChainResumes; }

    // Every channel built, in order of construction.
    static std::vector<BroxChannel*> m_chans;
    static std::mutex m_chansMutex;
    // The call monitor: the player's host (empty: off) and the monitored
    // channel; written by the console, read by every worker.
    static std::string GetStreamAddress();
    static int GetStreamNumber() { return m_stream_num.load(); }
    // True when the call monitor is on for channel number.
    static bool IsStreamed(int number);
    static std::atomic<int> m_stream_num;

    // ---- MGCP state ----
    int m_nMgcpTrans1 = 0;
    int m_nMgcpTrans2 = 0;
    int m_nMgcpGateway = 0;
    int m_nMgcpCode = 0;
    std::string m_sMgcpConn1;
    std::string m_sMgcpConn2;
    std::string m_sMgcpSdp;

    // ---- Streaming state (call monitor) ----
    int m_nRecordCounter = 0;
    std::atomic<int> m_nStreamState{1};
    std::string m_sStreamHost;
    std::string m_sStreamProtocol;
    int m_nStreamPort = 0;
    bool m_bStreamingStarted = false;
    int m_nStreamSocket = -1;
    int m_nStreamMode = 0;        // 2 stream, 3 pump; others send nothing
    int m_nStreamBlockSize = 0;   // a block of another length is the last
    int m_nBufMin = 0;
    int m_nBufMax = 0;
    bool m_bStreamFill = false;
    int m_nStreamTo = 0;          // 0 none, 1 Memory, 2 Host, 3 Brox, 4 File
    bool m_bRecording = false;
    int m_nPumpCounter = 0;
    bool m_bPumpLastSent = true;  // nothing pumped yet, or the last block went out

private:
    friend class ThreadABC;
    void MakeApplications();

    bool m_bLaunched = false;
    std::atomic<int> m_nCalls{0};
    int m_nCallsLastPeriod = 0;
    std::atomic<int> m_nErrors{0};
    long m_nCallId = 0;
    CallRecord m_Record;
    // The call pacer's state of this channel (worker only): a start it
    // reserved (0: none), the earliest next start after a failed call, the
    // current call was let go by it, the channel waits to start a call.
    int64_t m_nPacedDue = 0;
    int64_t m_nNextCallNotBefore = 0;
    bool m_bPacedCall = false;
    bool m_bWaitingToStart = false;
    void HoldCallStart(const CommandABC* command, int64_t due);
    void PacedCallEnded();
    std::unique_ptr<Calculator> m_pCalculator;

    // Guarded by the worker's input mutex.
    std::vector<std::unique_ptr<BroxMessage>> m_Messages;
    size_t m_nDroppedMessages = 0;  // under the worker's input lock
    std::list<std::unique_ptr<PlayBuffer>> m_PlayList;

    std::atomic<int> m_nStatus{NotReady};
    int m_nStatusBroadcast = -1;
    int m_nAppStatusBroadcast = -1;
    std::unique_ptr<TarnLock> m_pLock;
    VruLog* m_pLog = nullptr;
    std::atomic<int> m_nLogLevel{VruLog::V_WARNING};
    ThreadABC* m_pWorker = nullptr;
    int m_nNumber = 0;
    std::unique_ptr<AppBaseABC> m_pPrimary;
    std::unique_ptr<AppBaseABC> m_pSecondary;
    AppBaseABC* m_pEventSource = nullptr;

    int m_nRecoveryDelay = 0;
    std::string m_sRecoveryLabel;
    BroxChannel* m_pPrevious = nullptr;

    std::vector<std::unique_ptr<ExecutionThread>> m_Threads;
    ExecutionThread* m_pCurrentThread = nullptr;
    // Variables are read by console displays too.
    mutable std::mutex m_VariablesMutex;
    // Looked up by any text (a name set from a C string makes no string
    // of its own to be found).
    using VariableMap = std::map<std::string, std::string, std::less<>>;
    VariableMap m_Variables;
    std::map<std::string, std::unique_ptr<Loop>> m_Loops;
    std::map<std::string, std::unique_ptr<VTimer>> m_Timers;
    mutable std::mutex m_TimersMutex;
    std::map<int, ExecutionThread*> m_EventHandlers;
    std::vector<std::string> m_ReturnLabels;

    std::atomic<int> m_nSyncCmd{-1};
    int m_nWaitEventMark = 1;

    std::vector<std::unique_ptr<CommandABC>> m_TempCommands;
    std::vector<std::unique_ptr<CommandABC>> m_RetiredCommands;
    int m_nStateDepth = 0;
    int m_nChainResumes = 0;

    bool m_bSender = true;

    // The output stream's file (-1: none), written by the stream manager's
    // thread and opened and closed by the worker.
    mutable std::mutex m_OutputMutex;
    int m_nRecordFd = -1;
};
