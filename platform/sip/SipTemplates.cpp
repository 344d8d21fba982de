/*
 * Builds the text of each outgoing SIP message once, at program start, by joining shared header
 * lines, and hands the results out by row number. The "$$$(...)" tokens stay in the text, so a
 * caller has to replace them before a message can go out. A row is a start line, one of the two
 * address blocks (kR or kQ), the remaining headers and an empty line, with a body behind it where
 * kSdp is used. The strings are constants and are returned by reference, so nothing is copied or
 * changed after start.
 */
#include "SipTemplates.h"

#include <array>

namespace {

// No header line ends in a blank: peers compare the CSeq method exactly, so
// "CSeq: 1 NOTIFY " would answer no transaction of theirs.
const std::string kCl0 = "Content-Length: 0\r\n";
const std::string kUa2 = "User-Agent: OSTREL VESK/2.0\r\n";
// Used by rows 14 and 15; the other rows with a User-Agent take kUa2.
const std::string kUa = "User-Agent: OSTREL VESK\r\n";
const std::string kSv = "Server: OSTREL VESK\r\n";
const std::string kMf = "Max-Forwards: 70\r\n";
// Row 27 does not use this line: the Contact of a 302 names the new place, not us.
const std::string kContact = "Contact: $$$(System-SipContact--)\r\n";
// Carries the empty line that ends the headers, so it has to be the last part of a row; a header
// put after it would land in the body.
const std::string kSdp =
    "Content-Type: application/sdp\r\nContent-Length: $$$(System-SdpLen--)\r\n\r\n$$$(System-Sdp--)";
const std::string kCallId = "Call-ID: $$$(System-CallId--)\r\n";
// Responses: To is us, From the peer.
const std::string kR = "$$$(System-Via--)To: $$$(System-LocalUri--)\r\nFrom: $$$(System-RemoteUri--)\r\n" + kCallId;
// Requests: To is the peer, From us.
const std::string kQ = "$$$(System-Via--)To: $$$(System-RemoteUri--)\r\nFrom: $$$(System-LocalUri--)\r\n" + kCallId;
// No method stands behind this token, so the value filled in has to bring number and method. Rows
// whose token has "[0]" write the method themselves, as kAckSeq does.
const std::string kInviteSeq = "CSeq: $$$(Sip-SEinvite-cseq:-)\r\n";
const std::string kAckLine = "ACK $$$(System-TargetAck--) SIP/2.0\r\n";
const std::string kAckSeq = "CSeq: $$$(Sip-SE200ok-cseq:[0]-) ACK\r\n";
const std::string kCapabilities =
    "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY\r\nAccept: application/sdp\r\n"
    "Accept-Encoding: \r\nAccept-Language: en\r\nSupported: \r\n";

// The seq argument must be a whole CSeq line with its CRLF, since the next header follows it
// directly. The last CRLF is the empty line that ends the message.
std::string Ack(const std::string& seq) { return kAckLine + kQ + kContact + seq + kMf + kCl0 + "\r\n"; }

// The index is the row number, so the order must match the enum in SipTemplates.h; entry 0 only
// fills the place before row 1. A forgotten entry would still compile and leave an empty string at
// the end. The strings joined here must be defined above the table, because objects in one source
// file are initialized in the order of their definition.
const std::array<std::string, SipTemplates::Rows + 1> kTemplates = {
    "",
    // 1-3
    "SIP/2.0 180 Ringing\r\n" + kR + kContact + kInviteSeq + kCl0 + kUa2 + kMf + "\r\n",
    "SIP/2.0 100 Trying\r\n" + kR + kContact + kInviteSeq + kCl0 + kUa2 + kMf + "\r\n",
    "SIP/2.0 487 Request Terminated\r\n" + kR + kContact + kInviteSeq + kCl0 + kUa2 + kMf + "\r\n",
    // 4-6
    "SIP/2.0 200 OK\r\n" + kR + kContact + "CSeq: $$$(Sip-SEbye-cseq:-)\r\n" + kCl0 + kSv + "\r\n",
    "SIP/2.0 200 OK\r\n" + kR + kContact + "CSeq: $$$(Sip-SEcancel-cseq:-)\r\n" + kCl0 + kSv + "\r\n",
    "SIP/2.0 200 OK\r\n" + kR + kContact + "CSeq: $$$(Sip-SEoptions-cseq:[0]-) OPTIONS\r\n" + kCapabilities + kCl0 +
        "\r\n",
    // 7-9
    // The body is the whole of what follows the headers: nothing after it.
    "SIP/2.0 200 OK\r\n" + kQ + kContact + kInviteSeq + kUa2 + kMf + kSdp,
    "SIP/2.0 200 OK\r\n" + kR + kContact + "CSeq: $$$(Sip-SEnotify-cseq:-)\r\n" + kCl0 + "\r\n",
    "SIP/2.0 200 OK\r\n" + kR + kContact + "CSeq: $$$(Sip-SEinfo-cseq:-)\r\n" + kCl0 + "\r\n",
    // 10-13
    Ack(kAckSeq),
    Ack(kAckSeq),
    Ack("CSeq: $$$(Sip-SE302movedtemporarily-cseq:[0]-) ACK\r\n"),
    Ack(kAckSeq),
    // 14-16
    "SIP/2.0 503 Service Unavailable\r\n" + kR + kContact + kInviteSeq + kCl0 + kUa + "\r\n",
    "REGISTER $$$(System-Target--) SIP/2.0\r\n" + kQ + "CSeq: $$$(System-NewSeq--) REGISTER\r\n" + kContact + kMf +
        kUa + "Event: registration\r\nAllow-Events: presence\r\nExpires: $$$(System-Expires--)\r\n" + kCl0 + "\r\n",
    "SIP/2.0 487 Request Terminated\r\n" + kR + kContact + kInviteSeq + kCl0 + kUa2 + kMf + "\r\n",
    // 17-19
    "SIP/2.0 200 OK\r\n" + kR + kContact + kInviteSeq + kUa2 + kMf + kSdp,
    "INVITE $$$(System-Target--) SIP/2.0\r\n" + kQ + kContact + "CSeq: $$$(System-NewSeq--) INVITE\r\n" + kUa2 + kMf +
        kSdp,
    "INVITE $$$(System-Target--) SIP/2.0\r\n" + kQ + kContact + "CSeq: $$$(System-NewSeq--) INVITE\r\n" +
        kUa2 + kMf + kSdp,
    // 20-21
    // The CANCEL repeats the INVITE's request line, Via, To (without the
    // tag an answer added) and CSeq number, whatever provisional answer came.
    "CANCEL $$$(System-Target--) SIP/2.0\r\n$$$(System-Via--)To: $$$(System-RemoteUriNoTag--)\r\n"
    "From: $$$(System-LocalUri--)\r\n" +
        kCallId + kContact + "CSeq: $$$(System-InviteSeq--) CANCEL\r\n" + kUa2 + kMf + kCl0 + "\r\n",
    "BYE $$$(System-Target--) SIP/2.0\r\n" + kQ + kContact + "CSeq: $$$(System-NewSeq--) BYE\r\n" + kUa2 + kMf + kCl0 +
        "\r\n",
    // 22-23
    "REFER $$$(System-Target--) SIP/2.0\r\n" + kQ + "CSeq: $$$(System-NewSeq--) REFER\r\n" + kMf +
        "Refer-To: $$$(System-ReferTo--)\r\n" + kContact + "Content-Length: 0\r\n\r\n",
    "REFER $$$(System-Target--) SIP/2.0\r\n" + kQ + "CSeq: $$$(System-ReferSeq--) REFER\r\n" + kMf +
        "Refer-To: <$$$(System-ReferTo--);method=CANCEL>\r\n" + kContact + "Content-Length: 0\r\n\r\n",
    // 24
    "NOTIFY $$$(System-Target--) SIP/2.0\r\n$$$(System-Via--)Max-Forwards: 70\r\nTo: $$$(System-RemoteUri--)\r\nFrom: $$$(System-LocalUri--)\r\n"
    "Call-Id: $$$(System-CallId--)\r\nCSeq: $$$(System-NewSeq--) NOTIFY\r\n" +
        kContact +
        "Event: message-summary\r\nSubscription-State: active\r\n"
        "Content-Type: application/simple-message-summary\r\nContent-Length: $$$(System-SdpLen--)\r\n\r\n",
    // 25-27
    Ack("CSeq: $$$(System-ErrorMsgSeq--) ACK\r\n"),
    "SIP/2.0 $$$(System-RejectionCode--)\r\n" + kR + kInviteSeq + kCl0 + "\r\n",
    "SIP/2.0 302 Moved Temporarily\r\n" + kR + kInviteSeq + "Contact: $$$(System-MovedToLocation--)\r\n" + kCl0 +
        "\r\n",
};

}  // namespace

// The same string that row 6 contains, so an OPTIONS answer put together elsewhere from it lists
// the same abilities.
const std::string& SipTemplates::Capabilities() { return kCapabilities; }

// Rows 0, -1 and 28 all fall back to entry 0, the empty string. The reference stays valid until
// the program's static objects are destroyed.
const std::string& SipTemplates::Get(int row) {
    if (row < 1 || row > Rows) return kTemplates[0];
    return kTemplates[static_cast<size_t>(row)];
}
