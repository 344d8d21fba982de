/*
 * Walks the getifaddrs list and stops at the first entry that passes every filter; found is
 * written just then, so it keeps its old value when the result is false.
 */
#include "NetInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <memory>

namespace tarn::plat {

namespace {
struct IfAddrsFree {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};
}  // namespace

bool FirstIpv4Interface(Ipv4Interface& found) {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) return false;
    std::unique_ptr<ifaddrs, IfAddrsFree> list(raw);
    for (ifaddrs* it = raw; it != nullptr; it = it->ifa_next) {
        // An interface without an address has a null ifa_addr, so that is tested before the
        // family.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) continue;
        if (IsLoopbackAddress(text)) continue;
        found.name = it->ifa_name ? it->ifa_name : "";
        found.address = text;
        return true;
    }
    return false;
}

bool IsLoopbackAddress(const std::string& dotted) {
    in_addr addr{};
    if (inet_pton(AF_INET, dotted.c_str(), &addr) != 1) return false;
    return (ntohl(addr.s_addr) >> 24) == 127;
}

}  // namespace tarn::plat
