// The process's XML configuration store: the configuration file, the
// properties and command lists of a call-script file, and the parser set-up
// shared by every XML reader of the process.
#include "TarnXercesHelper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <iostream>
#include <mutex>
#include <sstream>

#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/framework/Wrapper4InputSource.hpp>
#include <xercesc/internal/XMLScanner.hpp>
#include <xercesc/parsers/DOMLSParserImpl.hpp>
#include <xercesc/sax/SAXException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "LogLevel.h"
#include "TarnLog.h"
#include "TarnUtils.h"

using namespace xercesc;

namespace {

// Exit status for an unusable configuration or script file. A panic or a failed library start ends
// the process with 1 instead, so a calling script can tell the two apart.
constexpr int kExitConfig = 155;
// Entity references a document may expand in all (the five predefined
// ones do not count): far above what a hand-written file or a manager
// document uses, far below a billion laughs.
constexpr XMLSize_t kFileExpansionLimit = 10000;
constexpr XMLSize_t kNetworkExpansionLimit = 1000;
// Shared answer of the lookups for a missing value: callers get a valid, empty string and need no
// null check.
const char* const kEmpty = "";

// One start of Xerces per process: the flag guards the attempt, and g_bInitOk keeps its result for
// later calls.
std::once_flag g_InitOnce;
bool g_bInitOk = false;

// Does nothing while there is no log, so it can be called before g_pLog is set.
template <typename... Args>
void LogWarning(const char* format, Args... args) {
    if (g_pLog != nullptr) {
        g_pLog->log(LOG_WARNING, format, args...);
    }
}

// Chosen over the template when there are no arguments. The text then goes through "%s", so a
// percent sign in it is printed and not read as a conversion.
void LogWarning(const char* text) {
    if (g_pLog != nullptr) {
        g_pLog->log(LOG_WARNING, "%s", text);
    }
}

// Ends the process without returning, so callers need no code for the case that it comes back.
// Both streams are flushed first so that the message explaining the exit is out before std::exit
// runs the static destructors.
[[noreturn]] void ExitWith(int code) {
    fflush(stdout);
    std::cerr.flush();
    std::exit(code);
}

std::string ToLowerAscii(const std::string& text) {
    std::string lower(text);
    for (char& c : lower) {
        // The cast to unsigned char matters: std::tolower is undefined for negative values, which
        // bytes above 0x7F would be where char is signed.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower;
}

// Accepts null, which lets callers pass a missing root or node directly. The comparison is
// case-sensitive and uses the full node name, so a prefix written in the document is part of what
// must match.
bool IsElementNamed(const DOMNode* node, const XMLCh* name) {
    return node != nullptr && node->getNodeType() == DOMNode::ELEMENT_NODE &&
           XMLString::equals(node->getNodeName(), name);
}

std::string NodeName(const DOMNode* node) { return TarnXercesHelper::X2s(node->getNodeName()); }

// Every attribute of an element as key and value.
TarnXercesHelper::KeyMap Attributes(const DOMNode* element) {
    TarnXercesHelper::KeyMap keys;
    const DOMNamedNodeMap* attributes = element->getAttributes();
    // Node types other than elements have no attribute map; they give an empty result.
    if (attributes == nullptr) {
        return keys;
    }
    for (XMLSize_t i = 0; i < attributes->getLength(); ++i) {
        const DOMNode* attribute = attributes->item(i);
        keys[NodeName(attribute)] = TarnXercesHelper::X2s(attribute->getNodeValue());
    }
    return keys;
}

// Refuses every outside resource: external entities and DTDs read as empty
// text. Schemas are refused too unless local schemas are allowed; then a
// schema named by a local path (or a file: URL) is read from the file, and
// any other schema is left unresolved, which the parser reports as a
// warning, as it does a schema file that is missing.
class ResourceGate : public DOMLSResourceResolver {
public:
    explicit ResourceGate(bool allowLocalSchema) : m_bAllowLocalSchema(allowLocalSchema) {}

    DOMLSInput* resolveResource(const XMLCh* const resourceType, const XMLCh* const, const XMLCh* const,
                                const XMLCh* const systemId, const XMLCh* const baseURI) override {
        if (m_bAllowLocalSchema && XMLString::equals(resourceType, XMLUni::fgDOMXMLSchemaType)) {
            std::string path;
            // A null or empty system id fails here as well, since X2s turns both into an empty
            // string.
            if (!LocalPath(systemId, path)) {
                return nullptr;
            }
            std::u16string wide = TarnXercesHelper::s2X(path);
            // LocalFileInputSource resolves a relative path against baseURI, the document that
            // names the schema, and not against the working directory. The wrapper adopts the
            // source and frees it with itself.
            return new Wrapper4InputSource(new LocalFileInputSource(baseURI, wide.c_str()));
        }
        // Static because the source is told not to adopt the buffer and reads it after this method
        // has returned. The length passed is 0; the one element is there because an array cannot
        // be empty.
        static const XMLByte nothing[1] = {0};
        const XMLCh* id = (systemId != nullptr && *systemId != 0) ? systemId : u"empty";
        return new Wrapper4InputSource(new MemBufInputSource(nothing, 0, id, false));
    }

private:
    static bool LocalPath(const XMLCh* systemId, std::string& path) {
        path = TarnXercesHelper::X2s(systemId);
        if (path.empty()) {
            return false;
        }
        size_t scheme = path.find("://");
        if (scheme == std::string::npos) {
            return true;
        }
        if (ToLowerAscii(path.substr(0, scheme)) != "file") {
            return false;
        }
        path.erase(0, scheme + 3);
        // "file:///x" names "/x"; "file://localhost/x" names "/x" too.
        if (path.compare(0, 9, "localhost") == 0) {
            path.erase(0, 9);
        }
        return !path.empty() && path[0] == '/';
    }

    bool m_bAllowLocalSchema;
};

// Forwards to the real handler and remembers whether the document failed:
// the parser hands back a partial tree after a fatal error. A warning (such
// as a schema that cannot be found) is reported but never stops the parse.
class ErrorCounter : public DOMErrorHandler {
public:
    explicit ErrorCounter(DOMErrorHandler* target) : m_pTarget(target) {}

    // The target sees each report first and so prints warnings too, but its answer counts only for
    // errors and fatal errors. Both handlers used as targets return false, which would otherwise
    // let a mere warning stop the parse.
    bool handleError(const DOMError& error) override {
        bool goOn = m_pTarget->handleError(error);
        if (error.getSeverity() == DOMError::DOM_SEVERITY_WARNING) {
            return true;
        }
        // Only the first error is kept for the final message, as later ones are often consequences
        // of it. The count goes on rising, and callers treat any count other than 0 as failure.
        if (m_nErrors++ == 0) {
            const DOMLocator* where = error.getLocation();
            // Large enough for the longest result: 5 characters for "line ", 9 for ", column " and
            // two 20-digit numbers make 54, plus the terminating zero.
            char text[64];
            snprintf(text, sizeof(text), "line %llu, column %llu",
                     static_cast<unsigned long long>(where != nullptr ? where->getLineNumber() : 0),
                     static_cast<unsigned long long>(where != nullptr ? where->getColumnNumber() : 0));
            m_sFirst = std::string(text) + ": " + TarnXercesHelper::X2s(error.getMessage());
        }
        return goOn;
    }

    unsigned Errors() const { return m_nErrors; }
    // Where the first error was and what the parser said of it.
    const std::string& First() const { return m_sFirst; }

private:
    DOMErrorHandler* m_pTarget;
    unsigned m_nErrors = 0;
    std::string m_sFirst;
};

// Why a file cannot be parsed before the parser sees it: "" when it can be
// read, else the reason (missing, a folder, or the system's refusal).
// Where the prolog of a document's text holds a document type (line and
// column from 1); false when it holds none. Call scripts take none: their
// elements are never declared, and a declaration's entities are not ours
// to expand.
bool FindDocumentType(const std::string& path, int& line, int& column) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A UTF-8 byte order mark is not white space for std::isspace and would end the scan at once
    // if it were not skipped.
    size_t at = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    for (;;) {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])) != 0) ++at;
        size_t end = std::string::npos;
        if (text.compare(at, 2, "<?") == 0) {
            end = text.find("?>", at);
            if (end != std::string::npos) end += 2;
        } else if (text.compare(at, 4, "<!--") == 0) {
            end = text.find("-->", at);
            if (end != std::string::npos) end += 3;
        }
        // Reached when the next piece is neither an instruction nor a comment, or is one that is
        // not closed. The unclosed case is left for the parser to report.
        if (end == std::string::npos) break;
        at = end;
    }
    if (text.compare(at, 9, "<!DOCTYPE") != 0) return false;
    line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'));
    // The search starts one before the position to find the newline that precedes it. At offset 0
    // there is no such place, and the column below falls back to offset + 1.
    const size_t lineStart = text.rfind('\n', at == 0 ? 0 : at - 1);
    column = static_cast<int>(lineStart == std::string::npos || at == 0 ? at + 1 : at - lineStart);
    return true;
}

// Lets callers name the system's reason in their message before the parser is involved. The out
// parameter separates a file that does not exist from one that exists but cannot be read; it is
// set on every call.
std::string FileProblem(const std::string& path, bool& missing) {
    missing = false;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // ENOTDIR counts as missing too: it means that a part of the path before the last is not a
        // folder, so the file cannot exist.
        missing = errno == ENOENT || errno == ENOTDIR;
        return strerror(errno);
    }
    if (S_ISDIR(info.st_mode)) return "it is a folder";
    // stat succeeds on a file the process may not read, so only a real open shows a refusal. The
    // descriptor is closed at once, as the parser opens the file itself.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return strerror(errno);
    ::close(fd);
    return std::string();
}

// Error handler of documents parsed without a store.
class CollectingHandler : public DOMErrorHandler {
public:
    // Prints each message as it comes and also gathers it in m_sText, from which ParseUntrusted
    // builds the error text for its caller. Warnings are gathered too; ErrorCounter, which stands
    // in front, overrides the false returned for them.
    bool handleError(const DOMError& error) override {
        std::string text = TarnXercesHelper::FormatError(error);
        std::cerr << text;
        m_sText += text;
        return false;
    }

    std::string m_sText;
};

// DOM objects are given back through release() and not deleted. unique_ptr skips the deleter for a
// null pointer, so an empty ParserPtr needs no test here.
struct ParserRelease {
    void operator()(DOMLSParser* parser) const { parser->release(); }
};
typedef std::unique_ptr<DOMLSParser, ParserRelease> ParserPtr;

// The key of the user data that holds an element's line in its file.
const XMLCh kLineKey[] = u"tarn-line";

// A parser that notes on every element the line where its start tag
// begins, so that a reader of the document can name it: the scanner reports
// each piece of markup or text once it has read it, so where the last piece
// ended is where the next tag begins.
class LineParser : public DOMLSParserImpl {
public:
    void startElement(const XMLElementDecl& decl, const unsigned int uri, const XMLCh* const prefix,
                      const RefVectorOf<XMLAttr>& attributes, const XMLSize_t count, const bool empty,
                      const bool root) override {
        // Taken before the base call: an empty element is closed within that call, which can reach
        // Passed and move m_nNext to the end of this tag.
        const XMLFileLoc line = m_nNext;
        DOMLSParserImpl::startElement(decl, uri, prefix, attributes, count, empty, root);
        // The new element is the current node, also when it was empty and
        // has been closed already.
        DOMNode* element = getCurrentNode();
        if (element != nullptr && element->getNodeType() == DOMNode::ELEMENT_NODE) {
            // The line number itself is stored in the pointer, not the address of anything, so
            // there is nothing to free and no user data handler is needed. LineOf reverses the
            // cast.
            element->setUserData(kLineKey, reinterpret_cast<void*>(static_cast<uintptr_t>(line)), nullptr);
        }
        Passed();
    }
    void endElement(const XMLElementDecl& decl, const unsigned int uri, const bool root,
                    const XMLCh* const prefix) override {
        DOMLSParserImpl::endElement(decl, uri, root, prefix);
        Passed();
    }
    void docCharacters(const XMLCh* const chars, const XMLSize_t length, const bool cdata) override {
        DOMLSParserImpl::docCharacters(chars, length, cdata);
        Passed();
    }
    void ignorableWhitespace(const XMLCh* const chars, const XMLSize_t length, const bool cdata) override {
        DOMLSParserImpl::ignorableWhitespace(chars, length, cdata);
        Passed();
    }
    void docComment(const XMLCh* const comment) override {
        DOMLSParserImpl::docComment(comment);
        Passed();
    }
    void docPI(const XMLCh* const target, const XMLCh* const data) override {
        DOMLSParserImpl::docPI(target, data);
        Passed();
    }

private:
    // Records where the scanner stands now. Every override calls it after the base class has done
    // its work; a callback left out would leave m_nNext at an older line for the next tag.
    void Passed() {
        const Locator* where = getScanner() != nullptr ? getScanner()->getLocator() : nullptr;
        if (where != nullptr) m_nNext = where->getLineNumber();
    }

    // Starts at 1 for a root tag with nothing reported before it. It is not reset between
    // documents, which holds because MakeParser creates a new parser for each parse.
    XMLFileLoc m_nNext = 1;
};

// What differs between the readers. The defaults, with everything off, are those of the
// configuration file; validateIfSchema also decides whether schemas are loaded at all.
struct ParseSettings {
    bool lines = false;  // note each element's line (LineOf)
    bool namespaces = false;
    bool schema = false;
    bool fullChecking = false;
    bool validateIfSchema = false;
    bool userAdoptsDocument = false;
};

// A synchronous DOM LS parser: no DOM validation, no external DTD, entity
// references expanded in place, the resource gate and an entity expansion
// limit. The gate, handler and security manager must outlive the parser.
ParserPtr MakeParser(const ParseSettings& settings, ResourceGate* gate, DOMErrorHandler* handler,
                     SecurityManager* security) {
    DOMImplementation* impl = DOMImplementationRegistry::getDOMImplementation(u"LS");
    // An empty result means that no parser could be had. Callers must test for it before they use
    // the parser.
    if (impl == nullptr) {
        return nullptr;
    }
    // A LineParser is built directly because createLSParser can only return the stock class. Both
    // are configured alike from here on.
    ParserPtr parser(settings.lines ? new LineParser()
                                    : static_cast<DOMImplementationLS*>(impl)->createLSParser(
                                          DOMImplementationLS::MODE_SYNCHRONOUS, nullptr));
    DOMConfiguration* config = parser->getDomConfig();
    config->setParameter(XMLUni::fgDOMNamespaces, settings.namespaces);
    config->setParameter(XMLUni::fgXercesSchema, settings.schema);
    config->setParameter(XMLUni::fgXercesSchemaFullChecking, settings.fullChecking);
    config->setParameter(XMLUni::fgDOMValidate, false);
    // Has to come after fgDOMValidate: both steer the one validation scheme of the parser, and the
    // later call wins.
    config->setParameter(XMLUni::fgDOMValidateIfSchema, settings.validateIfSchema);
    config->setParameter(XMLUni::fgXercesLoadSchema, settings.validateIfSchema);
    config->setParameter(XMLUni::fgXercesLoadExternalDTD, false);
    // Without this the parser would fetch a resource by itself whenever the gate returns null, as
    // it does for a schema that is not local.
    config->setParameter(XMLUni::fgXercesDisableDefaultEntityResolution, true);
    config->setParameter(XMLUni::fgDOMEntities, false);
    // The parameter travels as an untyped pointer and is cast back to DOMLSResourceResolver, so it
    // must be converted to exactly that base first.
    config->setParameter(XMLUni::fgDOMResourceResolver, static_cast<DOMLSResourceResolver*>(gate));
    config->setParameter(XMLUni::fgDOMErrorHandler, handler);
    config->setParameter(XMLUni::fgXercesSecurityManager, security);
    // Decides who owns the tree. When false, it dies with the parser, so a reader must copy what
    // it needs before the ParserPtr goes out of scope. When true, the caller has to call release()
    // on the document.
    config->setParameter(XMLUni::fgXercesUserAdoptsDOMDocument, settings.userAdoptsDocument);
    return parser;
}

class LimitedSecurity : public SecurityManager {
public:
    explicit LimitedSecurity(XMLSize_t limit) { setEntityExpansionLimit(limit); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Library start and text conversion

void TarnXercesHelper::XercesPanicHandler::panic(const PanicHandler::PanicReasons reason) {
    printf("Xerces panic, reason %d\n", static_cast<int>(reason));
    ExitWith(1);
}

// Can be called from any thread and as often as wanted; the conversions and parse methods below do
// so themselves. A failed start is not tried again, because the lambda returns normally and
// call_once counts that as done: later calls return false as well.
bool TarnXercesHelper::InitXerces() {
    std::call_once(g_InitOnce, [] {
        // Lives as long as the library: Xerces is never terminated.
        static XercesPanicHandler panicHandler;
        try {
            XMLPlatformUtils::Initialize(XMLUni::fgXercescDefaultLocale, nullptr, &panicHandler);
            g_bInitOk = true;
        } catch (const XMLException& e) {
            // X2s cannot be used here. It calls InitXerces, which would enter call_once on the
            // same flag from inside its own callback and deadlock.
            char* message = XMLString::transcode(e.getMessage());
            LogWarning("Error initializing xerces %s\n", message != nullptr ? message : "");
            XMLString::release(&message);
        }
    });
    return g_bInitOk;
}

std::string TarnXercesHelper::X2s(const XMLCh* text) {
    if (text == nullptr || *text == 0 || !InitXerces()) {
        return std::string();
    }
    try {
        TranscodeToStr narrow(text, "UTF-8");
        return std::string(reinterpret_cast<const char*>(narrow.str()), narrow.length());
    } catch (...) {
        // Unpaired surrogates: keep what is plain ASCII.
        std::string lossy;
        for (const XMLCh* c = text; *c != 0; ++c) {
            lossy += (*c < 0x80) ? static_cast<char>(*c) : '?';
        }
        return lossy;
    }
}

// The counterpart of X2s. The Latin-1 fallback applies to the whole text, so a single bad byte
// turns valid two-byte characters elsewhere in it into two characters each. The byte E9 alone
// becomes U+00E9.
std::u16string TarnXercesHelper::s2X(const std::string& text) {
    if (text.empty() || !InitXerces()) {
        return std::u16string();
    }
    try {
        TranscodeFromStr wide(reinterpret_cast<const XMLByte*>(text.data()), text.size(), "UTF-8");
        return std::u16string(wide.str(), wide.length());
    } catch (...) {
        // Not UTF-8: take the bytes as Latin-1.
        std::u16string lossy;
        for (unsigned char c : text) {
            lossy += static_cast<char16_t>(c);
        }
        return lossy;
    }
}

// ---------------------------------------------------------------------------
// Construction and errors

namespace {
// The last generation given to a store's values (0 is never one).
std::atomic<uint64_t> g_nLastGeneration{0};
}  // namespace

// The counter is shared by all stores and incremented atomically, so no two stores carry the same
// generation and the first one gets 1. A reader that remembers a generation can tell a changed
// store, and also a different one, from the number alone.
TarnXercesHelper::TarnXercesHelper() : TarnCounter("TarnXercesHelper"), m_nGeneration(++g_nLastGeneration) {}

TarnXercesHelper::TarnXercesHelper(const std::string& fileName, const std::string& configName)
    : TarnCounter("TarnXercesHelper"), m_nGeneration(++g_nLastGeneration) {
    // The result is dropped: if the file has no configuration of that name, the store stays empty.
    // An unusable file does not return here, it ends the process.
    ParseConfigFile(fileName, configName);
}

TarnXercesHelper::~TarnXercesHelper() = default;

std::string TarnXercesHelper::FormatError(const DOMError& error) {
    std::ostringstream text;
    switch (error.getSeverity()) {
    case DOMError::DOM_SEVERITY_WARNING:
        text << "\nWarning at file ";
        break;
    case DOMError::DOM_SEVERITY_ERROR:
        text << "\nError at file ";
        break;
    default:
        text << "\nFatal Error at file ";
        break;
    }
    const DOMLocator* where = error.getLocation();
    text << (where != nullptr ? X2s(where->getURI()) : std::string()) << ", line "
         << (where != nullptr ? where->getLineNumber() : 0) << ", char "
         << (where != nullptr ? where->getColumnNumber() : 0) << "\n  Message: " << X2s(error.getMessage())
         << "\n";
    return text.str();
}

// Returning false asks the parser to stop. The file readers place an ErrorCounter in front, which
// passes this on for errors and replaces it for warnings.
bool TarnXercesHelper::handleError(const DOMError& error) {
    std::cerr << FormatError(error);
    return false;
}

// ---------------------------------------------------------------------------
// Lookups

const char* TarnXercesHelper::Lookup(const std::string& section, const std::string& key) const {
    std::shared_lock<std::shared_mutex> lock(m_Guard);
    auto s = m_Sections.find(section);
    if (s == m_Sections.end()) {
        return kEmpty;
    }
    auto k = s->second.find(key);
    // The text lives in a node that is never freed while the store lives
    // (a replaced section is retired whole), so it outlasts the lock.
    return k == s->second.end() ? kEmpty : k->second.c_str();
}

// Reads the "Value" attribute of the element named by the key: <BROXSender Value="1"/> makes
// GetConfig("BROXSender") return "1".
const char* TarnXercesHelper::GetConfig(const std::string& key) const { return Lookup(key, "Value"); }

const char* TarnXercesHelper::GetConfig(const std::string& section, const std::string& key) const {
    return Lookup(section, key);
}

// Looks in the sections of one service, with no fallback to the general ones. The service's own
// attributes are under the section "Service". The text stays valid as in Lookup, because these
// sections are replaced by retiring them too.
const char* TarnXercesHelper::GetConfig(const std::string& instance, const std::string& section,
                                        const std::string& key) const {
    std::shared_lock<std::shared_mutex> lock(m_Guard);
    auto i = m_ServiceInstances.find(instance);
    if (i == m_ServiceInstances.end()) {
        return kEmpty;
    }
    auto s = i->second.find(section);
    if (s == i->second.end()) {
        return kEmpty;
    }
    auto k = s->second.find(key);
    return k == s->second.end() ? kEmpty : k->second.c_str();
}

// Positions follow the order of the services in the file, from 0; one past the end gives an empty
// string. It returns a copy because m_Instances may move its strings when it grows.
std::string TarnXercesHelper::GetServOptionsInstance(unsigned position) const {
    std::shared_lock<std::shared_mutex> lock(m_Guard);
    return position < m_Instances.size() ? m_Instances[position] : std::string();
}

size_t TarnXercesHelper::GetServOptionsCount() const {
    std::shared_lock<std::shared_mutex> lock(m_Guard);
    return m_Instances.size();
}

// The caller must hold the write lock. The section is exchanged whole and not merged, so keys that
// the new map lacks are gone. Each replacement keeps the old map, so memory grows with the number
// of replacements.
void TarnXercesHelper::ReplaceSection(SectionMap& sections, const std::string& name, KeyMap&& keys) {
    auto s = sections.find(name);
    if (s == sections.end()) {
        sections.emplace(name, std::move(keys));
        return;
    }
    // Moving a map hands over its nodes, so texts handed out earlier stay
    // where they are, now owned by the retired map.
    m_Retired.push_back(std::make_unique<KeyMap>(std::move(s->second)));
    s->second = std::move(keys);
}

// The value is stored in lower case, unlike values read from a file: SetConfig("Mode", "ON") makes
// GetConfig("Mode") return "on". Other attributes the section had are dropped. The map is built
// before the lock is taken, to hold up readers as briefly as possible.
void TarnXercesHelper::SetConfig(const std::string& key, const std::string& value) {
    KeyMap keys;
    keys["Value"] = ToLowerAscii(value);
    std::unique_lock<std::shared_mutex> lock(m_Guard);
    ReplaceSection(m_Sections, key, std::move(keys));
    Changed();
}

// Called with the write lock held, after the new values are in place. The lock also keeps two
// writers from storing their numbers in the wrong order, which would make the generation go
// backwards.
void TarnXercesHelper::Changed() { m_nGeneration.store(++g_nLastGeneration, std::memory_order_release); }

// ---------------------------------------------------------------------------
// Configuration file

bool TarnXercesHelper::ParseConfigFile(const std::string& fileName, const std::string& configName) {
    const std::string path = "." + TarnUtils::sep + fileName;
    if (!InitXerces()) {
        ExitWith(1);
    }
    bool missing = false;
    const std::string problem = FileProblem(path, missing);
    if (!problem.empty()) {
        printf("Unable to %s config file '%s': %s, exiting\n", missing ? "find the" : "read", fileName.c_str(),
               problem.c_str());
        ExitWith(kExitConfig);
    }
    // The gate, the counter and the security manager are declared before the parser so that they
    // are destroyed after it, since it keeps pointers to them.
    ResourceGate gate(false);
    ErrorCounter errors(this);
    LimitedSecurity security(kFileExpansionLimit);
    ParserPtr parser = MakeParser(ParseSettings(), &gate, &errors, &security);
    DOMDocument* document = nullptr;
    try {
        if (parser) {
            LocalFileInputSource file(s2X(path).c_str());
            // The second argument stops the wrapper from adopting the file source, which lives on
            // the stack and must not be deleted.
            Wrapper4InputSource input(&file, false);
            document = parser->parse(&input);
        }
    } catch (const XMLException& e) {
        LogWarning("\nUnexpected exception during parsing: '%s'", X2s(e.getMessage()).c_str());
        document = nullptr;
    } catch (...) {
        LogWarning("\nUnexpected exception during parsing\n");
        document = nullptr;
    }
    // A document alone proves nothing, as a partial tree may come back after an error; the count
    // decides. First() is empty when the parse ended without a reported error, for example by an
    // exception.
    if (document == nullptr || errors.Errors() != 0) {
        printf("Unable to parse config file '%s', %s, exiting\n", fileName.c_str(),
               errors.First().empty() ? "no document" : errors.First().c_str());
        ExitWith(kExitConfig);
    }
    DOMElement* root = document->getDocumentElement();
    if (root == nullptr || !(IsElementNamed(root, u"VeskConfig") || IsElementNamed(root, u"ClassConfig"))) {
        printf("<VeskConfig> directive not found in the beginning of the config file, cannot continue\n");
        ExitWith(kExitConfig);
    }
    const std::u16string wanted = s2X(configName);
    for (DOMElement* child = root->getFirstElementChild(); child != nullptr;
         child = child->getNextElementSibling()) {
        // Elements are checked in order up to the match, so a foreign element before the wanted
        // configuration ends the process, while one after it goes unnoticed.
        if (!IsElementNamed(child, u"Configuration")) {
            printf("<Configuration> directive not found in the beginning of the config file, cannot continue\n");
            ExitWith(kExitConfig);
        }
        // The name must match exactly, upper and lower case included. The first match is used; a
        // later configuration of the same name is not read.
        if (XMLString::equals(child->getAttribute(u"Name"), wanted.c_str())) {
            ParseConfig(child);
            return false;
        }
    }
    return true;
}

// One write lock covers the whole configuration, so readers see either none or all of it. General
// sections go to m_Sections by element name; the children of "Services" become separate instances,
// each with its own section map.
void TarnXercesHelper::ParseConfig(DOMElement* configuration) {
    std::unique_lock<std::shared_mutex> lock(m_Guard);
    for (DOMElement* section = configuration->getFirstElementChild(); section != nullptr;
         section = section->getNextElementSibling()) {
        if (!IsElementNamed(section, u"Services")) {
            ReplaceSection(m_Sections, NodeName(section), Attributes(section));
            continue;
        }
        for (DOMElement* service = section->getFirstElementChild(); service != nullptr;
             service = service->getNextElementSibling()) {
            const std::string instance = X2s(service->getAttribute(u"Instance"));
            // Checked against the whole store, so a name repeated in another "Services" block or
            // in a later call is refused too. A service without the Instance attribute counts as
            // the empty name, which can therefore occur once.
            if (m_ServiceInstances.count(instance) != 0) {
                printf("Service instance '%s' appears more then once - cannot continue\n", instance.c_str());
                ExitWith(kExitConfig);
            }
            m_Instances.push_back(instance);
            SectionMap& sections = m_ServiceInstances[instance];
            // The service's own attributes go in first, under a fixed name. Its child elements
            // follow, and one that repeats a section name replaces the earlier section.
            sections.emplace("Service", Attributes(service));
            for (DOMElement* part = service->getFirstElementChild(); part != nullptr;
                 part = part->getNextElementSibling()) {
                ReplaceSection(sections, NodeName(part), Attributes(part));
            }
        }
    }
    Changed();
}

// ---------------------------------------------------------------------------
// Call-script file

void TarnXercesHelper::FindNode(DOMNode*& node, const std::string& name) {
    if (node == nullptr) {
        return;
    }
    const std::u16string wanted = s2X(name);
    for (DOMNode* n = node; n != nullptr; n = n->getNextSibling()) {
        if (IsElementNamed(n, wanted.c_str())) {
            node = n;
            return;
        }
    }
    for (DOMNode* n = node->getFirstChild(); n != nullptr; n = n->getNextSibling()) {
        if (IsElementNamed(n, wanted.c_str())) {
            node = n;
            return;
        }
    }
    node = nullptr;
}

// Makes each child element a section of the store, replacing one of the same name. It takes the
// write lock itself, so it must not be called with m_Guard held.
void TarnXercesHelper::ParseBroxProperties(DOMNode* properties) {
    if (properties == nullptr) {
        return;
    }
    std::unique_lock<std::shared_mutex> lock(m_Guard);
    for (DOMNode* n = properties->getFirstChild(); n != nullptr; n = n->getNextSibling()) {
        if (n->getNodeType() != DOMNode::ELEMENT_NODE) {
            continue;  // text, comments and the like ("#text", "#comment")
        }
        ReplaceSection(m_Sections, NodeName(n), Attributes(n));
    }
    Changed();
}

// Returns true whenever it returns: a missing tag is only logged, and an unusable file ends the
// process. The values of "Properties" are stored before the role is chosen, and commands are
// passed to the callback as nodes, not copied into the store.
bool TarnXercesHelper::ParseBroxConfigFile(const std::string& path, bool validate) {
    if (!InitXerces()) {
        ExitWith(1);
    }
    ParseSettings settings;
    settings.lines = true;
    settings.namespaces = true;
    settings.schema = true;
    settings.fullChecking = true;
    settings.validateIfSchema = validate;
    // The same flag opens the gate for local schemas and switches validation on; one without the
    // other would either load nothing or have no effect.
    ResourceGate gate(validate);
    ErrorCounter errors(this);
    LimitedSecurity security(kFileExpansionLimit);
    bool missing = false;
    const std::string problem = FileProblem(path, missing);
    if (missing) {
        printf("Unable to find the script file '%s'\n", path.c_str());
        ExitWith(kExitConfig);
    }
    if (!problem.empty()) {
        printf("Unable to read the script file '%s': %s\n", path.c_str(), problem.c_str());
        ExitWith(kExitConfig);
    }
    int doctypeLine = 0;
    int doctypeColumn = 0;
    // Done before the parse so that the message can give the place of the declaration and what to
    // remove.
    if (FindDocumentType(path, doctypeLine, doctypeColumn)) {
        printf("Unable to parse the script file '%s', line %d, column %d: document types are not accepted "
               "(remove the <!DOCTYPE ...> declaration)\n",
               path.c_str(), doctypeLine, doctypeColumn);
        ExitWith(kExitConfig);
    }
    ParserPtr parser = MakeParser(settings, &gate, &errors, &security);
    DOMDocument* document = nullptr;
    try {
        if (parser) {
            LocalFileInputSource file(s2X(path).c_str());
            Wrapper4InputSource input(&file, false);
            document = parser->parse(&input);
        }
    } catch (const XMLException&) {
        printf("\nUnexpected XML exception during parsing: \n");
        printf("Document parsing error\n");
        ExitWith(kExitConfig);
    } catch (const SAXException&) {
        printf("\nUnexpected SAX exception during parsing:\n");
        printf("Document parsing error\n");
        ExitWith(kExitConfig);
    } catch (const DOMException& e) {
        printf("\nUnexpected DOM exception during parsing: %d\n", static_cast<int>(e.code));
        printf("Document parsing error\n");
        ExitWith(kExitConfig);
    } catch (...) {
        printf("Document parsing error\n");
        ExitWith(kExitConfig);
    }
    if (document == nullptr || errors.Errors() != 0) {
        printf("Unable to parse the script file '%s', %s\n", path.c_str(),
               errors.First().empty() ? "no document" : errors.First().c_str());
        ExitWith(kExitConfig);
    }
    DOMNode* node = document->getDocumentElement();
    if (node == nullptr) {
        printf("Unable to parse config file, exiting\n");
        ExitWith(kExitConfig);
    }

    FindNode(node, "BROXScript");
    if (node == nullptr) {
        LogWarning("Unable to find <BROXScript> tag\n");
        return true;
    }
    FindNode(node, "Properties");
    if (node == nullptr) {
        LogWarning("Unable to find 'Properties' tag in the config file\n");
        return true;
    }
    ParseBroxProperties(node);
    // The search starts from "Properties", so "CallScripts" is found among the elements after it,
    // not before it.
    FindNode(node, "CallScripts");
    if (node == nullptr) {
        LogWarning("Unable to find 'CallScripts' tag in the config file\n");
        return true;
    }
    // Relies on the properties stored just above. A missing or non-numeric value makes strtol
    // return 0 and selects "Receiver"; "1" selects "Sender".
    const std::string role = std::strtol(GetConfig("BROXSender"), nullptr, 10) != 0 ? "Sender" : "Receiver";
    FindNode(node, role);
    if (node == nullptr) {
        LogWarning("Unable to find '%s' tag in the config file\n", role.c_str());
        return true;
    }
    DOMNode* roleElement = node;
    DOMNode* local = roleElement;
    // Works on a copy so that roleElement stays available for the search for "Common" below.
    FindNode(local, "LocalProperties");
    DOMNode* start = roleElement->getFirstChild();
    if (local != nullptr) {
        // Read after the general properties, so a section of the same name replaces the general
        // one. The role is already settled and does not change with it.
        ParseBroxProperties(local);
        start = local->getNextSibling();
    }
    if (m_pCommandCallback != nullptr && start != nullptr) {
        // The callback gets the first node of a sibling chain, which may be text or a comment, and
        // has to walk it itself. The nodes belong to the parser and vanish when this method
        // returns, so it must not keep them.
        m_pCommandCallback(start);
    }
    DOMNode* common = roleElement;
    // The commands under "Common" are handed over last. A "Common" element that follows the role
    // element is found before one inside it.
    FindNode(common, "Common");
    if (common != nullptr && m_pCommandCallback != nullptr && common->getFirstChild() != nullptr) {
        m_pCommandCallback(common->getFirstChild());
    }
    return true;
}

// Gives 0 for null, for nodes other than elements and for documents parsed without
// ParseSettings::lines, since no user data is found there. Real lines start at 1, so 0 can stand
// for unknown.
int TarnXercesHelper::LineOf(const DOMNode* node) {
    if (node == nullptr) return 0;
    return static_cast<int>(reinterpret_cast<uintptr_t>(node->getUserData(kLineKey)));
}

// ---------------------------------------------------------------------------
// Documents from the network

DOMDocument* TarnXercesHelper::ParseUntrusted(const char* data, size_t length, std::string* error) {
    // Appends to the caller's string without clearing it, so earlier text stays in front. Passing
    // null for error is allowed. The null result lets each failure path end in a single return.
    auto fail = [error](const std::string& text) -> DOMDocument* {
        if (error != nullptr) {
            *error += text;
        }
        return nullptr;
    };
    if (!InitXerces()) {
        return fail("Error initializing xerces\n");
    }
    // Null data becomes an empty document, which then fails in the parser like any other text
    // without a root element.
    if (data == nullptr) {
        length = 0;
        data = "";
    }
    ResourceGate gate(false);
    CollectingHandler handler;
    ErrorCounter errors(&handler);
    LimitedSecurity security(kNetworkExpansionLimit);
    ParseSettings settings;
    // Needed because the parser is destroyed at the end of this method while the document goes on
    // to the caller.
    settings.userAdoptsDocument = true;
    ParserPtr parser = MakeParser(settings, &gate, &errors, &security);
    if (!parser) {
        return fail("\nUnexpected exception during parsing\n");
    }
    DOMDocument* document = nullptr;
    try {
        // The bytes are read in place and not adopted, so they must stay valid only during the
        // call. The name "internalBuffer" is what messages show as the file.
        MemBufInputSource buffer(reinterpret_cast<const XMLByte*>(data), length, "internalBuffer", false);
        Wrapper4InputSource input(&buffer, false);
        document = parser->parse(&input);
    } catch (const XMLException& e) {
        std::string text = "\nUnexpected exception during parsing: '" + X2s(e.getMessage()) + "'\n";
        printf("%s", text.c_str());
        return fail(text);
    } catch (...) {
        const char* text = "\nUnexpected exception during parsing\n";
        printf("%s", text);
        return fail(text);
    }
    if (errors.Errors() != 0 || document == nullptr || document->getDocumentElement() == nullptr) {
        if (document != nullptr) {
            // The tree left after an error no longer belongs to the parser, so it would leak
            // without this.
            document->release();
        }
        return fail(handler.m_sText.empty() ? "\nUnable to parse document\n" : handler.m_sText);
    }
    return document;
}
