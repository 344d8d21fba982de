// A message received for a channel: an engine message, an MGCP reply, a
// stream block or an external notice. The receiving service thread builds
// it from the datagram and hands it to the channel
// (BroxChannel::AppendMessage); the channel's waiting command later
// processes it on the channel's worker thread.
//
// Engine datagram: fields each ended by the byte 0x01 (the last one may
// come without it, as the monitor tool sends them): message number, sender
// name ("Pump" marks a stream block), sender channel (the last-block flag
// in a stream block), destination channel, then the values. A stream
// block's audio is the raw rest after the fourth separator.
#pragma once

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "BroxTypes.h"
#include "TarnCounter.h"

class BroxChannel;
class CommandABC;

class BROX_API BroxMessage : public TarnCounter {
public:
    enum PM_Type { PM_UNUSED = 0, PM_BROX = 1, PM_MGCP = 2, PM_STREAM = 3, PM_EXTERNAL = 4 };

    static constexpr char m_MessageSeparator = '\x01';
    // A datagram (and so a message) is never longer than this.
    static constexpr int kMaxLength = 65536;

    BroxMessage();
    BroxMessage(PM_Type type, long long transmission, std::string text = std::string());
    // From a received datagram. ok: a special message ("ping", "msg",
    // recognised by the second field), or at least the four header fields.
    // The separator argument is not used: it is always 0x01.
    BroxMessage(const char* data, int length, char separator, bool& ok);
    // Of a given type; an MGCP reply (type 2) finds its channel through its
    // transaction id (the second word), which is then used up.
    BroxMessage(PM_Type type, const char* data, int length, bool& ok);
    ~BroxMessage() override;
    BroxMessage(const BroxMessage&) = delete;
    BroxMessage& operator=(const BroxMessage&) = delete;

    // What the waiting command does with the message; each returns true
    // when the message was used.
    virtual bool ProcessBroxInternal(const CommandABC* command);
    virtual bool ProcessMgcp(const CommandABC* command);
    virtual bool ProcessExternal(const CommandABC* command) { return true; }
    std::string GetAsString() override { return std::string(); }

    PM_Type GetType() const { return m_Type; }
    long long GetTransmission() const { return m_nTransmission; }
    void SetTransmission(long long number) { m_nTransmission = number; }
    const std::string& GetText() const { return m_sText; }
    const std::string& GetOrigin() const { return m_sOrigin; }
    void SetOrigin(const std::string& origin) { m_sOrigin = origin; }
    const std::string& GetSender() const { return m_sSender; }
    void SetSender(const std::string& sender) { m_sSender = sender; }
    const std::vector<std::string>& GetFields() const { return m_Fields; }
    std::string GetField(size_t i) const { return i < m_Fields.size() ? m_Fields[i] : std::string(); }
    int GetDestination() const { return m_nDestination; }
    long GetSerial() const { return m_nSerial; }
    // "ping" or "msg" in the second field.
    bool IsSpecial() const;
    // A stream block's audio: the raw bytes after the fourth separator.
    const std::string& GetPayload() const { return m_sPayload; }
    bool IsLastBlock() const { return (std::atoi(GetField(2).c_str()) & 1) != 0; }
    // The channel the message was queued on (set by AppendMessage).
    BroxChannel* GetChannel() const { return m_pChannel; }
    void SetChannel(BroxChannel* channel) { m_pChannel = channel; }

    // ---- MGCP transactions ----
    static void MgcpSetChannelTrans(BroxChannel* channel, const std::string& id);
    static BroxChannel* MgcpGetChannelTrans(const std::string& id);
    // The second space-separated word of an MGCP text ("" when there is
    // none or it is longer than a transaction id can be).
    static std::string MgcpTransactionId(const std::string& text);
    static void ClearMgcpTransactions();
    // MGCP transactions still waiting for their replies.
    static size_t MgcpTransactionCount();
    // The parts of an MGCP reply: the code at its start, the connection id
    // after "I:" (up to a blank or a line end; hasConnection false when
    // there is none) and the session description from "v=" on.
    static void ParseMgcpReply(const std::string& text, int& code, bool& hasConnection, std::string& connection,
                               std::string& sdp);

    static std::atomic<long> m_num_max;
    static std::atomic<long> m_ref_ctr;

protected:
    void Split(const char* data, int length);

    PM_Type m_Type = PM_UNUSED;
    long long m_nTransmission = 0;
    long m_nSerial = 0;
    int m_nDestination = 0;
    std::string m_sText;
    std::string m_sOrigin;
    std::string m_sSender;
    std::string m_sPayload;
    std::vector<std::string> m_Fields;
    BroxChannel* m_pChannel = nullptr;

    static std::map<std::string, BroxChannel*> m_mMgcpTrans;
    static std::mutex m_MgcpTransMutex;
};
