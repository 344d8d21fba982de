/*
 * Receives text commands over UDP on a thread of its own and passes each to one registered
 * function. MainLoop first opens the socket, trying again until it succeeds or a stop is
 * requested, then repeats short passes that wait for one datagram and hand it on. The stop flag is
 * looked at between passes and during the retry wait. The socket and the handler are atomics
 * because other threads read or change them while the loop runs.
 */
#include "TarnCommandInputHandler.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "TarnLog.h"
#include "TarnUtils.h"
#include "platform/Clock.h"

namespace {

constexpr unsigned kHighestPort = 65535;
constexpr int kStopCheckMs = 20;  // steps of the retry wait

}  // namespace

TarnCommandInputHandler::TarnCommandInputHandler(const std::string& name, unsigned port, TarnXercesHelper* config)
    : TarnThread(name, config), m_nPort(port) {}

TarnCommandInputHandler::~TarnCommandInputHandler() {
    // The loop polls this socket, so the thread has to end before the descriptor is closed.
    StopAndWait();
    TSOCKET socket = m_nSocket.exchange(TARN_INVALID_SOCKET);
    TarnUtils::CloseSocket(socket, m_sName.c_str());
}

void TarnCommandInputHandler::WaitUnlessStopped(int ms) {
    // A fixed end on the monotonic clock: neither long naps nor changes of the wall clock add up
    // to a longer wait.
    const int64_t end = tarn::plat::Clock::MonoMillis() + ms;
    for (;;) {
        if (m_bStopRequested) return;
        const int64_t left = end - tarn::plat::Clock::MonoMillis();
        if (left <= 0) return;
        tarn::plat::SleepMillis(std::min<int64_t>(left, kStopCheckMs));
    }
}

bool TarnCommandInputHandler::OpenListener() {
    while (!m_bStopRequested) {
        TSOCKET socket = TARN_INVALID_SOCKET;
        // The range check also protects the cast below, which would turn port 65537 into port 1.
        if (m_nPort == 0 || m_nPort > kHighestPort) {
            errno = EINVAL;  // refused without trying
        } else {
            socket = TarnUtils::OpenUdpListener(static_cast<uint16_t>(m_nPort), false, false);
        }
        if (socket != TARN_INVALID_SOCKET) {
            m_nSocket = socket;
            return true;
        }
        // Reported at once (the error is still the one of the attempt),
        // then the next attempt comes after the retry wait.
        const int code = TarnUtils::GetLastSocketError("TarnCommandInputHandler::MainLoop - OpeningListener");
        m_pLog->log(LOG_WARNING, "Unable to listen on %d (%d), will retry\n", static_cast<int>(m_nPort), code);
        m_nState = 1;
        WaitUnlessStopped(kRetryMs);
    }
    return false;
}

void TarnCommandInputHandler::ServeOnePass() {
    pollfd entry{m_nSocket.load(), POLLIN, 0};
    // poll counts in milliseconds: 100000 / 1000 waits at most 100 ms, which bounds how long an
    // idle pass delays a stop.
    const int ready = ::poll(&entry, 1, kWaitMicros / 1000);
    if (ready < 0) {
        // A signal merely ends this pass; another error ends the loop.
        if (errno != EINTR) m_bStopRequested = true;
        return;
    }
    if (ready == 0) return;
    if (entry.revents & POLLNVAL) {
        m_bStopRequested = true;  // the socket is gone: a failed wait
        return;
    }
    std::string sender;
    const std::string command = TarnUtils::UdpGet(entry.fd, sender);
    // A failed receive was reported by UdpGet and gives no sender.
    if (sender.empty()) return;
    m_pLog->log(LOG_INFO, "Got command '%s' from '%s'\n", command.c_str(), sender.c_str());
    // Read once, so that clearing the handler between the test and the call cannot lead to a null
    // call. Unregistering does not wait for a call already under way.
    TarnCmdHandler handler = m_pHandler.load();
    if (!handler) return;
    handler(command, sender);
    ++m_nSecondCounter;
}

CRV TarnCommandInputHandler::MainLoop() {
    if (OpenListener()) {
        m_pLog->log(LOG_INFO, "CHDR: up, listening on %d, socket %d", static_cast<int>(m_nPort), m_nSocket.load());
        while (!m_bStopRequested) {
            MainLoopHook();
            ServeOnePass();
        }
    }
    m_pLog->log(LOG_INFO, "CHDR: exiting.");
    return CRV_OK;
}
