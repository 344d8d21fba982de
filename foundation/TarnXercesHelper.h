// The process's parsed XML configuration: sections of keys, per-service
// instances, and the properties and command lists of a call-script file.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/dom/DOMErrorHandler.hpp>
#include <xercesc/util/PanicHandler.hpp>

#include "TarnCounter.h"
#include "TarnTypes.h"

typedef void (*TarnCommandCallback)(xercesc::DOMNode* first);

class TARN_API TarnXercesHelper : public TarnCounter, public xercesc::DOMErrorHandler {
public:
    class TARN_API XercesPanicHandler : public xercesc::PanicHandler {
    public:
        // Prints the reason and ends the process with exit code 1.
        [[noreturn]] void panic(const xercesc::PanicHandler::PanicReasons reason) override;
    };

    typedef std::map<std::string, std::string> KeyMap;
    typedef std::map<std::string, KeyMap> SectionMap;

    TarnXercesHelper();
    TarnXercesHelper(const std::string& fileName, const std::string& configName);
    ~TarnXercesHelper() override;

    // False when the named configuration was loaded; true when nothing was.
    bool ParseConfigFile(const std::string& fileName, const std::string& configName);
    const char* GetConfig(const std::string& key) const;
    const char* GetConfig(const std::string& section, const std::string& key) const;
    const char* GetConfig(const std::string& instance, const std::string& section, const std::string& key) const;
    // The instance name at that position in reading order; "" past the end.
    std::string GetServOptionsInstance(unsigned position) const;
    size_t GetServOptionsCount() const;
    void SetConfig(const std::string& key, const std::string& value);
    // A number that changes whenever the stored values change, unique in
    // the process (no two stores, nor two states of one, share one): a
    // reader that keeps what it read with this number reads again only
    // when the number moved.
    uint64_t GetGeneration() const { return m_nGeneration.load(std::memory_order_acquire); }
    // Reads a call-script file. With validate set, a document is validated
    // against the local XML schema it names (one that cannot be read, or
    // that is not local, is skipped with at most a warning). A document
    // with a document type (<!DOCTYPE ...>) is refused, saying so. A
    // document that names no grammar parses the same either way.
    bool ParseBroxConfigFile(const std::string& path, bool validate);
    void ParseBroxProperties(xercesc::DOMNode* properties);
    static void FindNode(xercesc::DOMNode*& node, const std::string& name);
    // The line of a call-script element's start tag in its file (0 when not
    // known: an element of another document, or one made in memory).
    static int LineOf(const xercesc::DOMNode* node);
    // The callback gets the first node of each non-empty command list.
    void SetCommandCallback(TarnCommandCallback callback) { m_pCommandCallback = callback; }

    bool handleError(const xercesc::DOMError& error) override;

    // Initialises Xerces once per process (never terminated while threads
    // may parse); false when it cannot start.
    static bool InitXerces();
    // Parses a document that came from the network: no external DTD, every
    // external entity reads as empty, an entity expansion limit; no
    // namespaces, schema or validation. Null when the text is not a
    // well-formed document (the reason goes to the error stream as
    // handleError writes it, and to *error when given). The caller releases
    // the result with release().
    static xercesc::DOMDocument* ParseUntrusted(const char* data, size_t length, std::string* error = nullptr);
    // The text handleError writes for an error record.
    static std::string FormatError(const xercesc::DOMError& error);
    // Transcoding between Xerces text and narrow text.
    static std::string X2s(const XMLCh* text);
    static std::u16string s2X(const std::string& text);

private:
    void ParseConfig(xercesc::DOMElement* configuration);
    const char* Lookup(const std::string& section, const std::string& key) const;
    // Puts a section in place, retiring the one it replaces (caller holds
    // m_Guard exclusively).
    void ReplaceSection(SectionMap& sections, const std::string& name, KeyMap&& keys);
    // Gives the store a new generation (after a change, under m_Guard).
    void Changed();

    // Values replaced at run time stay alive until the store is destroyed,
    // so a text handed out by GetConfig never dangles.
    mutable std::shared_mutex m_Guard;
    SectionMap m_Sections;
    std::map<std::string, SectionMap> m_ServiceInstances;
    std::vector<std::string> m_Instances;
    std::vector<std::unique_ptr<KeyMap>> m_Retired;
    TarnCommandCallback m_pCommandCallback = nullptr;
    std::atomic<uint64_t> m_nGeneration;
};
