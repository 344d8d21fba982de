#include "XmlTree.h"

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLString.hpp>

#include <mutex>

using namespace xercesc;

namespace vxi {

namespace {

std::wstring wide(const XMLCh *s) {
  std::wstring out;
  if (!s) return out;
  for (size_t i = 0; s[i]; ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    out += wchar_t(c);
  }
  return out;
}

class Errors : public HandlerBase {
 public:
  void error(const SAXParseException &e) override { note(e); }
  void fatalError(const SAXParseException &e) override { note(e); }
  void warning(const SAXParseException &) override {}
  std::wstring text;
  bool failed = false;

 private:
  void note(const SAXParseException &e) {
    if (failed) return;
    failed = true;
    text = L"line " + std::to_wstring(e.getLineNumber()) + L" column " + std::to_wstring(e.getColumnNumber()) +
           L": " + wide(e.getMessage());
  }
};

// Documents nest this deep at most: the tree and everything that walks it recurse.
constexpr int kMaxDepth = 200;

bool copy(const DOMNode *from, XmlNode &to, int depth) {
  if (depth > kMaxDepth) return false;
  for (const DOMNode *k = from->getFirstChild(); k; k = k->getNextSibling()) {
    auto type = k->getNodeType();
    if (type == DOMNode::TEXT_NODE || type == DOMNode::CDATA_SECTION_NODE) {
      if (!to.kids.empty() && to.kids.back()->isText()) {
        to.kids.back()->text += wide(k->getNodeValue());
        continue;
      }
      auto t = std::make_unique<XmlNode>();
      t->text = wide(k->getNodeValue());
      t->parent = &to;
      to.kids.push_back(std::move(t));
    } else if (type == DOMNode::ELEMENT_NODE) {
      auto e = std::make_unique<XmlNode>();
      const XMLCh *local = k->getLocalName();
      e->name = wide(local ? local : k->getNodeName());
      if (const DOMNamedNodeMap *attrs = k->getAttributes()) {
        for (XMLSize_t i = 0; i < attrs->getLength(); ++i) {
          const DOMNode *a = attrs->item(i);
          e->attrs[wide(a->getNodeName())] = wide(a->getNodeValue());
        }
      }
      e->parent = &to;
      if (!copy(k, *e, depth + 1)) return false;
      to.kids.push_back(std::move(e));
    }
  }
  return true;
}

}  // namespace

std::wstring XmlNode::allText() const {
  if (isText()) return text;
  std::wstring out;
  for (auto &k : kids) out += k->allText();
  return out;
}

void XmlTree::initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { XMLPlatformUtils::Initialize(); });  // never terminated: threads may parse
}

bool XmlTree::parse(const std::string &bytes, const std::wstring &, std::unique_ptr<XmlNode> &root,
                    std::wstring &error) {
  initOnce();
  XercesDOMParser parser;
  parser.setValidationScheme(XercesDOMParser::Val_Never);
  parser.setDoNamespaces(true);
  parser.setLoadExternalDTD(false);
  parser.setDisableDefaultEntityResolution(true);
  parser.setCreateEntityReferenceNodes(false);
  parser.setSkipDTDValidation(true);
  SecurityManager security;
  security.setEntityExpansionLimit(100);
  parser.setSecurityManager(&security);
  Errors errors;
  parser.setErrorHandler(&errors);
  MemBufInputSource source(reinterpret_cast<const XMLByte *>(bytes.data()), bytes.size(), "vxml", false);
  try {
    parser.parse(source);
  } catch (const XMLException &e) {
    error = wide(e.getMessage());
    return false;
  } catch (const DOMException &e) {
    error = wide(e.getMessage());
    return false;
  } catch (...) {
    error = L"parser failure";
    return false;
  }
  if (errors.failed || parser.getErrorCount() > 0) {
    error = errors.text.empty() ? L"malformed document" : errors.text;
    return false;
  }
  DOMDocument *doc = parser.getDocument();
  DOMElement *top = doc ? doc->getDocumentElement() : nullptr;
  if (!top) {
    error = L"no document element";
    return false;
  }
  root = std::make_unique<XmlNode>();
  const XMLCh *local = top->getLocalName();
  root->name = wide(local ? local : top->getNodeName());
  if (const DOMNamedNodeMap *attrs = top->getAttributes())
    for (XMLSize_t i = 0; i < attrs->getLength(); ++i)
      root->attrs[wide(attrs->item(i)->getNodeName())] = wide(attrs->item(i)->getNodeValue());
  if (!copy(top, *root, 1)) {
    root.reset();
    error = L"elements nested deeper than " + std::to_wstring(kMaxDepth);
    return false;
  }
  return true;
}

}  // namespace vxi
