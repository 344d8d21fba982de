/*
 * Lists network interfaces that have a usable six-byte address. The kernel's name list gives the
 * order; each name is looked up in a map filled once from getifaddrs, and sysfs is read for names
 * the map lacks. A replacement source bypasses all of this; its pointer is atomic, so it can be
 * swapped while another thread lists.
 */
#include "HardwareAddress.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>

namespace tarn::plat {

namespace {

std::atomic<HardwareSource> g_source{nullptr};

struct LinkInfo {
    std::array<uint8_t, 6> address{};
    bool hasAddress = false;
    bool loopback = false;
};

bool IsAllZero(const std::array<uint8_t, 6>& address) {
    return std::all_of(address.begin(), address.end(), [](uint8_t b) { return b == 0; });
}

// Link-layer entries of getifaddrs, keyed by interface name.
std::map<std::string, LinkInfo> ReadPacketAddresses() {
    std::map<std::string, LinkInfo> links;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return links;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_name || !entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET) continue;
        // The entry is created even when the address is not six bytes long. Such an interface is
        // then found in the map without an address and is left out; sysfs is not tried for it.
        LinkInfo& info = links[entry->ifa_name];
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        info.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0 || link->sll_hatype == ARPHRD_LOOPBACK;
        if (link->sll_halen == 6) {
            std::copy(link->sll_addr, link->sll_addr + 6, info.address.begin());
            info.hasAddress = true;
        }
    }
    freeifaddrs(list);
    return links;
}

// A file that cannot be opened gives an empty string, which ReadSysfs takes as neither a loopback
// type nor an address.
std::string ReadFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (in) std::getline(in, line);
    return line;
}

// Fallback when getifaddrs has no link entry for the interface.
LinkInfo ReadSysfs(const std::string& name) {
    LinkInfo info;
    const std::string base = "/sys/class/net/" + name + "/";
    info.loopback = ReadFirstLine(base + "type") == std::to_string(ARPHRD_LOOPBACK);
    const std::string text = ReadFirstLine(base + "address");
    unsigned b[6];
    char tail = 0;
    // Six pairs of digits and five colons make 17 characters. A count of 7 would mean that tail
    // caught a character after the last pair, so just 6 is accepted.
    if (text.size() == 17 &&
        sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) == 6) {
        for (int i = 0; i < 6; ++i) info.address[i] = static_cast<uint8_t>(b[i]);
        info.hasAddress = true;
    }
    return info;
}

std::vector<HardwareInterface> ReadSystemInterfaces() {
    std::vector<HardwareInterface> result;
    struct if_nameindex* names = if_nameindex();
    if (!names) return result;
    const std::map<std::string, LinkInfo> links = ReadPacketAddresses();
    // The array ends with an entry whose index is zero and whose name is null.
    for (struct if_nameindex* entry = names; entry->if_index != 0 && entry->if_name; ++entry) {
        auto found = links.find(entry->if_name);
        const LinkInfo info = found != links.end() ? found->second : ReadSysfs(entry->if_name);
        if (info.loopback || !info.hasAddress || IsAllZero(info.address)) continue;
        result.push_back(HardwareInterface{entry->if_name, info.address});
    }
    if_freenameindex(names);
    return result;
}

}  // namespace

std::vector<HardwareInterface> ListHardwareInterfaces() {
    // Loaded once, so the pointer tested is the pointer called even if it is replaced in between.
    HardwareSource source = g_source.load(std::memory_order_acquire);
    return source ? source() : ReadSystemInterfaces();
}

void SetHardwareSource(HardwareSource source) { g_source.store(source, std::memory_order_release); }

std::string FormatHardwareAddress(const std::array<uint8_t, 6>& a) {
    char text[32];
    snprintf(text, sizeof(text), "%02x-%02x-%02x-%02x-%02x-%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return text;
}

}  // namespace tarn::plat
