// wellhost: the host program of the manager library. It reads the
// configuration from class.xml in the working folder, runs one service per
// Services element whose Service section names a Handler (the handler
// library's "CreateObject" makes its client), and carries out one console
// line per line of standard input (and, with --udp, per datagram on
// 127.0.0.1:PORT; port 0 picks a free one, printed as "udp <port>") until
// "exit".
//
//   wellhost <configuration> [--udp PORT] [--trace]
//
// Standard output carries console results, one line per channel event
// ("<service> <chan> <EVENT> item|item...") and, with --trace, one line per
// delivered message; whatever the libraries print goes to the error
// stream. Exit codes: 0 after "exit" (or the end of standard input without
// --udp), 155 when the configuration or a handler cannot be used.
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

namespace {

constexpr int kFatal = 155;

ClassHostConsole g_Console;

void PrintLine(const std::string& line) { g_Console.PrintLine(line); }

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
        fprintf(stderr, "usage: wellhost <configuration> [--udp PORT] [--trace]\n");
        return kFatal;
    }
    if (!g_Console.SeparateOutput()) return kFatal;
    const std::string configuration = argv[1];
    int udpPort = -1;
    bool trace = false;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--udp") == 0 && i + 1 < argc) {
            udpPort = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--trace") == 0) {
            trace = true;
        }
    }
    TarnGlobals::InitStatic();
    ClassGlobals::InitStatic();
    bool ok = false;
    auto globals = std::make_unique<ClassGlobals>(configuration, ok);
    if (!ok) {
        fprintf(stderr, "Unable to read configuration '%s' from class.xml\n", configuration.c_str());
        return kFatal;
    }
    if (udpPort >= 0) {
        if (!g_Console.ListenUdp(udpPort)) {
            fprintf(stderr, "Unable to bind 127.0.0.1:%d\n", udpPort);
            return kFatal;
        }
        PrintLine("udp " + std::to_string(g_Console.UdpPort()));
    }
    auto process = std::make_unique<ManagerProcess>();
    process->SetOutput(&PrintLine);
    process->m_bTrace = trace;
    std::string error;
    if (!process->LoadServices(error)) {
        fprintf(stderr, "Unable to start the services: %s\n", error.c_str());
        PrintLine("error: " + error);
        process.reset();
        return kFatal;
    }
    process->StartHookThread();
    for (std::string line; !process->ExitRequested() && g_Console.Next(line);) process->ScreenCommandHandler(line);
    process->Shutdown();
    process->SetOutput(nullptr);
    process.reset();
    globals.reset();
    PrintLine("bye");
    return 0;
}
