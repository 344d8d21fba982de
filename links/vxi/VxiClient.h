// scriptgate's client: the session link's client specialised for
// VoiceXML. It sets the interpreter libraries up, fills the session state
// table (answer, and the two sequences that attach a speech recognizer or
// synthesizer to a call), starts the audio streamers, turns every pool
// session into a VxiSession with its own interpreter and interpreter
// thread, and dispatches the channel events and speech responses of the
// service's channels to the sessions. It also keeps the service's
// management resources, the clean-up of stuck transactions, the grammar
// cache, the embedded-object library and the operator command "client vxi".
//
// Threads: construction and ClientInitSessions on the start-up (timer)
// thread; channel events on the channels' threads; manager messages on the
// manager's delivery thread; HandleCommand on the console thread; the hook
// on the manager's hook thread. Handlers never block on the interpreter.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ClassClient.h"
#include "platform/ModuleLoader.h"
#include "platform/StackShelf.h"

class TarnLock;
class VeskVxiLog;
class TarnParameters;
class VxiLauncher;
class VxiSession;
class VxiStreamer;

class CHANBRIDGE_API VxiClient : public ClassClient {
public:
    explicit VxiClient(Manager* manager);
    ~VxiClient() override;

    void RequestStop() override;
    void HandleClientRequest(ManagerMsg* message, const std::string& sessionId) override;
    std::string GetSizes() override;
    std::string GetVersion() override;
    void HandleCommand(const std::vector<std::string>& words) override;
    void ClassCientAddVormResources() override;
    void ClientInitSessions() override;
    void ClassClientEventHandler(int event, ClassChannel* channel) override;
    void ClassClientHook() override;
    void ClassCientUpdateVormResources() override;
    void SystemStartupHook() override;
    void StateChanged(ClassSession* session, int from, int event, int to, bool held) override;

    // ---- Launching pages ----
    // A free session runs the page of the launch items; the result text
    // ("ok", "no session", "shutdown", "no reply").
    std::string Launch(TarnParameters* launch, TarnParameters* reply);
    // The configured start page on a session (again when it ended empty).
    void LaunchStartPage(VxiSession* session);
    VxiLauncher* GetLauncher() const { return m_pLauncher.get(); }

    // The sessions, once made (index = channel number).
    std::vector<VxiSession*> GetVxiSessions() const;
    bool IsStarted() const { return m_bStarted.load(); }
    size_t GetStreamerCount() const { return m_Streamers.size(); }
    VxiStreamer* GetStreamer(size_t index) const;
    // The stacks the sessions' pages run on (see VxiThread).
    tarn::plat::StackShelf& GetPageStacks() { return m_PageStacks; }

    // The grammar cache: true in added when the text was new.
    unsigned CheckAddGrammar(const std::wstring& text, bool& added);
    static uint32_t GrammarHash(const std::wstring& text);
    void LoadEmbedded(const std::string& name);
    void* GetEmbeddedHandle() const { return m_Embedded.handle; }
    // The address of a function of the embedded library (kept once found);
    // null when the library has none of that name.
    void* GetEmbeddedFunction(const std::string& name);
    std::string GetEmbeddedVariable(const std::string& name);
    void SetEmbeddedVariable(const std::string& name, const std::string& value);

    // Whether any service of the process offers "Speak" (a synthesizer).
    // Without one, text prompts are skipped with a warning and the call
    // goes on (file prompts still play); the start says so once.
    bool HasSpeakService() const;

    const std::string& GetDefaultRecognizeCapability() const { return m_sDefaultRecognize; }
    const std::string& GetDefaultSpeakCapability() const { return m_sDefaultSpeak; }
    const std::string& GetDefaultLanguage() const { return m_sDefaultLanguage; }
    // Service AcceptableDigits and MrcpDtmfPayload, read once.
    const std::string& GetAcceptableDigits() const { return m_sAcceptableDigits; }
    const std::string& GetMrcpDtmfPayload() const { return m_sMrcpDtmfPayload; }
    std::string GetServiceName() const { return GetConfigName(); }
    // The Environment value of the channel's instance ("" when missing).
    static std::string Environment(ClassChannel* channel, const std::string& key);

    // Calls answered automatically by this process; its lowest bit picks
    // the speak port block.
    static std::atomic<unsigned> m_nCallCtr;

    // ---- The session state table (handlers of its rows) ----
    static CRV HandleCallStart(ClassSession* session, int event);
    static CRV HandleInitRecognizerSession(ClassSession* session, int event);
    static CRV HandleStartRtpOut(ClassSession* session, int event);
    static CRV HandleEndpointOutChangeComplete(ClassSession* session, int event);
    static CRV HandleCloseMrcpRecogSession(ClassSession* session, int named);
    static CRV HandleStartRtpIn(ClassSession* session, int event);
    static CRV HandleInitSynthesizerSession(ClassSession* session, int event);
    static CRV HandleEndpointInChangeComplete(ClassSession* session, int event);
    static CRV HandleCloseMrcpSynthesizerSession(ClassSession* session, int named);
    // The attribute text of a parameter list: name="value" pairs, one
    // blank after each.
    static std::string AttributeText(const std::vector<std::pair<std::string, std::string>>& attributes);

    // ---- Channel events and speech responses ----
    void NewCallHandler(ClassChannel* channel);
    void HandleDigitAvailable(VxiSession* session, int digit);
    void HandleFailure(ClassChannel* channel);
    void TransferCompletedHandler(VxiSession* session, ClassChannel* channel);
    void PlayCompletedHandler(ClassChannel* channel, bool flag, int64_t talkItem);
    void RecognizerResponseHandler(ClassChannel* channel);
    void SynthesizerResponseHandler(ClassChannel* channel);
    void ObjectResponseHandler(ClassChannel* channel);
    int HandleStreamingStart(VxiSession* session, ClassChannel* channel);
    int HandlePlatformMessage(VxiSession* session, ClassChannel* channel);
    void HandleEndSession(VxiSession* session);
    // The MRCP completion causes of a recognizer's answers (RFC 4463 9.4.11)
    // and of a synthesizer's (8.4.2).
    enum class RecogCause : int {
        Success = 0,
        NoMatch = 1,
        NoInputTimeout = 2,
        RecognitionTimeout = 3,
        GrammarLoadFailure = 4,
        GrammarCompilationFailure = 5,
        Error = 6,
        SpeechTooEarly = 7,
        TooMuchSpeechTimeout = 8,
        UriFailure = 9,
        LanguageUnsupported = 10,
    };
    enum class SpeakCause : int {
        Normal = 0,
        BargeIn = 1,
        ParseFailure = 2,
        UriFailure = 3,
        Error = 4,
        LanguageUnsupported = 5,
    };
    // The cause text of a response's Completion-Cause line and its code.
    static std::string GetCompletionCause(const std::string& text, int& code, VxiSession* session = nullptr);

    static VxiSession* SessionOf(ClassChannel* channel);
    // Item n (1: the first after the event's name) of the event the
    // channel handles now, whatever form its data have; how many there are;
    // all of them joined by "|".
    static std::string EventItem(ClassChannel* channel, size_t n);
    static size_t EventItemCount(ClassChannel* channel);
    static std::string EventItems(ClassChannel* channel);

private:
    void RecordingStopped(VxiSession* session, ClassChannel* channel);
    void RecordingStarted(VxiSession* session, ClassChannel* channel);
    void LaunchCommand(const std::vector<std::string>& words);
    void ScanStuckTransactions();
    void StartThreads(const std::vector<VxiSession*>& sessions);

    std::string m_sDefaultRecognize;
    std::string m_sDefaultSpeak;
    std::string m_sDefaultLanguage;
    std::string m_sAcceptableDigits;
    std::string m_sMrcpDtmfPayload;
    std::mutex m_ClientLock;  // the grammar cache
    std::map<uint32_t, unsigned> m_GrammarCache;
    std::vector<std::unique_ptr<VxiStreamer>> m_Streamers;
    std::unique_ptr<VxiLauncher> m_pLauncher;
    std::mutex m_StreamersLock;
    std::unique_ptr<VeskVxiLog> m_pGlobalLog;
    struct Embedded {
        std::unique_ptr<std::mutex> lock;
        std::unique_ptr<std::map<std::string, void*>> functions;
        void* handle = nullptr;
        tarn::plat::ModuleHandle module;
    } m_Embedded;
    std::mutex m_VariablesLock;
    std::map<std::string, std::string> m_EmbeddedVariables;
    std::atomic<bool> m_bStarted{false};
    mutable std::mutex m_SessionsLock;
    std::vector<VxiSession*> m_VxiSessions;
    tarn::plat::StackShelf m_PageStacks;
    long m_nLastRefresh = 0;
};
