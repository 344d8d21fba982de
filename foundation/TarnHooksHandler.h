// A thread that calls registered functions, the hooks, once every so many
// seconds, aligned to the wall clock: a hook of period p runs in the
// seconds since 1970 that are multiples of p.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "TarnLock.h"
#include "TarnThread.h"
#include "TarnTypes.h"

class TarnXercesHelper;

typedef void (*TarnHook)();

class TARN_API TarnHooksHandler : public TarnThread {
public:
    explicit TarnHooksHandler(TarnXercesHelper* config);
    ~TarnHooksHandler() override;

    std::string GetAsString() override { return std::string(); }
    CRV MainLoop() override;

    // Sets the hook's period in seconds, replacing an earlier one. A period
    // of 0 is refused (false).
    bool RegisterHandler(unsigned period, TarnHook hook);
    void UnregisterHandler(TarnHook hook);

    size_t GetHandlerCount();
    // Passes of the loop that have looked at the clock and run their hooks.
    uint64_t GetPasses() const { return m_nPasses.load(); }
    // Cuts the current one-second pause short.
    void Wake();

private:
    // Runs, once, every hook due in a second after last up to now.
    void RunDue(int64_t last, int64_t now);

    std::map<TarnHook, unsigned> m_Hooks;  // guarded by m_HooksLock
    TarnLock m_HooksLock;
    TarnLock m_WakeLatch;                  // latch side only
    std::atomic<uint64_t> m_nPasses{0};
};
