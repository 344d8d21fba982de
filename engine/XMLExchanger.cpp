/*
 * Moves XML documents both ways over one manager connection. Received bytes gather in m_Lines, are
 * cut at line ends, and each line is parsed, shown to the registered processor and saved; SendFile
 * goes the other way, from a template on disk to the manager. The overrides called by the base
 * class's loop share the time of the last update: WaitForWork limits the wait so that MainLoopHook
 * can send the next one when it falls due. Other threads leave m_Lines alone and ask for a clear
 * through m_bClear.
 */
#include "XMLExchanger.h"

#include <xercesc/dom/DOM.hpp>

#include <algorithm>
#include <vector>

#include "BroxChannel.h"
#include "EngineLog.h"
#include "DrowlManager.h"
#include "TarnXercesHelper.h"
#include "Wserver.h"
#include "platform/Clock.h"

// ParseBuffer puts this before each received text. It already holds the XML declaration, so a text
// bringing its own is not well-formed and gets refused.
const char* const XMLExchanger::kDocType =
    "<?xml version=\"1.0\"?> <!DOCTYPE invoke [ <!ELEMENT invoke (#PCDATA) > <!ATTLIST invoke tag CDATA #REQUIRED  "
    "                op CDATA #REQUIRED                  args CDATA #IMPLIED> ]> ";
std::atomic<int> XMLExchanger::m_nDocuments{0};
// Starting at 0 makes the first update due at once. All instances share it, so an update by one
// restarts the interval of the others.
std::atomic<long> XMLExchanger::m_nLastUpdate{0};

XMLExchanger::XMLExchanger(const std::string& host, int port, bool& ok, const std::string& name)
    : TcpExchanger(host, port, ok, name) {}

// Stops the exchanger while the overrides and members of this class still exist; in the base
// destructor they would be gone.
XMLExchanger::~XMLExchanger() { Stop(); }

void XMLExchanger::ProcessXML(xercesc::DOMDocument* document) {
    // TakeDocument releases the document right after this call, so a processor must not keep the
    // pointer.
    if (m_Processor != nullptr) m_Processor(document, this);
}

void XMLExchanger::SetTarget(const std::string& target) {
    std::lock_guard<std::mutex> hold(m_TargetMutex);
    m_sTarget = target;
}

bool XMLExchanger::WaitForWork() {
    const int interval = m_nInterval.load();
    if (interval <= 0) return TcpExchanger::WaitForWork();
    // Wakes for the next periodic update at the latest.
    const long due = m_nLastUpdate.load() + interval;
    const long now = tarn::plat::Clock::WallSeconds();
    // With an interval of 30, a last update at 1000 and the time at 1010, the wait is 20000 ms; at
    // 1035 it is 0.
    const int wait = due <= now ? 0 : static_cast<int>((due - now) * 1000);
    return WaitReadable(m_nSocket, wait);
}

void XMLExchanger::MainLoopHook() {
    const int interval = m_nInterval.load();
    if (!IsRunning() || interval <= 0) return;
    const long now = tarn::plat::Clock::WallSeconds();
    if (now - m_nLastUpdate.load() < interval) return;
    // Stored before sending, so a template that cannot be loaded is tried again only after a full
    // interval.
    m_nLastUpdate = now;
    SetTarget("update");
    SendFile(true, true);
}

void XMLExchanger::ServiceWork() {
    // The collected text belongs to this thread: a clear asked for by
    // SendFile is done here, before the next piece.
    if (m_bClear.exchange(false)) m_Lines.Clear();
    if (!Receive()) return;
    TakeLines();
}

bool XMLExchanger::TakeReceived(const char* data, int length) {
    if (m_bClear.exchange(false)) m_Lines.Clear();
    m_Lines.Append(data, static_cast<size_t>(std::max(length, 0)));
    return TakeLines();
}

bool XMLExchanger::TakeLines() {
    // TakeDocument stands before the && in the loop, so the lines after a bad one are still parsed
    // and stored.
    bool parsed = true;
    std::string line;
    std::string reason;
    LineFraming::Result result;
    while ((result = m_Lines.Take(line, reason)) == LineFraming::Result::Line) parsed = TakeDocument(line) && parsed;
    if (result == LineFraming::Result::Refused) {
        Log(VruLog::V_WARNING, "Dropped %d bytes of manager text without a line end\n",
            static_cast<int>(m_Lines.Pending().size()));
        m_Lines.Clear();
    }
    return parsed;
}

bool XMLExchanger::TakeDocument(const std::string& text) {
    // The document as received, its line end included.
    const std::string collected = text + "\n";
    xercesc::DOMDocument* document = ParseBuffer(collected);
    if (document == nullptr) {
        Log(VruLog::V_WARNING, "Unable to parse Drowl manager response '%s'\n", collected.c_str());
        return false;
    }
    ProcessXML(document);
    document->release();
    char name[64];
    // The atomic increment gives each connection its own number, starting at 0000. Text that
    // failed to parse has returned earlier and uses none.
    snprintf(name, sizeof name, "drowl%sout%04d.xml", Globals::sep.c_str(), m_nDocuments++);
    BroxChannel::SaveInFile(name, collected);
    Log(VruLog::V_WARNING, "Created '%s' - %d bytes\n", name, static_cast<int>(collected.size()));
    return true;
}

xercesc::DOMDocument* XMLExchanger::ParseBuffer(const std::string& text) {
    const std::string whole = std::string(kDocType) + "\n" + text;
    return TarnXercesHelper::ParseUntrusted(whole.data(), whole.size());
}

std::string XMLExchanger::ProcessForDrowl(const std::string& text) {
    std::string flat;
    flat.reserve(text.size() + 1);
    for (char c : text) {
        if (c != '\n' && c != '\r' && c != '\t') flat += c;
    }
    // Position at + 2 is the space. Line ends are already gone here, so "\>", space, line feed,
    // "<" is joined as well.
    for (size_t at = flat.find("\\> <"); at != std::string::npos; at = flat.find("\\> <", at)) flat.erase(at + 2, 1);
    return flat + "\n";
}

void XMLExchanger::SendFile(bool preprocess, bool flatten) {
    // The target is copied under the lock, so loading and sending do not block SetTarget.
    std::string target;
    {
        std::lock_guard<std::mutex> hold(m_TargetMutex);
        target = m_sTarget;
    }
    if (target == "*") {
        Log(VruLog::V_WARNING, "Cleared xml buffer\n");
        // The collected text belongs to the exchanger's own thread: it is
        // dropped there, before the next piece.
        m_bClear = true;
        return;
    }
    Log(VruLog::V_INFO, "Sending file '%s'\n", target.c_str());
    const std::string path = "drowl" + Globals::sep + target + ".xml";
    std::vector<char> block;
    int length = 0;
    BroxChannel::LoadBuffer(block, path.c_str(), length, false);
    if (length <= 0) {
        Log(VruLog::V_INFO, "Cannot load file '%s'\n", path.c_str());
        return;
    }
    std::string text(block.data(), static_cast<size_t>(length));
    // Expansion comes before flattening, so line ends it brings in are removed too and the
    // document stays one line.
    if (preprocess) text = Wserver::Preprocess(text);
    if (flatten) text = ProcessForDrowl(text);
    if (m_pManager != nullptr) m_pManager->SendRequest(text, "");
    // Keeps the final text beside the template, even when no manager is set.
    BroxChannel::SaveInFile(path + ".txt", text);
    Log(VruLog::V_INFO, "Sent XML file '%s' ok %d bytes\n", path.c_str(), static_cast<int>(text.size()));
}
