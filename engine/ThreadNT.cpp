#include "ThreadNT.h"

#include <string>

#include "Globals.h"
#include "UserCommand.h"
#include "VruLog.h"
#include "platform/Clock.h"
#include "platform/ConsoleInput.h"

namespace {
// The previous command line (main thread only).
std::string g_previousLine;
}  // namespace

ThreadNT::ThreadNT(int number) : ThreadABC(number) {}

void ThreadNT::RunNT() {
    // This build parses and checks call scripts; running them on worker
    // threads is not part of it yet. The script is reported and unloaded.
    const std::string threads = g_pGlobals ? g_pGlobals->GetConf("NumberOfThreads") : "";
    const std::string channels = g_pGlobals ? g_pGlobals->GetConf("NumberOfChannels") : "";
    VruLog* log = g_pGlobals ? g_pGlobals->GetLog() : nullptr;
    if (log) {
        log->log(VruLog::V_WARNING, "Script checked (%s thread(s) of %s channel(s)); worker threads are not available\n",
                 threads.c_str(), channels.c_str());
    }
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
    std::string line;
    if (!tarn::plat::ConsoleInput::Standard().ReadLine(line)) return;
    ExecuteLine(line);
}
