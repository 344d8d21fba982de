// A channel of the layer: one line with its platforms (a call-control
// platform, a media platform, four media endpoints and an optional speech
// controller), its own serial queue (a strand of the layer's thread pool,
// ClassChannelWorker), its digit buffer, play list and record buffer, and
// the handler its owner registered for its events.
//
// Everything a channel does for a call runs on its strand ("the channel's
// thread"), one task at a time: queued messages, client requests
// (fire-and-forget: the layer owns the request's bag and deletes it;
// completion comes back as an event), raised events, timer expiries.
// Raised events are queued on the strand; the handler never runs on the
// thread that raised them.
#pragma once

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ChanMsgQueue.h"
#include "ClassStreamRegistry.h"
#include "ClassTask.h"
#include "ClassTypes.h"
#include "LogLevel.h"
#include "TarnCounter.h"
#include "TarnRecordingFile.h"
#include "TarnUserAttrs.h"

class ClassChannelWorker;
class ClassControllerBase;
class ClassPlayElement;
class PlatformBase;
class PlatformBaseCc;
class PlatformBaseMedia;
class TarnLock;
class TarnLog;

class CLASS_API ClassChannel : public TarnCounter, public TarnUserAttrs {
public:
    // The media endpoints, in slot order.
    enum Endpoint { CLIENT_IN = 0, CLIENT_OUT = 1, SERVER_IN = 2, SERVER_OUT = 3, ENDPOINTS = 4 };
    static const char* EndpointName(int endpoint);
    static int EndpointByName(const std::string& name);  // -1 for no endpoint

    // A channel of instance numbered number, without platforms (the
    // instance's AddChannel makes them); state 2, play and record state 1.
    ClassChannel(ClassInstance* instance, int number);
    // Stops the thread, deletes the platforms and the controller, and
    // leaves the instance. Never from the channel's own thread.
    ~ClassChannel() override;
    ClassChannel(const ClassChannel&) = delete;
    ClassChannel& operator=(const ClassChannel&) = delete;

    std::string GetAsString() override;

    // ---- Requests and events ----
    // Carries out the request on the channel's strand; the result comes
    // back as an event. The bag is the layer's from here on. A request that
    // the platforms say returns at once runs on the calling thread when the
    // channel is idle (still as a task of the strand).
    CRV SubmitClientRequest(ClassClientRequest request, int value);
    CRV SubmitClientRequest(ClassClientRequest request, TarnParameters* params);
    // Requests of one kind taken in the order given, as one task of the
    // channel's strand: as many requests, one hand-off. Takes the bags.
    CRV SubmitClientRequests(ClassClientRequest request, std::vector<TarnParameters*> params);
    void RegisterEventHandler(ClassEventHandlerFn handler);
    // Raises an event with its data (item 0 is the first datum); from any
    // thread. The handler runs on the channel's thread.
    void ProcessEvent(ClassEvent event, const std::vector<std::string>* items = nullptr);
    // During event handling: the event's data, and whether it reports an
    // error (a failed request).
    const std::vector<std::string>& GetEventData() const { return m_EventData; }
    std::string GetEventItem(size_t index) const;
    ClassEvent GetCurrentEvent() const { return m_nCurrentEvent; }
    // During event handling: when the event was raised (process clock micros).
    int64_t GetEventRaisedMicros() const { return m_nEventRaised; }
    bool HasError() const { return m_bEventError; }
    // The items of the user request behind the current event 10.
    const std::vector<std::string>& GetUserEventData() const { return m_UserEventData; }

    // ---- The speech controller's last reply ----
    // Written by the controller under the reply lock; events 34 and 35
    // carry a copy taken when they are raised (GetEventReply).
    void SetLastReply(const std::string& reply);
    std::string GetLastReply() const;
    TarnLock* GetReplyLock() const { return m_pReplyLock.get(); }
    const std::string& GetEventReply() const { return m_sEventReply; }

    // ---- Calls ----
    // Ends the call's platform side and forgets per-call data.
    CRV CleanupCall(bool flag);
    // Waits for the next call (state 3).
    CRV WaitCall();
    CRV HangupCall(bool flag);
    // Stops what plays or records.
    void Reset();
    int GetState() const { return m_nState.load(); }
    // A change from 3 to 4 or 5 starts a new call (the call generation).
    void SetState(int state);
    // A connected call whose channel had no activity (the media platform
    // stamps every packet it receives) for the instance's
    // ChannelInactivityTimeout (seconds, 600 when missing or 0) is ended:
    // its far end is gone.
    int GetInactivityLimit() const;
    // Not for a channel under remote call control (its call handler's
    // channel watches the far end).
    bool IsActivityWatched() const;
    uint64_t GetCallGeneration() const { return m_nCallGeneration.load(); }
    void SetChanState(int state, int playState);
    std::string GetChanStatus() const;
    const std::string& GetCallId() const { return m_sCallId; }
    void SetCallId(const std::string& id) { m_sCallId = id; }

    // ---- Digits ----
    // code 0-9, 10 "*", 11 "#".
    void AddDigit(unsigned char code);
    CRV GetDigit(unsigned char& code);
    void FlushDigitsQueue();
    size_t GetDigitCount() const;
    // Takes the buffered digits (at most max; 0: all), in order, under the
    // digit lock.
    std::vector<unsigned char> TakeDigits(size_t max = 0);
    // The digit GetDigit takes next, left in the buffer; false when none.
    bool PeekDigit(unsigned char& code) const;
    std::atomic<bool> m_bDigitFlag{false};

    // ---- Play and record ----
    // With m_bPlayBlockHook set, every element added is handed at once to
    // the media face's AddPlayBlockHook (the platform takes it off the list).
    void AddPlayElement(const void* data, int length, bool last, const std::wstring& name, const std::string& text);
    std::atomic<bool> m_bPlayBlockHook{false};
    // The next element of the play list (taken off with pop; the caller
    // then owns it).
    ClassPlayElement* GetPlayElement(bool pop);
    size_t GetPlayListSize() const;
    void ClearPlayList();
    std::list<ClassPlayElement*>* GetPlayList() { return &m_PlayList; }
    // The origin of the element that request 12 with no name and the last
    // flag queues: the end of the speech that plays now.
    static constexpr const char* kEndOfPlay = "end of play";
    TarnLock* GetPlayListLock() const { return m_pPlayLock.get(); }
    // Received audio for the current recording (request 11): written to the
    // file of a file recording, appended to the registered list the request
    // named (items 3 and 4: the list's and its lock's handles), else to the
    // record buffer (event 14).
    void AddRecordElement(const void* data, int length, bool last, const std::wstring& name);
    // Takes what the record buffer holds.
    std::vector<char> TakeRecordBuffer();
    // Ends the file recording (if any) and raises event 31 with its path.
    // Without the event when the end was reported already (the media face
    // raised event 29 for the kill that ends it): one end, one event. A
    // recording that could not be written whole fails request 11 instead
    // (event 7 with the cause in words), unless the call is over (the
    // reasons kRecordEndCallEnded and kRecordEndReset).
    void EndRecording(const std::string& reason, bool raiseEvent = true);
    static constexpr const char* kRecordEndCallEnded = "call ended";
    static constexpr const char* kRecordEndReset = "reset";
    // Why the request being carried out fails (a platform says it before it
    // returns the failure): the failure event carries it after the request's name.
    void SetFailureCause(const std::string& cause) { m_sFailureCause = cause; }
    bool IsRecordingToFile() const;
    // A block of received audio (8 kHz): recorded by a file recording, after
    // the silence of gapBytes that the stream's timestamps say went missing
    // before it. A file recording of a received stream covers real time:
    // what went missing is written as silence up to the real time gone by,
    // and at its end the recording is topped up with silence to the time it
    // lasted.
    void ProcessIncomingDataBlock(const char* data, int length, int payloadType, int gapBytes = 0);
    int GetPlayState() const { return m_nPlayState.load(); }
    // Asks the processor for the play state's line (an output streamer
    // reads it for the next streams it serves, and nothing else of the
    // channel).
    void PrefetchPlayState() const { __builtin_prefetch(&m_nPlayState); }
    void SetPlayState(int state) { m_nPlayState = state; }
    int GetRecordState() const { return m_nRecordState.load(); }
    void SetRecordState(int state) { m_nRecordState = state; }
    std::atomic<bool> m_bDrainRequest{false};

    // ---- Timers ----
    // Cancels the application timers of request 17.
    void CancelAppTimeouts();
    // A platform's timer: task runs on the channel's thread after ms (the
    // process clock); its id. Application timers are not touched by it.
    int64_t StartPlatformTimer(int64_t ms, ClassTask task);
    bool CancelPlatformTimer(int64_t id);
    void CancelPlatformTimers();

    // ---- Call analysis ----
    struct CallAnalysis {
        // 1 none, 2 final silence, 3 call start, 4 requested. Changed under
        // the analysis lock; the media threads look at it without it (is
        // analysis on at all?) for every block they receive.
        std::atomic<int> mode{1};
        int state = 1;  // 1 initial, 3 speech, 4 final silence
        int finalSilenceMs = 0;
        int timeoutMs = 0;
        // The media platform's marks, one per received block (1 speech,
        // 2 silence, 0 never written), and where the next one goes.
        std::vector<unsigned char> ring;
        size_t write = 0;
        long startTime = 0;      // seconds, 0 = not started
        long silenceOnset = 0;   // seconds
    };
    CallAnalysis& GetCallAnalysis() { return m_CallAnalysis; }
    TarnLock* GetCallAnalysisLock() const { return m_pAnalysisLock.get(); }
    // Starts analysis (mode 2 final silence, 3 call start) with the setting
    // "T-F" (time-out T ms, final silence F ms): a ring of T/5 marks.
    void StartCallAnalysis(int mode, const std::string& setting);
    void StopCallAnalysis();

    // ---- Platforms ----
    PlatformBaseCc* GetCallControl() const { return m_pCallControl; }
    PlatformBaseMedia* GetMedia() const { return m_pMedia; }
    PlatformBaseMedia* GetEndpoint(int endpoint) const;
    PlatformBaseMedia* GetAudioPlatform(const std::string& name) const;
    ClassControllerBase* GetController() const { return m_pController; }
    // The slots the factories fill (the instance's AddChannel).
    PlatformBaseCc*& CallControlSlot() { return m_pCallControl; }
    PlatformBaseMedia*& MediaSlot() { return m_pMedia; }
    PlatformBaseMedia*& EndpointSlot(int endpoint) { return m_Endpoints[endpoint]; }
    // Takes ownership of a platform object a factory made.
    void AdoptPlatform(PlatformBase* platform);
    void SetController(ClassControllerBase* controller);

    // ---- Fetching ----
    // Fetches url through the layer's fetcher: false when the data (or the
    // failure: no data, length 0) is there at once, true when it follows
    // through callback. Without a fetcher: "Inet option is not configured".
    bool GetHttpData(const std::string& url, char*& data, int& length, HttpDataCallback callback, void* user);

    // ---- The application link ----
    // Starts the instance (its platforms let calls in; every channel then
    // gets event 12) and, when the instance names one (Application/Host and
    // Port), the link to the application's server.
    void StartApplicationLink();
    // A line for the application's server: the bag's items joined by
    // blanks. Replies come back as application messages (type 2) to the
    // instance's examiner. The bag is the layer's.
    CRV SendApplicationMessage(TarnParameters* params);

    // ---- Identity, log, messages ----
    int GetNumber() const { return m_nNumber; }
    ClassInstance* GetInstance() const { return m_pInstance; }
    void SetInstance(ClassInstance* instance) { m_pInstance = instance; }
    ChanMsgQueue& GetMessageQueue() { return m_MessageQueue; }
    // Runs task on the channel's thread, after what is queued.
    void Post(ClassTask task);
    bool IsChannelThread() const;
    // Waits until what was queued so far has run (tests, shutdown).
    bool Drain(int timeoutMs);
    // Whether a line of this level is written (to skip formatting it).
    bool Logs(LogLevel level) const;
    void log(LogLevel level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
    void vlog(LogLevel level, const char* format, va_list args) const;
    TarnLog* GetLog() const { return m_pLog.get(); }

    // Times (seconds of the wall clock).
    std::atomic<long> m_nActivityTime{0};
    std::atomic<long> m_nCallStartTime{0};
    // Until this time the channel's call does not count as inactive, however
    // long it is quiet (a start page that waits, a conference member that
    // only listens); 0: no such limit. It holds for the current call or
    // transaction: the call's clean-up and the transaction's end clear it.
    std::atomic<long> m_nInactivityLimit{0};

    // ---- Call data kept for the owner of the channel's calls ----
    // The transaction the channel serves (any thread).
    std::string GetTransactionId() const;
    void SetTransactionId(const std::string& id);
    // During event handling: the event came from the far side of a session
    // (request 32) rather than from this channel's own platform.
    bool IsPassThrough() const { return m_bPassThrough; }
    // The event's data, for a handler that adds to it.
    std::vector<std::string>& EventData() { return m_EventData; }
    // Seconds of the wall clock: the last event delivered, the last
    // request relayed to a session's far side.
    std::atomic<long> m_nLastEventTime{0};
    std::atomic<long> m_nLastSendTime{0};
    // The call's parties, its URI and a fourth text (a redirection or
    // transfer target), written on the channel's thread by the platform.
    std::string m_sCallingParty;
    std::string m_sCalledParty;
    std::string m_sCallUri;
    std::string m_sCallText;
    // Kept out of the calls a launcher starts.
    std::atomic<bool> m_bNotForLaunch{false};
    // The object that owns the channel (a server's session); not owned.
    std::atomic<void*> m_pOwner{nullptr};
    // The channel of the partner instance with the same number.
    ClassChannel* m_pPartner = nullptr;
    // What the channel's recognizer and synthesizer offer.
    std::vector<std::string> m_RecognizerCaps;
    std::vector<std::string> m_SynthesizerCaps;
    // Sees every event of every channel before its handler (a host that
    // prints them); on the channel's thread.
    static ClassEventHandlerFn m_EventObserver;

    // Used by the instance when its last examiner or channel goes.
    void DetachFromInstance() { m_pInstance = nullptr; }
    // The instance whose list holds the channel (null: none); read under
    // m_ListedMutex, written under that instance's lock and m_ListedMutex
    // (so that a message routed to the channel takes no lock of the whole
    // instance).
    ClassInstance* m_pListedIn = nullptr;
    mutable std::mutex m_ListedMutex;

private:
    friend class ChanMsgQueue;
    void ExecuteRequest(ClassClientRequest request, int value, std::unique_ptr<TarnParameters> params);
    CRV ExecutePlatformRequest(ClassClientRequest request, int value, TarnParameters* params);
    void Deliver(ClassEvent event, std::vector<std::string> items, uint64_t generation, const std::string& reply,
                 bool error, int64_t raised = 0);
    void DeliverMessage(std::unique_ptr<ClientMessage> message);
    void RaiseFailure(ClassClientRequest request);
    // The failure event's items (the request's name, the cause when there
    // is one), the failure logged and counted.
    std::vector<std::string> FailureItems(ClassClientRequest request, const std::string& cause);
    bool StartFileRecording(TarnParameters* params);
    // Request 11's list to fill (items 3 and 4), or none; false, with the
    // recording refused, for handles that are not registered.
    bool SetRecordTarget(TarnParameters* params);
    void AddPlayElementFromRequest(TarnParameters* params);
    // Request 10 "RemoteStream" with a registered list's handles: its
    // elements join the play list; false for handles that are not known.
    bool TakeRegisteredList(TarnParameters* params);
    // The call-control and media platforms, each once (null where none).
    std::array<PlatformBase*, 2> DistinctPlatforms() const;
    // A request runs on the submitting thread when every platform that may
    // take it returns at once and the channel is idle; on its strand
    // otherwise.
    void Submit(ClassClientRequest request, ClassTask task);
    bool ReturnsAtOnce(ClassClientRequest request) const;

    ClassInstance* m_pInstance;
    int m_nNumber;
    std::unique_ptr<TarnLog> m_pLog;
    std::atomic<int> m_nState{CS_RELEASED};
    std::atomic<uint64_t> m_nCallGeneration{0};
    // Clean-ups begun (CleanupCall): a call gone is not cleaned up twice.
    std::atomic<uint64_t> m_nCleanups{0};
    std::atomic<int> m_nPlayState{1};
    std::atomic<int> m_nRecordState{1};
    std::string m_sCallId;

    ClassEventHandlerFn m_EventHandler = nullptr;
    std::vector<std::string> m_EventData;
    std::vector<std::string> m_UserEventData;
    ClassEvent m_nCurrentEvent = 0;
    int64_t m_nEventRaised = 0;
    bool m_bEventError = false;
    std::string m_sEventReply;
    bool m_bPassThrough = false;
    mutable std::mutex m_TransactionMutex;
    std::string m_sTransactionId;

    std::unique_ptr<TarnLock> m_pReplyLock;
    std::string m_sLastReply;

    mutable std::mutex m_DigitMutex;
    std::deque<unsigned char> m_Digits;

    std::unique_ptr<TarnLock> m_pPlayLock;
    std::list<ClassPlayElement*> m_PlayList;

    mutable std::mutex m_RecordMutex;
    std::vector<char> m_RecordBuffer;
    // The registered list the current recording fills (null: none).
    std::shared_ptr<ClassStreamRegistry::Entry> m_pRecordTarget;
    // The file recording (written in blocks: no descriptor is held between
    // them).
    std::unique_ptr<TarnRecordingFile> m_pRecordFile;
    // Whether m_pRecordFile is set (written with it, under the mutex): the
    // media threads ask for every packet received.
    std::atomic<bool> m_bRecordingToFile{false};
    std::string m_sRecordPath;
    // Voice-killed events (29) raised: a kill knows whether its media face
    // reported it.
    std::atomic<unsigned> m_nVoiceKills{0};
    std::string m_sFailureCause;  // the channel thread's
    // The watch of a connected call's activity (on the channel's thread).
    void WatchActivity(int64_t delayMs, uint64_t generation);
    void CheckActivity(uint64_t generation);
    std::atomic<int64_t> m_nWatchTimer{0};
    // The file recording's time line: when it began (process clock) and the
    // audio bytes it holds; whether it keeps to real time (it records a
    // received stream: ClientIn streamed when it began; a simulated far end
    // delivers its own audio).
    int64_t m_nRecordStartUs = 0;
    int64_t m_nRecordBytes = 0;
    bool m_bRecordRealTime = false;
    // Under the record mutex: the block (after its missing silence) into
    // the file; the silence that tops the file up to now.
    void WriteRecordBlock(const char* data, int length, int gapBytes);
    void WriteRecordSilence(int64_t bytes);
    // Writes the rest and the header of the file recording, then lets it go.
    // Closes the file recording; the error of a write that failed, else 0.
    int CloseRecordFile(bool* made = nullptr);
    int64_t RecordDueBytes() const;

    CallAnalysis m_CallAnalysis;
    std::unique_ptr<TarnLock> m_pAnalysisLock;

    PlatformBaseCc* m_pCallControl = nullptr;
    PlatformBaseMedia* m_pMedia = nullptr;
    PlatformBaseMedia* m_Endpoints[ENDPOINTS] = {nullptr, nullptr, nullptr, nullptr};
    ClassControllerBase* m_pController = nullptr;
    std::vector<PlatformBase*> m_Owned;

    ChanMsgQueue m_MessageQueue;
    // Last: the thread goes before anything it may touch.
    std::unique_ptr<ClassChannelWorker> m_pWorker;
};
