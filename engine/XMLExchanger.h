// One connection of the XML manager link: sends the documents of the
// "drowl" folder (expanded like the status pages and flattened), takes
// each line the manager sends as one document, parses it and stores it as
// a numbered file "drowl/outNNNN.xml" (one counter for both connections).
// With an interval it sends "update" that often (the first at once).
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include <xercesc/dom/DOMDocument.hpp>

#include "TcpExchanger.h"


class DrowlManager;
class XMLExchanger;
typedef void (*XMLProcessor)(xercesc::DOMDocument* document, XMLExchanger* exchanger);

class BROX_API XMLExchanger : public TcpExchanger {
public:
    static const char* const kDocType;

    XMLExchanger(const std::string& host, int port, bool& ok, const std::string& name);
    ~XMLExchanger() override;

    void RegisterXMLProcessor(XMLProcessor processor) { m_Processor = processor; }
    // Where SendFile's documents go.
    void SetManager(DrowlManager* manager) { m_pManager = manager; }
    virtual void ProcessXML(xercesc::DOMDocument* document);
    void SetInterval(int seconds) { m_nInterval = seconds; }
    void SetTarget(const std::string& target);
    // Sends the target's template (see the class comment); "*" clears the
    // collected text instead.
    void SendFile(bool preprocess, bool flatten);
    // Takes a received piece: each line it ends is parsed and stored. False
    // when a line could not be parsed.
    bool TakeReceived(const char* data, int length);

    // Removes line feeds, carriage returns and tabs, turns "\> <" into
    // "\><" and ends the text with one line feed.
    static std::string ProcessForDrowl(const std::string& text);
    // Parses DocType + text (no external DTD or entities); null when not
    // well-formed. The caller releases the document.
    static xercesc::DOMDocument* ParseBuffer(const std::string& text);

    int GetSocketForSend() const { return m_nSocket; }
    static std::atomic<int> m_nDocuments;  // files stored so far, both connections
    static std::atomic<long> m_nLastUpdate;  // wall seconds of the last periodic update

protected:
    void MainLoopHook() override;
    bool WaitForWork() override;
    void ServiceWork() override;

private:
    // The whole lines received so far, each parsed and stored; false when
    // one could not be parsed.
    bool TakeLines();
    bool TakeDocument(const std::string& text);

    std::atomic<int> m_nInterval{0};
    std::atomic<bool> m_bClear{false};
    std::mutex m_TargetMutex;
    std::string m_sTarget;
    XMLProcessor m_Processor = nullptr;
    DrowlManager* m_pManager = nullptr;
};
