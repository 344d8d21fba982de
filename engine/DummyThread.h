// The engine's idle thread: keeps the process-wide coarse clock moving
// while nothing else runs.
#pragma once

#include "BroxTypes.h"
#include "TarnThread.h"

class BROX_API DummyThread : public TarnThread {
public:
    DummyThread();
    ~DummyThread() override;

    CRV MainLoop() override;
};
