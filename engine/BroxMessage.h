// A message received for a channel (an engine message, an MGCP reply, a
// stream block or an external notice). The receiving service thread hands
// it to the channel (BroxChannel::AppendMessage); the channel's waiting
// command later processes it on the channel's worker thread.
#pragma once

#include <string>

#include "BroxTypes.h"

class CommandABC;

class BROX_API BroxMessage {
public:
    enum PM_Type { PM_UNUSED = 0, PM_BROX = 1, PM_MGCP = 2, PM_STREAM = 3, PM_EXTERNAL = 4 };

    BroxMessage() = default;
    BroxMessage(PM_Type type, long long transmission, std::string text = std::string())
        : m_Type(type), m_nTransmission(transmission), m_sText(std::move(text)) {}
    virtual ~BroxMessage() = default;
    BroxMessage(const BroxMessage&) = delete;
    BroxMessage& operator=(const BroxMessage&) = delete;

    // What the waiting command does with the message; each returns true
    // when the message was used.
    virtual bool ProcessBroxInternal(const CommandABC* command) { return false; }
    virtual bool ProcessMgcp(const CommandABC* command) { return false; }
    virtual bool ProcessExternal(const CommandABC* command) { return true; }

    PM_Type GetType() const { return m_Type; }
    long long GetTransmission() const { return m_nTransmission; }
    void SetTransmission(long long number) { m_nTransmission = number; }
    const std::string& GetText() const { return m_sText; }
    const std::string& GetOrigin() const { return m_sOrigin; }
    void SetOrigin(const std::string& origin) { m_sOrigin = origin; }
    const std::string& GetSender() const { return m_sSender; }
    void SetSender(const std::string& sender) { m_sSender = sender; }

protected:
    PM_Type m_Type = PM_UNUSED;
    long long m_nTransmission = 0;
    std::string m_sText;
    std::string m_sOrigin;
    std::string m_sSender;
};
