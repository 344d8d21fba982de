// The worker's control link to the test server.
#include <unistd.h>

#include <cstdlib>

#include "BroxChannel.h"
#include "EngineLog.h"
#include "Globals.h"
#include "TarnUtils.h"
#include "TolvanApp.h"
#include "VruLog.h"
#include "platform/Clock.h"

namespace {
constexpr int kCloseWaitMs = 1000;
}

// Checks the port before connecting, so a text that is not a number from 1 to 65535 ends the
// engine with code 1.
TolvanApp::TolvanThreadContext::TolvanThreadContext(ThreadABC* worker) : ThreadContext(worker) {
    const std::string host = g_pGlobals != nullptr ? g_pGlobals->GetOption("CLI", "Host") : std::string();
    const std::string portText = g_pGlobals != nullptr ? g_pGlobals->GetOption("CLI", "Port") : std::string();
    long long portValue = 0;
    if (!TarnUtils::ParseDecimal(portText, 1, 65535, portValue)) {
        EngineLogOrPrint(VruLog::V_ERROR, "CLI/Port '%s' is no port number (1 to 65535)\n", portText.c_str());
        Globals::brox_user_exit(1);
    }
    const int port = static_cast<int>(portValue);
    if (worker != nullptr && worker->GetLog() != nullptr) {
        worker->GetLog()->log(VruLog::V_INFO, "Connecting to '%s':%d\n", host.c_str(), port);
    }
    // The destructor takes a negative value as no link and then sends nothing.
    m_nSocket = BroxChannel::GetConnectedSocket(host.c_str(), port);
}

// Sends the removal, waits, then closes, so destroying a connected context blocks its thread for
// at least a second.
TolvanApp::TolvanThreadContext::~TolvanThreadContext() {
    if (m_nSocket >= 0) {
        // Worker 7 sends "c=rmcrit critid=7"; with no worker the id is 0. The newline that ends
        // the command is added only on sending, because the log format brings its own.
        const std::string text = "c=rmcrit critid=" + std::to_string(m_pWorker != nullptr ? m_pWorker->GetNumber() : 0);
        (void)BroxChannel::SendData(m_nSocket, text + "\n");
        // Gives the server its time to drop the criteria before the link goes.
        tarn::plat::SleepMillis(kCloseWaitMs);
        if (g_pGlobals != nullptr && g_pGlobals->GetLog() != nullptr) {
            g_pGlobals->GetLog()->log(VruLog::V_INFO, "%s\n", text.c_str());
        }
        ::close(m_nSocket);
        m_nSocket = -1;
    }
    m_Ids.clear();
}
