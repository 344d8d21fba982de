/*
 * Holds the lines and announces each change through hooks called before and after it, so a view
 * can follow row by row. Offer parks a line while frozen or passes it to AddLine, which applies
 * the dump rule and leaves the append to Store. Dump adds its notice through Store directly, so
 * the notice cannot set off another dump.
 */
#include "CPelkDoc.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <memory>

#include "ArchiveWriter.h"
#include "PelkText.h"

namespace pelk {

CPelkDoc::CPelkDoc(const tools::ToolClock& clock, std::string folder)
    : m_clock(clock), m_folder(folder.empty() ? "." : std::move(folder)) {}

void CPelkDoc::Offer(const std::string& line) {
    if (m_frozen) {
        m_pending.push_back(line);
        return;
    }
    AddLine(line);
}

void CPelkDoc::AddLine(const std::string& line) {
    // Tested before the append: the list can reach 5001 lines, and the next line then lands after
    // the dump notice.
    if (m_lines.size() > kDumpAfter) Dump();
    size_t before = m_lines.size();
    Store(line);
    if (before != 0 && before % 1000 == 0 && m_hooks.monitor) {
        m_hooks.monitor("PELK " + std::to_string(before) + " packets");
    }
}

void CPelkDoc::Store(const std::string& line) {
    if (m_hooks.aboutToAppend) m_hooks.aboutToAppend(m_lines.size());
    m_lines.push_back(Printable(line));
    const std::string& stored = m_lines.back();
    if (stored.size() > m_longest) m_longest = stored.size();
    if (m_hooks.stored) m_hooks.stored(stored);
    if (m_hooks.appended) m_hooks.appended(m_lines.size() - 1);
}

void CPelkDoc::Clear() {
    if (m_hooks.aboutToReset) m_hooks.aboutToReset();
    m_lines.clear();
    if (m_hooks.reset) m_hooks.reset();
}

void CPelkDoc::Unfreeze() {
    m_frozen = false;
    std::vector<std::string> waiting;
    // The swap comes first so that a hook calling Offer cannot alter the vector being walked.
    waiting.swap(m_pending);
    for (const std::string& line : waiting) AddLine(line);
}

bool CPelkDoc::Save(const std::string& path) const { return ArchiveWriter::Write(path, m_lines); }

int CPelkDoc::HighestDumpInFolder() const {
    int highest = 0;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(m_folder.c_str()), closedir);
    if (!dir) return 0;
    while (dirent* entry = readdir(dir.get())) {
        int n = 0;
        char tail[8] = {0};
        // Exactly "Dump" + four digits + ".txt".
        std::string name = entry->d_name;
        if (name.size() != 12 || sscanf(name.c_str(), "Dump%4d%7s", &n, tail) != 2) continue;
        if (std::string(tail) != ".txt" || name.compare(0, 4, "Dump") != 0) continue;
        if (n > highest) highest = n;
    }
    return highest;
}

void CPelkDoc::Dump() {
    // Existing files count too: with a counter of 2 and Dump0007.txt in the folder, the next
    // number is 8.
    int next = std::max(m_dumpCounter, HighestDumpInFolder()) + 1;
    m_dumpCounter = next;
    char name[32];
    snprintf(name, sizeof name, "Dump%04d.txt", next);
    Save(m_folder + "/" + name);
    if (m_hooks.aboutToReset) m_hooks.aboutToReset();
    m_lines.clear();
    if (m_hooks.reset) m_hooks.reset();
    tools::LocalTime t = m_clock.Local();
    char notice[128];
    snprintf(notice, sizeof notice, "0 %02d/%02d/%04d - %02d:%02d:%02d New log '%s' saved\n", t.month,
             t.day, t.year, t.hour, t.minute, t.second, name);
    Store(notice);
}

}  // namespace pelk
