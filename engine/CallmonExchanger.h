// The call-monitor sender: empties the channels' queue of call-monitor
// chunks, at most 10 a pass and 10 passes a second, sending each as a
// call-monitor datagram (phase 0), so that channels never wait for the
// network. Idle, it sleeps until a chunk is queued.
#pragma once

#include "ServiceThread.h"

class BROX_API CallmonExchanger : public ServiceThread {
public:
    static constexpr size_t kPerPass = 10;
    static constexpr int kPassMs = 100;

    explicit CallmonExchanger(bool& ok);
    ~CallmonExchanger() override;

    // One pass: sends up to kPerPass chunks; the number sent.
    size_t SendPass();

protected:
    bool WaitForWork() override { return true; }
    void ServiceWork() override;
};
