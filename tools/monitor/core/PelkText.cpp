/*
 * Turns received text into what the monitor shows. TextHash feeds both colour functions:
 * AddressColour keeps its channels within 176-254 for a light background, while PortColour stays
 * mostly darker for the text on it. SplitAddressPort takes the address and port strings out of a
 * stored line.
 */
#include "PelkText.h"

#include <cstdlib>

namespace pelk {

std::string Printable(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7e) c = '^';
    }
    return out;
}

uint32_t TextHash(std::string_view text) {
    uint32_t h = 0;
    for (char c : text) {
        // Sign extension makes the byte 0xe9 count as 0xffffffe9, whatever the platform's plain
        // char is.
        uint32_t signedChar = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
        h = signedChar * 737991492u + h * 626628586u;
    }
    return h + 848852625u;
}

static int Byte(uint32_t h, int n) { return int((h >> (8 * n)) & 0xff); }

Rgb AddressColour(uint32_t h) {
    return {Byte(h, 0) % 79 + 176, Byte(h, 1) % 79 + 176, Byte(h, 2) % 79 + 176};
}

Rgb PortColour(uint32_t h) {
    uint32_t k = (h / 34676u) % 4;
    Rgb c{Byte(h, 0) % 111 + 16, Byte(h, 1) % 79 + 16, Byte(h, 2) % 111 + 16};
    if (k == 1) c.red += 112;
    if (k == 2) c.green += 80;
    if (k == 3) c.blue += 112;
    return c;
}

bool SplitAddressPort(std::string_view line, std::string& address, std::string& port) {
    size_t last = line.rfind('|');
    // A bar at position 0 must leave here, since last - 1 would wrap to npos.
    if (last == std::string_view::npos || last == 0) return false;
    size_t before = line.rfind('|', last - 1);
    if (before == std::string_view::npos) return false;
    std::string_view sender = line.substr(before + 1, last - before - 1);
    size_t colon = sender.find(':');
    if (colon == std::string_view::npos) return false;
    address = std::string(sender.substr(0, colon));
    port = std::string(sender.substr(colon + 1));
    return true;
}

long LeadingNumber(std::string_view line) {
    // strtol needs a terminated string, which a view need not be.
    std::string head(line.substr(0, 24));
    return strtol(head.c_str(), nullptr, 10);
}

}  // namespace pelk
