// The monitor's document: the shown lines, the lines that wait while the
// view is frozen, and the width of the longest line. A document that grows
// past 5000 lines is dumped to the next free DumpNNNN.txt and starts over.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "ToolClock.h"

namespace pelk {

class CPelkDoc {
public:
    static constexpr size_t kDumpAfter = 5000;
    static constexpr size_t kInitialWidth = 50;

    struct Hooks {
        std::function<void(size_t row)> aboutToAppend;       // a line goes to row
        std::function<void(size_t row)> appended;            // a line was added at row
        std::function<void()> aboutToReset;                  // lines will be removed
        std::function<void()> reset;                         // lines were removed
        std::function<void(const std::string&)> stored;      // every stored line
        std::function<void(const std::string&)> monitor;     // "PELK %d packets"
    };

    CPelkDoc(const tools::ToolClock& clock, std::string folder);
    // Each user sets the hooks it needs.
    Hooks& GetHooks() { return m_hooks; }

    // Adds the line, or keeps it pending while frozen.
    void Offer(const std::string& line);
    // Adds the line now (dump rule, '^' for non-printables, packet count).
    void AddLine(const std::string& line);
    void Clear();
    void Freeze() { m_frozen = true; }
    // Adds every pending line in order.
    void Unfreeze();
    bool Frozen() const { return m_frozen; }

    bool Save(const std::string& path) const;

    const std::vector<std::string>& Lines() const { return m_lines; }
    const std::vector<std::string>& Pending() const { return m_pending; }
    size_t LongestWidth() const { return m_longest; }
    int DumpCounter() const { return m_dumpCounter; }

private:
    void Dump();
    int HighestDumpInFolder() const;
    void Store(const std::string& line);

    const tools::ToolClock& m_clock;
    std::string m_folder;
    Hooks m_hooks;
    std::vector<std::string> m_lines;
    std::vector<std::string> m_pending;
    size_t m_longest = kInitialWidth;
    bool m_frozen = false;
    int m_dumpCounter = 0;
};

}  // namespace pelk
