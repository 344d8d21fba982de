// libFuzzer target: what the MRCP simulator reads from its clients, RTSP
// (version 1) and MRCP version 2 messages: the framers and the message
// tools every request goes through.
#include <cstddef>
#include <cstdint>
#include <string>

#include "AppHandler.h"
#include "ClientConnection.h"
#include "MrcpMessage.h"

namespace {

// The results are dropped, since only a crash or a sanitizer report counts. It serves as the
// framers' callback and is also called directly.
void Tools(const std::string& message) {
    MrcpMessage::BodyStart(message);
    for (const char* label : {"CSeq:", "Session:", "Channel-Identifier:", "Content-Type:", "Transport:"})
        MrcpMessage::HeaderValue(message, label);
    // Each text is read under both versions, whichever it was written for.
    for (int version : {1, 2}) {
        MrcpMessage::MrcpPart(message, version);
        MrcpMessage::MrcpHeaders(message, version);
        MrcpMessage::RequestId(message, "SPEAK", version);
        MrcpMessage::IsMethod(message, "SPEAK", version);
        for (const std::string& part : MrcpMessage::BodyParts(message, version)) {
            MrcpMessage::Body(part);
            MrcpMessage::HeaderLines(part);
        }
    }
    for (const std::string& line : MrcpMessage::ParameterLines(message)) {
        std::string name, value;
        MrcpMessage::SplitParameter(line, name, value);
    }
    MrcpMessage::IsVersion2(message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // The first byte chooses where the input is cut into two reads, from 0 to size: 200 with 10
    // bytes gives 200 % 11 = 2.
    const size_t split = size > 0 ? data[0] % (size + 1) : 0;
    ClientConnection connection(nullptr, -1, "");
    // Lives across both reads, so a message cut in two can be completed by the second.
    LengthFraming framing(AppHandler::kFraming);
    for (const std::string& read : {bytes.substr(0, split), bytes.substr(split)}) {
        if (!connection.Frame(read, Tools)) break;
        framing.Append(read);
        if (!AppHandler::Frame(framing, Tools)) break;
    }
    // Reaches the tools even when the framers deliver no message.
    Tools(bytes);
    return 0;
}
