/*
 * Keeps what the applications of the process share and what one application needs for its state: a
 * single table of local state machine rows, counted by living applications, and per object a
 * status, a local state and an error reason. AddLocalEvent fills the table; HandleLocalEvent finds
 * a row, moves the application to the row's next state and then runs its handler. The table's
 * std::mutex is not recursive, so it must be released before anything that takes it again, such as
 * a handler that adds rows or PrintLocalSM. The last application destroyed empties the table.
 */
#include "AppBaseABC.h"

#include "CommandABC.h"
#include "Globals.h"
#include "VruLog.h"

std::atomic<bool> AppBaseABC::m_bStaticsInitialized{false};
std::atomic<int> AppBaseABC::m_nBuildNumber{0};
void* AppBaseABC::m_stream_parm = nullptr;
std::atomic<int> AppBaseABC::m_ref_ctr{0};
std::mutex AppBaseABC::m_LocalSMMutex;
std::map<int, AppBaseABC::LocalSMEntry> AppBaseABC::m_local_sm;

namespace {
// Events must stay below this factor or slots of different states collide: state 3 with event 1005
// would give 4005, the slot of state 4 with event 5.
constexpr int kStateFactor = 1000;
constexpr int kAnyState = 2;     // rows of state 2 apply in every state
constexpr int kDefaultEvent = 1; // a state's row for event 1 covers its other events

VruLog* EngineLog() { return g_pGlobals != nullptr ? g_pGlobals->GetLog() : nullptr; }
}  // namespace

AppBaseABC::AppBaseABC(BroxChannel* channel)
    : m_pChannel(channel), m_pLog(channel != nullptr ? channel->GetLog() : nullptr) {
    // The shared table lives while any application does: the counter is
    // taken under the table's mutex so that a last application going away
    // and a new one coming never race over it.
    std::lock_guard<std::mutex> hold(m_LocalSMMutex);
    ++m_ref_ctr;
    m_nBuildNumber = Globals::m_nBuildNumber;
}

AppBaseABC::~AppBaseABC() {
    {
        std::lock_guard<std::mutex> hold(m_LocalSMMutex);
        // Only the last application clears the table: others may still be
        // reading it on their workers.
        if (--m_ref_ctr == 0) {
            m_local_sm.clear();
            // Lowered together with the clearing, so that an application made later can tell that
            // the table has to be filled again.
            m_bStaticsInitialized = false;
        }
    }
    m_pChannel = nullptr;
}

const char* AppBaseABC::GetStatusName(int status) {
    switch (status) {
        case Unused: return "Unused";
        case NotReady: return "NotReady";
        case OnHook: return "OnHook";
        case OffHook: return "OffHook";
        case Operation: return "Operation";
        case ProviderError: return "ProviderError";
        default: return "Unknown";
    }
}

const std::string AppBaseABC::GetAppStatus() const { return GetStatusName(m_nStatus.load()); }

void AppBaseABC::SetErrorReason(const std::string& reason) {
    std::lock_guard<std::mutex> hold(m_ErrorReasonMutex);
    m_sErrorReason = reason;
}

// Swapping with an empty string reads and clears the reason in one step under the mutex, so one
// reason is never handed out twice.
std::string AppBaseABC::TakeErrorReason() {
    std::lock_guard<std::mutex> hold(m_ErrorReasonMutex);
    std::string reason;
    reason.swap(m_sErrorReason);
    return reason;
}

void AppBaseABC::AddLocalEvent(LocalState state, LocalEvent event, LocalHandler handler, LocalState next) {
    LocalSMEntry entry;
    entry.state = state;
    entry.event = event;
    entry.handler = handler;
    entry.next = next;
    std::lock_guard<std::mutex> hold(m_LocalSMMutex);
    m_local_sm[static_cast<int>(state) * kStateFactor + static_cast<int>(event)] = entry;
}

size_t AppBaseABC::LocalSMSize() {
    std::lock_guard<std::mutex> hold(m_LocalSMMutex);
    return m_local_sm.size();
}

// The first hit wins, from the most specific row to the least: in state 3, event 7 tries 3007,
// then 2007, then 3001. The row is copied out, so it stays usable after the mutex is released,
// even if the table changes meanwhile.
bool AppBaseABC::HandleLocalEvent(LocalEvent event) {
    const int state = m_LocalState;
    LocalSMEntry entry;
    bool found = false;
    {
        std::lock_guard<std::mutex> hold(m_LocalSMMutex);
        const int keys[] = {state * kStateFactor + event, kAnyState * kStateFactor + event,
                            state * kStateFactor + kDefaultEvent};
        for (int key : keys) {
            auto it = m_local_sm.find(key);
            if (it != m_local_sm.end()) {
                entry = it->second;
                found = true;
                break;
            }
        }
    }
    if (!found) {
        if (m_pChannel != nullptr) m_pChannel->log(VruLog::V_INFO, "Unhandled LST st %d, event %d\n", state, event);
        PrintLocalSM();
        return false;
    }
    // The state moves before the handler runs, so a handler sees the new state and may still set
    // another one.
    if (entry.next != 0) {
        if (m_pChannel != nullptr) {
            m_pChannel->log(VruLog::V_INFO, "Set next state to %d for state %d, event %d\n", entry.next, state, event);
        }
        m_LocalState = static_cast<LocalState>(entry.next);
    }
    // A row without a handler still changes the state above, although the caller gets false.
    if (entry.handler == nullptr) return false;
    entry.handler(this);  // outside the table's mutex: handlers may add rows
    return true;
}

void AppBaseABC::PrintLocalSM() {
    VruLog* log = EngineLog();
    if (log == nullptr) return;
    std::lock_guard<std::mutex> hold(m_LocalSMMutex);
    for (const auto& [key, entry] : m_local_sm) {
        log->log(VruLog::V_INFO, "LSME: %4d - st %d, ev %d, ns %d\n", key, entry.state, entry.event, entry.next);
    }
}

void AppBaseABC::StreamCallState(BroxChannel::StreamCallPhase phase, const char* text) {
    const int number = m_pChannel != nullptr ? m_pChannel->GetNumber() : 0;
    if (m_pChannel != nullptr) {
        m_pChannel->log(VruLog::V_VERBOSE, "Streaming state %d data at %p, addr '%s', chan_num %d-%d\n",
                        static_cast<int>(phase), static_cast<const void*>(text), BroxChannel::GetStreamAddress().c_str(),
                        BroxChannel::GetStreamNumber(), number);
    }
    // The phase is logged even for a channel that is not streamed; only the data stops here. A
    // null text goes on with length 0.
    if (!BroxChannel::IsStreamed(number) || m_pChannel == nullptr) return;
    BroxChannel::StreamData(text, text != nullptr ? static_cast<int>(std::string(text).size()) : 0, phase);
}

void AppBaseABC::Replace(std::string& text, const std::string& sought, const std::string& replacement) {
    CommandABC::Replace(text, sought, replacement);
}
