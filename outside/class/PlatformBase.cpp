/*
 * Supplies the defaults a platform inherits and the dispatch of platform events. A derived
 * platform overrides what it supports; the rest answers with a neutral result such as CRV_PENDING,
 * 0 or an empty string. An event first gets the layer's own handling, which lets calls in on the
 * ready text, and then goes to the handler registered for its number. That table is shared by all
 * instances in the process.
 */
#include "PlatformBase.h"

#include <map>
#include <mutex>

#include "ClassChannel.h"
#include "ClassInstance.h"

namespace {

std::mutex g_HandlersMutex;
// The map is built on first use, so registering from another file's static initialiser works
// whatever the order. Callers must hold g_HandlersMutex.
std::map<int, PlatformEventHandlerFn>& Handlers() {
    static std::map<int, PlatformEventHandlerFn> handlers;
    return handlers;
}

constexpr const char* kSystemReady = "Set:System ready";

}  // namespace

PlatformBase::PlatformBase(ClassChannel* channel, const std::string& className)
    : TarnCounter(className), m_pChannel(channel) {}

PlatformBase::~PlatformBase() = default;

std::string PlatformBase::GetAsString() {
    return std::string(GetTypeString()) + " on channel " + std::to_string(m_pChannel != nullptr ? m_pChannel->GetNumber() : -1);
}

void PlatformBase::RequestShutdown() {}
std::string PlatformBase::GetStats() { return ""; }
void PlatformBase::CheckIfAlive() {}
const char* PlatformBase::GetVersion() { return ""; }
CRV PlatformBase::HandleTimeout(int, void*) { return CRV_PENDING; }
// Without an override, the platform counts as active whenever its channel was; with no channel the
// time is 0.
long PlatformBase::GetLastActivityTime() { return m_pChannel != nullptr ? m_pChannel->m_nActivityTime.load() : 0; }
int PlatformBase::GetState() { return m_nPlatformState; }
CRV PlatformBase::CheckVitality() { return CRV_OK; }
CRV PlatformBase::ProcessMessage(ClientMessage*) { return CRV_PENDING; }
std::string PlatformBase::GetThreadId(long) { return ""; }
void PlatformBase::RequestStop() {}
void PlatformBase::InitStatic() {}
void PlatformBase::FinishInitialization() {
    // A platform with nothing to set up is ready at once.
    ClassInstance* instance = m_pChannel != nullptr ? m_pChannel->GetInstance() : nullptr;
    // An override that does not call this version has to raise the ready text itself once it is
    // set up, since that text is what triggers AllowCalls below.
    if (instance != nullptr) ProcessPlatformEvent(1, instance, kSystemReady);
}
int PlatformBase::ParsePlatformMsg(const std::string&) { return 0; }
const char* PlatformBase::GetTypeString() { return "Platform"; }
CRV PlatformBase::PeekAtRequest(ClassClientRequest, int, TarnParameters*) { return CRV_PENDING; }

bool PlatformBase::ReturnsAtOnce(ClassClientRequest) const { return false; }
int PlatformBase::RegisterForCalls() { return 0; }
void PlatformBase::AllowCalls() {}
void* PlatformBase::GetMessageItem(int) { return nullptr; }
CRV PlatformBase::SendMsg(TarnParameters*) { return CRV_PENDING; }
int PlatformBase::ObjectExchange(TarnParameters*) { return 0; }
CRV PlatformBase::GetChanData(ChanData, unsigned long&) { return CRV_PENDING; }
CRV PlatformBase::CleanupCall(bool) { return CRV_OK; }
void PlatformBase::ExecutePlatformCmd(const std::vector<std::string>&) {}
bool PlatformBase::EventHook(ClassEvent, std::vector<std::string>&) { return false; }

void PlatformBase::ProcessPlatformEvent(int event, ClassInstance* instance, const std::string& text) {
    // The text must match exactly, while the event number plays no part in this step; it only
    // selects the handler further down.
    if (instance != nullptr && text == kSystemReady) {
        // Calls are let in after the platform has returned: on channel 0's
        // thread when there is one.
        if (!instance->PostToFirstChannel([instance](ClassChannel*) { instance->AllowCalls(); })) {
            // The task could not be posted to a first channel, so calls are let in on the current
            // thread.
            instance->AllowCalls();
        }
    }
    // The handler is copied under the lock and called after its release, so it may itself register
    // or remove handlers without deadlocking.
    PlatformEventHandlerFn handler = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_HandlersMutex);
        auto found = Handlers().find(event);
        if (found != Handlers().end()) handler = found->second;
    }
    if (handler != nullptr) handler(instance, text);
}

void PlatformBase::RegisterPlatformEventHandler(int event, PlatformEventHandlerFn handler) {
    std::lock_guard<std::mutex> hold(g_HandlersMutex);
    // Null removes the entry. Otherwise a new handler replaces the previous one, as each event
    // number has room for one.
    if (handler == nullptr) {
        Handlers().erase(event);
    } else {
        Handlers()[event] = handler;
    }
}
