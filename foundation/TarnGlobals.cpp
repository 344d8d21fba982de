/*
 * Sets up the foundation library once per process. The first InitStatic call runs Initialise,
 * which makes the shared locks, sets the coarse time, creates the process log and then tries to
 * attach a log listener from a loadable module. A listener that cannot be loaded is only logged,
 * and the set-up goes on.
 */
#include "TarnGlobals.h"

#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>

#include "TarnCounter.h"
#include "TarnLock.h"
#include "TarnLog.h"
#include "TarnLogListener.h"
#include "TarnLogScanner.h"
#include "TarnThread.h"
#include "TarnUtils.h"
#include "WinUtils.h"
#include "platform/Clock.h"
#include "platform/ModuleLoader.h"

namespace {
std::once_flag g_initOnce;

void LoadListener() {
    const std::string library = "LogListener.dll";
    std::string error;
    tarn::plat::ModuleHandle module = tarn::plat::LoadModule(library, &error);
    if (!module) {
        g_pLog->log(LOG_INFO, "Unable to load log listener (%s) '%s', will use files\n", "", library.c_str());
        return;
    }
    // A null factory and a factory that returns null end in the same branch below, which unloads
    // the module again.
    auto factory = reinterpret_cast<TarnLogListenerFactory>(tarn::plat::GetSymbol(module, "CreateObject", &error));
    TarnLogListener* listener = factory ? factory() : nullptr;
    if (!listener) {
        g_pLog->log(LOG_INFO, "Unable to load log listener (%s) '%s', will use files\n", error.c_str(),
                    library.c_str());
        tarn::plat::UnloadModule(module);
        return;
    }
    std::string name;
    listener->GetName(name);
    printf("Using log listener '%s'\n", name.c_str());
    // The listener and its scanner live as long as the process.
    auto* scanner = new TarnLogScanner("log-scan");
    // The scanner gets its listener before both are published in TarnLog and before Run.
    scanner->SetListener(listener);
    TarnLog::m_pListener = listener;
    TarnLog::m_pScanner = scanner;
    scanner->Run();
}

void Initialise() {
    // Peers that close a connection must never end the process.
    signal(SIGPIPE, SIG_IGN);
    // Every channel's call holds sockets and files: as many as allowed.
    TarnUtils::RaiseOpenFileLimit();
    TarnUtils::m_pAllocLock = TarnUtils::m_pAllocLock ? TarnUtils::m_pAllocLock : new TarnLock();
    TarnCounter::m_pObjectMapLock = new TarnLock();
    TarnThread::m_pCheckAliveLock = new TarnLock();
    TarnThread::m_nTimeNow = tarn::plat::Clock::WallSeconds();
    // Keeps a log that already exists. LoadListener uses g_pLog without a null check, so this must
    // come first.
    if (!g_pLog) g_pLog = new TarnLog("tarn-global", 1, LOG_INFO, true);
    LoadListener();
    WinUtils::GetCpuUse();
}
}  // namespace

// Concurrent callers wait until Initialise has finished; later calls return at once.
void TarnGlobals::InitStatic() { std::call_once(g_initOnce, Initialise); }
