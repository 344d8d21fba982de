// The XML manager link: a request and an update connection to the Drowl
// manager ("VORM" Host, RequestPort, UpdatePort). Documents go out on the
// update connection, cut into lines at each "/>"; each connection stores
// what the manager sends. A manager that cannot be reached leaves the
// engine without the link.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BroxTypes.h"

class XMLExchanger;

class BROX_API DrowlManager {
public:
    DrowlManager(const std::string& host, bool& ok);
    virtual ~DrowlManager();
    DrowlManager(const DrowlManager&) = delete;
    DrowlManager& operator=(const DrowlManager&) = delete;

    // Starts both connections' threads.
    void Start();
    void Stop();
    // destination "request" or "update": sends the document of that name.
    void SendFile(const std::string& destination, const std::string& document);
    void SendUpdate();
    // Sends the text's elements (each up to and including "/>", then a
    // line feed) on the update connection; text after the last "/>" is not
    // sent. Saved to saveFile too when one is named.
    void SendRequest(const std::string& data, const std::string& saveFile);
    // The pieces SendRequest sends.
    static std::vector<std::string> CutElements(const std::string& data);

    XMLExchanger* GetRequestExchanger() const { return m_pRequest.get(); }
    XMLExchanger* GetUpdateExchanger() const { return m_pUpdate.get(); }

private:
    std::unique_ptr<XMLExchanger> m_pRequest;
    std::unique_ptr<XMLExchanger> m_pUpdate;
    std::mutex m_SendMutex;  // sends come from several threads
};
