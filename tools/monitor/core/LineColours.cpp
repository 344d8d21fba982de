/*
 * Picks a colour from a hash of the address or port text and keeps it in a map, whose size doubles
 * as the count of distinct values.
 */
#include "LineColours.h"

namespace pelk {

bool LineColours::Learn(std::string_view line) {
    std::string address, port;
    if (!SplitAddressPort(line, address, port)) return false;
    bool added = false;
    if (m_addresses.find(address) == m_addresses.end()) {
        m_addresses.emplace(address, AddressColour(TextHash(address)));
        added = true;
    }
    if (m_ports.find(port) == m_ports.end()) {
        m_ports.emplace(port, PortColour(TextHash(port)));
        added = true;
    }
    return added;
}

LineColours::Colours LineColours::For(std::string_view line) {
    Colours c;
    std::string address, port;
    if (!SplitAddressPort(line, address, port)) return c;
    // Puts both keys in the maps, so the two look-ups below cannot miss.
    Learn(line);
    c.known = true;
    c.background = m_addresses.find(address)->second;
    c.text = m_ports.find(port)->second;
    return c;
}

}  // namespace pelk
