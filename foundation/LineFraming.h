// Cutting a byte stream into lines the way each line protocol ends them:
// the launcher's lines end with a carriage return, the XML manager link's
// and the test server's with a line feed, others with a line feed that a
// carriage return may come before. Each protocol states its rule as data;
// one routine reads every stream by its rule, with LengthFraming's shape:
// append what a read gave, take whole lines. A line longer than the rule
// allows is a refusal with the reason, never a buffer that grows without
// end. Each byte is looked at once however the stream is cut into reads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// What ends a line.
enum class LineEnd {
    Cr,    // a carriage return
    Lf,    // a line feed (a carriage return before it stays in the line)
    CrLf,  // a line feed; a carriage return just before it belongs to the end
};

// What is dropped in front of a line.
enum class LineSkip {
    Nothing,      // every line is handed on, empty ones too
    LineEnds,     // carriage returns and line feeds: empty lines are not lines
    Unprintable,  // every byte up to the blank and DEL (the line feed after a carriage return, say)
};

struct LineRule {
    const char* name;  // the protocol, in reasons
    LineEnd end;
    LineSkip skip;
    size_t maxLine;    // the longest line, its end not counted
};

class LineFraming {
public:
    enum class Result { NeedMore, Line, Refused };

    // The framer of one stream; the rule must outlive it.
    explicit LineFraming(const LineRule& rule);

    // What a read gave.
    void Append(const char* data, size_t size) { m_sBytes.append(data, size); }
    void Append(std::string_view data) { m_sBytes.append(data); }
    // Cuts the first whole line (without its end) off the stream. Refused:
    // no line end within the rule's longest line; reason says why, and so
    // does every later call until Clear.
    Result Take(std::string& line, std::string& reason);
    // The bytes after the last line taken (what is skipped before a line
    // included until the next Take).
    std::string_view Pending() const { return std::string_view(m_sBytes).substr(m_nFront); }
    // Drops every byte and every refusal (a new connection).
    void Clear();

private:
    const LineRule* m_pRule;
    std::string m_sBytes;
    size_t m_nFront = 0;     // where the next line begins
    size_t m_nSearched = 0;  // its end is not before this
    std::string m_sRefusal;
};
