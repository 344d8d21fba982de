// A SIP dialog state number with its name.
#pragma once

#include <cstdint>
#include <string>

#include "CallwireApi.h"

// Holds one dialog state as a bare int32_t and checks nothing: the constructor and Set take any
// number, also one outside the enum. Keeping to a legal transition is up to the caller.
class CALLWIRE_API SipState {
public:
    // An unscoped enum, so SipState::SSInCall passes as a plain int32_t without a cast. The values
    // run from 0 to 23 without a gap.
    enum : int32_t {
        Unused = 0,
        SSAnyState = 1,
        SSReady = 2,
        SSSentRinging = 3,
        SSSentTrying = 4,
        SSSentInviteOk = 5,
        SSCancelingInvite = 6,
        SSInCall = 7,
        SSInTransfer = 8,
        SSReinviting = 9,
        SSSentInvite = 10,
        SSSentRefer = 11,
        SSReferCancelled = 12,  // no name
        SSSentBye = 13,
        SSRedirected = 14,      // no name
        SSSentCancel = 15,
        SSSentInviteError = 16,
        SSSentReinviteOk = 17,
        SSSentRegister = 18,
        SSSentBusy = 19,
        SSSentCancelGotOk = 20,
        SSSentCancelGot487 = 21,
        SSSentSubscribe = 22,
        SSSentSetMWINotify = 23,
    };

    // A state built without a value is SSReady (2), not Unused (0).
    explicit SipState(int32_t value = SSReady) : m_nValue(value) {}
    virtual ~SipState() = default;
    SipState(const SipState&) = default;
    SipState& operator=(const SipState&) = default;

    int32_t Get() const { return m_nValue; }
    void Set(int32_t value) { m_nValue = value; }

    static void BuildSipStateNames();
    static int32_t FromName(const std::string& name);
    // "Not found(<n>)" for a number without a name.
    static std::string GetName(int32_t state);

private:
    int32_t m_nValue;
};
