// A message between services: its type, the session it is for (stamped
// with the receiver's session when it is delivered), a payload of items
// joined by PayloadDelimiter, where it comes from and the capabilities it
// asks for (the first names the kind of peer it goes to).
#pragma once

#include <string>
#include <vector>

#include "CorewellTypes.h"

class COREWELL_API ManagerMsg {
public:
    static const char PayloadDelimiter;

    // The session's id (none: empty) and the items as payload.
    ManagerMsg(int type, const VeskSession* session, const std::vector<std::string>* items = nullptr);
    ManagerMsg(int type, const std::string& sessionId, const std::string& payload);
    ManagerMsg(const ManagerMsg&) = default;
    ManagerMsg& operator=(const ManagerMsg&) = default;

    // "type <t> session '<id>' from '<source>' payload '<payload>'" (the
    // delimiter shown as "|").
    std::string GetAsString() const;
    void SetReqCapabilities(const std::vector<std::string>& capabilities) { m_ReqCapabilities = capabilities; }
    const std::vector<std::string>& GetReqCapabilities() const { return m_ReqCapabilities; }
    // The kind of peer the message goes to: its first requested
    // capability, else "default".
    std::string GetKind() const;
    // The payload split at the delimiter (none for an empty payload).
    std::vector<std::string> GetItems() const;
    void SetItems(const std::vector<std::string>& items);
    size_t GetPayloadLength() const { return m_sPayload.size(); }

    int m_nType;
    std::string m_sSessionId;
    std::string m_sPayload;
    std::string m_sSourceInstance;
    std::string m_sReplyAddress;
    // Stamped when sent (process clock, microseconds); for measurements.
    long long m_nSentMicros = 0;

private:
    std::vector<std::string> m_ReqCapabilities;
};
