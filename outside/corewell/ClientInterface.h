// A service's client, made by the service's handler library ("CreateObject"
// with the manager). Messages reach it on its manager's delivery thread, in
// the order they were sent; the manager owns each message and deletes it
// when the call returns.
#pragma once

#include <string>
#include <vector>

#include "CorewellTypes.h"

class TarnXercesHelper;

class COREWELL_API ClientInterface {
public:
    explicit ClientInterface(Manager* manager);
    ClientInterface(const ClientInterface& other) = default;
    ClientInterface& operator=(const ClientInterface&) = delete;
    virtual ~ClientInterface();

    Manager* GetManager() const { return m_pManager; }
    const std::string& GetConfigName() const;
    TarnXercesHelper* GetConfigReader() const;
    // The session pool is built: the client is up and its layer instance
    // starts.
    void AnnounceAvailability();

    virtual void RequestStop() {}
    virtual void RequestShutdown() {}
    // Once every service of the process has announced availability and is
    // ready.
    virtual void SystemStartupHook() {}
    // The client takes calls now (its sessions are built and running).
    virtual bool IsReady() const { return true; }
    // Type 2.
    virtual void HandlePassthruRequest(ManagerMsg* message, const std::string& sessionId) {}
    // Types 4, 6, 7 and 9.
    virtual void HandleClientRequest(ManagerMsg* message, const std::string& sessionId) {}
    virtual void HandleUserCommand(const std::string& text) {}
    // Hands the message (taken over) to the manager's delivery callback.
    virtual void DeliverClientEvent(ManagerMsg* message);
    // Type 5; 0 when taken.
    virtual int MessageExaminer(ManagerMsg* message) { return 3; }
    // Every second, on the process's hook thread.
    virtual void ClientHook() {}
    virtual void PrintClientState() {}
    virtual std::string GetSizes() { return ""; }
    virtual std::string GetVersion() { return ""; }
    // A console line "client <kind or service> ..." as words.
    virtual void HandleCommand(const std::vector<std::string>& words) {}

protected:
    Manager* m_pManager;
};
