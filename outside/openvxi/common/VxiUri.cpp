/*
 * Splits, classifies and resolves URIs and plain file paths given as UTF-8 strings. resolve is the
 * centre: it sends a base without a scheme to joinPath as a file path, and otherwise splits both
 * sides, merges the parts and joins them again. scheme underlies the rest, since what it accepts
 * decides whether text counts as a URI at all. No state is kept between calls.
 */
#include "VxiUri.h"

#include <cctype>
#include <filesystem>

namespace vxi {

std::string VxiUri::scheme(const std::string &uri) {
  size_t colon = uri.find(':');
  // A single letter before the colon is not taken as a scheme, so a drive path such as C:/a stays
  // a file path.
  if (colon == std::string::npos || colon < 2) return "";
  if (!std::isalpha((unsigned char)uri[0])) return "";
  std::string out;
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = (unsigned char)uri[i];
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return "";
    out += char(std::tolower(c));
  }
  return out;
}

bool VxiUri::isRemote(const std::string &uri) {
  std::string s = scheme(uri);
  return s == "http" || s == "https";
}

// A local origin may reach any target. A remote one may not reach file URIs or targets without a
// scheme, so a relative name must be resolved before it is checked here.
bool VxiUri::allowedFrom(const std::string &origin, const std::string &target) {
  if (!isRemote(origin)) return true;
  std::string s = scheme(target);
  return !s.empty() && s != "file";
}

// RFC 3986 appendix B: scheme ":" "//" authority path "?" query "#" fragment.
VxiUri::Parts VxiUri::split(const std::string &uri) {
  Parts p;
  std::string rest = uri;
  p.scheme = scheme(uri);
  if (!p.scheme.empty()) rest = uri.substr(p.scheme.size() + 1);
  // The order of the cuts matters: a fragment may contain a question mark and a query may contain
  // slashes, so both go before the authority and path are read. The has flags keep an empty part
  // apart from a missing one, so join can restore a bare question mark.
  size_t hash = rest.find('#');
  if (hash != std::string::npos) {
    p.hasFragment = true;
    p.fragment = rest.substr(hash + 1);
    rest.resize(hash);
  }
  size_t question = rest.find('?');
  if (question != std::string::npos) {
    p.hasQuery = true;
    p.query = rest.substr(question + 1);
    rest.resize(question);
  }
  if (rest.compare(0, 2, "//") == 0) {
    size_t slash = rest.find('/', 2);
    p.hasAuthority = true;
    p.authority = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
    rest = slash == std::string::npos ? "" : rest.substr(slash);
  }
  p.path = rest;
  return p;
}

std::string VxiUri::join(const Parts &p) {
  std::string out;
  if (!p.scheme.empty()) out += p.scheme + ":";
  if (p.hasAuthority) out += "//" + p.authority;
  out += p.path;
  if (p.hasQuery) out += "?" + p.query;
  if (p.hasFragment) out += "#" + p.fragment;
  return out;
}

// RFC 3986 section 5.2.4.
std::string VxiUri::removeDots(const std::string &path) {
  std::string in = path, out;
  while (!in.empty()) {
    if (in.compare(0, 3, "../") == 0) {
      in.erase(0, 3);
    } else if (in.compare(0, 2, "./") == 0) {
      in.erase(0, 2);
    } else if (in.compare(0, 3, "/./") == 0) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.compare(0, 4, "/../") == 0 || in == "/..") {
      in = in.size() == 3 ? "/" : in.substr(3);
      size_t last = out.rfind('/');
      out.resize(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      out += in.substr(0, next);
      in = next == std::string::npos ? "" : in.substr(next);
    }
  }
  return out;
}

// Puts name in the folder of base: /a/b.vxml with ../c.vxml gives /c.vxml. resolve has already
// returned for an empty name.
std::string VxiUri::joinPath(const std::string &base, const std::string &name) {
  if (name[0] == '/') return name;
  size_t slash = base.rfind('/');
  std::string dir = slash == std::string::npos ? "" : base.substr(0, slash + 1);
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

// RFC 3986 section 5.2.2, strict.
std::string VxiUri::resolve(const std::string &base, const std::string &name) {
  if (name.empty()) return base;
  if (base.empty() || !scheme(name).empty()) return name;
  if (scheme(base).empty()) return joinPath(base, name);
  Parts b = split(base), r = split(name), t;
  t.scheme = b.scheme;
  if (r.hasAuthority) {
    t.hasAuthority = true;
    t.authority = r.authority;
    t.path = removeDots(r.path);
    t.hasQuery = r.hasQuery;
    t.query = r.query;
  } else {
    t.hasAuthority = b.hasAuthority;
    t.authority = b.authority;
    // A name with just a query or fragment keeps the base's path, and the base's query too unless
    // it brings its own.
    if (r.path.empty()) {
      t.path = b.path;
      t.hasQuery = r.hasQuery || b.hasQuery;
      t.query = r.hasQuery ? r.query : b.query;
    } else {
      if (r.path[0] == '/') {
        t.path = removeDots(r.path);
      } else if (b.hasAuthority && b.path.empty()) {
        t.path = removeDots("/" + r.path);
      } else {
        size_t slash = b.path.rfind('/');
        t.path = removeDots((slash == std::string::npos ? "" : b.path.substr(0, slash + 1)) + r.path);
      }
      t.hasQuery = r.hasQuery;
      t.query = r.query;
    }
  }
  // The base's fragment is not inherited: it named a place in the old document.
  t.hasFragment = r.hasFragment;
  t.fragment = r.fragment;
  return join(t);
}

}  // namespace vxi
