// mrcp: an MRCP speech server (synthesizer and recognizer) for testing the
// platform's MRCP clients. Version 1 (RTSP) or version 2 (SIP and TCP) by
// configuration; the speech engines are libraries named by it.
//
//   mrcp [configuration name]      (default "mrcp", read from class.xml)
//   mrcp -h | --help
//
// Console commands on standard input; "exit", SIGINT or SIGTERM end it.
// Exit codes: 0 after a stop, 2 for a bad command line, 155 when the
// configuration or an engine library cannot be used.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "ClassGlobals.h"
#include "ClassInstance.h"
#include "ClientListener.h"
#include "MrcpLog.h"
#include "MrcpServer.h"
#include "ServerContext.h"
#include "TarnGlobals.h"
#include "TarnUtils.h"
#include "platform/Clock.h"

namespace {

constexpr int kFatal = 155;
constexpr int kBadCommandLine = 2;

const char kUsage[] =
    "Usage: mrcp [configuration]\n"
    "\n"
    "Runs the MRCP speech-server simulator with the configuration of that name\n"
    "(default \"mrcp\") from class.xml in the working folder, until the console\n"
    "command exit, Ctrl-C or SIGTERM. Logs go to logs/<configuration>/.\n"
    "Exit codes: 0 after a stop, 2 for a bad command line, 155 when the\n"
    "configuration or an engine library cannot be used.\n";

enum class CommandLine { Run, Help, Bad };

// The configuration's name from the command line, read before anything is
// written: asking for help, or a bad command line, leaves no log behind.
CommandLine ReadCommandLine(int argc, char** argv, std::string& name, std::string& problem) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) return CommandLine::Help;
    }
    if (argc > 2) {
        problem = std::string("one configuration only, not '") + argv[2] + "' too";
        return CommandLine::Bad;
    }
    name = argc > 1 ? argv[1] : "mrcp";
    if (name.empty()) {
        problem = "the configuration name is empty";
        return CommandLine::Bad;
    }
    if (name[0] == '-') {
        problem = "unknown option '" + name + "'";
        return CommandLine::Bad;
    }
    return CommandLine::Run;
}

void OnConsoleLine(const std::string& line) {
    if (MrcpServer::m_pServer != nullptr && MrcpServer::m_pServer->HandleLine(line)) kill(getpid(), SIGTERM);
}

}  // namespace

int main(int argc, char** argv) {
    std::string name;
    std::string problem;
    switch (ReadCommandLine(argc, argv, name, problem)) {
        case CommandLine::Help:
            std::fputs(kUsage, stdout);
            return 0;
        case CommandLine::Bad:
            std::fprintf(stderr, "mrcp: %s\n%s", problem.c_str(), kUsage);
            return kBadCommandLine;
        case CommandLine::Run:
            break;
    }
    signal(SIGPIPE, SIG_IGN);
    // The ending signals are taken by the main thread only.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    TarnUtils::RenameLogs(name.c_str());
    TarnGlobals::InitStatic();
    ClassGlobals::InitStatic();
    bool ok = false;
    auto globals = std::make_unique<ClassGlobals>(name, ok);
    if (!ok || globals->GetFirstInstance() == nullptr) {
        MrcpLog(LOG_ERROR, "Unable to construct global area, exiting\n");
        std::fprintf(stderr, "mrcp: unable to read configuration '%s' from class.xml\n", name.c_str());
        return kFatal;
    }
    TarnUtils::SetManifestVersion(1);
    TarnUtils::SetManifestVersion(ClassGlobals::GetCurrentVersion());
    const std::string timeServer = globals->GetFirstInstance()->GetOption("Environment", "TimeServer");
    if (!timeServer.empty()) TarnUtils::m_nTimeServerNumber = atoi(timeServer.c_str());
    auto server = std::make_unique<MrcpServer>(globals->GetFirstInstance());
    if (!server->Start()) {
        std::fprintf(stderr, "mrcp: an engine library could not be loaded (see the log)\n");
        return kFatal;
    }
    globals->StartConsoleReader(&OnConsoleLine);
    ServerContext* context = server->GetContext();
    if (context->GetListener() != nullptr)
        std::printf("mrcp: MRCP v1 listening on port %d\n", context->GetListener()->GetPort());
    if (context->GetVersion() == 2) {
        // The SIP receiver binds when the instance lets calls in.
        for (int i = 0; i < 100 && context->GetSipPort() == 0; ++i) tarn::plat::SleepMillis(50);
        std::printf("mrcp: MRCP v2 SIP on port %d\n", context->GetSipPort());
    }
    std::printf("mrcp: ready, version %d\n", context->GetVersion());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&ending, &signal);
    globals->StopConsoleReader();
    server->Stop();
    server.reset();
    MrcpLog(LOG_INFO, "Server exited normally\n");
    std::printf("mrcp: exited\n");
    std::fflush(stdout);
    globals.reset();
    return 0;
}
