// libFuzzer target: the MGCP texts the listener reads (transaction ids,
// replies with connection ids and session descriptions, restarts).
#include <cstddef>
#include <cstdint>
#include <string>

#include "BroxMessage.h"
#include "MgcpExchanger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string id = BroxMessage::MgcpTransactionId(text);
    int code = 0;
    bool hasConnection = false;
    std::string connection;
    std::string sdp;
    BroxMessage::ParseMgcpReply(text, code, hasConnection, connection, sdp);
    int failure = 0;
    const std::string restart = MgcpExchanger::RsipTransactionId(text, failure);
    if (restart.size() > 99 || id.size() > 32) __builtin_trap();
    // An unknown transaction: refused, nothing read past the text.
    bool ok = true;
    BroxMessage reply(BroxMessage::PM_MGCP, reinterpret_cast<const char*>(data), static_cast<int>(size), ok);
    return ok && id.empty() ? 1 : 0;
}
