#include "ExecutionThread.h"

#include "BroxChannel.h"
#include "CommandABC.h"
#include "Globals.h"
#include "VruLog.h"

namespace {

// Registration lines go to the channel's log when there is a channel.
template <typename... Args>
void ThreadLog(const BroxChannel* channel, VruLog::LogLevel level, const char* format, Args... args) {
    if (channel != nullptr) {
        channel->log(level, format, args...);
    } else if (g_pGlobals != nullptr && g_pGlobals->GetLog() != nullptr) {
        g_pGlobals->GetLog()->log(level, format, args...);
    }
}

const char* EventName(EventAbstr::Event event) { return EventAbstr::GetEventName(event).c_str(); }

}  // namespace

ExecutionThread::ExecutionThread() = default;

ExecutionThread::ExecutionThread(const std::string& name, int /*unused*/)
    : m_sName(name), m_pCurrentCommand(CommandABC::GetCommand(0u)) {}

ExecutionThread::~ExecutionThread() = default;

bool ExecutionThread::Register(EventAbstr::Event event, const std::string& label, BroxChannel* channel) {
    if (label.empty() && event != EventAbstr::E_TIMEOUT_EXP) {
        ThreadLog(channel, VruLog::V_WARNING, "Attempt to register for event without label ignored\n");
        return false;
    }
    auto found = m_Handlers.find(event);
    if (found != m_Handlers.end()) {
        ThreadLog(channel, VruLog::V_INFO, "Thread '%s' - declined to add event pair '%s'-'%s', previous event '%s'\n",
                  m_sName.c_str(), EventName(event), label.c_str(), found->second.c_str());
        return true;
    }
    m_Handlers[event] = label;
    m_nEventCount = static_cast<int>(m_Handlers.size());
    if (channel != nullptr) channel->SetEvtHandler(event, this);
    ThreadLog(channel, VruLog::V_INFO, "Thread '%s' - added event pair '%s'-'%s'.\n", m_sName.c_str(),
              EventName(event), label.c_str());
    return false;
}

bool ExecutionThread::Unregister(EventAbstr::Event event, BroxChannel* channel) {
    auto found = m_Handlers.find(event);
    if (found == m_Handlers.end()) {
        ThreadLog(channel, VruLog::V_WARNING, "Attempting to unregister not registered evnt %s for thread %s\n",
                  EventName(event), m_sName.c_str());
        return true;
    }
    m_Handlers.erase(found);
    m_nEventCount = static_cast<int>(m_Handlers.size());
    if (channel != nullptr) channel->SetEvtHandler(event, nullptr);
    ThreadLog(channel, VruLog::V_INFO, "Thread '%s' - unregistering event '%s'.\n", m_sName.c_str(),
              EventName(event));
    return false;
}

bool ExecutionThread::IsRegistered(EventAbstr::Event event, BroxChannel* channel) const {
    const bool registered = m_Handlers.count(event) != 0;
    ThreadLog(channel, VruLog::V_INFO, "Event '%s' is %s registered\n", EventName(event), registered ? "" : "not");
    return registered;
}

std::string ExecutionThread::GetLabel(EventAbstr::Event event) const {
    auto found = m_Handlers.find(event);
    return found == m_Handlers.end() ? std::string() : found->second;
}

EventAbstr::Event ExecutionThread::GetEvent(unsigned i) const {
    if (i >= m_Handlers.size()) return EventAbstr::E_UNUSED;
    auto it = m_Handlers.begin();
    std::advance(it, i);
    return static_cast<EventAbstr::Event>(it->first);
}

std::string ExecutionThread::GetEventName(unsigned i) const {
    if (i >= m_Handlers.size()) return std::string();
    auto it = m_Handlers.begin();
    std::advance(it, i);
    return it->second;
}

void ExecutionThread::ListEvents(VruLog* log) const {
    if (log == nullptr) return;
    for (const auto& [event, label] : m_Handlers) {
        log->log(VruLog::V_INFO, "Event '%s' - label '%s'\n", EventName(static_cast<EventAbstr::Event>(event)),
                 label.c_str());
    }
}

void ExecutionThread::CleanEvents() {
    m_Handlers.clear();
    m_nEventCount = 0;
}
