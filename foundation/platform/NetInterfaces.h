// Network interfaces of this machine.
#pragma once

#include <string>

#include "../TarnTypes.h"

namespace tarn::plat {

struct Ipv4Interface {
    std::string name;     // "eth0"
    std::string address;  // dotted, "192.0.2.2"
};

// The first interface (in the system's order) that is up, is not a loopback
// interface and has an IPv4 address. False when there is none.
TARN_API bool FirstIpv4Interface(Ipv4Interface& found);

// True for addresses in 127.0.0.0/8 (dotted text).
TARN_API bool IsLoopbackAddress(const std::string& dotted);

}  // namespace tarn::plat
