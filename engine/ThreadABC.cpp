#include "ThreadABC.h"

#include "Globals.h"
#include "ThreadNT.h"
#include "VruLog.h"
#include "platform/Clock.h"

std::vector<ThreadABC*>* g_threads = new std::vector<ThreadABC*>();
std::atomic<bool> ThreadABC::m_bLoadCommandAccepted{false};

namespace {
constexpr int kPollMs = 100;

size_t WorkerCount() { return g_threads ? g_threads->size() : 0; }
}  // namespace

ThreadABC::ThreadABC(int number) : TarnCounter("ChannelThread"), m_nNumber(number) {}

ThreadABC::~ThreadABC() = default;

void ThreadABC::GetLoadCommand() {
    if (WorkerCount() > 0 && g_pGlobals && g_pGlobals->GetLog()) {
        g_pGlobals->GetLog()->log(VruLog::V_ERROR, "Requested to load config with %d threads running\n",
                                  static_cast<int>(WorkerCount()));
    }
    while (!m_bLoadCommandAccepted.load()) {
        CheckExecCommand();
        if (m_bLoadCommandAccepted.load()) break;
        tarn::plat::SleepMillis(kPollMs);
    }
    m_bLoadCommandAccepted = false;
}

void ThreadABC::CheckExecCommand() { ThreadNT::CheckInput(); }

void ThreadABC::CheckInitialization(bool wait) {
    (void)wait;
    // Every existing worker is ready here: the workers that run a script
    // come with the channels.
    if (WorkerCount() == 0) return;
}

bool ThreadABC::CheckShutdown() { return Globals::m_Status == Globals::Stopping && WorkerCount() == 0; }
