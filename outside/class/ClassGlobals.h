// The layer's process-wide object (g_class): the configuration, the
// instances, the platform libraries, the process log and the counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ClassTypes.h"
#include "platform/ModuleLoader.h"

class ClassConsoleReader;
class ClassControllerBase;
class PlatformBase;
class PlatformBaseCc;
class PlatformBaseMedia;
class TarnLog;
class TarnXercesHelper;

// A platform library's "CreateObject": fills the call-control and media
// slots it is given and returns the new object (the layer owns it).
typedef PlatformBase* (*PlatformFactory)(ClassChannel* channel, PlatformBaseCc*& callControl,
                                         PlatformBaseMedia*& media);
// A controller library's "CreateCtrlObject".
typedef ClassControllerBase* (*ControllerFactory)(ClassChannel* channel);

class CLASS_API ClassGlobals {
public:
    // Once per process; later calls do nothing.
    static void InitStatic();

    // Reads the configuration configName of fileName (root ClassConfig or
    // VeskConfig) and makes the first instance: the first service instance
    // of the configuration, else one named after it. ok is false when no
    // such configuration could be read. Sets g_class.
    ClassGlobals(const std::string& configName, bool& ok, const std::string& fileName = "class.xml");
    ~ClassGlobals();
    ClassGlobals(const ClassGlobals&) = delete;
    ClassGlobals& operator=(const ClassGlobals&) = delete;

    ClassInstance* GetFirstInstance() const { return m_pFirst; }
    ClassInstance* GetInstance(const std::string& name) const;
    // The instance of a service of the configuration (made on first use);
    // null when the configuration names no such service.
    ClassInstance* AddInstance(const std::string& name);
    // The instance's value of section/key, else the configuration's global
    // one; "" when missing.
    std::string GetOption(const std::string& instance, const std::string& section, const std::string& key) const;
    TarnXercesHelper* GetConfig() const { return m_pConfig.get(); }
    const std::string& GetConfigName() const { return m_sConfigName; }
    TarnLog* GetLog() const { return m_pLog.get(); }

    // The factories of platform and controller libraries ("x" loads
    // "x.so"); null, logged, when the library or its factory is missing.
    PlatformFactory GetPlatformFactory(const std::string& library);
    ControllerFactory GetControllerFactory(const std::string& library);
    // True the first time it is asked for a library (InitStatic runs then).
    bool FirstUseOf(const std::string& library);

    // The layer's console on standard input (handler null: layer
    // commands). An application that reads the console itself never
    // starts it, or stops it.
    void StartConsoleReader(void (*handler)(const std::string& line) = nullptr);
    void StopConsoleReader();
    bool HasConsoleReader() const;

    // Operator words for the platforms: "platform <version> <command> ...":
    // every channel platform whose GetVersion is word 1 gets them.
    void HandlePlatform(const std::vector<std::string>& words);
    static int GetCurrentVersion() { return 300; }

    // The HTTP fetcher the channels use (none: fetching is not configured).
    // The module that installs it removes it before it goes.
    static std::atomic<HttpFetcherFn> m_HttpFetcher;

    // Alarms of the layer go to these handlers (none: logged only).
    static AlarmHandlerFn m_SkellAlarmHandler;
    static AlarmHandlerFn m_VormAlarmHandler;

    // Recoveries of stuck sessions in this process: raises the count and
    // returns its value before.
    int RaiseRecoveryCount() { return m_nRecoveries.fetch_add(1); }
    int GetRecoveryCount() const { return m_nRecoveries.load(); }
    // The layer's own management resources of an instance (its channels,
    // the recoveries), and their refresh.
    void AddVormResources(ClassInstance* instance);
    void VormUpdateHandler(ClassInstance* instance);

    // Counters the platforms keep.
    std::atomic<uint64_t> m_nBytesIn{0};
    std::atomic<uint64_t> m_nBytesOut{0};
    std::atomic<unsigned> m_nRate{0};
    std::atomic<int> m_nCutPlays{0};
    std::atomic<int> m_nRecordingNumber{0};
    std::atomic<int> m_nCalls{0};
    std::string m_sAppName;
    std::atomic<int> m_nRecoveries{0};

    // The application's own version text (a usage summary shown with the
    // layer's version); null: none. GetVersionText gives "" without one.
    typedef std::string (*VersionTextFn)();
    void SetVersionTextCallback(VersionTextFn callback) { m_VersionText = callback; }
    std::string GetVersionText() const;

    // Statistics a speech server offers as management resources. Errors is
    // raised by the layer for every failed request; StreamOut is the bytes
    // the platforms streamed out; the others are the server's.
    std::atomic<uint64_t> m_nRequests{0};
    std::atomic<uint32_t> m_nErrors{0};
    uint64_t GetStreamOut() const { return m_nBytesOut.load(); }
    std::atomic<uint32_t> m_nTotalSessions{0};
    std::atomic<int32_t> m_nConnections{0};
    std::atomic<uint32_t> m_nRecognizerSetups{0};
    std::atomic<uint32_t> m_nSessionSeconds{0};
    std::atomic<uint32_t> m_nSpeakRequests{0};
    std::atomic<uint32_t> m_nSynthesizerStops{0};
    std::atomic<uint32_t> m_nRecognizerStops{0};
    std::atomic<uint32_t> m_nGrammarDefinitions{0};

    // What a VoiceXML link counts: new sessions a peer refused, speak
    // requests, file plays, grammars loaded (voice and DTMF), recognitions
    // (by MRCP and of digits), and the calls offered to and made by the
    // channels (raised by the layer).
    std::atomic<uint32_t> m_nRefusals{0};
    std::atomic<uint32_t> m_nSpeaks{0};
    std::atomic<uint32_t> m_nPlays{0};
    std::atomic<uint32_t> m_nVoiceGrammars{0};
    std::atomic<uint32_t> m_nDtmfGrammars{0};
    std::atomic<uint32_t> m_nDtmfRecognitions{0};
    std::atomic<uint32_t> m_nRecognitions{0};
    std::atomic<uint64_t> m_nIncomingTransactions{0};
    std::atomic<uint64_t> m_nOutgoingTransactions{0};
    uint64_t GetTransactionCount() const { return m_nIncomingTransactions.load() + m_nOutgoingTransactions.load(); }
    // This run of the process: its start (seconds of the wall clock) and
    // its process id, "<seconds>-<pid>".
    const std::string& GetRunId() const { return m_sRunId; }

    // The document cache of the HTTP fetcher (bytes, 0: off; seconds a
    // document is kept) and its statistics: requests, dispatches that found
    // no idle worker, the running average of the queue wait and of a read
    // (milliseconds).
    std::atomic<int64_t> m_nInetCacheLimit{0};
    std::atomic<int64_t> m_nInetCacheLifetime{0};
    std::atomic<uint64_t> m_nInetRequests{0};
    std::atomic<uint64_t> m_nInetNoThreads{0};
    std::atomic<int64_t> m_nInetAverageWait{0};
    std::atomic<int64_t> m_nInetAverageRead{0};

private:
    // False, with a line naming each, when a port of the configuration is
    // no whole number from 0 to 65535.
    bool CheckPorts();
    std::atomic<VersionTextFn> m_VersionText{nullptr};
    std::string m_sRunId;
    void* Symbol(const std::string& library, const char* symbol);

    std::string m_sConfigName;
    std::unique_ptr<TarnXercesHelper> m_pConfig;
    std::unique_ptr<TarnLog> m_pLog;
    mutable std::mutex m_Mutex;
    std::map<std::string, std::unique_ptr<ClassInstance>> m_Instances;
    ClassInstance* m_pFirst = nullptr;
    std::map<std::string, tarn::plat::ModuleHandle> m_Modules;
    std::set<std::string> m_Initialized;
    std::unique_ptr<ClassConsoleReader> m_pConsole;
};

// The process's layer object (null before it is made).
extern CLASS_API ClassGlobals* g_class;
