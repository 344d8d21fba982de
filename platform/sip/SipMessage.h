// A received SIP message, read once where it enters: its start line, its
// header fields by name (names in any case, compact forms taken for their
// full names, folded lines joined) and its body by its own Content-Length.
// Every later step reads this index instead of the text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "CallwireApi.h"

class CALLWIRE_API SipMessage {
public:
    explicit SipMessage(std::string text);

    const std::string& Text() const { return m_sText; }
    // Why it is no SIP message we can handle; "" when it is one.
    const std::string& Problem() const { return m_sProblem; }

    // ---- Start line ----
    bool IsResponse() const { return m_bResponse; }
    // The status code of a response (0 for a request).
    int StatusCode() const { return m_nStatus; }
    // The method of a request as sent ("" for a response).
    std::string_view Method() const { return Piece(m_Method); }
    std::string_view RequestUri() const { return Piece(m_RequestUri); }
    std::string_view StartLine() const { return std::string_view(m_sText).substr(0, m_nStartLineEnd); }

    // ---- Header fields ----
    // The value of the first field of that name (full or compact, any
    // case), blanks trimmed and folds joined; "" when there is none.
    std::string Header(std::string_view name) const;
    // The values of every field of that name, in order.
    std::vector<std::string> Headers(std::string_view name) const;
    bool Has(std::string_view name) const;
    // The fields of that name as received (name, colon and value; folds
    // joined by one blank), each without its line end, in order.
    std::vector<std::string> Lines(std::string_view name) const;
    // Where the first element of the first field of that name lies in the
    // text: from its first character to its last before the first comma
    // outside quotes (folds inside it included); false when there is none.
    bool FirstElement(std::string_view name, size_t& at, size_t& length) const;
    // The full name, lower-cased, of a header name or compact form.
    static std::string CanonicalName(std::string_view name);

    // ---- Body ----
    // Content-Length bytes after the empty line, or (no Content-Length) the
    // rest of the message.
    std::string_view Body() const { return std::string_view(m_sText).substr(m_nBodyAt, m_nBodyLength); }
    // Bytes after the empty line, whatever Content-Length says.
    size_t BytesAfterHeaders() const { return m_nBodyAt <= m_sText.size() ? m_sText.size() - m_nBodyAt : 0; }

    // The header elements of a comma-separated value (commas inside
    // quotes and angle brackets belong to their element), trimmed.
    static std::vector<std::string> SplitList(std::string_view value);

private:
    struct Span {
        uint32_t at = 0;
        uint32_t length = 0;
    };
    struct Field {
        Span name;         // as received
        Span value;        // trimmed; unused when unfolded >= 0
        Span line;         // the whole field, folds included
        int32_t unfolded;  // index in m_Unfolded, -1 when the value is on one line
        int id;            // of a name every message's way asks for; 0 for others
    };

    std::string_view Piece(Span span) const { return std::string_view(m_sText).substr(span.at, span.length); }
    std::string_view Value(const Field& field) const;
    // name's id is NameId(name), computed once per question.
    bool Named(const Field& field, std::string_view name, int id) const;
    std::string_view Find(std::string_view name) const;
    void Read();
    void ReadStartLine();
    void ReadFields(size_t from, size_t end);
    void ReadBody();
    std::string Check() const;
    std::string CheckRecordRoute() const;

    std::string m_sText;
    std::string m_sProblem;
    bool m_bResponse = false;
    int m_nStatus = 0;
    Span m_Method;
    Span m_RequestUri;
    size_t m_nStartLineEnd = 0;
    size_t m_nHeaderEnd = 0;  // where the empty line starts (the text's size without one)
    size_t m_nBodyAt = 0;
    size_t m_nBodyLength = 0;
    std::vector<Field> m_Fields;
    std::vector<std::string> m_Unfolded;
    std::string m_sReadProblem;  // found while reading the lines
};
