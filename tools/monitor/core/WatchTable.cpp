/*
 * Keeps the last time of each sender key and picks out watched ones that fell silent. Heard adds
 * entries unwatched, SetWatch or KeepWatched prunes the table, and TakeSilent hands out silent
 * entries one per call. Hearing a known key again renews its time and leaves its watched flag
 * alone.
 */
#include "WatchTable.h"

namespace pelk {

void WatchTable::Heard(const std::string& key, int64_t now) { m_entries[key].lastHeard = now; }

std::vector<std::string> WatchTable::Candidates(int64_t now) const {
    std::vector<std::string> keys;
    for (const auto& [key, e] : m_entries) {
        if (now - e.lastHeard <= kSilence) keys.push_back(key);
    }
    return keys;
}

WatchTable::Outcome WatchTable::Keep(const std::set<std::string>* checked) {
    Outcome o;
    o.total = int(m_entries.size());
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        // A null set means keep by flag; an empty set removes every entry.
        bool keep = checked ? checked->count(it->first) > 0 : it->second.watched;
        if (!keep) {
            it = m_entries.erase(it);
            ++o.removed;
            continue;
        }
        it->second.watched = true;
        ++o.watching;
        ++it;
    }
    return o;
}

WatchTable::Outcome WatchTable::SetWatch(const std::set<std::string>& checked) { return Keep(&checked); }

WatchTable::Outcome WatchTable::KeepWatched() { return Keep(nullptr); }

std::optional<std::string> WatchTable::TakeSilent(int64_t now) {
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (!it->second.watched || now - it->second.lastHeard <= kSilence) continue;
        // The key is copied first, as erase destroys the node holding it.
        std::string key = it->first;
        m_entries.erase(it);
        return key;
    }
    return std::nullopt;
}

bool WatchTable::IsWatched(const std::string& key) const {
    auto it = m_entries.find(key);
    return it != m_entries.end() && it->second.watched;
}

}  // namespace pelk
