// The URIs a page names: resolved against the page's base (RFC 3986 for a
// base with a scheme; a plain-path base joins as a path), and whether a
// page may name them at all.
#pragma once

#include <string>

namespace vxi {

class VxiUri {
 public:
  // The scheme in lower case ("http", "file"), or "" for a reference
  // without one. One letter before the colon is a drive ("C:\x" is a path).
  static std::string scheme(const std::string &uri);
  // http or https: a resource of the network.
  static bool isRemote(const std::string &uri);
  // name against base: a name with a scheme stays; a base with a scheme
  // resolves it by RFC 3986 ("/x" on "http://h/a/b" is "http://h/x"); a
  // plain-path base joins it as a path; an empty base leaves it.
  static std::string resolve(const std::string &base, const std::string &name);
  // Whether a document that came from origin may name target (resolved): a
  // document from the network never names the host's files (file: URIs or
  // paths); a local document (or none, the first page) names anything.
  static bool allowedFrom(const std::string &origin, const std::string &target);

 private:
  struct Parts {
    std::string scheme, authority, path, query, fragment;
    bool hasAuthority = false, hasQuery = false, hasFragment = false;
  };
  static Parts split(const std::string &uri);
  static std::string join(const Parts &p);
  static std::string removeDots(const std::string &path);
  static std::string joinPath(const std::string &base, const std::string &name);
};

}  // namespace vxi
