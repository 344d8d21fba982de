// Framing of a SIP TCP stream: each message ends Content-Length (or "l")
// bytes after its empty line, the length read from its own header block.
#include "LengthFraming.h"
#include "TcpClient.h"

namespace {

// A header line folded onto the next (CRLF then a blank) is one line with
// blanks in the fold's place (RFC 3261 7.3.1): the first message's header
// block is written so, at the same length. False when it has no fold.
bool UnfoldHead(std::string& buffer) {
    size_t start = 0;
    while (start < buffer.size() && (buffer[start] == '\r' || buffer[start] == '\n')) ++start;
    const size_t end = buffer.find("\r\n\r\n", start);
    if (end == std::string::npos) return false;
    bool folded = false;
    for (size_t at = buffer.find("\r\n", start); at < end; at = buffer.find("\r\n", at + 2)) {
        if (buffer[at + 2] != ' ' && buffer[at + 2] != '\t') continue;
        buffer[at] = ' ';
        buffer[at + 1] = ' ';
        folded = true;
    }
    return folded;
}

}  // namespace

const FramingRule TcpClient::kFraming = {
    "SIP", {"content-length", "l"}, {"content-type", "c"}, TcpClient::kMaxBuffer, TcpClient::kMaxBuffer, true};

TcpClient::Frame TcpClient::TakeMessage(std::string& buffer, std::string& message, std::string& reason) {
    LengthFraming::Result result = LengthFraming::Take(kFraming, buffer, message, reason);
    // The framer reads each header on its own line: a length folded onto
    // the next line is read again once the head is unfolded, as the message
    // reader (and so UDP) reads it.
    if (result == LengthFraming::Result::Refused && UnfoldHead(buffer)) {
        result = LengthFraming::Take(kFraming, buffer, message, reason);
    }
    switch (result) {
        case LengthFraming::Result::Message:
            return Frame::Message;
        case LengthFraming::Result::Refused:
            return Frame::Refused;
        case LengthFraming::Result::NeedMore:
            break;
    }
    return Frame::NeedMore;
}
