/*
 * Turns XML bytes into a tree of XmlNode, with Xerces-C reading and Builder receiving its events.
 * XmlTree::parse first asks ParsedDocuments for a copy of the same bytes; failing that, it parses
 * in steps while Builder keeps a stack of open elements and hangs new nodes under the top one.
 * Builder reports trouble through flags, which the parse loop and the checks after it read. A
 * finished tree is kept for later calls, and the caller owns the one it gets.
 */
#include "XmlTree.h"

#include "ParsedDocuments.h"

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/framework/XMLPScanToken.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/sax2/Attributes.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLString.hpp>

#include <mutex>
#include <vector>

using namespace xercesc;

namespace vxi {

namespace {

// Converts UTF-16 to wide characters, joining surrogate pairs; a lone surrogate is passed on
// unchanged and null gives an empty string.
std::wstring wide(const XMLCh *s) {
  std::wstring out;
  if (!s) return out;
  for (size_t i = 0; s[i]; ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // D83D DE00 becomes 0x10000 + 0xF400 + 0x200 = 0x1F600. Reading s[i + 1] stays within the
      // string because the ending zero is there at the latest.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    out += wchar_t(c);
  }
  return out;
}

// Documents nest this deep at most: the tree and everything that walks it
// recurse. The parse stops at the first element deeper than this.
constexpr int kMaxDepth = 200;

// Builds the tree while the parser reads, element by element.
class Builder : public DefaultHandler {
 public:
  void startElement(const XMLCh *const, const XMLCh *const localname, const XMLCh *const qname,
                    const Attributes &attrs) override {
    if (tooDeep || failed) return;
    // The stack size is the depth of the parent, so with 200 elements open the next would be level
    // 201 and is refused.
    if (int(open.size()) >= kMaxDepth) {
      tooDeep = true;
      return;
    }
    auto e = std::make_unique<XmlNode>();
    // Elements lose their namespace prefix here, while attributes are stored below under their
    // full qualified name.
    e->name = wide(localname && *localname ? localname : qname);
    for (XMLSize_t i = 0; i < attrs.getLength(); ++i) e->attrs[wide(attrs.getQName(i))] = wide(attrs.getValue(i));
    // Taken before the move: root or the parent's kids own the node, and the stack holds plain
    // pointers.
    XmlNode *node = e.get();
    if (open.empty()) {
      root = std::move(e);
    } else {
      e->parent = open.back();
      open.back()->kids.push_back(std::move(e));
    }
    open.push_back(node);
  }
  void endElement(const XMLCh *const, const XMLCh *const, const XMLCh *const) override {
    // An element refused for its depth was never pushed, so its end must not pop an ancestor.
    if (!open.empty() && !tooDeep) open.pop_back();
  }
  void characters(const XMLCh *const chars, const XMLSize_t length) override {
    if (open.empty() || tooDeep) return;
    XmlNode &to = *open.back();
    // The parser gives a length, while wide stops at a zero, so the piece is copied to get one.
    const std::basic_string<XMLCh> piece(chars, length);
    std::wstring text = wide(piece.c_str());
    // One run of text may arrive in several calls; appending to the last text kid keeps it a
    // single node.
    if (!to.kids.empty() && to.kids.back()->isText()) {
      to.kids.back()->text += text;
      return;
    }
    auto t = std::make_unique<XmlNode>();
    t->text = std::move(text);
    t->parent = &to;
    to.kids.push_back(std::move(t));
  }
  void error(const SAXParseException &e) override { note(e); }
  void fatalError(const SAXParseException &e) override { note(e); }
  void warning(const SAXParseException &) override {}

  std::unique_ptr<XmlNode> root;
  std::vector<XmlNode *> open;
  std::wstring text;
  bool failed = false;
  bool tooDeep = false;

 private:
  void note(const SAXParseException &e) {
    // The first report is the one kept for the error message.
    if (failed) return;
    failed = true;
    text = L"line " + std::to_wstring(e.getLineNumber()) + L" column " + std::to_wstring(e.getColumnNumber()) +
           L": " + wide(e.getMessage());
  }
};

}  // namespace

std::wstring XmlNode::allText() const {
  if (isText()) return text;
  std::wstring out;
  for (auto &k : kids) out += k->allText();
  return out;
}

std::unique_ptr<XmlNode> XmlNode::clone(XmlNode *parentNode) const {
  auto copy = std::make_unique<XmlNode>();
  copy->name = name;
  copy->text = text;
  copy->attrs = attrs;
  copy->parent = parentNode;
  copy->kids.reserve(kids.size());
  // Kids get the copy as their parent, so the new tree holds no pointers into the original.
  for (auto &k : kids) copy->kids.push_back(k->clone(copy.get()));
  return copy;
}

void XmlTree::initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { XMLPlatformUtils::Initialize(); });  // never terminated: threads may parse
}

bool XmlTree::parse(const std::string &bytes, const std::wstring &, std::unique_ptr<XmlNode> &root,
                    std::wstring &error) {
  // Trees are kept only after a full, successful parse, so a hit needs no checks; malformed bytes
  // are parsed again each time.
  root = ParsedDocuments::shared().find(bytes);
  if (root) return true;
  initOnce();
  std::unique_ptr<SAX2XMLReader> parser(XMLReaderFactory::createXMLReader());
  parser->setFeature(XMLUni::fgSAX2CoreValidation, false);
  parser->setFeature(XMLUni::fgXercesSchema, false);
  parser->setFeature(XMLUni::fgXercesLoadSchema, false);
  parser->setFeature(XMLUni::fgSAX2CoreNameSpaces, true);
  parser->setFeature(XMLUni::fgSAX2CoreNameSpacePrefixes, true);  // xmlns attributes stay attributes
  parser->setFeature(XMLUni::fgXercesLoadExternalDTD, false);
  parser->setFeature(XMLUni::fgXercesDisableDefaultEntityResolution, true);
  parser->setFeature(XMLUni::fgXercesSkipDTDValidation, true);
  // The parser refers to this object and to builder without owning them, so both must live until
  // parsing ends.
  SecurityManager security;
  security.setEntityExpansionLimit(100);
  parser->setProperty(XMLUni::fgXercesSecurityManager, &security);
  Builder builder;
  parser->setContentHandler(&builder);
  parser->setErrorHandler(&builder);
  // The last argument leaves the buffer with bytes; Xerces must not free it.
  MemBufInputSource source(reinterpret_cast<const XMLByte *>(bytes.data()), bytes.size(), "vxml", false);
  try {
    // Read piece by piece so that a document nested too deep stops at once.
    XMLPScanToken token;
    bool more = parser->parseFirst(source, token);
    while (more && !builder.tooDeep && !builder.failed) more = parser->parseNext(token);
    // Still true when a flag of the builder ended the loop: the unfinished scan has to be reset.
    if (more) parser->parseReset(token);
  } catch (const XMLException &e) {
    error = wide(e.getMessage());
    return false;
  } catch (const SAXException &e) {
    error = wide(e.getMessage());
    return false;
  } catch (...) {
    error = L"parser failure";
    return false;
  }
  if (builder.tooDeep) {
    error = L"elements nested deeper than " + std::to_wstring(kMaxDepth);
    return false;
  }
  if (builder.failed || parser->getErrorCount() > 0) {
    error = builder.text.empty() ? L"malformed document" : builder.text;
    return false;
  }
  if (!builder.root) {
    error = L"no document element";
    return false;
  }
  root = std::move(builder.root);
  // keep stores a clone, so the caller may change root without touching the shared tree.
  ParsedDocuments::shared().keep(bytes, *root);
  return true;
}

}  // namespace vxi
