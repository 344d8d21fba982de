/*
 * Alternates MainLoopHook with a 200 ms sleep, so a stop request is noticed only once the current
 * sleep ends.
 */
#include "DummyThread.h"

#include "platform/Clock.h"

namespace {
constexpr int64_t kIdleDelayMs = 200;
}

DummyThread::DummyThread() : TarnThread("dummy", nullptr, nullptr) {}

DummyThread::~DummyThread() { StopAndWait(); }

CRV DummyThread::MainLoop() {
    while (!IsStopRequested()) {
        MainLoopHook();
        tarn::plat::SleepMillis(kIdleDelayMs);
    }
    return CRV_OK;
}
