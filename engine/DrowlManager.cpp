/*
 * Keeps two XMLExchanger connections to one host, one for requests and one for updates, and routes
 * outgoing documents to them. The constructor builds both and reports success through ok; Start
 * and Stop are then passed on to each. SendFile and SendUpdate set a target before asking an
 * exchanger to send, while SendRequest writes straight to the update exchanger's socket.
 */
#include "DrowlManager.h"

#include <cstdlib>

#include <xercesc/dom/DOM.hpp>

#include "BroxChannel.h"
#include "EngineLog.h"
#include "TarnXercesHelper.h"
#include "XMLExchanger.h"

namespace {

std::string RootName(xercesc::DOMDocument* document) {
    // A missing document or root element gives an empty name, so the processors below can log it
    // without checks of their own.
    const xercesc::DOMElement* root = document != nullptr ? document->getDocumentElement() : nullptr;
    return root != nullptr ? TarnXercesHelper::X2s(root->getNodeName()) : std::string();
}

void RequestXMLProcessor(xercesc::DOMDocument* document, XMLExchanger* exchanger) {
    if (VruLog* log = exchanger->GetLog()) log->log(VruLog::V_WARNING, "From req : %s\n", RootName(document).c_str());
}

void UpdateXMLProcessor(xercesc::DOMDocument* document, XMLExchanger* exchanger) {
    if (VruLog* log = exchanger->GetLog()) log->log(VruLog::V_WARNING, "From update : %s\n", RootName(document).c_str());
}

int Option(const char* key) {
    // Missing globals or text that is not a number gives 0.
    return g_pGlobals != nullptr ? std::atoi(g_pGlobals->GetOption("VORM", key).c_str()) : 0;
}

}  // namespace

DrowlManager::DrowlManager(const std::string& host, bool& ok) {
    // Stays false through every early return and turns true only once both exchangers are set up,
    // so callers must check it.
    ok = false;
    bool made = false;
    m_pRequest = std::make_unique<XMLExchanger>(host, Option("RequestPort"), made, "nmr");
    if (!made) return;
    m_pRequest->RegisterXMLProcessor(&RequestXMLProcessor);
    m_pRequest->SetManager(this);
    m_pUpdate = std::make_unique<XMLExchanger>(host, Option("UpdatePort"), made, "nmu");
    if (!made) return;
    m_pUpdate->RegisterXMLProcessor(&UpdateXMLProcessor);
    m_pUpdate->SetManager(this);
    m_pRequest->DropPriority();
    m_pUpdate->DropPriority();
    m_pUpdate->SetInterval(60);
    ok = true;
}

// Stops both exchangers before their pointers are released. After an explicit Stop this calls
// XMLExchanger::Stop a second time.
DrowlManager::~DrowlManager() { Stop(); }

void DrowlManager::Start() {
    if (m_pRequest) m_pRequest->Start();
    if (m_pUpdate) m_pUpdate->Start();
}

void DrowlManager::Stop() {
    if (m_pRequest) m_pRequest->Stop();
    if (m_pUpdate) m_pUpdate->Stop();
}

void DrowlManager::SendFile(const std::string& destination, const std::string& document) {
    // The names must match exactly. A destination whose exchanger was never created ends in the
    // same warning as an unknown one.
    XMLExchanger* exchanger = destination == "request" ? m_pRequest.get()
                              : destination == "update" ? m_pUpdate.get()
                                                        : nullptr;
    if (exchanger == nullptr) {
        EngineLogLine(VruLog::V_WARNING, "Destination '%s' is not supported\n", destination.c_str());
        return;
    }
    exchanger->SetTarget(document);
    exchanger->SendFile(true, true);
}

void DrowlManager::SendUpdate() {
    if (!m_pUpdate) return;
    m_pUpdate->SetTarget("update");
    m_pUpdate->SendFile(true, true);
}

std::vector<std::string> DrowlManager::CutElements(const std::string& data) {
    std::vector<std::string> pieces;
    size_t from = 0;
    // "<a/><b/>tail" gives "<a/>" and "<b/>"; text after the last "/>" is dropped, and data
    // without one gives an empty list.
    for (size_t end = data.find("/>", from); end != std::string::npos; end = data.find("/>", from)) {
        pieces.push_back(data.substr(from, end + 2 - from));
        from = end + 2;
    }
    return pieces;
}

void DrowlManager::SendRequest(const std::string& data, const std::string& saveFile) {
    if (m_pUpdate) {
        // Held for the whole batch, so lines from two callers do not mix on the socket.
        std::lock_guard<std::mutex> hold(m_SendMutex);
        for (const std::string& piece : CutElements(data)) {
            const std::string line = piece + "\n";
            XMLExchanger::SendRequest(m_pUpdate->GetSocketForSend(), line.data(), static_cast<int>(line.size()),
                                      m_pUpdate->GetLog());
        }
    }
    // Saves the data uncut, even when there is no update exchanger to send it.
    if (!saveFile.empty()) BroxChannel::SaveInFile(saveFile, data);
}
