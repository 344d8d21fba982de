// The engine's network services, made once at the first script load from
// the configuration, started after each is fully built, and stopped and
// joined before they go. Also the list of the worker threads.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BroxTypes.h"

class CallmonExchanger;
class DrowlManager;
class MessageExchanger;
class MgcpExchanger;
class ThreadABC;
class Wserver;

class BROX_API ServiceSystem {
public:
    // Makes the services the configuration asks for; a message exchanger
    // that cannot start ends the engine (code 1).
    ServiceSystem();
    virtual ~ServiceSystem();
    ServiceSystem(const ServiceSystem&) = delete;
    ServiceSystem& operator=(const ServiceSystem&) = delete;

    // Stops and joins every service thread (before anything they use goes).
    void StopAll();

    // The service threads that run (exchangers, HTTP, MGCP, call monitor,
    // XML manager link).
    int GetServiceThreadCount() const;

    bool AddAppThread(ThreadABC* worker);
    bool DeleteAppThread(ThreadABC* worker);
    size_t GetAppThreadCount() const;

    const std::vector<std::unique_ptr<MessageExchanger>>& GetMessageExchangers() const { return m_Exchangers; }
    Wserver* GetHttpServer() const { return m_pHttp.get(); }
    MgcpExchanger* GetMgcpListener() const { return m_pMgcp.get(); }
    // The XML manager link (nothing without one): "xmlsend", and the
    // "remove" document at a full stop.
    void SendXmlFile(const std::string& destination, const std::string& document);
    void TellManagerRemove();
    // When the workers have started: the "describe" document.
    void TellManagerDescribe();
    // A document to the manager (XMLExchanger::SendFile).
    void SendToManager(const std::string& text);
    DrowlManager* GetManager() const { return m_pManager.get(); }
    // A call-monitor chunk was queued.
    void WakeCallMonitor();

    // The one service system of the engine (made by the first load).
    static ServiceSystem* Get() { return m_pInstance.load(); }
    static void CreateOnce();
    static void Destroy();

private:
    std::unique_ptr<DrowlManager> m_pManager;
    std::vector<std::unique_ptr<MessageExchanger>> m_Exchangers;
    std::unique_ptr<Wserver> m_pHttp;
    std::unique_ptr<MgcpExchanger> m_pMgcp;
    std::unique_ptr<CallmonExchanger> m_pCallmon;
    std::vector<ThreadABC*> m_Workers;
    mutable std::mutex m_WorkersMutex;

    static std::atomic<ServiceSystem*> m_pInstance;
    static std::unique_ptr<ServiceSystem> m_pOwned;
};
