/*
 * Starts the engine's service threads from the configuration, owns them until shutdown and keeps a
 * list of the worker threads. CreateOnce builds the single object, whose constructor reads the
 * options through g_pGlobals and starts each service, so the configuration has to be loaded
 * before. A service that is not configured, or that the engine can do without, leaves its pointer
 * null, and the methods that pass work on then do nothing. Destroy withdraws the shared pointer,
 * then stops and frees the services.
 */
#include "ServiceSystem.h"

#include <algorithm>
#include <cstdlib>

#include "CallmonExchanger.h"
#include "DrowlManager.h"
#include "EngineLog.h"
#include "MessageExchanger.h"
#include "MgcpExchanger.h"
#include "TarnUtils.h"
#include "Wserver.h"

// Readers get the object through this pointer, while m_pOwned alone decides how long it lives.
std::atomic<ServiceSystem*> ServiceSystem::m_pInstance{nullptr};
std::unique_ptr<ServiceSystem> ServiceSystem::m_pOwned;

namespace {

// A number of the configuration; one out of range is refused (as if not
// set) with a line naming the key.
int Option(const char* section, const char* key, long long high = 65535) {
    // Callers take 0 as "not set", so a missing configuration switches the optional services off.
    if (g_pGlobals == nullptr) return 0;
    long long value = 0;
    const std::string line =
        TarnUtils::ConfigNumber(std::string(section) + "/" + key, g_pGlobals->GetOption(section, key), 0, high, value);
    if (!line.empty()) EngineLogOrPrint(VruLog::V_ERROR, "%s", line.c_str());
    // The cast loses nothing as long as the bound passed as high fits an int.
    return static_cast<int>(value);
}

}  // namespace

ServiceSystem::ServiceSystem() {
    // The monitor is known now: the lines written before the load go out.
    Wserver::FlushPending();
    // The XML manager link; without a reachable manager the engine runs on.
    const std::string vorm = g_pGlobals != nullptr ? g_pGlobals->GetOption("VORM", "Host") : std::string();
    if (!vorm.empty()) {
        bool linked = false;
        m_pManager = std::make_unique<DrowlManager>(vorm, linked);
        if (linked) {
            m_pManager->Start();
        } else {
            EngineLogOrPrint(VruLog::V_WARNING, "No link to the XML manager at '%s'\n", vorm.c_str());
            // With the pointer null again, later sends to the manager are dropped quietly.
            m_pManager.reset();
        }
    }
    const int port = Option("Messaging", "Port");
    // Each exchanger gets a port of its own: Port 5000 with Threads 3 gives 5000, 5001 and 5002.
    // Threads missing or refused counts as 1, and without a port there is one exchanger on the
    // default port.
    const int threads = port != 0 ? std::max(Option("Messaging", "Threads", 64), 1) : 1;
    for (int i = 0; i < threads; ++i) {
        bool ok = false;
        auto exchanger = std::make_unique<MessageExchanger>(port != 0 ? port + i : MessageExchanger::m_DefaultPort,
                                                            ok, "");
        if (!ok) {
            EngineLogOrPrint(VruLog::V_ERROR, "Unable to start the message exchanger\n");
            // The number tells which service failed: 1 here, 3 for the MGCP listener, 4 for the
            // call-monitor sender.
            Globals::brox_user_exit(1);
        }
        exchanger->Start();
        m_Exchangers.push_back(std::move(exchanger));
    }
    // The HTTP status server, always; the engine runs without it when it
    // cannot listen.
    bool ok = false;
    m_pHttp = std::make_unique<Wserver>(ok);
    if (ok) {
        m_pHttp->Start();
    } else {
        m_pHttp.reset();
    }
    // The MGCP listener whenever its port is set, whatever the architecture:
    // without it MGCP commands could never get their replies.
    const int mgcpPort = Option("MGCPListener", "Port");
    if (mgcpPort != 0) {
        m_pMgcp = std::make_unique<MgcpExchanger>(mgcpPort, ok, "MGCP");
        if (!ok) {
            EngineLogOrPrint(VruLog::V_ERROR, "Unable to start the MGCP listener\n");
            Globals::brox_user_exit(3);
        }
        m_pMgcp->Start();
    }
    // The call-monitor sender when a player is configured.
    const std::string player = g_pGlobals != nullptr ? g_pGlobals->GetOption("CallMonitor", "IPAddress") : std::string();
    if (Option("CallMonitor", "Port") != 0 && !player.empty()) {
        m_pCallmon = std::make_unique<CallmonExchanger>(ok);
        if (!ok) {
            EngineLogOrPrint(VruLog::V_ERROR, "Unable to start the call-monitor sender\n");
            Globals::brox_user_exit(4);
        }
        m_pCallmon->Start();
    }
}

ServiceSystem::~ServiceSystem() {
    // Every service is told to stop before the first one is freed.
    StopAll();
    m_pManager.reset();
    m_Exchangers.clear();
    m_pHttp.reset();
    m_pMgcp.reset();
    m_pCallmon.reset();
}

// The destructor calls this too, so after an earlier call each service's Stop has to bear a second
// one.
void ServiceSystem::StopAll() {
    if (m_pManager) m_pManager->Stop();
    for (auto& exchanger : m_Exchangers) exchanger->Stop();
    if (m_pHttp) m_pHttp->Stop();
    if (m_pMgcp) m_pMgcp->Stop();
    if (m_pCallmon) m_pCallmon->Stop();
}

void ServiceSystem::WakeCallMonitor() {
    if (m_pCallmon) m_pCallmon->Release();
}

// Counts the services that exist, not the workers in m_Workers: three exchangers and the HTTP
// server make 4.
int ServiceSystem::GetServiceThreadCount() const {
    return static_cast<int>(m_Exchangers.size()) + (m_pManager ? 1 : 0) + (m_pHttp ? 1 : 0) + (m_pMgcp ? 1 : 0) +
           (m_pCallmon ? 1 : 0);
}

// The list holds plain pointers and does not own the workers. A worker is kept once, so a single
// DeleteAppThread removes it; adding it again only logs a warning and still returns true.
bool ServiceSystem::AddAppThread(ThreadABC* worker) {
    std::lock_guard<std::mutex> hold(m_WorkersMutex);
    if (std::find(m_Workers.begin(), m_Workers.end(), worker) != m_Workers.end()) {
        EngineLogLine(VruLog::V_WARNING, "Attempt to add existing thread at %p\n", static_cast<void*>(worker));
        return true;
    }
    m_Workers.push_back(worker);
    return true;
}

bool ServiceSystem::DeleteAppThread(ThreadABC* worker) {
    std::lock_guard<std::mutex> hold(m_WorkersMutex);
    auto found = std::find(m_Workers.begin(), m_Workers.end(), worker);
    if (found == m_Workers.end()) {
        EngineLogLine(VruLog::V_INFO, "Attempt to remove nonexisting thread at %p\n", static_cast<void*>(worker));
        return true;
    }
    // Only the pointer leaves the list; the thread object itself is untouched.
    m_Workers.erase(found);
    return true;
}

size_t ServiceSystem::GetAppThreadCount() const {
    std::lock_guard<std::mutex> hold(m_WorkersMutex);
    return m_Workers.size();
}

void ServiceSystem::CreateOnce() {
    // The test takes no lock, so CreateOnce and Destroy must not run at the same time.
    if (m_pOwned) return;
    m_pOwned = std::make_unique<ServiceSystem>();
    // Set only after the constructor has returned, so other threads never see a half-built object;
    // code that runs during construction still finds null.
    m_pInstance = m_pOwned.get();
}

void ServiceSystem::Destroy() {
    // Cleared first, so that nobody newly picks up the object while its services are being
    // stopped. A caller that already holds the pointer must be done with it before this runs.
    m_pInstance = nullptr;
    m_pOwned.reset();
}

void ServiceSystem::SendXmlFile(const std::string& destination, const std::string& document) {
    if (m_pManager) m_pManager->SendFile(destination, document);
}

void ServiceSystem::TellManagerRemove() {
    if (m_pManager) m_pManager->SendFile("update", "remove");
}

void ServiceSystem::TellManagerDescribe() {
    if (m_pManager) m_pManager->SendFile("update", "describe");
}

void ServiceSystem::SendToManager(const std::string& text) {
    if (m_pManager) m_pManager->SendRequest(text, "");
}
