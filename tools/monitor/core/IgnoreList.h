// Senders to drop: a sender is ignored when its dotted address contains any
// entry. Entries are the non-empty lines of the edited text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelk {

class IgnoreList {
public:
    void SetFromText(std::string_view text);
    std::string AsText() const;  // each entry followed by "\r\n"
    bool Matches(std::string_view address) const;
    const std::vector<std::string>& Entries() const { return m_entries; }

private:
    std::vector<std::string> m_entries;
};

}  // namespace pelk
