/*
 * Gives callers the same item numbers whether or not the event's data begin with its name.
 */
#include "VxiEventItems.h"

#include "ClassEventAbstr.h"

VxiEventItems::VxiEventItems(ClassEvent event, const std::vector<std::string>& data)
    : m_sName(ClassEventAbstr::GetEventName(event)), m_Data(data), m_bNamed(!data.empty() && data[0] == m_sName) {}

std::string VxiEventItems::Item(size_t n) const {
    if (n == 0) return m_sName;
    // Without a leading name, item 1 is m_Data[0]; with it, m_Data[1].
    const size_t index = m_bNamed ? n : n - 1;
    return index < m_Data.size() ? m_Data[index] : std::string();
}

std::string VxiEventItems::Joined() const {
    std::string text;
    for (size_t n = 1; n < Count(); ++n) text += (n == 1 ? "" : "|") + Item(n);
    return text;
}
