/*
 * Stores the final answers of ended dialogs in a map by Call-ID, with a queue in order of ending
 * beside it, both under one mutex. Remember first expires old entries, then adds to both. Find
 * removes nothing and so checks the age itself. Callers supply the time, which must come from one
 * clock that does not run back, or the queue loses its order.
 */
#include "SipEndedCalls.h"

#include <cstdlib>

#include "PlatformSip.h"
#include "SipMessage.h"
#include "TarnUtils.h"

void SipEndedCalls::Remember(const std::string& callId, std::vector<Answer> answers, int64_t nowUs) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    Expire(nowUs);
    if (callId.empty() || answers.empty()) return;
    // A Call-ID that ends twice has one map entry but two in the queue. Ended at 1 s and 5 s, its
    // first queue entry goes at 33 s, while the answers stay until the second expires at 37 s.
    m_Calls[callId] = Ended{nowUs, std::move(answers)};
    m_Order.emplace_back(nowUs, callId);
}

std::optional<SipEndedCalls::Answer> SipEndedCalls::Find(const std::string& callId, long cseq,
                                                         const std::string& method, const std::string& via,
                                                         int64_t nowUs) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    auto found = m_Calls.find(callId);
    if (found == m_Calls.end() || nowUs - found->second.endedUs >= kKeepMicros) return std::nullopt;
    for (const Answer& answer : found->second.answers) {
        if (answer.cseq == cseq && answer.method == method && answer.via == via) return answer;
    }
    return std::nullopt;
}

size_t SipEndedCalls::Size() {
    std::lock_guard<std::mutex> hold(m_Mutex);
    return m_Calls.size();
}

void SipEndedCalls::Expire(int64_t nowUs) {
    while (!m_Order.empty() && nowUs - m_Order.front().first >= kKeepMicros) {
        auto found = m_Calls.find(m_Order.front().second);
        // A Call-ID that ended again later is kept for its later end.
        if (found != m_Calls.end() && found->second.endedUs == m_Order.front().first) m_Calls.erase(found);
        m_Order.pop_front();
    }
}

// Fills answer only after all checks have passed, so a false result leaves it untouched.
bool SipEndedCalls::ReadAnswer(const std::string& text, Answer& answer) {
    const SipMessage message(text);
    if (!message.IsResponse() || message.StatusCode() < 200) return false;
    std::vector<std::string> cseq;
    for (const std::string& word : TarnUtils::Split(message.Header("cseq"), ' ')) {
        if (!word.empty()) cseq.push_back(word);
    }
    if (cseq.size() != 2) return false;
    answer.cseq = atol(cseq.front().c_str());
    // Find compares methods exactly, so its callers have to pass them in upper case too.
    answer.method = TarnUtils::ToUpper(cseq.back());
    answer.via = TopVia(message.Header("via"));
    answer.status = std::string(message.StartLine().substr(8));
    answer.toTag = PlatformSip::TagParam(message.Header("to"));
    return true;
}

std::string SipEndedCalls::TopVia(const std::string& value) {
    const std::vector<std::string> vias = SipMessage::SplitList(value);
    return vias.empty() ? std::string() : vias.front();
}
