#include "ClassPlayElement.h"

std::atomic<int64_t> ClassPlayElement::m_nSerials{0};

ClassPlayElement* ClassPlayElement::New(const void* data, int length, bool last, const std::wstring& name,
                                        const std::string& text) {
    return new ClassPlayElement(data, length, last, name, text);
}

void ClassPlayElement::Delete(ClassPlayElement* element, int) { delete element; }

ClassPlayElement::ClassPlayElement(const void* data, int length, bool last, const std::wstring& name,
                                   const std::string& text)
    : TarnCounter("ClassPlayElement"), m_bLast(last), m_sName(name), m_sOrigin(text), m_nSerial(++m_nSerials) {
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
    return "Play element #" + std::to_string(m_nSerial) + ", " + std::to_string(m_Data.size()) + " bytes" +
           (m_bLast ? ", last" : "") + (m_sOrigin.empty() ? "" : ", '" + m_sOrigin + "'");
}
