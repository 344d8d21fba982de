/*
 * Keeps a script thread's handlers in a vector sorted by event number, so a lookup is a binary
 * search and an event has at most one label. Register and Unregister change the vector, set
 * m_nEventCount to its new size and pass the change to the channel through SetEvtHandler. Nothing
 * here takes a lock, so callers must order their own access to one object.
 */
#include "ExecutionThread.h"

#include <algorithm>

#include "BroxChannel.h"
#include "CommandABC.h"
#include "Globals.h"
#include "VruLog.h"

namespace {

// Registration lines go to the channel's log when there is a channel.
template <typename... Args>
void ThreadLog(const BroxChannel* channel, VruLog::LogLevel level, const char* format, Args... args) {
    // The channel's log comes first, then the global one; with neither, the line is dropped.
    if (channel != nullptr) {
        channel->log(level, format, args...);
    } else if (g_pGlobals != nullptr && g_pGlobals->GetLog() != nullptr) {
        g_pGlobals->GetLog()->log(level, format, args...);
    }
}

// The pointer stays valid after the return because GetEventName refers to strings that are never
// freed.
const char* EventName(EventAbstr::Event event) { return EventAbstr::GetEventName(event).c_str(); }

// Whether ThreadLog writes a line of level (a channel's own level filters
// before the arguments are made).
bool ThreadLogs(const BroxChannel* channel, VruLog::LogLevel level) {
    return channel == nullptr || level <= channel->GetLogLevel();
}

}  // namespace

ExecutionThread::ExecutionThread() = default;

ExecutionThread::ExecutionThread(const std::string& name, int /*unused*/)
    : m_sName(name), m_pCurrentCommand(CommandABC::GetCommand(0u)) {}

ExecutionThread::~ExecutionThread() = default;

ExecutionThread::Handlers::const_iterator ExecutionThread::LowerBound(int event) const {
    // With events 4, 9 and 11 held, 9 finds its own pair, 10 finds the pair of 11, and 12 gives
    // end().
    return std::lower_bound(m_Handlers.begin(), m_Handlers.end(), event,
                            [](const auto& pair, int wanted) { return pair.first < wanted; });
}

ExecutionThread::Handlers::const_iterator ExecutionThread::Find(int event) const {
    const auto at = LowerBound(event);
    // The equality test is needed because LowerBound also stops at the next larger event.
    return at != m_Handlers.end() && at->first == event ? at : m_Handlers.end();
}

bool ExecutionThread::Register(EventAbstr::Event event, const std::string& label, BroxChannel* channel) {
    // A timeout may have an empty label; GetLabel then returns "" as if nothing were registered,
    // and only HasEvent tells the two apart.
    if (label.empty() && event != EventAbstr::E_TIMEOUT_EXP) {
        ThreadLog(channel, VruLog::V_WARNING, "Attempt to register for event without label ignored\n");
        return false;
    }
    const auto at = LowerBound(event);
    // Returns before SetEvtHandler, so a duplicate leaves the channel's handler untouched as well.
    if (at != m_Handlers.end() && at->first == event) {
        if (ThreadLogs(channel, VruLog::V_INFO)) {
            ThreadLog(channel, VruLog::V_INFO,
                      "Thread '%s' - declined to add event pair '%s'-'%s', previous event '%s'\n", m_sName.c_str(),
                      EventName(event), label.c_str(), at->second.c_str());
        }
        return true;
    }
    // Inserting at the lower bound keeps the order that the searches rely on. The iterator must
    // not be used after this.
    m_Handlers.emplace(at, event, label);
    m_nEventCount = static_cast<int>(m_Handlers.size());
    if (channel != nullptr) channel->SetEvtHandler(event, this);
    if (ThreadLogs(channel, VruLog::V_INFO)) {
        ThreadLog(channel, VruLog::V_INFO, "Thread '%s' - added event pair '%s'-'%s'.\n", m_sName.c_str(),
                  EventName(event), label.c_str());
    }
    return false;
}

bool ExecutionThread::Unregister(EventAbstr::Event event, BroxChannel* channel) {
    const auto found = Find(event);
    if (found == m_Handlers.end()) {
        ThreadLog(channel, VruLog::V_WARNING, "Attempting to unregister not registered evnt %s for thread %s\n",
                  EventName(event), m_sName.c_str());
        return true;
    }
    // Erasing invalidates found, so the lines below work from event alone.
    m_Handlers.erase(found);
    m_nEventCount = static_cast<int>(m_Handlers.size());
    if (channel != nullptr) channel->SetEvtHandler(event, nullptr);
    if (ThreadLogs(channel, VruLog::V_INFO)) {
        ThreadLog(channel, VruLog::V_INFO, "Thread '%s' - unregistering event '%s'.\n", m_sName.c_str(),
                  EventName(event));
    }
    return false;
}

bool ExecutionThread::IsRegistered(EventAbstr::Event event, BroxChannel* channel) const {
    const bool registered = HasEvent(event);
    ThreadLog(channel, VruLog::V_INFO, "Event '%s' is %s registered\n", EventName(event), registered ? "" : "not");
    return registered;
}

std::string ExecutionThread::GetLabel(EventAbstr::Event event) const {
    const auto found = Find(event);
    return found == m_Handlers.end() ? std::string() : found->second;
}

// Positions shift on removal: with 4, 9 and 11 held, removing 4 makes index 0 give 9.
EventAbstr::Event ExecutionThread::GetEvent(unsigned i) const {
    if (i >= m_Handlers.size()) return EventAbstr::E_UNUSED;
    return static_cast<EventAbstr::Event>(m_Handlers[i].first);
}

std::string ExecutionThread::GetEventName(unsigned i) const {
    if (i >= m_Handlers.size()) return std::string();
    return m_Handlers[i].second;
}

void ExecutionThread::ListEvents(VruLog* log) const {
    if (log == nullptr) return;
    for (const auto& [event, label] : m_Handlers) {
        log->log(VruLog::V_INFO, "Event '%s' - label '%s'\n", EventName(static_cast<EventAbstr::Event>(event)),
                 label.c_str());
    }
}

// Takes no channel and so makes no SetEvtHandler call; Unregister is the way to clear the
// channel's entry too.
void ExecutionThread::CleanEvents() {
    m_Handlers.clear();
    m_nEventCount = 0;
}
