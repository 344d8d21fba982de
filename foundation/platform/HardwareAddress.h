// Hardware (MAC) addresses of the machine's network interfaces.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "../TarnTypes.h"

namespace tarn::plat {

struct HardwareInterface {
    std::string name;
    std::array<uint8_t, 6> address{};
};

// The interfaces that carry a six-byte hardware address, in interface-index
// order (if_nameindex), loopback and all-zero addresses left out. Addresses
// come from getifaddrs (AF_PACKET), else from /sys/class/net/<name>/address.
TARN_API std::vector<HardwareInterface> ListHardwareInterfaces();

// Replaces the source of ListHardwareInterfaces (tests); nullptr restores
// the system's interfaces.
typedef std::vector<HardwareInterface> (*HardwareSource)();
TARN_API void SetHardwareSource(HardwareSource source);

// "%02x-%02x-%02x-%02x-%02x-%02x".
TARN_API std::string FormatHardwareAddress(const std::array<uint8_t, 6>& address);

}  // namespace tarn::plat
