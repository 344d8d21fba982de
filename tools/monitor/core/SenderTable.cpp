#include "SenderTable.h"

namespace pelk {

namespace {
constexpr size_t kCount = 6, kAvg = 8, kLast = 8, kTotal = 8, kName = 32, kAddress = 16;
}

bool SenderTable::Heard(const std::string& address, int port, int64_t now) {
    auto [it, added] = m_records.try_emplace(address);
    SenderRecord& r = it->second;
    if (added) r.address = address;
    r.lastHeard = now;
    ++r.count;
    ++r.portCounts[port];
    r.portLastHeard[port] = now;
    return added;
}

void SenderTable::SetName(const std::string& address, const std::string& name) {
    auto it = m_records.find(address);
    if (it == m_records.end()) return;
    it->second.name = name.empty() ? "Unknown" : name;
}

const SenderRecord* SenderTable::Find(const std::string& address) const {
    auto it = m_records.find(address);
    return it == m_records.end() ? nullptr : &it->second;
}

std::string SenderTable::Column(const std::string& value, size_t width) {
    std::string shown;
    if (width >= 2 && value.size() > width - 1) {
        shown.push_back('+');
        // Width 6 leaves five characters: '123456' gives '+' and the last four, '+3456', then one
        // blank from resize.
        shown.append(value, value.size() - (width - 2), std::string::npos);
    } else {
        shown = value;
    }
    shown.resize(width, ' ');
    return shown;
}

std::string SenderTable::Report(int64_t now, int64_t started) const {
    int64_t up = now - started;
    std::string out = Column("Count", kCount) + Column("Avg", kAvg) + Column("Last", kLast) +
                      Column("Total", kTotal) + Column("Name", kName) + Column("Address", kAddress) +
                      "\r\n";
    for (const auto& [address, r] : m_records) {
        // Whole seconds of uptime per datagram, rounded down: 120 s and 3 datagrams give 40. A
        // zero count leaves the cell blank instead of dividing.
        std::string avg = r.count ? std::to_string(up / r.count) : "";
        std::string last = r.lastHeard >= 0 ? std::to_string(now - r.lastHeard) : "";
        std::string total = r.count ? std::to_string(r.count) : "";
        out += Column(std::to_string(r.portCounts.size()), kCount) + Column(avg, kAvg) +
               Column(last, kLast) + Column(total, kTotal) + Column(r.name, kName) +
               Column(address, kAddress) + "\r\n";
    }
    out += "\r\n----------------------\r\nTotal " + std::to_string(m_records.size()) + " hosts, up " +
           std::to_string(up) + " sec";
    return out;
}

}  // namespace pelk
