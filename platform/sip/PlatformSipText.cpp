// The text helpers of the platform: packet names and bodies, header values,
// URIs and tags, and the pieces the token decoder works with.
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "ClassChannel.h"
#include "PlatformSip.h"
#include "SipLog.h"
#include "SipText.h"
#include "TarnUtils.h"

namespace {

// Turns SIP text into the pieces other code works with: a packet's name, body and headers, and the
// host, port, tag or bare URI of a header value. Packet-level lookups go through a SipMessage
// built for the call, while URI and tag work is plain string searching. No method here changes a
// member, so calls need no order, but some log through m_pChannel when a search fails. Failure
// mostly shows as an empty string, a default port or the input unchanged.
std::string Lower(const std::string& text) { return TarnUtils::ToLower(text); }

using sip_text::Trim;

}  // namespace

// A request gives its method in lower case, so "INVITE sip:..." becomes "invite". A response gives
// code and reason with the blanks squeezed out, so "SIP/2.0 180 Ringing" becomes "180ringing";
// callers must compare against that joined form.
std::string PlatformSip::GetPacketName(const std::string& packet) {
    const size_t blank = packet.find(' ');
    if (blank == std::string::npos) {
        SipLog(LOG_WARNING, "Unable to get packet type from '%s'\n", packet.c_str());
        return "";
    }
    if (packet.compare(0, blank, "SIP/2.0") != 0) return Lower(packet.substr(0, blank));
    size_t end = packet.find("\r\n", blank);
    // A double dash before the line end also closes the status, so text after it stays out of the
    // name.
    const size_t dashes = packet.find("--", blank);
    if (dashes != std::string::npos && (end == std::string::npos || dashes < end)) end = dashes;
    std::string status = packet.substr(blank + 1, end == std::string::npos ? std::string::npos : end - blank - 1);
    status.erase(std::remove_if(status.begin(), status.end(), [](char c) { return c == ' ' || c == '\t'; }),
                 status.end());
    return Lower(status);
}

std::string PlatformSip::GetHeader(const std::string& packet, const std::string& name) {
    return SipMessage(packet).Header(name);
}

// The body is copied into a string of its own before the temporary SipMessage goes away.
std::string PlatformSip::GetPacketContent(const std::string& packet) { return std::string(SipMessage(packet).Body()); }

int PlatformSip::GetPort(const std::string& uri) {
    // Searching starts behind the scheme, or its own colon would be taken for the one before the
    // port.
    size_t from = uri.find("sip:");
    from = from == std::string::npos ? 0 : from + 4;
    const size_t colon = uri.find(':', from);
    if (colon == std::string::npos) return 5060;
    const size_t semicolon = uri.find(';', from);
    // A colon after the first semicolon belongs to a parameter, so the URI has no port and the SIP
    // default applies.
    if (semicolon != std::string::npos && semicolon < colon) return 5060;
    return TarnUtils::LeadingPort(uri.c_str() + colon + 1, 5060);
}

std::string PlatformSip::GetIpAddr(const std::string& uri) {
    std::string host = uri;
    const size_t sip = host.find("sip:");
    if (sip != std::string::npos) host = host.substr(sip + 4);
    const size_t at = host.find('@');
    if (at != std::string::npos) host = host.substr(at + 1);
    const size_t colon = host.rfind(':');
    const size_t semicolon = host.rfind(';');
    // npos is the largest size_t, so the minimum is whichever separator exists, and npos only when
    // neither does.
    const size_t cut = std::min(colon, semicolon);
    if (cut != std::string::npos) host = host.substr(0, cut);
    if (!host.empty() && host.back() == '>') host.pop_back();
    return host;
}

std::string PlatformSip::StripTag(const std::string& value) {
    size_t start = value.find('<');
    if (start == std::string::npos) start = value.find("sip:");
    if (start == std::string::npos) {
        const size_t open = value.find('"');
        const size_t close = open == std::string::npos ? std::string::npos : value.find('"', open + 1);
        start = close == std::string::npos ? 0 : close + 1;
    }
    std::string uri = value.substr(start);
    const size_t semicolon = uri.find(';');
    if (semicolon != std::string::npos) uri.erase(semicolon);
    return Trim(StripBrackets(uri));
}

// Takes the first ";tag=" anywhere in the value, matching lower case only, and logs a warning when
// there is none. TagParam is the quiet variant that ignores case and looks behind the last
// bracket.
std::string PlatformSip::GetTag(const std::string& value) {
    const size_t at = value.find(";tag=");
    if (at == std::string::npos) {
        m_pChannel->log(LOG_WARNING, "Unable to find ;tag= in '%s'\n", value.c_str());
        return "";
    }
    const size_t end = value.find_first_of(";>\r\n ", at + 5);
    return value.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
}

std::string PlatformSip::TagParam(const std::string& value) {
    // The tag belongs to the header, after the URI's brackets.
    const size_t close = value.rfind('>');
    // Only the search uses the lowered copy; the tag is cut from the original, so its case
    // survives. This relies on lowering keeping every offset.
    const std::string lowered = Lower(value);
    const size_t at = lowered.find(";tag=", close == std::string::npos ? 0 : close);
    if (at == std::string::npos) return "";
    const size_t end = value.find_first_of("; \t\r\n", at + 5);
    return value.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
}

// Replaces an existing tag and keeps the parameters behind it, or appends one:
// "<sip:a@b>;tag=1;x=2" with tag 9 becomes "<sip:a@b>;tag=9;x=2".
std::string PlatformSip::WithTag(const std::string& value, const std::string& tag) {
    const size_t close = value.rfind('>');
    const size_t at = Lower(value).find(";tag=", close == std::string::npos ? 0 : close);
    if (at == std::string::npos) return value + ";tag=" + tag;
    const size_t end = value.find(';', at + 5);
    return value.substr(0, at) + ";tag=" + tag + (end == std::string::npos ? "" : value.substr(end));
}

std::string PlatformSip::StripBrackets(const std::string& text) {
    std::string result = text;
    result.erase(std::remove_if(result.begin(), result.end(), [](char c) { return c == '<' || c == '>'; }),
                 result.end());
    return result;
}

// Without a proper pair, or with the closing bracket first, the text comes back unchanged;
// ParseUri instead returns an empty string for a bracket left open.
std::string PlatformSip::StripUpToBrackets(const std::string& text) {
    const size_t open = text.find('<');
    const size_t close = text.find('>');
    if (open == std::string::npos || close == std::string::npos || close < open) return text;
    return text.substr(open + 1, close - open - 1);
}

std::string PlatformSip::ParseUri(const std::string& text) {
    const size_t open = text.find('<');
    if (open == std::string::npos) return text;
    const size_t close = text.find('>', open);
    if (close == std::string::npos) {
        m_pChannel->log(LOG_WARNING, "Unable to parse uri '%s'\n", text.c_str());
        return "";
    }
    return text.substr(open + 1, close - open - 1);
}

std::string PlatformSip::StripEverything(const std::string& value) {
    size_t anchor = value.find('@');
    if (anchor == std::string::npos) {
        const size_t sip = value.find("sip:");
        // One past the scheme's start, so that the backward search and the loop below still see
        // the scheme as lying before the anchor.
        if (sip != std::string::npos) anchor = sip + 1;
    }
    if (anchor == std::string::npos) anchor = value.find(".com");
    if (anchor == std::string::npos) anchor = value.find(':');
    if (anchor == std::string::npos) {
        m_pChannel->log(LOG_WARNING, "Converting target for ACK - no @ in uri '%s'\n", value.c_str());
        return value;
    }
    size_t start = 0;
    // Four characters must fit before the anchor for a scheme to be there; the check also keeps
    // anchor - 1 from wrapping at zero.
    const size_t sip = anchor >= 4 ? value.rfind("sip:", anchor - 1) : std::string::npos;
    if (sip != std::string::npos && sip < anchor) start = sip;
    // Moves the start behind the last bracket or blank before the anchor, which drops a display
    // name when no scheme was found.
    for (size_t i = start; i < anchor; ++i) {
        if (value[i] == '<' || value[i] == ' ') start = i + 1;
    }
    const size_t end = value.find_first_of("> *", anchor);
    return value.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string PlatformSip::GetVia(const std::string& packet) { return GetVia(SipMessage(packet)); }

std::string PlatformSip::GetVia(const SipMessage& packet) {
    std::string result;
    for (const std::string& line : packet.Lines("via")) result += line + "\r\n";
    return result;
}

// An empty from means the beginning of the text. A missing delimiter gives an empty string, the
// same as two delimiters with nothing between them.
std::string PlatformSip::GetSubstring(const std::string& text, const std::string& from, const std::string& to) {
    size_t start = 0;
    if (!from.empty()) {
        const size_t found = text.find(from);
        if (found == std::string::npos) return "";
        start = found + from.size();
    }
    const size_t end = text.find(to, start);
    if (end == std::string::npos) return "";
    return text.substr(start, end - start);
}

std::string PlatformSip::ConvertDecoded(int code, const std::string& value) {
    if (code == 1 && value.size() >= 2 && value.front() == '<' && value.back() == '>') {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

std::string PlatformSip::ReturnToPattern(size_t start, const std::string& pattern, const std::string& line) {
    if (pattern.empty()) return line;
    // substr throws when its start lies beyond the end, so this case is answered first; a start
    // equal to the size is valid and gives an empty string.
    if (start > line.size()) return "";
    const size_t found = Lower(line).find(Lower(pattern), start);
    return line.substr(start, found == std::string::npos ? std::string::npos : found - start);
}

std::string PlatformSip::MakeBranch() {
    // The leading semicolon lets the result be appended straight to a Via value. z9hG4bK is the
    // prefix RFC 3261 requires of branches that are unique per transaction.
    return ";branch=z9hG4bK__" + std::to_string(TarnUtils::RandomId()) + std::to_string(TarnUtils::RandomId());
}

std::string PlatformSip::CheckPacket(const std::string& packet) { return SipMessage(packet).Problem(); }
