#include "LineFraming.h"

#include <algorithm>
#include <cstring>

namespace {

bool Skipped(LineSkip skip, char c) {
    switch (skip) {
        case LineSkip::Nothing:
            return false;
        case LineSkip::LineEnds:
            return c == '\r' || c == '\n';
        case LineSkip::Unprintable:
            return static_cast<unsigned char>(c) <= ' ' || c == 0x7F;
    }
    return false;
}

}  // namespace

LineFraming::LineFraming(const LineRule& rule) : m_pRule(&rule) {}

void LineFraming::Clear() {
    m_sBytes.clear();
    m_nFront = 0;
    m_nSearched = 0;
    m_sRefusal.clear();
}

LineFraming::Result LineFraming::Take(std::string& line, std::string& reason) {
    if (!m_sRefusal.empty()) {
        reason = m_sRefusal;
        return Result::Refused;
    }
    while (m_nFront < m_sBytes.size() && Skipped(m_pRule->skip, m_sBytes[m_nFront])) ++m_nFront;
    m_nSearched = std::max(m_nSearched, m_nFront);
    const bool crlf = m_pRule->end == LineEnd::CrLf;
    const char mark = m_pRule->end == LineEnd::Cr ? '\r' : '\n';
    // The end is looked for within the longest line only (and the carriage
    // return of a CR LF end).
    const size_t bound = std::min(m_sBytes.size(), m_nFront + m_pRule->maxLine + (crlf ? 2 : 1));
    const void* hit = m_nSearched < bound ? std::memchr(m_sBytes.data() + m_nSearched, mark, bound - m_nSearched) : nullptr;
    if (hit != nullptr) {
        const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - m_sBytes.data());
        const size_t end = crlf && at > m_nFront && m_sBytes[at - 1] == '\r' ? at - 1 : at;
        if (end - m_nFront <= m_pRule->maxLine) {
            line.assign(m_sBytes, m_nFront, end - m_nFront);
            m_nFront = m_nSearched = at + 1;
            return Result::Line;
        }
    }
    m_nSearched = std::max(m_nSearched, bound);
    // Keeps no taken line: what waits moves to the front once.
    if (m_nFront > 0) {
        m_sBytes.erase(0, m_nFront);
        m_nSearched -= m_nFront;
        m_nFront = 0;
    }
    // A carriage return at the very end may still be followed by its line feed.
    const size_t held = crlf && !m_sBytes.empty() && m_sBytes.back() == '\r' ? m_sBytes.size() - 1 : m_sBytes.size();
    if (hit == nullptr && held <= m_pRule->maxLine) return Result::NeedMore;
    m_sRefusal = std::string("no end of a ") + m_pRule->name + " line within " + std::to_string(m_pRule->maxLine) +
                 " bytes";
    reason = m_sRefusal;
    return Result::Refused;
}
