/*
 * Turns received bytes into messages and later applies each one to its channel. The constructors
 * parse and report through ok whether the message is usable; ProcessBroxInternal and ProcessMgcp
 * then write the parsed parts into the channel's variables and MGCP members. An MGCP reply carries
 * no channel number, so its constructor finds the channel in a static map guarded by a mutex.
 * MgcpSetChannelTrans must therefore have registered the id before the reply is built, and the
 * lookup removes the entry.
 */
#include "BroxMessage.h"

#include <algorithm>
#include <cstring>

#include "BroxChannel.h"
#include "CommandABC.h"
#include "EngineLog.h"
#include "ThreadABC.h"

// Source of the serial numbers: each constructor takes the current value and raises it, so the
// first message gets 0. m_ref_ctr in contrast counts the messages alive now, because the
// destructor lowers it again.
std::atomic<long> BroxMessage::m_num_max{0};
std::atomic<long> BroxMessage::m_ref_ctr{0};
// Holds plain pointers and owns no channel. A registered channel has to stay alive until its entry
// is used up or cleared, because the lookup works on the pointer after releasing the mutex.
std::map<std::string, BroxChannel*> BroxMessage::m_mMgcpTrans;
std::mutex BroxMessage::m_MgcpTransMutex;

namespace {

constexpr size_t kHeaderFields = 4;
// MGCP transaction ids are at most 9 digits (RFC 3435); a little room.
constexpr size_t kMaxTransactionId = 32;

// A decimal number of a field, 0 when the field holds none; never out of int.
int FieldNumber(const std::string& text) {
    // strtol stops at the first character that is not a digit and saturates on overflow; the clamp
    // then gives -1 for "-57" and 1073741824 for "99999999999".
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return static_cast<int>(std::clamp<long>(value, -1, 1L << 30));
}

// The text up to its first NUL byte.
std::string UpToNul(const char* data, size_t length) {
    const void* nul = std::memchr(data, '\0', length);
    return std::string(data, nul != nullptr ? static_cast<const char*>(nul) - data : length);
}

}  // namespace

BroxMessage::BroxMessage() : TarnCounter("BroxMessage1"), m_nSerial(m_num_max++) { ++m_ref_ctr; }

BroxMessage::BroxMessage(PM_Type type, long long transmission, std::string text)
    : TarnCounter("BroxMessage1"),
      m_Type(type),
      m_nTransmission(transmission),
      m_nSerial(m_num_max++),
      m_sText(std::move(text)) {
    ++m_ref_ctr;
}

BroxMessage::BroxMessage(const char* data, int length, char, bool& ok)
    : TarnCounter("BroxMessage2"), m_nSerial(m_num_max++) {
    // Counted before the early return, because the destructor also runs for a refused message and
    // lowers the counter again.
    ++m_ref_ctr;
    ok = false;
    if (data == nullptr || length <= 0 || length > kMaxLength) return;
    // Keeps the whole datagram with its separators and NUL bytes, unlike the typed constructor,
    // which cuts the text at the first NUL.
    m_sText.assign(data, static_cast<size_t>(length));
    Split(data, length);
    // With fewer than four fields the destination stays 0.
    if (m_Fields.size() >= kHeaderFields) m_nDestination = FieldNumber(m_Fields[3]);
    m_Type = GetField(1) == "Pump" ? PM_STREAM : PM_BROX;
    ok = IsSpecial() || m_Fields.size() >= kHeaderFields;
}

BroxMessage::BroxMessage(PM_Type type, const char* data, int length, bool& ok)
    : TarnCounter("BroxMessage1"), m_Type(type), m_nSerial(m_num_max++) {
    ++m_ref_ctr;
    ok = false;
    // A length of 0 is accepted here, unlike in the datagram constructor: it gives an empty text,
    // which is valid for every type but PM_MGCP.
    if (data == nullptr || length < 0 || length > kMaxLength) return;
    m_sText = UpToNul(data, static_cast<size_t>(length));
    if (type != PM_MGCP) {
        ok = true;
        return;
    }
    const std::string id = MgcpTransactionId(m_sText);
    BroxChannel* channel = id.empty() ? nullptr : MgcpGetChannelTrans(id);
    // Also reached when the id was registered but matches neither gateway of its channel; the
    // entry has been removed in that case too.
    if (channel == nullptr) {
        EngineLogLine(VruLog::V_WARNING, "MGCP transaction '%s' is not found\n", id.c_str());
        return;
    }
    m_nDestination = channel->GetNumber();
    ok = true;
}

BroxMessage::~BroxMessage() { --m_ref_ctr; }

// Fills m_Fields and, for a stream block, m_sPayload. Writing | for the separator,
// "12|Ann|3|40|a||b|" gives the four header fields, then "a", an empty value and "b". An empty
// value between two separators is kept so that later values hold their positions.
void BroxMessage::Split(const char* data, int length) {
    const size_t size = static_cast<size_t>(length);
    size_t start = 0;
    // The header fields first: a stream block's audio after them is raw.
    while (start < size && m_Fields.size() < kHeaderFields) {
        const void* found = std::memchr(data + start, m_MessageSeparator, size - start);
        const size_t end = found != nullptr ? static_cast<const char*>(found) - data : size;
        m_Fields.push_back(UpToNul(data + start, end - start));
        start = found != nullptr ? end + 1 : size;
    }
    if (m_Fields.size() >= 2 && m_Fields[1] == "Pump") {
        // A block with fewer than four fields gets no payload, since its audio could not be told
        // from its header.
        if (m_Fields.size() == kHeaderFields) m_sPayload.assign(data + start, size - start);
        return;
    }
    // Values: the text up to its first NUL, split on the separator; a final
    // separator ends the last value and adds none.
    const std::string rest = UpToNul(data + start, size - start);
    size_t at = 0;
    while (at < rest.size()) {
        // min turns npos, the result when no separator is left, into the end of the text, so the
        // last value needs no separator.
        const size_t end = std::min(rest.find(m_MessageSeparator, at), rest.size());
        m_Fields.push_back(rest.substr(at, end - at));
        at = end + 1;
    }
}

bool BroxMessage::IsSpecial() const {
    const std::string kind = GetField(1);
    return m_Fields.size() >= 2 && (kind == "ping" || kind == "msg");
}

bool BroxMessage::ProcessBroxInternal(const CommandABC* command) {
    BroxChannel* channel = m_pChannel != nullptr ? m_pChannel : ThreadABC::GetChan(m_nDestination);
    if (channel == nullptr || command == nullptr) return false;
    // The option's value is the name of the variable to write, not a value to store. An empty
    // result, or one equal to the option's own name, counts as not given and selects the default
    // name.
    auto name = [&](const char* option, const char* fallback) {
        const std::string raw = command->GetValueWithoutInterpretation(option, channel);
        return raw.empty() || raw == option ? std::string(fallback) : raw;
    };
    // The size is made an int before subtracting, since an unsigned difference would wrap: a
    // "ping" with two fields gives -2, which max raises to 0.
    const int values = std::max(static_cast<int>(m_Fields.size()) - static_cast<int>(kHeaderFields), 0);
    channel->SetVariable(name("Host", "$BROXMsgHost").c_str(), m_sOrigin);
    channel->SetVariable(name("Number", "$BROXMsgNumValues").c_str(), std::to_string(values));
    channel->SetVariable(name("FromChannel", "$BROXMsgFromChannel").c_str(), std::to_string(FieldNumber(GetField(2))));
    channel->SetVariable(name("FromName", "$BROXMsgFromName").c_str(), GetField(1));
    const std::string valuesOption = command->GetValueWithoutInterpretation("Values", channel);
    // Guards the values only: on a mismatch the four variables above are already set and the
    // method still returns true.
    if (FieldNumber(GetField(3)) == m_nDestination) {
        const std::vector<std::string> names = CommandABC::Split(valuesOption, ':');
        // Names and values pair up by position and the surplus of either side is dropped. An empty
        // name skips its value: names a, empty, c with values 1, 2, 3 set a to 1 and c to 3.
        for (size_t i = 0; i < names.size() && kHeaderFields + i < m_Fields.size(); ++i) {
            if (names[i].empty()) continue;
            channel->SetVariable(names[i].c_str(), m_Fields[kHeaderFields + i]);
        }
    } else {
        channel->log(VruLog::V_WARNING, "Channel number mismatch on receive : %d-%d\n", FieldNumber(GetField(3)),
                     m_nDestination);
    }
    channel->log(VruLog::V_INFO, "%s",
                 ("Incoming msg: #" + GetField(0) + " h '" + m_sOrigin + "' c " + GetField(2) + " name '" +
                  GetField(1) + "' v '" + valuesOption + "'\n")
                     .c_str());
    return true;
}

void BroxMessage::ParseMgcpReply(const std::string& text, int& code, bool& hasConnection, std::string& connection,
                                 std::string& sdp) {
    code = static_cast<int>(std::clamp<long>(std::strtol(text.c_str(), nullptr, 10), -1, 1L << 30));
    const size_t conn = text.find("I:");
    hasConnection = conn != std::string::npos;
    connection.clear();
    if (hasConnection) {
        size_t start = conn + 2;
        while (start < text.size() && text[start] == ' ') ++start;
        const size_t end = std::min(text.find_first_of(" \r\n", start), text.size());
        connection = text.substr(start, end - start);
    }
    const size_t description = text.find("v=");
    sdp = description == std::string::npos ? std::string() : text.substr(description);
}

bool BroxMessage::ProcessMgcp(const CommandABC*) {
    BroxChannel* channel = m_pChannel != nullptr ? m_pChannel : ThreadABC::GetChan(m_nDestination);
    if (channel == nullptr) return false;
    bool hasConnection = false;
    std::string connection;
    std::string sdp;
    // The code goes straight into the channel, so it is updated even when the method returns false
    // below.
    ParseMgcpReply(m_sText, channel->m_nMgcpCode, hasConnection, connection, sdp);
    if (hasConnection) {
        // MgcpGetChannelTrans set the gateway when the reply was matched to its transaction; it
        // decides which of the two connection ids this one is.
        if (channel->m_nMgcpGateway == 1) {
            channel->m_sMgcpConn1 = connection;
        } else if (channel->m_nMgcpGateway == 2) {
            channel->m_sMgcpConn2 = connection;
        } else {
            channel->log(VruLog::V_WARNING, "MGCP msg conn id '%s' from undetermined '%s'\n", connection.c_str(),
                         m_sOrigin.c_str());
            return false;
        }
    }
    // A reply without a description leaves the one from an earlier reply in place.
    if (!sdp.empty()) channel->m_sMgcpSdp = sdp;
    return true;
}

// For "200 57 OK" the blanks are at 3 and 6, so the id is the two characters from 4 on, "57". The
// id must be followed by a blank or line end; "200 57" alone yields an empty string.
std::string BroxMessage::MgcpTransactionId(const std::string& text) {
    const size_t first = text.find(' ');
    if (first == std::string::npos) return std::string();
    const size_t second = text.find_first_of(" \r\n", first + 1);
    if (second == std::string::npos) return std::string();
    const std::string id = text.substr(first + 1, second - first - 1);
    return id.size() <= kMaxTransactionId ? id : std::string();
}

void BroxMessage::MgcpSetChannelTrans(BroxChannel* channel, const std::string& id) {
    if (channel == nullptr) return;
    channel->log(VruLog::V_INFO, "Registered trans id '%s' for channel %d at %p\n", id.c_str(), channel->GetNumber(),
                 static_cast<void*>(channel));
    std::lock_guard<std::mutex> hold(m_MgcpTransMutex);
    // Registering an id again replaces the channel stored for it.
    m_mMgcpTrans[id] = channel;
}

BroxChannel* BroxMessage::MgcpGetChannelTrans(const std::string& id) {
    BroxChannel* channel = nullptr;
    {
        std::lock_guard<std::mutex> hold(m_MgcpTransMutex);
        auto found = m_mMgcpTrans.find(id);
        if (found == m_mMgcpTrans.end()) {
            EngineLogLine(VruLog::V_WARNING, "Unable to resolved channel number from trans '%s'\n", id.c_str());
            return nullptr;
        }
        channel = found->second;
        // Found and erased under one lock, so only one reply can claim a transaction.
        m_mMgcpTrans.erase(found);
    }
    const int number = FieldNumber(id);
    // Compares the id as a number with the channel's two pending transactions and leaves the
    // result in the channel for ProcessMgcp. An id of nine digits stays below the clamp in
    // FieldNumber, so it is compared unchanged.
    channel->m_nMgcpGateway = number == channel->m_nMgcpTrans1 ? 1 : number == channel->m_nMgcpTrans2 ? 2 : 0;
    if (channel->m_nMgcpGateway == 0) {
        channel->log(VruLog::V_WARNING, "Unable to resolve gateway from trans'%s'\n", id.c_str());
        return nullptr;
    }
    channel->log(VruLog::V_INFO, "Resolved channel number %d, gateway %s from trans '%s'\n", channel->GetNumber(),
                 channel->m_nMgcpGateway == 1 ? "First" : "Second", id.c_str());
    return channel;
}

size_t BroxMessage::MgcpTransactionCount() {
    std::lock_guard<std::mutex> hold(m_MgcpTransMutex);
    return m_mMgcpTrans.size();
}

void BroxMessage::ClearMgcpTransactions() {
    std::lock_guard<std::mutex> hold(m_MgcpTransMutex);
    m_mMgcpTrans.clear();
}
