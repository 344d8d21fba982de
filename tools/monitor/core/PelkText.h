// Text helpers of the monitor: printable copies, the colour hash and the
// colours it gives, and the sender fields of a stored line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pelk {

struct Rgb {
    int red = 0;
    int green = 0;
    int blue = 0;
    bool operator==(const Rgb&) const = default;
};

// Every byte outside 0x20-0x7E becomes '^'.
std::string Printable(std::string_view text);

// h := c * 737991492 + h * 626628586 over the (signed) characters, then
// + 848852625; unsigned 32-bit arithmetic.
uint32_t TextHash(std::string_view text);
Rgb AddressColour(uint32_t h);
Rgb PortColour(uint32_t h);

// Address and port of a stored line: the text between its last two '|',
// split at the first ':'. False for lines without such a part.
bool SplitAddressPort(std::string_view line, std::string& address, std::string& port);

// The number a line starts with (0 when it starts with none).
long LeadingNumber(std::string_view line);

}  // namespace pelk
