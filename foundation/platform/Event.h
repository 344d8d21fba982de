// An auto-reset event: Set releases one present or future waiter once.
// The flag lives under the event's own mutex, so no wake-up is lost.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "../TarnTypes.h"

namespace tarn::plat {

class TARN_API Event {
public:
    // Wakes one waiter; with none waiting, the next Wait returns at once.
    void Set();
    // Wakes a waiter that is present; with none waiting, nothing happens.
    void Pulse();
    void Reset();
    // True when the event was set; false after timeoutMs.
    bool Wait(uint32_t timeoutMs);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_signalled = false;
    unsigned m_waiters = 0;
};

}  // namespace tarn::plat
