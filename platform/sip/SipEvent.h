// A SIP event number (a request method or a response) with its name.
#pragma once

#include <cstdint>
#include <string>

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
    // 200 for "SE200ok"; 0 for requests.
    static int GetResponseCode(int32_t event);
    // The first event whose name starts "SE" + code; 0 when none.
    static int32_t FromResponseCode(int code);
    // The class's x00 when the code itself has no event (a 299 is a 200).
    static int32_t FromResponseClass(int code);
    // The event of a whole packet: by its name, else by its response code,
    // else by the class of the code; 0 when none.
    static int32_t FromPacket(const std::string& packet);

private:
    int32_t m_nValue;
};
