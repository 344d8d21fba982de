// libFuzzer target: a page's base and a name it uses (the input's first line
// and the rest), resolved as the interpreter resolves them. A name without
// a scheme never leaves a base from the network: it resolves to a URL of
// the same scheme, without dot segments, that such a page may use; a local
// file is never a thing a page from the network may name.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>

#include "VxiUri.h"

namespace {

// The path of a URL with a scheme: after the scheme's colon and, after
// "//", the authority; up to the query or the fragment.
bool HasDotSegment(const std::string& url) {
    size_t start = url.find(':') + 1;
    if (url.compare(start, 2, "//") == 0) start = std::min(url.find_first_of("/?#", start + 2), url.size());
    const size_t end = std::min(url.find_first_of("?#", start), url.size());
    const std::string path = url.substr(start, end - start);
    for (size_t at = 0; at <= path.size();) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        const std::string segment = path.substr(at, slash - at);
        if (segment == "." || segment == "..") return true;
        at = slash + 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t line = input.find('\n');
    const std::string base = line == std::string::npos ? input : input.substr(0, line);
    const std::string name = line == std::string::npos ? "" : input.substr(line + 1);
    const std::string resolved = vxi::VxiUri::resolve(base, name);
    if (!vxi::VxiUri::isRemote(base)) return 0;
    if (vxi::VxiUri::scheme(resolved) == "file" && vxi::VxiUri::allowedFrom(base, resolved)) __builtin_trap();
    if (vxi::VxiUri::allowedFrom(base, "/" + name)) __builtin_trap();  // a path is never for such a page
    if (name.empty() || !vxi::VxiUri::scheme(name).empty()) return 0;
    if (vxi::VxiUri::scheme(resolved) != vxi::VxiUri::scheme(base)) __builtin_trap();
    if (!vxi::VxiUri::allowedFrom(base, resolved)) __builtin_trap();
    // The base's own path is kept as it is when the name has none ("?q", "#f").
    if (name[0] != '?' && name[0] != '#' && HasDotSegment(resolved)) __builtin_trap();
    return 0;
}
