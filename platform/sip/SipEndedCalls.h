// What a UDP receiver keeps of the dialogs that ended a moment ago: the
// final answers they gave, so that a request the far end sends again (it
// did not hear our answer: a busy caller's full socket, a lost datagram)
// is answered as before instead of with 481, and a late copy of an INVITE
// takes no channel for a call that is over.
//
// A request is the one answered when it names the same transaction: the
// Call-ID, the CSeq number and method, and the top Via (sent-by and
// branch). Kept for as long as a peer resends a request over UDP
// (64 x T1, 32 s of the monotonic clock).
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "CallwireApi.h"

class CALLWIRE_API SipEndedCalls {
public:
    // A final answer of the dialog: the request's CSeq number, method and
    // top Via, the status line's text after "SIP/2.0 " ("200 OK") and the
    // tag of its To (ours).
    struct Answer {
        long cseq = 0;
        std::string method;
        std::string via;
        std::string status;
        std::string toTag;
    };

    static constexpr int64_t kKeepMicros = 32'000'000;

    // The answers of the dialog callId, which ended at nowUs.
    void Remember(const std::string& callId, std::vector<Answer> answers, int64_t nowUs);
    // The answer the dialog callId gave to the request (cseq, method, top
    // Via) when it ended less than kKeepMicros before nowUs.
    std::optional<Answer> Find(const std::string& callId, long cseq, const std::string& method, const std::string& via,
                               int64_t nowUs);
    size_t Size();

    // A final answer as it was sent (its text); false for anything else
    // (a request, a provisional answer).
    static bool ReadAnswer(const std::string& text, Answer& answer);
    // The first Via of a message's Via value ("" when none).
    static std::string TopVia(const std::string& value);

private:
    struct Ended {
        int64_t endedUs = 0;
        std::vector<Answer> answers;
    };
    // Forgets what is older than kKeepMicros (under m_Mutex).
    void Expire(int64_t nowUs);

    std::mutex m_Mutex;
    std::unordered_map<std::string, Ended> m_Calls;
    // Call-IDs in the order they ended, with the time: the oldest expire first.
    std::deque<std::pair<int64_t, std::string>> m_Order;
};
