// The test-client application plug-in "lom_cli" (UseArchitecture "cli"):
// every telephony operation of a channel becomes command lines to a stream
// and fax test server over TCP, and the server's replies become engine
// events. All channels of one worker share one control link (the worker's
// TolvanThreadContext), which the worker's loop reads; multi-step
// operations are rows of the shared local state machine.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "AppBaseABC.h"
#include "EventAbstr.h"
#include "ThreadABC.h"

class TolvanStreamManager;

class TolvanApp : public AppBaseABC {
public:
    typedef std::map<std::string, std::string> Pairs;

    // The application kind by which the TCP commands recognise this one.
    static constexpr int kKind = 2;

    // Kinds of resource range.
    enum RRType { RR_PLAIN = 1, RR_VOICE = 2, RR_FAX = 3 };

    // Local states.
    enum : int {
        LS_IDLE = 1,
        LS_MAKECALL_ID = 9,
        LS_MAKECALL_NETWORK = 10,
        LS_WAITCALL = 12,
        LS_WAITEVENT = 13,
        LS_PLAY_VOICE = 14,
        LS_PLAYSTREAM_VOICE = 15,
        LS_PLAY_LISTEN = 16,
        LS_PLAYSTREAM_LISTEN = 17,
        LS_ROUTE_LISTEN1 = 18,
        LS_ROUTE_LISTEN2 = 19,
        LS_DIAL_VOICE = 20,
        LS_DIAL_LISTEN = 21,
        LS_DIGITS_VOICE = 22,
        LS_DIGITS_LISTEN = 23,
        LS_DIGITS_WAIT = 24,
        LS_RECORD_VOICE = 25,
        LS_RECORD_LISTEN = 26,
        LS_RECSTREAM_VOICE = 27,
        LS_RECSTREAM_LISTEN = 28,
        LS_RECSTREAM_READY = 29,
        LS_RECSTREAM_STARTED = 30,
        LS_PLAYSTREAM_READY = 31,
        LS_CUSTOM = 36,
        LS_CONF_ADD = 37,
        LS_FAX_GRANT = 38,
        LS_FAX_LISTEN1 = 39,
        LS_FAX_LISTEN2 = 40,
        LS_CUSTOM_ID = 100,
        LS_CUSTOM_ANY = 200,
    };

    // Local events (reply words that drive the state machine or the link).
    enum : int {
        LE_REG = 4,
        LE_CRIT = 5,
        LE_GET = 6,
        LE_CMODE = 7,
        LE_NCALL = 9,
        LE_NREL = 11,
        LE_LSTN = 12,
        LE_DIG = 13,
        LE_OPS = 14,
        LE_RCRD = 15,
        LE_RECSST = 16,
        LE_PLRD = 17,
        LE_FXSEND = 21,
        LE_FXRECV = 22,
        LE_FXSENDRD = 23,
        LE_FXRECVRD = 24,
    };

    // Fax operations.
    enum FaxOperation { FAX_NONE = 0, FAX_SEND_FILE = 1, FAX_SEND_STREAM = 2, FAX_RECV_FILE = 3, FAX_RECV_STREAM = 4 };

    // One per worker: the control link to the test server, shared by the
    // worker's channels, and the map from the server's call ids to the
    // applications that hold them (not owned).
    class TolvanThreadContext : public ThreadContext {
    public:
        // Connects to CLI/Host:CLI/Port; a failure ends the engine.
        explicit TolvanThreadContext(ThreadABC* worker);
        // Sends "c=rmcrit", waits a second and closes the link.
        ~TolvanThreadContext() override;

        int GetControlSocket() const override { return m_nSocket; }

        int m_nSocket = -1;
        std::string m_sRemainder;
        int m_nOpsCount = 0;
        std::map<int, TolvanApp*> m_Ids;
    };

    TolvanApp(BroxChannel* channel, bool primary);
    ~TolvanApp() override;

    // ---- Operations ----
    const std::string GetAppStatus() const override;
    void FullStop() override;
    bool Kill(KillType type) override;
    bool Hangup(std::string how) override;
    bool Answer() override;
    bool TransferCall(std::string destination) override;
    bool Dial(std::string digits) override;
    bool MakeCall(std::string ani, std::string dnis) override;
    bool PlayPrompts(std::string prompts, int timeout) override;
    bool Record(std::string message, std::string terminate, std::string timeout) override;
    bool Recognize(std::string grammar, std::string options) override;
    bool GetDigits(int count, int duration, bool clear) override;
    bool WaitCall() override;
    bool SendFax(std::string file, std::string format, std::string pages, std::string resolution,
                 bool fromFile) override;
    bool ReceiveFax(std::string file, std::string format, bool toFile) override;
    bool PlayStream(int block, std::string message) override;
    bool WaitEvent() override;
    bool Route(std::string first, std::string second, std::string mode, std::string firstType,
               std::string secondType, std::string timeSlot) override;
    bool Cleanup() override;
    bool Run(ThreadABC* worker) override;
    bool Conference(CAType action, long channelNumber, std::string method, bool& done, std::string name,
                    int minCallers, int maxCallers) override;
    bool RecordStream(int duration, bool bargeIn, bool vad, int size, bool repeat) override;
    bool HandleVxml(VxmlOperation operation, std::string a, std::string b, std::string c, std::string d) override;
    void SetLocalState(LocalState state) override;
    void ProcessUserCommand(std::string command) override;

    // ---- Class operations ----
    static void InitStaticTables();
    // The line the link sends for the thread's registration steps.
    static void SendReg(ThreadABC* worker);
    static void SendCmode(ThreadABC* worker);
    static void SendCrit(ThreadABC* worker);
    static std::string GetStreamFormat();
    static std::string ConstructMessage(Pairs pairs);
    // The reader of the worker's control link: cuts what arrived (after the
    // remainder of the previous read) into lines, keeps an unfinished line
    // as the new remainder, and hands each line's pairs to the dispatcher.
    static void ReadLink(ThreadABC* worker, TolvanThreadContext* link);
    // Longest line the test server may send; a longer one means the link is broken.
    static constexpr size_t kMaxLineBytes = 1024 * 1024;
    // Appends data to the unfinished line in remainder and cuts off every
    // whole line (blanks after a line end are skipped); the work is linear in
    // the bytes read. False when the unfinished line has grown past
    // kMaxLineBytes (lines cut before it are still given).
    static bool CutLines(std::string& remainder, const std::string& data, std::vector<std::string>& lines);
    // The key=value words of one server line.
    static Pairs SplitPairs(const std::string& line);
    // One server line, on the worker that owns the link.
    static void Dispatch(ThreadABC* worker, TolvanThreadContext* link, const Pairs& pairs);
    static void HandleThreadEvent(ThreadABC* worker, int localEvent, Pairs pairs);

    // The per-call resource range "rr=first-last".
    std::string GenerateRr(bool whole, RRType type) const;

    // ---- Accessors (the stream manager, the dispatcher and tests) ----
    bool IsPrimary() const { return m_bPrimary; }
    int GetResourceId() const { return m_nResourceId; }
    void SetResourceId(int id) { m_nResourceId = id; }
    int GetRecordSocket() const { return m_nRecordSocket; }
    void SetRecordSocket(int socket) { m_nRecordSocket = socket; }
    int GetPlaySocket() const { return m_nPlaySocket; }
    void SetPlaySocket(int socket) { m_nPlaySocket = socket; }
    const Pairs& GetLastReply() const { return m_LastReply; }
    TolvanThreadContext* GetLink() const { return m_pLink; }
    bool VoiceTaken() const { return m_bVoiceTaken; }
    int GetFaxOperation() const { return m_nFaxOperation; }

    static TolvanStreamManager* m_StreamManager;
    static std::string m_stream_format;
    static std::map<std::string, int> m_event_map;
    static std::map<std::string, int> m_local_event_map;

private:
    void ProcessEvent(EventAbstr::Event event);
    // Writes the line (then " id=" and " uid=" as asked) on the link.
    void SendCommand(const std::string& text, bool withId, bool withUid);
    void Send(const std::string& text) { SendCommand(text, true, true); }
    bool CheckResult(const char* label);
    void GetVoice();
    void GetFax();
    // True on failure.
    bool WriteId(int socket, unsigned id);
    void CleanupCall(std::map<int, TolvanApp*>& ids);
    // Opens a stream connection from the last reply's host, port and strid;
    // the socket, or -1 when it failed (logged).
    int OpenStream(bool fromServer);
    std::string LastValue(const char* key) const;
    // The resource id of a Route party ("Primary"/"Secondary" when 0).
    int PartyId(const std::string& party) const;
    std::string RouteLine(int listenerId, int listenToId) const;
    std::string RecordLine() const;
    std::string RecordStreamLine() const;
    std::string FaxLine() const;
    std::string GetDigitsLine() const;
    void SetLocal(int state) { m_LocalState = static_cast<LocalState>(state); }
    void Log(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void LogAt(VruLog::LogLevel level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    // The handlers of the local state machine.
    static TolvanApp* Self(AppBaseABC* app) { return static_cast<TolvanApp*>(app); }
    static void LSTHMakecallGetVPath(AppBaseABC* app);
    static void LSTHMakecallCall(AppBaseABC* app);
    static void LSTHWaitcall(AppBaseABC* app);
    static void LSTHWaitevent(AppBaseABC* app);
    static void LSTHLstnTN(AppBaseABC* app);
    static void LSTHLstnFN(AppBaseABC* app);
    static void LSTHLstnNF(AppBaseABC* app);
    static void LSTHLstnVF(AppBaseABC* app);
    static void LSTHRouteLstn1(AppBaseABC* app);
    static void LSTHRouteLstn2(AppBaseABC* app);
    static void LSTHPlayPlay(AppBaseABC* app);
    static void LSTHPlayStreamPlay(AppBaseABC* app);
    static void LSTHDialPtone(AppBaseABC* app);
    static void LSTHGetDig(AppBaseABC* app);
    static void LSTHGetRes(AppBaseABC* app);
    static void LSTHRecMRecM(AppBaseABC* app);
    static void LSTHRecSRecS(AppBaseABC* app);
    static void LSTHRecSConf(AppBaseABC* app);
    static void LSTHStreamInConnect(AppBaseABC* app);
    static void LSTHStreamOutConnect(AppBaseABC* app);
    static void LSTHFaxContinue(AppBaseABC* app);
    static void LSTHAddConf(AppBaseABC* app);

    static TolvanApp* FindFreeChannel(const Pairs& pairs, ThreadABC* worker, int state);
    // Registers the line's id for app on the link, with "$CLIId".
    static void Attach(TolvanThreadContext* link, TolvanApp* app, int id);
    // Gives app the new call of the line: its id (on the link too), the
    // line as last reply, and no resources or fax operation yet.
    static void TakeCall(TolvanThreadContext* link, TolvanApp* app, const Pairs& pairs);

    TolvanThreadContext* m_pLink = nullptr;
    int m_nFaxOperation = FAX_NONE;
    std::string m_sFaxFile;
    std::string m_sFaxFormat;
    std::string m_sFaxPages;
    std::string m_sFaxResolution;
    // Stream connections (-1: none); the stream manager's thread reads and
    // clears them.
    std::atomic<int> m_nRecordSocket{-1};
    std::atomic<int> m_nPlaySocket{-1};
    std::string m_sRecordTerminate;
    bool m_bPrimary = true;
    int m_nResourceId = 0;
    std::string m_sCalling;
    std::string m_sCalled;
    std::string m_sRecordMessage;
    std::vector<std::string> m_Prompts;
    std::string m_sRouteMode;
    std::string m_sRouteFirst;
    std::string m_sRouteSecond;
    std::string m_sDialDigits;
    bool m_bDigitClear = false;
    int m_nTimeout = 0;
    int m_nDigitCount = 0;
    bool m_bVoiceTaken = false;
    bool m_bFaxTaken = false;
    int m_nRecStreamDuration = 0;
    bool m_bBargeIn = false;
    bool m_bVad = false;
    int m_nBufferSize = 0;
    int m_nRepeat = 0;
    Pairs m_LastReply;
    BroxChannel* m_pConferenceChannel = nullptr;
    std::string m_sConferenceMethod;
};
