// Per-sender statistics keyed by the dotted address, and the client report
// built from them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace pelk {

struct SenderRecord {
    std::string address;
    std::string name = "Not Determined Yet";
    int64_t lastHeard = -1;  // seconds; -1 = never
    long count = 0;
    std::map<int, long> portCounts;
    std::map<int, int64_t> portLastHeard;
};

class SenderTable {
public:
    // Counts one datagram; true when the sender is new.
    bool Heard(const std::string& address, int port, int64_t now);
    // The name a look-up found; an empty one reads "Unknown".
    void SetName(const std::string& address, const std::string& name);
    const SenderRecord* Find(const std::string& address) const;
    size_t Size() const { return m_records.size(); }

    // Header, one row per sender in address order, then the totals.
    std::string Report(int64_t now, int64_t started) const;
    // A value in a column of the given width: at most width - 1 characters
    // ('+' and the value's last characters when longer), padded with blanks.
    static std::string Column(const std::string& value, size_t width);

private:
    std::map<std::string, SenderRecord> m_records;
};

}  // namespace pelk
