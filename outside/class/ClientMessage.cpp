/*
 * Builds messages that take their numbers from one atomic counter, so threads can create them at
 * the same time, and picks the "c=" value out of their text.
 */
#include "ClientMessage.h"

#include <atomic>
#include <cstdlib>

#include "ClassEventAbstr.h"

namespace {
std::atomic<int64_t> g_messages{0};
constexpr size_t kElementLength = 20;
}  // namespace

ClientMessage::ClientMessage(int type, int channelNumber, const std::string& text, ClassInstance* instance,
                             int source, int request, char* sourceCopy)
    : m_nType(type),
      m_nChannelNumber(channelNumber),
      m_sText(text),
      m_pInstance(instance),
      m_nSource(source),
      m_nRequest(request),
      m_pSourceCopy(sourceCopy),
      m_nNumber(++g_messages) {}

ClientMessage::~ClientMessage() = default;

void ClientMessage::FreeText::operator()(char* text) const { free(text); }

std::string ClientMessage::GetRequestName() const { return ClassEventAbstr::GetClientRequestName(m_nRequest); }

std::string ClientMessage::GetElement() const {
    // A match counts only at the start or after a space: in "abc=1 c=42" the one at index 2 is
    // skipped and the result is "42".
    size_t at = m_sText.find("c=");
    while (at != std::string::npos && at != 0 && m_sText[at - 1] != ' ') at = m_sText.find("c=", at + 1);
    if (at == std::string::npos) return "";
    const size_t start = at + 2;
    const size_t end = m_sText.find_first_of(" \r\n", start);
    // A value that ends the text has no delimiter, so its length runs to the end before the cap
    // applies.
    return m_sText.substr(start, std::min(end == std::string::npos ? m_sText.size() - start : end - start,
                                          kElementLength));
}
