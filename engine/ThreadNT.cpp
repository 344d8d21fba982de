#include "ThreadNT.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "CallResults.h"
#include "EngineLog.h"
#include "Globals.h"
#include "ServiceSystem.h"
#include "UserCommand.h"
#include "VruLog.h"
#include "WorkerListUse.h"
#include "platform/Clock.h"
#include "platform/ConsoleInput.h"

namespace {
constexpr int kPollMs = 100;
// Workers get this long to end once every one reported its end.
constexpr int64_t kJoinMs = 5000;

// The previous command line (main thread only).
std::string g_previousLine;
}  // namespace

ThreadNT::ThreadNT(int number, ThreadHook hook) : ThreadABC(number, hook) {}

void ThreadNT::RunNT() {
    // The workers of a previous run were deleted by the reload's clean-up.
    WorkerListUse::Close();
    g_threads->clear();
    const int count = g_pGlobals != nullptr ? atoi(g_pGlobals->GetConf("NumberOfThreads").c_str()) : 0;
    (void)(g_pGlobals != nullptr ? g_pGlobals->GetConf("BROXSender") : std::string());
    for (int i = 1; i <= count; ++i) {
        if (VruLog* log = EngineLog()) log->log(VruLog::V_INFO, "Creating thread %d\n", i);
        g_threads->push_back(new ThreadNT(i));
    }
    // The list is complete before any worker runs: workers walk it (SYNC,
    // error limits, statistics) and it never changes under them.
    WorkerListUse::Open();
    for (ThreadABC* worker : *g_threads) worker->StartThread();  // a failure is logged; the others still start
    ThreadABC::CheckInitialization(true);
    if (ServiceSystem* services = ServiceSystem::Get()) services->TellManagerDescribe();
    for (;;) {
        CheckInput();
        CallResults::PrintProgress();
        if (ThreadABC::CheckShutdown()) break;
        tarn::plat::SleepMillis(kPollMs);
    }
    // Every worker reported its end: their threads finish their loops now.
    for (ThreadABC* worker : *g_threads) worker->JoinThread(kJoinMs);
    Globals::SetGlobalStatus(Globals::Reloading);
}

void ThreadNT::ExecuteLine(const std::string& typed) {
    std::string line = typed;
    if (line.empty() && g_previousLine.compare(0, 7, "display") == 0) line = g_previousLine;
    UserCommand command(line);
    command.Process();
    g_previousLine = line;
}

void ThreadNT::CheckInput() {
    Globals::CheckStopSignal();
    tarn::plat::ConsoleInput& console = tarn::plat::ConsoleInput::Standard();
    std::string line;
    const bool got = console.ReadLine(line);
    for (uint64_t n = console.TakeDiscarded(); n > 0; --n) {
        EngineLogOrPrint(VruLog::V_WARNING, "Console line longer than %zu bytes discarded\n",
                     tarn::plat::ConsoleInput::kMaxLine);
    }
    if (got) {
        ExecuteLine(line);
        return;
    }
    static bool endNoticed = false;
    if (!endNoticed && console.Ended()) {
        endNoticed = true;
        // Other ways to give commands come with the engine's network services.
        const bool loaded = g_threads != nullptr && !g_threads->empty();
        EngineLogOrPrint(VruLog::V_WARNING, "Console input has ended; waiting for a %s command from elsewhere\n",
                         loaded ? "start" : "load");
    }
}
