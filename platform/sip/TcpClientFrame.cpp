// Framing of a SIP TCP stream: each message ends Content-Length (or "l")
// bytes after its empty line, the length read from its own header block.
#include "LengthFraming.h"
#include "TcpClient.h"

const FramingRule TcpClient::kFraming = {
    "SIP", {"content-length", "l"}, {"content-type", "c"}, TcpClient::kMaxBuffer, TcpClient::kMaxBuffer, true};

TcpClient::Frame TcpClient::TakeMessage(std::string& buffer, std::string& message, std::string& reason) {
    // The framer reads a length folded onto the next line as the message
    // reader (and so UDP) reads it; the message goes on as it came.
    switch (LengthFraming::Take(kFraming, buffer, message, reason)) {
        case LengthFraming::Result::Message:
            return Frame::Message;
        case LengthFraming::Result::Refused:
            return Frame::Refused;
        case LengthFraming::Result::NeedMore:
            break;
    }
    return Frame::NeedMore;
}
