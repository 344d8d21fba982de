// Colours of the view, kept per address and per port for the life of the
// view; counts the distinct addresses and ports seen.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "PelkText.h"

namespace pelk {

class LineColours {
public:
    struct Colours {
        bool known = false;  // false: the line is drawn without colours
        Rgb background;
        Rgb text;
    };

    // Colours of a line; learns its address and port on first sight.
    Colours For(std::string_view line);
    // True when the line brought a new address or port.
    bool Learn(std::string_view line);
    size_t Clients() const { return m_addresses.size(); }
    size_t Ports() const { return m_ports.size(); }

private:
    std::map<std::string, Rgb, std::less<>> m_addresses;
    std::map<std::string, Rgb, std::less<>> m_ports;
};

}  // namespace pelk
