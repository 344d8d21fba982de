/*
 * Binds a session to the channel it owns: the constructor stores the session on the channel, and
 * the destructor deletes the channel unless ReleaseChannel has handed it over. TransactionNew and
 * TransactionEnd reset the per-call flags around the base class's own steps and keep the channel
 * in line with the session. Time-outs go to the client's timer under ids built from the channel
 * number. Channel events are reported onwards as CSTA events, and an external dial request is fed
 * into the channel as digits.
 */
#include "ClassSession.h"

#include "ClassChannel.h"
#include "ClassClient.h"
#include "ClassInstance.h"
#include "CstaManager.h"
#include "ManagerProcess.h"
#include "TarnTimer.h"
#include "VeskLog.h"
#include "platform/Clock.h"

namespace {

constexpr int kSessionAttr = 102;
// Shared by all sessions and atomic, so that sessions made on different threads still get
// different serials; the first one is 1.
std::atomic<long long> g_nSerial{0};

}  // namespace

// Both pointers must be valid, since the channel is already read for the base class and the
// client's log is used here.
ClassSession::ClassSession(ClassClient* client, ClassChannel* channel)
    : VeskSession(client->GetManager(), channel->GetNumber()),
      TarnCounter("ClassSession"),
      m_pClient(client),
      m_pChannel(channel),
      m_nSerial(++g_nSerial) {
    // The way back from a channel to its session, for code that is handed only the channel.
    channel->SetUserAttr(kSessionAttr, this);
    SetTransactionId("");
    m_pClient->GetLog()->log(7101, this, "Constructed ClassSession #%lld at %p for chan at %p\n", m_nSerial,
                             static_cast<void*>(this), static_cast<void*>(channel));
}

ClassSession::~ClassSession() {
    ClassChannel* channel = m_pChannel;
    // Its thread stops first: nothing may run on it with the session half gone.
    delete channel;
    m_pChannel = nullptr;
    // The client must outlive its sessions because its log is used here. The channel is already
    // deleted, so only its address is printed.
    m_pClient->GetLog()->log(7103, this, "Destroyed at %p for chan at %p\n", static_cast<void*>(this),
                             static_cast<void*>(channel));
}

// Ownership passes to the caller. The destructor then deletes a null pointer, which does nothing,
// and the session must cope without a channel from here on.
ClassChannel* ClassSession::ReleaseChannel() {
    ClassChannel* channel = m_pChannel;
    m_pChannel = nullptr;
    return channel;
}

std::string ClassSession::GetAsString() { return "ClassSession " + GetSessionInfo(); }

std::string ClassSession::GetSessionInfo() { return VeskSession::GetSessionInfo() + " cs " + std::to_string(m_nState.load()); }

// Leaves m_nState as it is; TransactionNew sets it back to 0.
void ClassSession::TransactionEnd() {
    m_bUncontrolled = false;
    m_bTerminated = false;
    m_bPeerStarted = false;
    // A limit set during this call must not carry over to the next one on the same channel.
    if (m_pChannel != nullptr) m_pChannel->m_nInactivityLimit = 0;
    m_pClient->GetLog()->log(7109, this, "ClassSession::TransactionEnd\n");
    VeskSession::TransactionEnd();
}

void ClassSession::TransactionNew() {
    m_nState = 0;
    m_bPeerStarted = false;
    if (m_pChannel != nullptr) {
        m_pChannel->SetState(CS_IN_CALL);
        VeskSession::SetLastActivityTime();
        RaiseChannelActivity();
        // The channel gets the id the session holds at this point, before the base class starts
        // the transaction.
        m_pChannel->SetTransactionId(GetTransactionId());
    }
    VeskSession::TransactionNew();
    m_pClient->GetLog()->log(7110, this, "ClassSession::TransactionStart\n");
    m_bUncontrolled = false;
    m_bTerminated = false;
}

void ClassSession::TimeoutExpired(ClassSessionTimeoutType, const std::string&) {
    m_pClient->GetLog()->log(7105, this, "!ClassSession - timeout expired???\n");
}

// The timer id is the channel number times 1000 plus the type: type 3 on channel 7 gives 7003.
// Types must stay below 1000, or they run into the next channel's ids.
void ClassSession::SetTimeout(ClassSessionTimeoutType type, unsigned ms, const std::string& comment) {
    m_pClient->GetLog()->log(7107, this, "Adding timeout type %d, delay %d, com '%s', at %p\n", type,
                             static_cast<int>(ms), comment.c_str(), static_cast<void*>(this));
    m_pClient->GetTimer()->AddTimeout(static_cast<uint64_t>(type) + GetChannelNumber() * 1000ULL, ms, comment, this);
}

void ClassSession::ClearTimeout(ClassSessionTimeoutType type) {
    const uint64_t base = GetChannelNumber() * 1000ULL;
    // Type 1 stands for all types here: on channel 7 it cancels ids 7000 to 7999, the channel's
    // whole block.
    if (type == 1) {
        m_pClient->GetLog()->log(7108, this, "Clearing all timeouts %d\n", type);
        m_pClient->GetTimer()->CancelTimeouts(base, base + 999);
        return;
    }
    m_pClient->GetLog()->log(7107, this, "Clearing timeout %d\n", type);
    m_pClient->GetTimer()->CancelTimeouts(base + type, ~0ULL);
}

// Needs a channel, so callers check first. The time only moves forward, and further calls within
// the same second neither write nor log.
void ClassSession::RaiseChannelActivity() {
    const long now = tarn::plat::Clock::WallSeconds();
    const long was = m_pChannel->m_nActivityTime;
    if (was >= now) return;
    m_pChannel->m_nActivityTime = now;
    m_pChannel->log(LOG_VERBOSE, "Set last activity time to %ld (was %ld) at %ld\n", now, was, now);
}

void ClassSession::SetLastActivityTime() {
    VeskSession::SetLastActivityTime();
    if (m_pChannel != nullptr) RaiseChannelActivity();
}

// An instance named "abc" and channel 7 give "abc_7"; with no channel or instance the name part is
// empty, giving "_7".
std::string ClassSession::GetDevice() const {
    ClassInstance* instance = m_pChannel != nullptr ? m_pChannel->GetInstance() : nullptr;
    return (instance != nullptr ? instance->GetName() : std::string()) + "_" + std::to_string(GetChannelNumber());
}

void ClassSession::SendCstaEvent(int type, const std::vector<std::string>& data) {
    CstaManager* csta = g_pProc != nullptr ? g_pProc->GetCsta() : nullptr;
    if (csta == nullptr) return;
    const std::string device = GetDevice();
    // The caller's data starts at index 3, after these fixed items.
    std::vector<std::string> items = {"", GetTransactionId(), device};
    items.insert(items.end(), data.begin(), data.end());
    csta->SendEvent(type, device, items);
}

// Events that are not listed, or lack the data they need, return early and so skip the closing log
// line.
void ClassSession::ReportCstaEvent(int event) {
    if (m_pChannel == nullptr || g_pProc == nullptr || g_pProc->GetCsta() == nullptr) return;
    ClassChannel* channel = m_pChannel;
    switch (event) {
        case CE_RING:
            SendCstaEvent(1, {GetDevice(), channel->m_sCallingParty, channel->m_sCalledParty});
            break;
        case CE_CONNECTED:
            SendCstaEvent(2, {channel->m_sCallUri, channel->m_sCallingParty, channel->m_sCalledParty});
            break;
        case CE_CALL_ENDED:
            SendCstaEvent(3, {channel->m_sCallUri, channel->m_sCallingParty, channel->m_sCalledParty});
            break;
        case CE_TRANSFER_RESULT:
            if (channel->m_sCallUri.find(".vxml") == std::string::npos) return;
            SendCstaEvent(4, {});
            break;
        case CE_PLAY_FILE_DONE:
            if (channel->m_sCallText.empty()) return;
            SendCstaEvent(6, {channel->m_sCallText});
            break;
        case 27:
            if (channel->m_sCallText.empty()) return;
            SendCstaEvent(5, {channel->m_sCallText});
            break;
        default:
            return;
    }
    channel->log(LOG_INFO, "Reported CSTA event\n");
}

// Each path returns 0, so the result does not tell whether anything was dialled; only the log
// does. Data must hold exactly the transaction id and the digit string.
int ClassSession::ExecuteExternal(const std::string& operation, const std::vector<std::string>& data) {
    VeskLog* log = m_pClient->GetLog();
    log->log(7100, this, "External operation '%s'\n", operation.c_str());
    if (operation != "Dial" || m_pChannel == nullptr) return 0;
    if (data.size() != 2) {
        log->log(7100, this, "!Data size is %d for external dial\n", static_cast<int>(data.size()));
        return 0;
    }
    const std::string transaction = GetTransactionId();
    // Keeps a request meant for another call from dialling into the current one.
    if (data[0] != transaction) {
        log->log(7100, this, "Trans ids '%s'-'%s' don't match, external dialing not done\n", data[0].c_str(),
                 transaction.c_str());
        return 0;
    }
    // Digits still queued from before would otherwise be taken as part of this string.
    m_pChannel->FlushDigitsQueue();
    log->log(7100, this, "Dialing, dtmfstring is '%s'\n", data[1].c_str());
    for (char key : data[1]) {
        int code;
        if (key >= '0' && key <= '9') {
            code = key - '0';
        } else if (key == '*') {
            code = 10;
        } else if (key == '#') {
            code = 11;
        } else {
            // No digit is made up for a character that is none.
            log->log(7100, this, "!'%c' is no digit, skipped\n", key);
            continue;
        }
        // Queued before the event is raised, so that its handling finds the digit. "1*x#" queues
        // 1, 10 and 11, with one event each, and skips the x.
        m_pChannel->AddDigit(static_cast<unsigned char>(code));
        m_pChannel->ProcessEvent(CE_DIGIT_AVAIL);
    }
    return 0;
}
