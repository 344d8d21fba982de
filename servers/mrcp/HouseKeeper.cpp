/*
 * The thread sleeps until the earliest second at which a session could expire, then walks the
 * listener's connections and submits a drop for each expired session. Notice, called on activity,
 * and MainLoop, with what Check found, both move m_nNextDue down through Lower, and SleepUntilDue
 * waits for that second. MainLoop resets it before each Check, so activity during the walk is
 * kept. The timeouts are read once, by whichever of Notice and Check comes first.
 */
#include "HouseKeeper.h"

#include <algorithm>
#include <chrono>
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
    // Text that is empty or not a number reads as 0, so it gets the default, as zero and negative
    // values do.
    const long value = atol(text.c_str());
    return value > 0 ? value : kDefaultTimeout;
}

}  // namespace

HouseKeeper::HouseKeeper(ServerContext* context, TarnXercesHelper* config)
    : TarnThread("mrcp-house-keeper", config), m_pContext(context) {
    MrcpLog(LOG_INFO, "Housekeeper starting\n");
}

HouseKeeper::~HouseKeeper() { Stop(); }

void HouseKeeper::Stop() {
    RequestStop();
    {
        // Notifying under the mutex keeps the stop from slipping in between the sleeper's test of
        // the flag and its wait.
        std::lock_guard<std::mutex> hold(m_WakeMutex);
        m_WakeCv.notify_one();
    }
    StopAndWait();
}

void HouseKeeper::LoadTimeouts() {
    std::call_once(m_TimeoutsRead, [this] {
        m_nInactivityTimeout = Seconds(m_pContext->GetOption("InactivityTimeout"));
        m_nSessionTimeout = Seconds(m_pContext->GetOption("SessionTimeout"));
    });
}

bool HouseKeeper::Lower(long due) {
    long current = m_nNextDue.load();
    while (due < current) {
        // A failed exchange reloads current, so the loop ends as soon as another thread has stored
        // an equal or earlier second. Only the caller that lowered the value gets true and needs
        // to wake the thread.
        if (m_nNextDue.compare_exchange_weak(current, due)) return true;
    }
    return false;
}

void HouseKeeper::Notice(long seconds) {
    if (m_pContext->GetVersion() == 2) return;
    LoadTimeouts();
    // The earliest this activity can make a session fall due; a packet of
    // a session already counted changes nothing (one load).
    if (!Lower(seconds + std::min(m_nInactivityTimeout, m_nSessionTimeout) + 1)) return;
    std::lock_guard<std::mutex> hold(m_WakeMutex);
    m_bWoken = true;
    m_WakeCv.notify_one();
}

CRV HouseKeeper::MainLoop() {
    MrcpLog(LOG_INFO, "House Keeper: starting main loop\n");
    auto lastCheck = std::chrono::steady_clock::now();
    while (!IsStopRequested()) {
        MainLoopHook();
        if (!SleepUntilDue(lastCheck + std::chrono::seconds(kCheckSeconds))) break;
        // Activity noticed from here on lowers what this check finds; what
        // came before, this check sees.
        m_nNextDue.store(kNothingDue);
        const long next = Check();
        // Merged and not stored, so an earlier second set by Notice during the check survives.
        if (next != 0) Lower(next);
        lastCheck = std::chrono::steady_clock::now();
    }
    MrcpLog(LOG_INFO, "House Keeper: exiting\n");
    return CRV_OK;
}

bool HouseKeeper::SleepUntilDue(std::chrono::steady_clock::time_point earliest) {
    std::unique_lock<std::mutex> hold(m_WakeMutex);
    const auto woken = [this] { return m_bWoken || IsStopRequested(); };
    for (;;) {
        // Cleared before m_nNextDue is read: a Notice that lowers it after the read sets the flag
        // again once the wait releases the mutex, and the loop recalculates.
        m_bWoken = false;
        if (IsStopRequested()) return false;
        const long due = m_nNextDue.load();
        if (due == kNothingDue) {
            m_WakeCv.wait(hold, woken);
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        // The due second is wall time but the wait uses the steady clock, so only the difference
        // is carried over. If 3 seconds remain and the last check was 2 seconds ago, the 10 second
        // spacing wins and the wait is 8.
        const long seconds = due - tarn::plat::Clock::WallSeconds();
        const auto until = std::max(earliest, now + std::chrono::seconds(std::max(seconds, 0L)));
        if (until <= now) return true;
        m_WakeCv.wait_until(hold, until, woken);
    }
}

long HouseKeeper::Check() {
    if (m_pContext->GetVersion() == 2) return 0;
    ClientListener* listener = m_pContext->GetListener();
    if (listener == nullptr) return 0;
    LoadTimeouts();
    const long now = tarn::plat::Clock::WallSeconds();
    long next = kNothingDue;
    listener->ForEach([&](ClientConnection& connection) {
        for (MrcpSession* session : connection.GetSessions()) {
            const long last = session->m_nLastActivity.load();
            const long start = session->m_nStartTime.load();
            // A time of 0 takes that limit out of the test. The comparison is strict, hence the 1
            // added to the due seconds below.
            if (!((last != 0 && now - last > m_nInactivityTimeout) || (start != 0 && now - start > m_nSessionTimeout))) {
                if (last != 0) next = std::min(next, last + m_nInactivityTimeout + 1);
                if (start != 0) next = std::min(next, start + m_nSessionTimeout + 1);
                continue;
            }
            MrcpLog(LOG_WARNING, "Session reset due to inactivity/duration %ld, %ld, %ld\n", last, start, now);
            // Once: the session's clear (on its channel) comes with the drop.
            session->m_nLastActivity = 0;
            session->m_nStartTime = 0;
            session->GetChannel()->SubmitClientRequest(CCR_DROP, 0);
        }
    });
    return next == kNothingDue ? 0 : next;
}
