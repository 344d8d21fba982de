// wellhost: the host program of the manager library. It reads the
// configuration from class.xml in the working folder, runs one service per
// Services element whose Service section names a Handler (the handler
// library's "CreateObject" makes its client), and carries out one console
// line per line of standard input (and, with --udp, per datagram on
// 127.0.0.1:PORT; port 0 picks a free one, printed as "udp <port>") until
// "exit", SIGINT, SIGTERM or SIGHUP. The end of standard input ends nothing:
// started in the background (standard input /dev/null) it runs until it is
// stopped.
//
//   wellhost <configuration> [--udp PORT] [--trace]
//
// Standard output carries console results, one line per channel event
// ("<service> <chan> <EVENT> item|item...") and, with --trace, one line per
// delivered message; whatever the libraries print goes to the error
// stream. Exit codes: 0 after "exit" or a stopping signal, 2 for a bad
// command line, 155 when the configuration or a handler cannot be used.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "ClassGlobals.h"
#include "ClassHostConsole.h"
#include "ManagerProcess.h"
#include "TarnGlobals.h"
#include "WellhostOptions.h"

namespace {

constexpr int kFatal = 155;

ClassHostConsole g_Console;

void PrintLine(const std::string& line) { g_Console.PrintLine(line); }

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    // Before anything is written or started: asking for help, or a bad
    // command line, leaves no trace.
    WellhostOptions options;
    const WellhostOptions::Parse parse = options.Read(argc, argv);
    if (parse == WellhostOptions::Parse::Help) {
        fputs(WellhostOptions::Usage(), stdout);
        return 0;
    }
    if (parse == WellhostOptions::Parse::Bad) {
        fprintf(stderr, "wellhost: %s\n%s", options.Problem().c_str(), WellhostOptions::Usage());
        return WellhostOptions::kBadCommandLine;
    }
    // The stopping signals are the console's, for every thread to come.
    if (!g_Console.StopOnSignals()) {
        perror("wellhost: stopping signals");
        return kFatal;
    }
    if (!g_Console.SeparateOutput()) return kFatal;
    TarnGlobals::InitStatic();
    ClassGlobals::InitStatic();
    bool ok = false;
    auto globals = std::make_unique<ClassGlobals>(options.Configuration(), ok);
    if (!ok) {
        fprintf(stderr, "Unable to read configuration '%s' from class.xml\n", options.Configuration().c_str());
        return kFatal;
    }
    if (options.UdpPort() >= 0) {
        if (!g_Console.ListenUdp(options.UdpPort())) {
            fprintf(stderr, "Unable to bind 127.0.0.1:%d\n", options.UdpPort());
            return kFatal;
        }
        PrintLine("udp " + std::to_string(g_Console.UdpPort()));
    }
    auto process = std::make_unique<ManagerProcess>();
    process->SetOutput(&PrintLine);
    process->m_bTrace = options.Trace();
    std::string error;
    if (!process->LoadServices(error)) {
        fprintf(stderr, "Unable to start the services: %s\n", error.c_str());
        PrintLine("error: " + error);
        process.reset();
        return kFatal;
    }
    process->StartHookThread();
    for (std::string line; !process->ExitRequested() && g_Console.Next(line);) process->ScreenCommandHandler(line);
    if (g_Console.StopSignal() != 0) PrintLine(std::string("stopping: ") + strsignal(g_Console.StopSignal()));
    process->Shutdown();
    process->SetOutput(nullptr);
    process.reset();
    globals.reset();
    PrintLine("bye");
    return 0;
}
