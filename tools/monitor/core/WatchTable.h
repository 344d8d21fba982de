// Senders heard per address and port ("address:port"), some of them
// watched: a watched entry silent for more than 130 s is reported once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pelk {

class WatchTable {
public:
    static constexpr int64_t kSilence = 130;

    struct Outcome {
        int total = 0;
        int removed = 0;
        int watching = 0;
    };

    void Heard(const std::string& key, int64_t now);
    // Entries heard within the last 130 s, in key order.
    std::vector<std::string> Candidates(int64_t now) const;
    // "Set Watch": the checked entries are watched, all others removed.
    Outcome SetWatch(const std::set<std::string>& checked);
    // "Cancel Changes": the watched entries stay, the rest are removed.
    Outcome KeepWatched();
    // Removes and returns the first watched entry silent for more than 130 s.
    std::optional<std::string> TakeSilent(int64_t now);
    bool IsWatched(const std::string& key) const;
    size_t Size() const { return m_entries.size(); }

private:
    struct Entry {
        int64_t lastHeard = 0;
        bool watched = false;
    };
    Outcome Keep(const std::set<std::string>* checked);
    std::map<std::string, Entry> m_entries;
};

}  // namespace pelk
