/*
 * Splits edited text into address fragments and tests senders against them by plain substring
 * search.
 */
#include "IgnoreList.h"

namespace pelk {

void IgnoreList::SetFromText(std::string_view text) {
    m_entries.clear();
    std::string current;
    auto finish = [&] {
        if (!current.empty()) m_entries.push_back(current);
        current.clear();
    };
    for (char c : text) {
        if (c == '\r') continue;
        if (c == '\n') {
            finish();
            continue;
        }
        current.push_back(c);
    }
    // The last line may lack a newline, so it is stored here.
    finish();
}

std::string IgnoreList::AsText() const {
    std::string out;
    for (const std::string& e : m_entries) out += e + "\r\n";
    return out;
}

bool IgnoreList::Matches(std::string_view address) const {
    for (const std::string& e : m_entries) {
        // The match is not tied to the start: "10.1" also hits 192.168.10.1.
        if (address.find(e) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace pelk
