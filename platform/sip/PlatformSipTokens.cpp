// Templates filled from the dialog and from the stored messages, and the
// sending of what they make.
#include <cstdlib>

#include "ClassChannel.h"
#include "PlatformSip.h"
#include "SipPacketDescriptor.h"
#include "SipTemplates.h"
#include "SipText.h"
#include "TarnUtils.h"
#include "TcpClient.h"
#include "TcpHandler.h"
#include "UdpHandler.h"

namespace {

using sip_text::Trim;

// Takes the place of an escaped dash ("\-") while DecodeToken splits a token at '-'; it is turned
// back into '-' once the fields are apart.
const char* const kEscapedDash = "@@@@@";

}  // namespace

std::string PlatformSip::SubstituteTokens(const std::string& pattern) { return SubstituteTokens(pattern, m_Dialog); }

std::string PlatformSip::DecodeToken(const std::string& token) { return DecodeToken(token, m_Dialog); }

// Expands each "$$$(...)" marker from left to right with the value DecodeToken gives for the text
// between the parentheses, then adds the route. "Call-ID: $$$(System-CallId--)" thus ends in the
// dialog's Call-ID. The dialog may change on the way: a NewSeq token advances its counter.
std::string PlatformSip::SubstituteTokens(const std::string& pattern, SipDialog& dialog) {
    std::string text = pattern;
    // A status line begins with "SIP/2.0 " while a request line ends with its version, so the
    // template's first eight characters tell CreateRoute whether this is a request.
    const std::string route = CreateRoute(pattern.compare(0, 8, "SIP/2.0 ") != 0, dialog);
    for (size_t at = text.find("$$$", 1); at != std::string::npos;) {
        // The first ')' after the '(' closes the token, so a field cannot contain one. An unclosed
        // marker gives up the whole message, not just that token.
        const size_t open = text.find('(', at);
        const size_t close = open == std::string::npos ? std::string::npos : text.find(')', open);
        if (close == std::string::npos) {
            m_pChannel->log(LOG_WARNING, "Malformed packet specification '%s'\n", text.c_str());
            return "";
        }
        const std::string value = DecodeToken(text.substr(open + 1, close - open - 1), dialog);
        text.replace(at, close - at + 1, value);
        // What was inserted (it may come from the peer) is never expanded.
        at = text.find("$$$", at + value.size());
    }
    BracketUris(text);
    // The route goes between the start line and the first header. It is inserted as it stands, so
    // it has to bring its own line ends; a text without any CRLF gets no route.
    const size_t firstLine = text.find("\r\n");
    if (firstLine != std::string::npos) text.insert(firstLine + 2, route);
    // The text is complete by now, so clearing the route changes only what is built on this dialog
    // later.
    if (pattern.compare(0, 11, "sip_ack_to_") == 0) {
        dialog.m_Route.clear();
        m_pChannel->log(LOG_INFO, "ACK - clearing the route\n");
    }
    return text;
}

// Splits a token into source, name, header field and pattern, and asks SystemValue or StoredValue
// for the value. All three dashes must be there even when the last fields are empty, as in
// "System-CallId--". An unknown source gives an empty value.
std::string PlatformSip::DecodeToken(const std::string& token, SipDialog& dialog) {
    if (token.empty()) return "";
    std::string escaped = token;
    // Hides escaped dashes from the split: "Sip-SEinvite-a\-b:-" still makes four fields, and the
    // third is read back below as "a-b:".
    TarnUtils::Replace(escaped, "\\-", kEscapedDash, true);
    std::vector<std::string> fields = TarnUtils::Split(escaped, '-');
    if (fields.size() != 4) {
        m_pChannel->log(LOG_WARNING, "Malformed substitution token '%s' ignored\n", token.c_str());
        return "";
    }
    // One leading digit from 1 to 9 is a conversion code and is cut off the source: "2Sip" becomes
    // code 2 and "Sip". A leading 0 is not cut, so "0Sip" matches no source.
    int code = 0;
    if (!fields[0].empty() && fields[0][0] > '0' && fields[0][0] <= '9') {
        code = fields[0][0] - '0';
        fields[0].erase(0, 1);
    }
    // Only the last two fields get their dashes back, so a source or a name cannot hold an escaped
    // dash.
    TarnUtils::Replace(fields[2], kEscapedDash, "-", true);
    TarnUtils::Replace(fields[3], kEscapedDash, "-", true);
    std::string value;
    if (fields[0] == "System") {
        value = SystemValue(fields[1], dialog);
    } else if (fields[0] == "Sip") {
        // The whole stored message is given as it is.
        if (fields[2].empty() && fields[3].empty()) return GetIncoming(fields[1]);
        value = StoredValue(fields[1], fields[2], fields[3]);
    }
    // An empty value skips the conversion, so something that was not found stays empty whatever
    // the code.
    if (!value.empty() && code != 0) value = ConvertDecoded(code, value);
    return value;
}

// The value a "Sip" token names in the stored message of eventName: a
// header's value (the field "name:" reads the header of that name, in any
// case or its compact form) or any other line by its start (a request's
// method, a body line such as "m=audio"), a blank-separated token of it,
// or the part from a sub-pattern to the pattern.
std::string PlatformSip::StoredValue(const std::string& eventName, const std::string& headerField,
                                     const std::string& pattern) {
    const std::shared_ptr<const SipMessage> stored = GetStored(eventName);
    std::string header = headerField;
    int index = -1;
    // The index is cut off first, together with everything behind the '['. With "cseq:[1]" the
    // header becomes "cseq:" and index 1, and a value of "102 INVITE" yields "INVITE". Text that
    // is no number counts as 0.
    const size_t bracket = header.find('[');
    if (bracket != std::string::npos) {
        index = atoi(header.c_str() + bracket + 1);
        header.erase(bracket);
    }
    std::string subPattern;
    // What stands between the slashes is the sub-pattern: "from:/sip:/" leaves "from:" and "sip:".
    // The second slash may be missing; the sub-pattern then runs to the end.
    const size_t slash = header.find('/');
    if (slash != std::string::npos) {
        const size_t second = header.find('/', slash + 1);
        subPattern = header.substr(slash + 1, second == std::string::npos ? std::string::npos : second - slash - 1);
        header.erase(slash);
    }
    std::string line;
    const bool found = stored != nullptr && StoredLine(*stored, header, pattern == "ALL", line);
    if (!found) {
        m_pChannel->log(LOG_INFO, "Did not find line '%s' in packet '%s'\n", header.c_str(), eventName.c_str());
        return "";
    }
    // A negative index, given or left from the default, means that no single word is wanted.
    if (index >= 0) {
        std::vector<std::string> words;
        for (const std::string& word : TarnUtils::Split(Trim(line), ' ')) {
            // Blanks in a row produce empty pieces; dropping them keeps the index counting real
            // words.
            if (!word.empty()) words.push_back(word);
        }
        if (static_cast<size_t>(index) >= words.size()) {
            m_pChannel->log(LOG_INFO, "There is no token %d in line '%s'\n", index, line.c_str());
            return "";
        }
        return words[static_cast<size_t>(index)];
    }
    if (subPattern.empty()) return line;
    const size_t at = line.find(subPattern);
    if (at == std::string::npos) {
        m_pChannel->log(LOG_INFO, "Pattern '%s' in not found in line '%s'\n", subPattern.c_str(), line.c_str());
        return "";
    }
    return ReturnToPattern(at + 1, pattern, line);
}

// The line a token's header field names in a stored message (all of them,
// joined, when every one is asked for).
bool PlatformSip::StoredLine(const SipMessage& stored, const std::string& header, bool all, std::string& line) {
    const std::string trimmed = Trim(header);
    // A trailing colon selects the lookup by header name. A lone ":" has no name in front of it
    // and goes on to the search by line start.
    if (trimmed.size() > 1 && trimmed.back() == ':') {
        const std::string name = trimmed.substr(0, trimmed.size() - 1);
        if (!stored.Has(name)) return false;
        if (!all) {
            line = stored.Header(name);
            return true;
        }
        // The lines are joined as Lines gives them, with nothing put between.
        for (const std::string& whole : stored.Lines(name)) line += whole;
        return true;
    }
    // Any other line by its start, without regard to case.
    const std::string& text = stored.Text();
    // The match is sought in the lowered copy but its offset is used on the original text, so
    // lowering must keep every character in its place.
    const std::string lowered = TarnUtils::ToLower(text);
    const std::string sought = TarnUtils::ToLower(header);
    // A line starts at offset 0 or behind a '\n', and the step after this moves from the '\n' to
    // the line itself. For "m=audio" the line "m=audio 4000 RTP/AVP 0" gives "4000 RTP/AVP 0", or
    // the whole line when all is set.
    size_t at = lowered.compare(0, sought.size(), sought) == 0 ? 0 : lowered.find("\n" + sought);
    if (at != 0 && at != std::string::npos) ++at;
    if (sought.empty() || at == std::string::npos) return false;
    const size_t end = text.find("\r\n", at);
    const size_t from = at + header.size();
    line = all ? text.substr(at, end == std::string::npos ? std::string::npos : end - at)
               : text.substr(from, end == std::string::npos ? std::string::npos : end - from);
    // When only blanks follow, the search returns npos and the erase empties the line.
    line.erase(0, all ? 0 : line.find_first_not_of(" \t"));
    return true;
}

// Looks a "System" name up in the dialog or the platform's own state. An unknown name gives "",
// which the caller cannot tell from a value that is empty.
std::string PlatformSip::SystemValue(const std::string& name, SipDialog& dialog) {
    const bool overTcp = m_pTcpClient != nullptr;
    if (name == "RejectionCode") return dialog.m_sRejection;
    if (name == "CallId") return dialog.m_sCallId;
    // Counted in bytes from the same string that Sdp inserts, so the two agree as long as m_sSdp
    // does not change while a template is filled.
    if (name == "SdpLen") return std::to_string(dialog.m_sSdp.size());
    if (name == "Sdp") return dialog.m_sSdp;
    if (name == "OurIp") return dialog.m_sLocalIp;
    if (name == "OurPort") {
        const int port = OurPort();
        return port > 0 ? std::to_string(port) : "";
    }
    // Each use takes a number: from 1 it gives "1" and leaves 2. A template that needs the same
    // number twice cannot ask for NewSeq twice.
    if (name == "NewSeq") return std::to_string(dialog.m_nNextSeq++);
    if (name == "InviteSeq") return std::to_string(dialog.m_nInviteSeq);
    if (name == "ReferSeq") return std::to_string(dialog.m_nReferSeq);
    if (name == "MovedToLocation") {
        // This platform's own target first (RejectCall), else the operator's.
        if (!m_sPlatformRedirect.empty()) return m_sPlatformRedirect;
        std::lock_guard<std::mutex> hold(m_RedirectMutex);
        return m_sRedirectAddress;
    }
    if (name == "Random") return std::to_string(TarnUtils::RandomId());
    if (name == "RemoteUri") return dialog.m_sRemoteUri;
    if (name == "LocalUri") return dialog.m_sLocalUri;
    // The five characters of ";tag=" are skipped, so "<sip:a@b>;tag=77" gives "77". Without a tag
    // the whole URI is returned.
    if (name == "LocalTag") {
        const size_t tag = dialog.m_sLocalUri.find(";tag=");
        return tag == std::string::npos ? dialog.m_sLocalUri : dialog.m_sLocalUri.substr(tag + 5);
    }
    if (name == "Expires") return std::to_string(dialog.m_nExpires);
    if (name == "SipContact") return StripTag(dialog.m_sContact) + ";transport=" + (overTcp ? "tcp" : "udp");
    if (name == "ErrorMsgSeq") return std::to_string(dialog.m_nErrorSeq);
    // Works on a copy: "<sip:bob@host>;tag=9" loses its tag, then its brackets, and gives
    // "sip:bob@host". A URI that does not begin with '<' loses only the tag.
    if (name == "RemoteUriNoTag") {
        std::string uri = dialog.m_sRemoteUri;
        const size_t tag = uri.find(";tag=");
        if (tag != std::string::npos) uri.erase(tag);
        uri = Trim(uri);
        if (!uri.empty() && uri.front() == '<' && uri.size() >= 2) uri = uri.substr(1, uri.size() - 2);
        return uri;
    }
    if (name == "Via") return dialog.m_sVia;
    if (name == "Target") return dialog.m_sTarget;
    if (name == "TargetAck") return StripEverything(dialog.m_sTarget);
    if (name == "ReferTo") return dialog.m_sReferTo;
    return "";
}

// A TCP client decides for TCP even when its handler is missing. The result is then 0, which
// SystemValue turns into an empty OurPort.
int PlatformSip::OurPort() const {
    if (m_pTcpClient != nullptr) return m_pTcpHandler != nullptr ? m_pTcpHandler->GetPort() : 0;
    return m_pUdpHandler != nullptr ? m_pUdpHandler->GetPort() : 0;
}

// Makes a whole header line with its CRLF. The branch text follows the port directly, so
// MakeBranch has to supply the separating semicolon.
std::string PlatformSip::NewVia(const std::string& ourIp) const {
    return std::string("Via: SIP/2.0/") + (m_pTcpClient != nullptr ? "TCP " : "UDP ") + ourIp + ":" +
           std::to_string(OurPort()) + MakeBranch() + "\r\n";
}

bool PlatformSip::SendTemplate(int row, bool retransmit) {
    return SendPacket(SubstituteTokens(SipTemplates::Get(row)), m_Dialog.m_sReplyHost, retransmit);
}

// The records below are changed only when SendOn returns true, so a message that was held back
// does not replace the last one sent.
bool PlatformSip::SendPacket(const std::string& text, const std::string& host, bool retransmit) {
    // A request goes to the reply address (the route set, the far end's
    // Contact); an answer goes back where its request's top Via says, in
    // and out of a dialog (RFC 3261 18.2.2), never to a Contact or a route.
    std::string to = host;
    int port = m_Dialog.m_nReplyPort;
    const bool answer = text.compare(0, 8, "SIP/2.0 ") == 0;
    if (answer) AnswerDestination(SipMessage(text), to, port);
    if (!SendOn(text, to, port, m_Dialog.m_sCallId, retransmit)) return false;
    m_sLastSent = text;
    // An ACK gets no answer of its own, so it must not displace the request that still may get
    // one.
    if (!answer && text.compare(0, 4, "ACK ") != 0) m_sLastRequest = text;
    RememberAnswer(text, to, port);
    return true;
}

// A true result means the message reached the sending step, not that it was delivered: a failed
// TCP send or a missing UDP handler still returns true. An empty Call-ID marks a platform that has
// been cleaned.
bool PlatformSip::SendOn(const std::string& text, const std::string& host, int port, const std::string& callId,
                         bool retransmit) {
    if (callId.empty()) {
        m_pChannel->log(LOG_INFO, "Platform cleaned, will not send packet\n");
        return false;
    }
    if (host.empty()) {
        m_pChannel->log(LOG_INFO, "No destination, will not send packet '%s'\n", text.c_str());
        return false;
    }
    if (!HasTransport()) return false;
    m_pChannel->log(LOG_INFO, "<==(%s)'%s' to '%s:%d', cid '%s'\n", m_pTcpClient != nullptr ? "TCP" : "UDP",
                    text.c_str(), host.c_str(), port, callId.c_str());
    // TCP resends lost data itself, so only UDP messages are recorded for retransmission.
    if (retransmit && m_pTcpClient == nullptr) RecordForRetransmission(text, host, static_cast<unsigned>(port));
    if (m_pTcpClient == nullptr) {
        SipUdpSend(host, port, text);
    } else if (m_pTcpClient->Send(text) != CRV_OK && m_pChannel->GetState() == CS_IN_CALL) {
        m_pChannel->log(LOG_WARNING, "Unable to send SIP/TCP packet, hanging up\n");
        m_pChannel->SubmitClientRequest(CCR_DROP, 0);
    }
    return true;
}

void PlatformSip::SipUdpSend(const std::string& host, int port, const std::string& text) {
    if (m_pUdpHandler == nullptr) {
        m_pChannel->log(LOG_WARNING, "UDP Send with no UDP handler ignored\n");
        return;
    }
    m_pUdpHandler->Send(host, port, text);
}

// Files an answer under the event name of the request it answers: CSeq "102 INVITE" gives
// "SEinvite". A later answer to the same method replaces the earlier one, so a 200 takes the place
// of a 180. An ACK is kept under "SE200ok"; other requests are not kept.
void PlatformSip::RememberAnswer(const std::string& text, const std::string& host, int port) {
    std::string key;
    if (text.compare(0, 8, "SIP/2.0 ") == 0) {
        std::vector<std::string> words;
        for (const std::string& word : TarnUtils::Split(GetHeader(text, "cseq"), ' ')) {
            if (!word.empty()) words.push_back(word);
        }
        if (words.size() == 2) key = "SE" + TarnUtils::ToLower(words[1]);
    } else if (text.compare(0, 4, "ACK ") == 0) {
        key = "SE200ok";
    }
    if (!key.empty()) m_Answers[key] = Answer{text, host, port};
}
