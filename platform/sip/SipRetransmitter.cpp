#include "SipRetransmitter.h"

#include "ClassInstance.h"
#include "PlatformSip.h"
#include "TarnLog.h"
#include "platform/Clock.h"

namespace {

constexpr int kTickMs = 1000;
constexpr int kStepMs = 100;

}  // namespace

SipRetransmitter::SipRetransmitter(ClassInstance* instance)
    : TarnThread(instance->GetName() + "-sip-retrans", instance->GetConfig()) {}

SipRetransmitter::~SipRetransmitter() { StopAndWait(); }

CRV SipRetransmitter::MainLoop() {
    if (!m_bStarted) {
        m_bStarted = true;
        m_pLog->log(LOG_INFO, "Sip retransmitter starting\n");
    }
    while (!IsStopRequested()) {
        MainLoopHook();
        for (int slept = 0; slept < kTickMs && !IsStopRequested(); slept += kStepMs) {
            tarn::plat::SleepMillis(kStepMs);
        }
        PlatformSip::RetransmitPass(tarn::plat::Clock::WallSeconds(), m_pLog);
    }
    return 0;
}
