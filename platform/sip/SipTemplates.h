// The fixed texts of every message the platform sends, rows 1 to 27, with
// their "$$$(...)" tokens.
#pragma once

#include <string>

#include "CallwireApi.h"

class CALLWIRE_API SipTemplates {
public:
    enum : int {
        Ringing = 1,
        Trying = 2,
        RequestTerminated = 3,
        ByeOk = 4,
        CancelOk = 5,
        OptionsOk = 6,
        ReinviteOk = 7,
        NotifyOk = 8,
        InfoOk = 9,
        AckInfo = 10,
        AckCancelOk = 11,
        AckMoved = 12,
        AckCallStart = 13,
        ServiceUnavailable = 14,
        Register = 15,
        InviteError = 16,
        InviteOk = 17,
        Invite = 18,
        Reinvite = 19,
        Cancel = 20,
        Bye = 21,
        Refer = 22,
        ReferCancel = 23,
        Notify = 24,
        ErrorAck = 25,
        Rejection = 26,
        Moved = 27,
        Rows = 27,
    };
    // The template of a row; "" for a row that does not exist.
    static const std::string& Get(int row);
    // What an answer to OPTIONS says we take: the Allow, Accept,
    // Accept-Encoding, Accept-Language and Supported lines, each ended by CRLF.
    static const std::string& Capabilities();
};
