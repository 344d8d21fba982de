// The values of a dialog that the message templates read, as one value the
// platform holds: a message of another dialog (a message-waiting NOTIFY)
// or with other values (the answer to a re-INVITE echoes the request's From
// and To) is built on a copy, and the call's own values stay as they are.
// The channel's thread alone reads and writes a platform's dialog.
#pragma once

#include <string>
#include <vector>

struct SipDialog {
    std::string m_sCallId;
    std::string m_sRemoteUri;  // with the far end's tag once known
    std::string m_sLocalUri;   // with our tag
    std::string m_sContact;
    std::string m_sTarget;  // the request URI of our requests
    std::string m_sVia;     // whole header lines, each ended by CRLF
    std::string m_sReferTo;
    std::string m_sRejection;
    std::string m_sSdp;
    std::string m_sLocalIp;
    // The route set, each URI without its angle brackets.
    std::vector<std::string> m_Route;
    // Where what we send goes.
    std::string m_sReplyHost;
    int m_nReplyPort = 5060;
    int m_nNextSeq = 1;
    int m_nReferSeq = 0;
    int m_nErrorSeq = 0;
    // The CSeq number of the INVITE we sent (its CANCEL takes it).
    int m_nInviteSeq = 0;
    int m_nExpires = 0;
};
