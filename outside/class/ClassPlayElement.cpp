/*
 * Holds audio for playing, either as its own copy or as a window into a shared buffer. TakeRun
 * hands out most of that window in one go and moves the window on to what is left.
 */
#include "ClassPlayElement.h"

#include <algorithm>

std::atomic<int64_t> ClassPlayElement::m_nSerials{0};

ClassPlayElement* ClassPlayElement::New(const void* data, int length, bool last, const std::wstring& name,
                                        const std::string& text) {
    return new ClassPlayElement(data, length, last, name, text);
}

ClassPlayElement* ClassPlayElement::NewShared(std::shared_ptr<const std::vector<char>> audio, size_t offset,
                                              size_t length, int piece) {
    auto* element = new ClassPlayElement(nullptr, 0, false, std::wstring(), std::string());
    // A missing buffer or an offset past its end gives an empty element, not null.
    if (audio == nullptr || offset > audio->size()) return element;
    // Cut to what the buffer holds: 500 bytes asked from offset 800 of 1000 become 200.
    element->m_nLength = std::min(length, audio->size() - offset);
    element->m_nOffset = offset;
    element->m_nPiece = piece;
    element->m_pShared = std::move(audio);
    return element;
}

void ClassPlayElement::Delete(ClassPlayElement* element, int) { delete element; }

bool ClassPlayElement::TakeRun(const char*& data, size_t& length, int& piece,
                               std::shared_ptr<const std::vector<char>>& keep) {
    const auto size = static_cast<size_t>(m_nPiece);
    if (!m_pShared || m_nPiece <= 0 || m_nLength <= size) return false;
    data = m_pShared->data() + m_nOffset;
    // The 1 taken off keeps a last piece back even when the length divides evenly: with pieces of
    // 160, 1000 bytes give 960 and leave 40, while 960 give 800 and leave 160.
    length = (m_nLength - 1) / size * size;
    piece = m_nPiece;
    keep = m_pShared;
    m_nOffset += length;
    m_nLength -= length;
    return true;
}

ClassPlayElement::ClassPlayElement(const void* data, int length, bool last, const std::wstring& name,
                                   const std::string& text)
    : TarnCounter("ClassPlayElement"), m_bLast(last), m_sName(name), m_sOrigin(text), m_nSerial(++m_nSerials) {
    // A length of 0 or less with an empty name makes data be read as text, so it must then be
    // NUL-terminated.
    if (data != nullptr && length > 0) {
        const char* bytes = static_cast<const char*>(data);
        m_Data.assign(bytes, bytes + length);
    } else if (data != nullptr && m_sName.empty()) {
        // Size 0: the data is the prompt's wide, NUL-terminated name.
        m_sName = static_cast<const wchar_t*>(data);
    }
}

ClassPlayElement::~ClassPlayElement() = default;

std::string ClassPlayElement::GetAsString() {
    return "Play element #" + std::to_string(m_nSerial) + ", " + std::to_string(GetLength()) + " bytes" +
           (m_bLast ? ", last" : "") + (m_sOrigin.empty() ? "" : ", '" + m_sOrigin + "'");
}
