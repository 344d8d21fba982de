/*
 * Waits for work on one socket; without one it pauses a second per round, so the service loop does
 * not spin.
 */
#include "OneDescrExchanger.h"

OneDescrExchanger::OneDescrExchanger(const std::string& host, int port, bool& ok, const std::string& name)
    : ServiceThread(name), m_nPort(port), m_sHost(host) {
    ok = true;
}

OneDescrExchanger::~OneDescrExchanger() { Log(VruLog::V_INFO, "OneDescrExchanger exit\n"); }

bool OneDescrExchanger::WaitForWork() {
    if (m_nSocket < 0) {
        PauseMillis(1000);
        return false;
    }
    return WaitReadable(m_nSocket);
}
