/*
 * Builds messages and converts the payload between one string and its list of items: SetItems
 * joins, GetItems splits, and the constructor that takes a session joins its items through
 * SetItems too.
 */
#include "ManagerMsg.h"

#include "VeskSession.h"

const char ManagerMsg::PayloadDelimiter = '\x1F';

ManagerMsg::ManagerMsg(int type, const VeskSession* session, const std::vector<std::string>* items)
    : m_nType(type), m_sSessionId(session != nullptr ? session->GetId() : std::string()) {
    if (items != nullptr) SetItems(*items);
}

ManagerMsg::ManagerMsg(int type, const std::string& sessionId, const std::string& payload)
    : m_nType(type), m_sSessionId(sessionId), m_sPayload(payload) {}

std::string ManagerMsg::GetAsString() const {
    // Works on a copy, so the delimiters in the message itself stay.
    std::string payload = m_sPayload;
    for (char& c : payload) {
        if (c == PayloadDelimiter) c = '|';
    }
    return "type " + std::to_string(m_nType) + " session '" + m_sSessionId + "' from '" + m_sSourceInstance +
           "' payload '" + payload + "'";
}

std::string ManagerMsg::GetKind() const {
    return !m_ReqCapabilities.empty() && !m_ReqCapabilities.front().empty() ? m_ReqCapabilities.front() : "default";
}

// A delimiter at the end yields a last empty item. SetItems with one empty item leaves an empty
// payload, which reads back here as no items.
std::vector<std::string> ManagerMsg::GetItems() const {
    std::vector<std::string> items;
    if (m_sPayload.empty()) return items;
    size_t start = 0;
    for (;;) {
        const size_t end = m_sPayload.find(PayloadDelimiter, start);
        items.push_back(m_sPayload.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return items;
        start = end + 1;
    }
}

void ManagerMsg::SetItems(const std::vector<std::string>& items) {
    m_sPayload.clear();
    for (size_t i = 0; i < items.size(); ++i) {
        if (i != 0) m_sPayload += PayloadDelimiter;
        m_sPayload += items[i];
    }
}
