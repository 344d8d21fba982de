// The text helpers of the platform: packet names and bodies, header values,
// URIs and tags, and the pieces the token decoder works with.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <strings.h>

#include "ClassChannel.h"
#include "PlatformSip.h"
#include "SipLog.h"
#include "SipText.h"
#include "TarnUtils.h"

namespace {

std::string Lower(const std::string& text) { return TarnUtils::ToLower(text); }

using sip_text::Trim;

}  // namespace

std::string PlatformSip::GetPacketName(const std::string& packet) {
    const size_t blank = packet.find(' ');
    if (blank == std::string::npos) {
        SipLog(LOG_WARNING, "Unable to get packet type from '%s'\n", packet.c_str());
        return "";
    }
    if (packet.compare(0, blank, "SIP/2.0") != 0) return Lower(packet.substr(0, blank));
    size_t end = packet.find("\r\n", blank);
    const size_t dashes = packet.find("--", blank);
    if (dashes != std::string::npos && (end == std::string::npos || dashes < end)) end = dashes;
    std::string status = packet.substr(blank + 1, end == std::string::npos ? std::string::npos : end - blank - 1);
    status.erase(std::remove_if(status.begin(), status.end(), [](char c) { return c == ' ' || c == '\t'; }),
                 status.end());
    return Lower(status);
}

std::string PlatformSip::GetHeader(const std::string& packet, const std::string& name) {
    const size_t headerEnd = std::min(packet.find("\r\n\r\n"), packet.size());
    for (size_t at = 0; at < headerEnd;) {
        size_t end = packet.find("\r\n", at);
        if (end == std::string::npos) end = packet.size();
        if (end - at > name.size() && strncasecmp(packet.c_str() + at, name.c_str(), name.size()) == 0) {
            size_t colon = at + name.size();
            while (colon < end && (packet[colon] == ' ' || packet[colon] == '\t')) ++colon;
            if (colon < end && packet[colon] == ':') return Trim(packet.substr(colon + 1, end - colon - 1));
        }
        at = end + 2;
    }
    return "";
}

std::string PlatformSip::GetPacketContent(const std::string& packet) {
    char value[101] = {0};
    TarnUtils::ParseElement(value, sizeof(value), packet.c_str(), "content-length:", true, true);
    const long length = atol(value);
    const size_t blank = packet.find("\r\n\r\n");
    if (length <= 0 || blank == std::string::npos) return "";
    return packet.substr(blank + 4, static_cast<size_t>(length));
}

int PlatformSip::GetPort(const std::string& uri) {
    size_t from = uri.find("sip:");
    from = from == std::string::npos ? 0 : from + 4;
    const size_t colon = uri.find(':', from);
    if (colon == std::string::npos) return 5060;
    const size_t semicolon = uri.find(';', from);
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

std::string PlatformSip::GetTag(const std::string& value) {
    const size_t at = value.find(";tag=");
    if (at == std::string::npos) {
        m_pChannel->log(LOG_WARNING, "Unable to find ;tag= in '%s'\n", value.c_str());
        return "";
    }
    const size_t end = value.find_first_of(";>\r\n ", at + 5);
    return value.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
}

std::string PlatformSip::StripBrackets(const std::string& text) {
    std::string result = text;
    result.erase(std::remove_if(result.begin(), result.end(), [](char c) { return c == '<' || c == '>'; }),
                 result.end());
    return result;
}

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
        if (sip != std::string::npos) anchor = sip + 1;
    }
    if (anchor == std::string::npos) anchor = value.find(".com");
    if (anchor == std::string::npos) anchor = value.find(':');
    if (anchor == std::string::npos) {
        m_pChannel->log(LOG_WARNING, "Converting target for ACK - no @ in uri '%s'\n", value.c_str());
        return value;
    }
    size_t start = 0;
    const size_t sip = anchor >= 4 ? value.rfind("sip:", anchor - 1) : std::string::npos;
    if (sip != std::string::npos && sip < anchor) start = sip;
    for (size_t i = start; i < anchor; ++i) {
        if (value[i] == '<' || value[i] == ' ') start = i + 1;
    }
    const size_t end = value.find_first_of("> *", anchor);
    return value.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string PlatformSip::GetVia(const std::string& packet) {
    std::string result;
    size_t at = 0;
    const size_t headerEnd = packet.find("\r\n\r\n");
    while (at < packet.size() && (headerEnd == std::string::npos || at <= headerEnd)) {
        size_t end = packet.find("\r\n", at);
        const std::string line = packet.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.size() >= 4 && Lower(line.substr(0, 4)) == "via:") result += line + "\r\n";
        if (end == std::string::npos) break;
        at = end + 2;
    }
    return result;
}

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
    if (start > line.size()) return "";
    const size_t found = Lower(line).find(Lower(pattern), start);
    return line.substr(start, found == std::string::npos ? std::string::npos : found - start);
}

std::string PlatformSip::MakeBranch() {
    return ";branch=z9hG4bK__" + std::to_string(TarnUtils::RandomId()) + std::to_string(TarnUtils::RandomId());
}

// ---------------------------------------------------------------------------
// Is it a SIP message at all: a request line or status line of version
// SIP/2.0, the headers every message needs, a CSeq that agrees with the
// method, and a Content-Length that is a number no larger than the body.

namespace {

// Header value by full or compact name.
std::string Header(const std::string& packet, const char* name, const char* compact) {
    std::string value = PlatformSip::GetHeader(packet, name);
    if (value.empty() && compact != nullptr) value = PlatformSip::GetHeader(packet, compact);
    return value;
}

bool IsToken(const std::string& text) {
    if (text.empty()) return false;
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || std::string("-.!%*_+`'~").find(static_cast<char>(c)) != std::string::npos;
    });
}

bool AllDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The header block with folded lines joined.
std::string Unfold(const std::string& headers) {
    std::string result;
    for (size_t i = 0; i < headers.size(); ++i) {
        if (headers.compare(i, 2, "\r\n") == 0 && i + 2 < headers.size() &&
            (headers[i + 2] == ' ' || headers[i + 2] == '\t')) {
            result += ' ';
            i += 1;
            continue;
        }
        result += headers[i];
    }
    return result;
}

}  // namespace

std::string PlatformSip::CheckPacket(const std::string& packet) {
    const size_t blank = packet.find("\r\n\r\n");
    if (blank == std::string::npos) return "no end of the header block";
    if (packet.find('\0') < blank) return "zero byte in the headers";
    const std::string headers = Unfold(packet.substr(0, blank + 2));
    const size_t lineEnd = headers.find("\r\n");
    const std::string first = headers.substr(0, lineEnd);
    const std::vector<std::string> words = TarnUtils::Split(first, ' ');
    std::string method;
    if (first.compare(0, 8, "SIP/2.0 ") == 0) {
        if (words.size() < 2 || words[1].size() != 3 || !AllDigits(words[1])) return "bad status code";
        const int code = atoi(words[1].c_str());
        if (code < 100 || code > 699) return "status code out of range";
    } else {
        if (words.size() != 3) return "request line is not three words";
        if (!IsToken(words[0])) return "bad method";
        if (words[2] != "SIP/2.0") return "bad version";
        if (words[1].find(':') == std::string::npos || words[1].find_first_of("<>\"") != std::string::npos) {
            return "bad request URI";
        }
        method = words[0];
    }
    for (const auto& [name, compact] : std::vector<std::pair<const char*, const char*>>{
             {"via", "v"}, {"from", "f"}, {"to", "t"}, {"call-id", "i"}, {"cseq", nullptr}}) {
        if (Header(headers, name, compact).empty()) return std::string("no ") + name + " header";
    }
    const std::vector<std::string> cseq = TarnUtils::Split(Header(headers, "cseq", nullptr), ' ');
    std::vector<std::string> parts;
    for (const auto& part : cseq) {
        if (!part.empty()) parts.push_back(part);
    }
    if (parts.size() != 2 || !AllDigits(parts[0]) || parts[0].size() > 10) return "bad CSeq";
    if (strtoull(parts[0].c_str(), nullptr, 10) > 0x7fffffffULL) return "CSeq number too large";
    if (!method.empty() && parts[1] != method) return "CSeq method differs from the request's";
    const std::string length = Header(headers, "content-length", "l");
    if (!length.empty()) {
        if (!AllDigits(length) || length.size() > 9) return "bad Content-Length";
        if (static_cast<size_t>(atol(length.c_str())) > packet.size() - blank - 4) return "Content-Length beyond the body";
    }
    return "";
}
