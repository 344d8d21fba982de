// A parsed VoiceXML document as a small tree of elements and text, read by
// Xerces-C with the limits for documents from the network (no DTDs, no
// external entities, capped entity expansion).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vxi {

struct XmlNode {
  std::wstring name;  // local name; empty for text
  std::wstring text;  // text nodes and CDATA
  std::map<std::wstring, std::wstring> attrs;
  std::vector<std::unique_ptr<XmlNode>> kids;
  XmlNode *parent = nullptr;

  bool isText() const { return name.empty(); }
  const std::wstring *attr(const wchar_t *n) const {
    auto it = attrs.find(n);
    return it == attrs.end() ? nullptr : &it->second;
  }
  std::wstring get(const wchar_t *n, const std::wstring &dflt = L"") const {
    auto *a = attr(n);
    return a ? *a : dflt;
  }
  // Text of this node and its descendants.
  std::wstring allText() const;
  // A copy of this node and its descendants, under parent.
  std::unique_ptr<XmlNode> clone(XmlNode *parent = nullptr) const;
};

class XmlTree {
 public:
  // Parses bytes (or copies the tree of the same bytes parsed before); false
  // with the parser's message on failure.
  static bool parse(const std::string &bytes, const std::wstring &systemId, std::unique_ptr<XmlNode> &root,
                    std::wstring &error);
  static void initOnce();
};

}  // namespace vxi
