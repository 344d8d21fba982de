#include "TarnHooksHandler.h"

#include <vector>

#include "TarnLog.h"
#include "TarnUtils.h"
#include "platform/Clock.h"

namespace {

constexpr uint32_t kTagRun = 7000;
constexpr uint32_t kTagRegister = 7001;
constexpr uint32_t kTagUnregister = 7002;
constexpr uint32_t kPauseMs = 1000;
constexpr int kLatchWho = 15;

}  // namespace

TarnHooksHandler::TarnHooksHandler(TarnXercesHelper* config)
    : TarnThread(TarnUtils::vesk_config + "-tarn-hooks", config) {
    m_sName = "Tarn-Hooks-Handler";
}

TarnHooksHandler::~TarnHooksHandler() {
    RequestStop();
    while (IsRunning() && !IsEnded()) {
        Wake();
        StopAndWait();
    }
}

void TarnHooksHandler::Wake() { m_WakeLatch.PulseEvent(nullptr, kLatchWho); }

bool TarnHooksHandler::RegisterHandler(unsigned period, TarnHook hook) {
    if (period == 0 || !hook) {
        m_pLog->log(LOG_WARNING, "Refused hook %p with period %u\n", reinterpret_cast<void*>(hook), period);
        return false;
    }
    m_HooksLock.GetLockWait(kTagRegister);
    m_Hooks[hook] = period;
    m_HooksLock.Unlock(kTagRegister);
    return true;
}

void TarnHooksHandler::UnregisterHandler(TarnHook hook) {
    m_HooksLock.GetLockWait(kTagUnregister);
    m_Hooks.erase(hook);
    m_HooksLock.Unlock(kTagUnregister);
}

size_t TarnHooksHandler::GetHandlerCount() {
    m_HooksLock.GetLockWait(kTagRegister);
    const size_t count = m_Hooks.size();
    m_HooksLock.Unlock(kTagRegister);
    return count;
}

// A hook is due when a multiple of its period lies in (last, now]. Looking
// at the whole span since the last pass, not at the current second alone,
// keeps a due second from being missed when a pass comes a little late;
// each hook still runs at most once per pass. A hook may register or
// unregister hooks (the lock is re-entrant): the pass walks a copy and
// skips a hook that an earlier one removed.
void TarnHooksHandler::RunDue(int64_t last, int64_t now) {
    std::vector<TarnHook> hooks;
    hooks.reserve(m_Hooks.size());
    for (const auto& entry : m_Hooks) hooks.push_back(entry.first);
    for (TarnHook hook : hooks) {
        auto it = m_Hooks.find(hook);
        if (it == m_Hooks.end()) continue;
        const unsigned period = it->second;
        const int64_t p = static_cast<int64_t>(period);
        if ((now / p) * p <= last) continue;
        m_pLog->log(LOG_VERBOSE, "Entering %d\n", static_cast<int>(period));
        hook();
        m_pLog->log(LOG_VERBOSE, "Returned from %d\n", static_cast<int>(period));
    }
}

CRV TarnHooksHandler::MainLoop() {
    m_pLog->log(LOG_INFO, "HOHR: up");
    int64_t last = tarn::plat::Clock::WallSeconds();
    while (!IsStopRequested()) {
        MainLoopHook();
        m_WakeLatch.CleanEvent(kLatchWho, nullptr);
        if (IsStopRequested()) break;
        m_WakeLatch.WaitEvent(kPauseMs, nullptr, true);
        if (IsStopRequested()) break;

        const int64_t now = tarn::plat::Clock::WallSeconds();
        // The wall clock went back: start over from here.
        if (now < last) last = now - 1;
        if (now == last) {
            ++m_nPasses;
            continue;
        }
        if (!m_HooksLock.GetLock(kTagRun, nullptr, false)) continue;  // caught up on the next pass
        RunDue(last, now);
        m_HooksLock.Unlock(kTagRun);
        last = now;
        ++m_nPasses;
    }
    m_pLog->log(LOG_INFO, "HOHR: exiting.");
    return CRV_OK;
}
