// Framing of a SIP TCP stream: each message ends Content-Length bytes
// after its empty line, the length read from its own header block.
#include <cctype>
#include <cstdlib>

#include "PlatformSip.h"
#include "TarnUtils.h"
#include "TcpClient.h"

namespace {

// The length header of a header block: "Content-Length" or "l", blanks
// before and after the colon allowed. found is false without one; the
// value is -1 when it is not a plain decimal number.
long ContentLength(const std::string& headers, bool& found) {
    found = false;
    for (size_t start = 0; start < headers.size();) {
        size_t end = headers.find("\r\n", start);
        if (end == std::string::npos) end = headers.size();
        size_t colon = headers.find(':', start);
        if (colon != std::string::npos && colon < end) {
            std::string name = headers.substr(start, colon - start);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
            name = TarnUtils::ToLower(name);
            if (name == "content-length" || name == "l") {
                found = true;
                size_t at = colon + 1;
                while (at < end && (headers[at] == ' ' || headers[at] == '\t')) ++at;
                size_t digits = at;
                while (digits < end && isdigit(static_cast<unsigned char>(headers[digits]))) ++digits;
                size_t rest = digits;
                while (rest < end && (headers[rest] == ' ' || headers[rest] == '\t')) ++rest;
                if (digits == at || rest != end || digits - at > 9) return -1;
                return atol(headers.substr(at, digits - at).c_str());
            }
        }
        start = end + 2;
    }
    return 0;
}

}  // namespace

TcpClient::Frame TcpClient::TakeMessage(std::string& buffer, std::string& message, std::string& reason) {
    // Blank lines between messages are keep-alives.
    size_t lead = 0;
    while (buffer.compare(lead, 2, "\r\n") == 0) lead += 2;
    if (lead > 0) buffer.erase(0, lead);
    const size_t blank = buffer.find("\r\n\r\n");
    if (blank == std::string::npos) return Frame::NeedMore;
    bool found = false;
    const long length = ContentLength(buffer.substr(0, blank + 2), found);
    if (length < 0) {
        reason = "unreadable Content-Length";
        return Frame::Refused;
    }
    if (!found && !PlatformSip::GetHeader(buffer.substr(0, blank + 4), "content-type").empty()) {
        reason = "a body without Content-Length";
        return Frame::Refused;
    }
    const size_t total = blank + 4 + static_cast<size_t>(length);
    if (buffer.size() < total) return Frame::NeedMore;
    message = buffer.substr(0, total);
    buffer.erase(0, total);
    return Frame::Message;
}

