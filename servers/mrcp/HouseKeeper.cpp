#include "HouseKeeper.h"

#include <cstdlib>

#include "ClassChannel.h"
#include "ClientConnection.h"
#include "ClientListener.h"
#include "MrcpSession.h"
#include "ServerContext.h"
#include "MrcpLog.h"
#include "platform/Clock.h"

namespace {

constexpr long kDefaultTimeout = 600;

long Seconds(const std::string& text) {
    const long value = atol(text.c_str());
    return value > 0 ? value : kDefaultTimeout;
}

}  // namespace

HouseKeeper::HouseKeeper(ServerContext* context, TarnXercesHelper* config)
    : TarnThread("mrcp-house-keeper", config), m_pContext(context) {
    MrcpLog(LOG_INFO, "Housekeeper starting\n");
}

HouseKeeper::~HouseKeeper() { StopAndWait(); }

CRV HouseKeeper::MainLoop() {
    MrcpLog(LOG_INFO, "House Keeper: starting main loop\n");
    while (!IsStopRequested()) {
        MainLoopHook();
        for (int i = 0; i < 10 && !IsStopRequested(); ++i) tarn::plat::SleepMillis(100);
        if (++m_nRound % 10 == 0) Check();
    }
    MrcpLog(LOG_INFO, "House Keeper: exiting\n");
    return CRV_OK;
}

void HouseKeeper::Check() {
    if (m_pContext->GetVersion() == 2) return;
    ClientListener* listener = m_pContext->GetListener();
    if (listener == nullptr) return;
    if (m_nInactivityTimeout == 0) {
        m_nInactivityTimeout = Seconds(m_pContext->GetOption("InactivityTimeout"));
        m_nSessionTimeout = Seconds(m_pContext->GetOption("SessionTimeout"));
    }
    const long now = tarn::plat::Clock::WallSeconds();
    listener->ForEach([&](ClientConnection& connection) {
        for (MrcpSession* session : connection.GetSessions()) {
            const long last = session->m_nLastActivity.load();
            const long start = session->m_nStartTime.load();
            if (!((last != 0 && now - last > m_nInactivityTimeout) || (start != 0 && now - start > m_nSessionTimeout)))
                continue;
            MrcpLog(LOG_WARNING, "Session reset due to inactivity/duration %ld, %ld, %ld\n", last, start, now);
            // Once: the session's clear (on its channel) comes with the drop.
            session->m_nLastActivity = 0;
            session->m_nStartTime = 0;
            session->GetChannel()->SubmitClientRequest(CCR_DROP, 0);
        }
    });
}
