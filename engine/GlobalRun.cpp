// The whole life of the engine: start-up, the load loop, reload and exit.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <xercesc/util/XercesVersion.hpp>

#include "AppBaseABC.h"
#include "BroxChannel.h"
#include "BroxMessage.h"
#include "CallPacer.h"
#include "CallResults.h"
#include "CommandABC.h"
#include "DummyThread.h"
#include "Globals.h"
#include "TarnGlobals.h"
#include "TarnLock.h"
#include "TarnLog.h"
#include "TarnLogWriter.h"
#include "TarnRecordingFile.h"
#include "TarnThread.h"
#include "TarnUtils.h"
#include "TarnXercesHelper.h"
#include "ServiceSystem.h"
#include "ThreadABC.h"
#include "ThreadNT.h"
#include "UserCommand.h"
#include "VTimer.h"
#include "VruLog.h"
#include "Wserver.h"
#include "platform/Clock.h"
#include "platform/Thread.h"

namespace {

constexpr int kExitCode = 155;
// How long exit and reload wait for each worker thread to end.
constexpr int64_t kWorkerJoinMs = 3000;

int MaxSockets() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    return static_cast<int>(limit.rlim_cur);
}

std::string Banner() {
    char framework[64];
    snprintf(framework, sizeof(framework), "GLIBC %d.%d/ GCC %d", __GLIBC__, __GLIBC_MINOR__, __GNUC__);
    char banner[1024];
    snprintf(banner, sizeof(banner), "0 BROX-CORE %d-X%s %s == %s %s %s-%ds", Globals::m_nBuildNumber,
             XERCES_FULLVERSIONDOT, Globals::GetEnvironment().c_str(), __DATE__, __TIME__, framework, MaxSockets());
    return banner;
}

// The stop signals: the first one's number and how many came (set by the
// handler, read by the main thread).
std::atomic<int> g_nStopSignal{0};
std::atomic<int> g_nStopSignals{0};
// What the main thread did about them: 0 nothing yet, 1 the run is being
// stopped, 2 the calls still going were ended.
int g_nStopHandled = 0;
int64_t g_nStopGraceEnd = 0;

void OnStopSignal(int signal) {
    // From now on no channel places a new call (the flag is lock-free); the
    // main thread stops the run at its next poll.
    Globals::m_bNoMoreCalls.store(true);
    int none = 0;
    g_nStopSignal.compare_exchange_strong(none, signal);
    g_nStopSignals.fetch_add(1);
}

const char* SignalName(int signal) {
    switch (signal) {
        case SIGTERM:
            return "TERM";
        case SIGINT:
            return "INT";
        case SIGHUP:
            return "HUP";
        default:
            return "?";
    }
}

// The idle thread lives as long as the process.
DummyThread* g_pIdle = nullptr;

std::string ScriptPath() {
    const std::string name = g_pGlobals->GetScriptFileName();
    return "scripts" + Globals::sep + (name.empty() ? std::string("brox-script.xml") : name);
}

// Parses the script; false when the engine should wait for the next load.
bool ParseScript() {
    const bool validate = atoi(g_pGlobals->GetConf("BROXValidation").c_str()) != 0;
    g_pGlobals->SetLog(new VruLog(0, "brox-parse"));
    g_pGlobals->ClearScriptProblems();
    TarnXercesHelper* store = g_pGlobals->GetConfigStore();
    store->SetCommandCallback(Globals::ParseCallScript);
    const std::string path = ScriptPath();
    if (!store->ParseBroxConfigFile(path, validate)) return false;
    return true;
}

void AfterParse() {
    TarnUtils::m_nTimeServerNumber = atoi(g_pGlobals->GetConf("TimeServer").c_str());
    const std::string instance = g_pGlobals->GetOption("Instance", "Name");
    auto* configLog = new VruLog(0, (instance + "-config").c_str());
    configLog->SetLevel("VERBOSE");
    g_pGlobals->SetLog(configLog);
    snprintf(Architecture, sizeof(Architecture), "%s", g_pGlobals->GetConf("UseArchitecture").c_str());
    Globals::SetArchitecture();
    g_pGlobals->SetInstanceName(instance);
    // The process's own log is written as the engine's logs are: in blocks
    // when they are (a line per call of the platforms costs no write each).
    if (g_pLog != nullptr && g_pGlobals->GetOption("LogLevel", "Flush") == "False") g_pLog->SetFlush(false);
}

// Says when the open-file limit (raised to the hard limit at start) cannot
// hold the script's channels while each holds a call: its RTP and RTCP
// sockets (a recording holds a descriptor only while it writes a block),
// and a few for the engine itself.
void WarnOpenFileLimit() {
    constexpr long long kPerChannel = 2;
    constexpr long long kSpare = 64;
    const long long channels = atoll(g_pGlobals->GetConf("NumberOfThreads").c_str()) *
                               atoll(g_pGlobals->GetConf("NumberOfChannels").c_str());
    const uint64_t limit = TarnUtils::RaiseOpenFileLimit();
    const long long wanted = channels * kPerChannel + kSpare;
    if (limit == 0 || limit >= static_cast<uint64_t>(wanted)) return;
    printf("The open-file limit %llu cannot hold %lld channels in calls (%lld descriptors wanted); raise the hard "
           "limit (ulimit -Hn)\n",
           static_cast<unsigned long long>(limit), channels, wanted);
    fflush(stdout);
}

// The first worker's first channel's primary application ends what it
// runs for the whole process (a stream manager, ...).
void StopFirstApplication() {
    if (g_threads == nullptr || g_threads->empty()) return;
    const std::vector<BroxChannel*>& channels = g_threads->front()->GetChannels();
    AppBaseABC* primary = channels.empty() ? nullptr : channels.front()->GetPrimary();
    if (primary == nullptr) return;
    try {
        primary->FullStop();
    } catch (...) {
        printf("Unable to stop applications\n");
    }
}

}  // namespace

int Globals::GlobalRun(int argc, char** argv) {
    snprintf(Version, sizeof(Version), "%s", "3.0");
    // Help, and a wrong command line, get the usage before anything is made
    // (no logs/).
    const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "brox";
    if (WantsHelp(argc, argv)) {
        PrintUsage(program, stdout);
        fflush(nullptr);
        return 0;
    }
    if (const char bad = FindBadOption(argc, argv)) {
        PrintBadOption(program, bad);
        fflush(nullptr);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    TarnGlobals::InitStatic();
    CatchStopSignals();
    TarnLog::MakeDir("logs");

    g_pGlobals = new Globals(argc, argv);
    ThreadABC::m_nMainThreadId = tarn::plat::CurrentThreadId();
    const std::string banner = Banner();
    printf("%s \n\n", banner.c_str());
    fflush(stdout);
    Wserver::Manifest(banner);

    if (!CommandABC::m_pCmdsLock) CommandABC::m_pCmdsLock = new TarnLock();
    g_pIdle = new DummyThread();
    g_pIdle->Run();

    for (bool first = true;; first = false) {
        if (first && m_bConfigFileNameSpecified) {
            UserCommand load("load -f " + g_pGlobals->GetScriptFileName());
            load.Process();
            // That load is used up here: the next pass waits for a real
            // "load" instead of loading the same script again.
            ThreadABC::m_bLoadCommandAccepted = false;
        } else {
            if (!first) CleanForReload();
            printf("Ready to accept the load command\n");
            fflush(stdout);
            ThreadABC::GetLoadCommand();
        }
        g_pGlobals->SetLog(nullptr);
        if (!ParseScript()) continue;
        AfterParse();

        if (CommandABC::GetCommandsSize() == 0) {
            printf("No commands to execute - exiting\n");
            return 1;
        }
        if (!g_pGlobals->CheckScript()) {
            printf("Exiting...\n");
            return 1;
        }
        WarnOpenFileLimit();
        m_Modifier = CommandABC::ParseModifier(g_pGlobals->GetConf("Modifier"));
        if (VruLog* log = g_pGlobals->GetLog()) {
            log->log(VruLog::V_WARNING, "Call script - %d statements, reg db at '%s'\n",
                     CommandABC::GetCommandsSize(), g_pGlobals->GetOption("StatsDb", "Host").c_str());
        }
        // VESK_RESULTS turns the results file on for the whole run.
        if (!CallResults::StartFromEnvironment()) return 1;
        // VESK_CALLS, VESK_RATE, ... pace the run's calls.
        if (std::string message; !CallPacer::ConfigureFromEnvironment(message)) {
            printf("%s\n", message.c_str());
            return 1;
        }
        SetGlobalStatus(NotReady);
        g_pGlobals->SetLog(new VruLog(0, g_pGlobals->GetInstanceName().c_str()));
        ServiceSystem::CreateOnce();
        ThreadNT::RunNT();
        // A run stopped by a signal ends the engine.
        if (const int signal = GetStopSignal(); signal != 0) Shutdown(128 + signal);
    }
}

void Globals::CatchStopSignals() {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) SignalSet(signal, OnStopSignal);
}

int Globals::GetStopSignal() { return g_nStopSignal.load(); }

void Globals::CheckStopSignal() {
    const int count = g_nStopSignals.load();
    if (count == 0) return;
    const int signal = g_nStopSignal.load();
    if (count >= 2) {
        printf("Signal %s again: ending at once\n", SignalName(signal));
        fflush(stdout);
        CallResults::Stop();
        EndProcess(128 + signal);
    }
    const bool running = g_threads != nullptr && !g_threads->empty() && m_Status.load() != Reloading;
    if (g_nStopHandled == 0) {
        g_nStopHandled = 1;
        if (!running) {
            printf("Signal %s: ending\n", SignalName(signal));
            fflush(stdout);
            Shutdown(128 + signal);
        }
        printf("Signal %s: stopping the run: no new calls; calls still going %d s after the stop are hung up\n",
               SignalName(signal), kStopGraceSeconds);
        fflush(stdout);
        // A run stopped earlier (the console's stop) has had part of its
        // time already.
        const int64_t now = tarn::plat::Clock::MonoMicros();
        const int64_t since = m_Status.load() == Stopping && m_nStoppingSince.load() != 0 ? m_nStoppingSince.load() : now;
        g_nStopGraceEnd = since + int64_t{kStopGraceSeconds} * 1000000;
        UserCommand stop("stop");
        stop.Process();
        return;
    }
    if (g_nStopHandled == 1 && running && tarn::plat::Clock::MonoMicros() >= g_nStopGraceEnd) {
        g_nStopHandled = 2;
        printf("Calls still going are hung up\n");
        fflush(stdout);
        ThreadABC::EndCallsInProgress();
    }
}

void Globals::CleanForReload() {
    // Workers are joined before they go; one that does not end in time is
    // left running rather than freed under its feet.
    if (!ThreadABC::StopAllWorkers(kWorkerJoinMs)) {
        printf("Some worker threads did not end; they are left running\n");
        if (g_threads) g_threads->clear();
    }
    g_pGlobals->SetLog(nullptr);
    CommandABC::CleanGlobals();
    m_bReportCalls = true;
    m_Status = Reloading;
    m_bNoMoreCalls = false;
    m_DisplayStatus = 1;
    m_run_id = 0;
    m_bConfigFileNameSpecified = false;
    // The next run's first call sets them again ("First call", the CPU
    // measure's start, the elapsed time of the status pages).
    ThreadABC::m_nFirstCallTime = 0;
    ThreadABC::m_nFullStartTime = 0;
    g_pGlobals->ClearCpuMeasure();
    const std::string sender = g_pGlobals->GetConf("BROXSender");
    const std::string receiver = g_pGlobals->GetConf("BROXReceiver");
    const std::string validation = g_pGlobals->GetConf("BROXValidation");
    g_pGlobals->ReplaceConfigStore(std::make_unique<TarnXercesHelper>());
    g_pGlobals->SetConf("BROXSender", sender);
    g_pGlobals->SetConf("BROXReceiver", receiver);
    g_pGlobals->SetConf("BROXValidation", validation);
    g_pGlobals->SetScriptFileName("");
    VTimer::ClearGlobalTimers();
    CommandABC::ClearCommands();
}

void Globals::SignalSet(int signalNumber, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(signalNumber, &action, nullptr) == 0) return;
    if (g_pGlobals && g_pGlobals->GetLog()) {
        g_pGlobals->GetLog()->log(VruLog::V_ERROR, "Unable to trap signal %d\n", signalNumber);
    }
    brox_user_exit(0);
}

void Globals::brox_user_exit(int code) {
    (void)code;  // the process always ends with 155
    Shutdown(kExitCode);
}

void Globals::Shutdown(int exitCode) {
    // Only the first caller shuts down; later callers wait here for ever.
    static std::mutex exitMutex;
    exitMutex.lock();

    if (g_pGlobals) (void)g_pGlobals->GetConf("UseArchitecture");
    tarn::plat::SleepMillis(1000);
    if (ServiceSystem* services = ServiceSystem::Get()) {
        printf("%d threads are still running\n", services->GetServiceThreadCount());
    }
    if (const size_t open = BroxMessage::MgcpTransactionCount(); open > 0) {
        printf("Warning: %d mgcp transactions in progress\n", static_cast<int>(open));
    }
    printf("User exit after %ld calls - closing threads...\n", m_nCurrCallId.load());
    fflush(stdout);
    if (g_threads) {
        for (ThreadABC* worker : *g_threads) printf("Deleting %d\n", worker->GetNumber());
    }
    // Workers are stopped and joined with a bounded wait; the caller's own
    // worker (an exit raised by its script) and any that does not end are
    // not freed, and then nothing they may still use is freed either. The
    // first channel's application stops what it runs for the whole process
    // once no worker can use it any more.
    const bool allJoined = ThreadABC::StopAllWorkers(kWorkerJoinMs, StopFirstApplication);
    // Every call that ended is in the results file, which is closed whole.
    CallResults::Stop();
    if (!allJoined) {
        printf("User exit handler - program completed\n");
        Wserver::Manifest("0 BROX-Exiting");
        printf("Exiting\n");
        EndProcess(exitCode);
    }
    printf("User exit handler - program completed\n");
    const std::string instance = g_pGlobals ? g_pGlobals->GetInstanceName() : "";
    Wserver::Manifest("0 BROX-Stopping-" + instance);
    // The network services are joined (never freed: this may be one of them).
    if (ServiceSystem* services = ServiceSystem::Get()) services->StopAll();
    delete g_pIdle;  // stops and joins the idle thread
    g_pIdle = nullptr;
    Globals* globals = g_pGlobals;
    g_pGlobals = nullptr;
    delete globals;
    printf("Deleted globals\n");
    delete g_threads;
    g_threads = nullptr;
    printf("Deleted threads\n");
    Wserver::Manifest("0 BROX-Exiting");
    printf("Exiting\n");
    EndProcess(exitCode);
}

void Globals::EndProcess(int code) {
    fflush(nullptr);
    TarnLog::FlushAll();
    // The engine's logs with flushing off: their waiting lines.
    TarnLogWriter::WriteAllAtEnd();
    // Recordings cut short by the end keep the audio they were given.
    TarnRecordingFile::FlushAll();
    // Other threads may still run: the process ends here without running
    // the destructors of statics under their feet.
    _exit(code);
}
