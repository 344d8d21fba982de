// A SIP event number (a request method, a response or one of the dialog's
// own time-outs) with its name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "CallwireApi.h"

class CALLWIRE_API SipEvent {
public:
    enum : int32_t {
        SEUnused = 0,
        SEAny = 1,
        SEinvite = 2,
        SEbye = 3,
        SEcancel = 4,
        SEack = 5,
        SEinfo = 6,
        SEnotify = 7,
        SEoptions = 8,
        SEregister = 9,
        SE100trying = 10,
        SE180ringing = 11,
        SE200ok = 15,
        SE302movedtemporarily = 19,
        SE401unauthorized = 23,
        SE407proxyauthenticationrequired = 29,
        SE481calltransactiondoesnotexist = 40,
        SE486busyhere = 45,
        SE487requestterminated = 46,
        SE503serviceunavailable = 53,
        SELast = 60,
        // The dialog's own time-outs: rows of the transition table like
        // the messages, but no message ever names them.
        SETimeoutInvite = 61,       // an incoming INVITE left unanswered
        SETimeoutInviteError = 62,  // the 487 of that INVITE left unacknowledged
    };

    explicit SipEvent(int32_t value = SEUnused) : m_nValue(value) {}
    virtual ~SipEvent() = default;
    SipEvent(const SipEvent&) = default;
    SipEvent& operator=(const SipEvent&) = default;

    int32_t Get() const { return m_nValue; }
    bool operator==(const SipEvent& other) const { return m_nValue == other.m_nValue; }

    // Both tables, built once.
    static void BuildSipEventNames();
    // 0 for a name not in the table.
    static int32_t FromName(const std::string& name);
    // "Not found" for a number not in the table.
    static std::string GetName(int32_t event);
    // 200 for "SE200ok"; 0 for requests and time-outs.
    static int GetResponseCode(int32_t event);
    // The first event whose name starts "SE" + code; 0 when none.
    static int32_t FromResponseCode(int code);
    // The class's x00 when the code itself has no event (a 299 is a 200).
    static int32_t FromResponseClass(int code);
    // The event of a request's method, in any case; 0 for a method we do
    // not take.
    static int32_t FromMethod(std::string_view method);
    // The event of a start line as the message reader found it: a
    // response's by its code (else the class of the code), a request's by
    // its method; 0 when none.
    static int32_t FromStartLine(bool response, std::string_view method, int status);

private:
    int32_t m_nValue;
};
