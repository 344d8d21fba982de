// The one thread of the process that resends unanswered UDP requests of
// every platform, once a second.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "CallwireApi.h"
#include "TarnThread.h"

class ClassInstance;

class CALLWIRE_API SipRetransmitter : public TarnThread {
public:
    explicit SipRetransmitter(ClassInstance* instance);
    ~SipRetransmitter() override;

    CRV MainLoop() override;

    std::atomic<int> m_nUsers{0};

private:
    bool m_bStarted = false;
    long m_nLastUpkeep = 0;
    std::mutex m_WakeMutex;
    std::condition_variable m_Wake;
    bool m_bWake = false;  // guarded by m_WakeMutex
};
