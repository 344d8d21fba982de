/*
 * Runs the process's periodic SIP work on one thread. Each tick waits up to a second, then makes
 * the resend pass, looks after registrations when at least six seconds have gone by, and runs the
 * conference upkeep. The destructor wakes the wait so that stopping need not sit out the tick.
 */
#include "SipRetransmitter.h"

#include <pthread.h>

#include "ClassInstance.h"
#include "PlatformSip.h"
#include "TarnLog.h"
#include "platform/Clock.h"

namespace {

constexpr int kTickMs = 1000;
// The registrations are looked after every 6 s or more.
constexpr long kUpkeepSeconds = 6;

}  // namespace

SipRetransmitter::SipRetransmitter(ClassInstance* instance)
    : TarnThread(instance->GetName() + "-sip-retrans", instance->GetConfig()) {}

SipRetransmitter::~SipRetransmitter() {
    RequestStop();
    {
        // The flag is set under the mutex so that the loop cannot miss it between testing the
        // condition and falling asleep.
        std::lock_guard<std::mutex> hold(m_WakeMutex);
        m_bWake = true;
    }
    m_Wake.notify_all();
    StopAndWait();
}

CRV SipRetransmitter::MainLoop() {
    pthread_setname_np(pthread_self(), "sip-retrans");
    if (!m_bStarted) {
        m_bStarted = true;
        m_pLog->log(LOG_INFO, "Sip retransmitter starting\n");
    }
    long lastConferenceUpkeep = 0;
    while (!IsStopRequested()) {
        MainLoopHook();
        {
            // One tick; the destructor ends the wait at once.
            std::unique_lock<std::mutex> hold(m_WakeMutex);
            m_Wake.wait_for(hold, std::chrono::milliseconds(kTickMs), [this] { return m_bWake; });
            if (m_bWake) break;
        }
        const long now = tarn::plat::Clock::WallSeconds();
        PlatformSip::RetransmitPass(now, m_pLog);
        if (now - m_nLastUpkeep >= kUpkeepSeconds) {
            m_nLastUpkeep = now;
            PlatformSip::ManageRegistrations(m_pLog, PlatformSip::GetRegistrationPeriod());
        }
        // The conference upkeep, once each new second.
        if (now != lastConferenceUpkeep) {
            lastConferenceUpkeep = now;
            // The call is repeated until it returns false, all within this tick.
            while (PlatformSip::ManageConferences()) {
            }
        }
    }
    return 0;
}
