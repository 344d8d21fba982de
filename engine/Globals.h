// The engine's single global object and the home of its class statics:
// command-line options, configuration access, global script variables,
// engine status, run identity, statistics and remote-monitor lines.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <xercesc/dom/DOMNode.hpp>

#include "BroxTypes.h"

class TarnLock;
class TarnXercesHelper;
class VruLog;

class BROX_API Globals {
public:
    enum Status { Unused = 0, NotReady = 1, Ready = 2, Running = 3, Stopping = 4, Reloading = 5 };
    // The most worker threads, and channels in all, a script may ask for.
    static constexpr int kMaxThreads = 1024;
    static constexpr int kMaxChannels = 100000;

    Globals(int argc, char** argv);
    virtual ~Globals();

    // ---- The engine's life ----
    static int GlobalRun(int argc, char** argv);
    [[noreturn]] static void brox_user_exit(int code);
    // The shut-down of brox_user_exit, ending the process with exitCode.
    [[noreturn]] static void Shutdown(int exitCode);
    // Writes what waits (standard output, the logs, the recordings) and
    // ends the process with code.
    [[noreturn]] static void EndProcess(int code);
    static void SignalSet(int signal, void (*handler)(int));
    // SIGTERM, SIGINT and SIGHUP stop the run as the console's "stop" does
    // (no new calls; calls still going after kStopGraceSeconds are hung
    // up), then end the engine with 128 + the signal's number, its records
    // and logs written; a second one ends it at once. The main thread acts
    // on them between its console polls.
    static constexpr int kStopGraceSeconds = 10;
    static void CatchStopSignals();
    static void CheckStopSignal();
    // The signal that stopped the run (0: none).
    static int GetStopSignal();
    static void CleanForReload();

    // ---- Configuration ----
    std::string GetConf(const std::string& key) const;
    void SetConf(const std::string& key, const std::string& value);
    std::string GetOption(const std::string& section, const std::string& key) const;
    TarnXercesHelper* GetConfigStore() const;
    // Replaces the store (the old one is kept alive, never freed under readers).
    void ReplaceConfigStore(std::unique_ptr<TarnXercesHelper> store);
    // The script file name as given with -f (the store keeps values lower-cased).
    const std::string& GetScriptFileName() const { return m_sScriptFileName; }
    void SetScriptFileName(const std::string& name) {
        m_sScriptFileName = name;
        SetConf("ConfigFileName", name);
    }

    // ---- Global variables ("@" variables) ----
    std::string GetVariable(const std::string& name) const;
    void SetVariable(const std::string& name, const std::string& value);
    int GetVarSize() const;
    static std::string GetGlobalVarData(int position, const std::string& selector);
    void DisplayGlobals();
    TarnLock* GetVariablesLock() const { return m_pVariablesLock.get(); }

    // ---- State and figures ----
    int GetObjectCounter(int kind) const;
    // The CPU measurement of the run starts at its first call (the final
    // statistics give the average since); a reload clears it.
    void StartCpuMeasure();
    long GetCpuMeasureTime() const { return m_nCpuMeasureTime.load(); }
    void ClearCpuMeasure() {
        m_nCpuMeasureTime = 0;
        m_nCpuMeasureClock = 0;
    }
    // The I/O figures of the application plug-in for the status pages (the
    // "IO" token): "" when no plug-in has set its callback.
    using IoCallback = std::string (*)();
    static void SetIoCallback(IoCallback callback) { m_IoCallback.store(callback); }
    static std::string GetIo();
    static std::string GetStatus();
    static void SetGlobalStatus(Status status);
    static long brox_clock();
    static float GetAverageCPU(long& clock, long& time, bool reset);
    static std::string GetMemoryStats();
    static const std::string& GetEnvironment();
    static void SetArchitecture();
    static std::string itos(int value);
    static std::string UniformSpaces(unsigned width, const std::string& text);
    static void Delay(long ms);
    static void StoreDbStats(int code, const std::string& a, const std::string& b, const std::string& c);
    static void SaveFinalStatsDb();
    static void SendRemoteMonitor(int channel, const std::string& text);
    void CheckGlobalCounter();

    // ---- The call script (ScriptParser.cpp) ----
    static void ParseCallScript(xercesc::DOMNode* first);
    // The first letter of a command line that is no option of the engine (0:
    // none): GlobalRun looks before it makes anything, so that a wrong
    // command line leaves no logs behind.
    static char FindBadOption(int argc, char** argv);
    // -h or --help among the options.
    static bool WantsHelp(int argc, char** argv);
    // The usage lines.
    static void PrintUsage(const std::string& programName, FILE* out);
    // The line that names a letter that is no option, and the usage (on the
    // error stream).
    static void PrintBadOption(const std::string& programName, char letter);
    // Fails, besides the checks of the script itself, when the parse met an
    // unknown command or option and the environment asks for a strict
    // check (VESK_SCRIPT_CHECK=strict).
    bool CheckScript();
    // Unknown commands and options met since the last load (each was named
    // on the console as it was met).
    int GetScriptProblems() const { return m_nScriptProblems; }
    void AddScriptProblem() { ++m_nScriptProblems; }
    void ClearScriptProblems() { m_nScriptProblems = 0; }

    // ---- Engine log ----
    VruLog* GetLog() const { return m_pLog.load(); }
    void SetLog(VruLog* log);  // takes ownership; deletes the previous one

    const std::string& GetInstanceName() const { return m_sInstanceName; }
    void SetInstanceName(const std::string& name) { m_sInstanceName = name; }

    // Read and written by the main thread and every worker.
    static std::atomic<Status> m_Status;
    static std::atomic<int> m_DisplayStatus;
    static std::atomic<bool> m_bReportCalls;
    static std::atomic<bool> m_bNoMoreCalls;
    static bool m_bConfigFileNameSpecified;
    static std::atomic<long> m_nCurrCallId;
    // When the status last became Stopping (monotonic micros; 0: never).
    static std::atomic<int64_t> m_nStoppingSince;
    static unsigned long m_run_id;
    static std::vector<std::string> m_Modifier;
    static std::string m_this_arch;
    static std::string sep;
    static int m_nBuildNumber;

private:
    void ProcessArgs(int argc, char** argv);
    // Walks the options of a command line, handing each to apply; the
    // first letter that is no option, or 0.
    // stopAt (when given) sees each word first and ends the walk with true.
    static char WalkOptions(int argc, char** argv, const std::function<void(char, const std::string&)>& apply,
                            const std::function<bool(const std::string&)>& stopAt = {});
    [[noreturn]] void Usage();
    static std::string ProgramBaseName(const std::string& programName);
    void ApplyOption(char letter, const std::string& value);

    std::string m_sInstanceName;
    // The first call's worker writes them, the main thread reads them.
    std::atomic<long> m_nCpuMeasureTime{0};
    std::atomic<long> m_nCpuMeasureClock{0};
    std::atomic<VruLog*> m_pLog{nullptr};
    // The store readers use; swapped (never freed) under m_ConfigSwap.
    std::atomic<TarnXercesHelper*> m_pActiveConfig{nullptr};
    std::mutex m_ConfigSwap;
    std::unique_ptr<TarnXercesHelper> m_pConfig;
    std::vector<std::unique_ptr<TarnXercesHelper>> m_RetiredConfigs;
    std::map<std::string, std::string> m_Variables;
    std::unique_ptr<TarnLock> m_pVariablesLock;
    std::string m_sProgramName;
    std::string m_sScriptFileName;
    int m_nScriptProblems = 0;

    static int FirstChannelTimerCount();

    static int m_GlobalCounter;
    static std::atomic<IoCallback> m_IoCallback;
};

// The one Globals object of the process, set by GlobalRun (null before).
extern BROX_API Globals* g_pGlobals;
extern BROX_API char Architecture[100];
extern BROX_API char Version[20];
