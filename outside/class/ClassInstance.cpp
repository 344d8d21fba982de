/*
 * Builds the channels of one configured service, keeps the list of them, and brings the service
 * from starting to ready. AddChannel assembles a channel from the libraries the options name and
 * lists it; Start and AllowCalls then open it for calls. The list is guarded by the instance's
 * mutex, and each channel also carries its own mark of where it is listed, under its own mutex.
 * Where both are needed, the instance's mutex is taken first. Message examiners and the
 * application link hang off the same instance.
 */
#include "ClassInstance.h"

#include <algorithm>
#include <cstdlib>

#include "ClassApplicationLink.h"
#include "ClassChannel.h"
#include "ClassControllerBase.h"
#include "ClassGlobals.h"
#include "ClassVormManager.h"
#include "ClientMessage.h"
#include "PlatformBaseCc.h"
#include "PlatformBaseMedia.h"
#include "PlatformRemote.h"
#include "TarnLog.h"

ClassInstance::ClassInstance(ClassGlobals* globals, const std::string& name)
    : m_pGlobals(globals),
      m_sName(name),
      m_pOwnVormManager(std::make_unique<ClassVormManager>(globals != nullptr ? globals->GetLog() : nullptr, this)) {
    // Set here and not in the initializer list, because this pointer is declared before its owner
    // and would be initialized before the manager exists.
    m_pVormManager = m_pOwnVormManager.get();
}

ClassInstance::~ClassInstance() {
    // The link was given this instance, so it goes while the channels are still listed, and before
    // the lock is taken.
    m_pLink.reset();
    // Channels belong to their makers; they only forget their instance.
    std::lock_guard<std::mutex> hold(m_Mutex);
    for (ClassChannel* channel : m_Channels) {
        {
            std::lock_guard<std::mutex> listed(channel->m_ListedMutex);
            channel->m_pListedIn = nullptr;
        }
        // The instance's mutex is still held and is not recursive, so this call must not come back
        // into a method that takes it.
        channel->DetachFromInstance();
    }
    m_Channels.clear();
}

TarnXercesHelper* ClassInstance::GetConfig() const { return m_pGlobals != nullptr ? m_pGlobals->GetConfig() : nullptr; }

// Without globals every option is empty, so AddChannel touches no library and StartApplicationLink
// makes no link.
std::string ClassInstance::GetOption(const std::string& section, const std::string& key) const {
    return m_pGlobals != nullptr ? m_pGlobals->GetOption(m_sName, section, key) : std::string();
}

// The channel stays in the unique_ptr until everything is in place: each early return deletes it,
// and a half-built channel is never listed.
ClassChannel* ClassInstance::AddChannel(int index) {
    auto channel = std::make_unique<ClassChannel>(this, index);
    const std::string callControl = GetOption("Service", "CallControl");
    const std::string media = GetOption("Service", "Media");
    const std::string controller = GetOption("Service", "Controller");
    TarnLog* log = m_pGlobals != nullptr ? m_pGlobals->GetLog() : nullptr;

    if (callControl == "remote") {
        auto* remote = new PlatformRemote(channel.get());
        channel->CallControlSlot() = remote;
        channel->AdoptPlatform(remote);
    } else if (!callControl.empty()) {
        PlatformFactory factory = m_pGlobals->GetPlatformFactory(callControl);
        if (factory == nullptr) return nullptr;
        PlatformBase* platform = factory(channel.get(), channel->CallControlSlot(), channel->MediaSlot());
        if (platform == nullptr) {
            if (log) log->log(LOG_ERROR, "'%s' made no platform for channel %d\n", callControl.c_str(), index);
            return nullptr;
        }
        channel->AdoptPlatform(platform);
        // Asked only once a platform exists, since InitStatic needs one to run on.
        if (m_pGlobals->FirstUseOf(callControl)) platform->InitStatic();
    }
    if (!media.empty()) {
        PlatformFactory factory = m_pGlobals->GetPlatformFactory(media);
        if (factory == nullptr) return nullptr;
        for (int endpoint = 0; endpoint < ClassChannel::ENDPOINTS; ++endpoint) {
            // An endpoint has no call-control face: it gets a slot of its own.
            PlatformBaseCc* unused = nullptr;
            PlatformBase* platform = factory(channel.get(), unused, channel->EndpointSlot(endpoint));
            if (platform == nullptr) {
                if (log) log->log(LOG_ERROR, "'%s' made no %s endpoint for channel %d\n", media.c_str(),
                                  ClassChannel::EndpointName(endpoint), index);
                return nullptr;
            }
            channel->AdoptPlatform(platform);
            if (m_pGlobals->FirstUseOf(media)) platform->InitStatic();
        }
    }
    if (!controller.empty()) {
        ControllerFactory factory = m_pGlobals->GetControllerFactory(controller);
        if (factory == nullptr) return nullptr;
        channel->SetController(factory(channel.get()));
    }
    // Set before the channel is listed, so whoever finds it through the list already sees it
    // released.
    channel->SetState(CS_RELEASED);
    ClassChannel* made = channel.release();
    AddExistingChannel(made);
    return made;
}

void ClassInstance::AddExistingChannel(ClassChannel* channel) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    std::lock_guard<std::mutex> listed(channel->m_ListedMutex);
    // Adding a channel twice leaves one entry, so a walk offers it once.
    if (channel->m_pListedIn == this) return;
    m_Channels.push_back(channel);
    channel->m_pListedIn = this;
}

// Waits for a walk of the list or an IfListed action on this channel to finish; afterwards neither
// can reach it through this instance. A channel not listed here is left alone.
void ClassInstance::RemoveChannel(ClassChannel* channel) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    std::lock_guard<std::mutex> listed(channel->m_ListedMutex);
    if (channel->m_pListedIn != this) return;
    m_Channels.erase(std::remove(m_Channels.begin(), m_Channels.end(), channel), m_Channels.end());
    channel->m_pListedIn = nullptr;
}

// The lock ends with the return, so the caller must know by other means that the channel lives on.
ClassChannel* ClassInstance::GetChannel(int index) const {
    std::lock_guard<std::mutex> hold(m_Mutex);
    for (ClassChannel* channel : m_Channels) {
        if (channel->GetNumber() == index) return channel;
    }
    return nullptr;
}

bool ClassInstance::PostToFirstChannel(std::function<void(ClassChannel*)> task) {
    // Under the lock: the channel cannot leave (and stop its thread) while
    // the task is handed over.
    std::lock_guard<std::mutex> hold(m_Mutex);
    if (m_Channels.empty()) return false;
    ClassChannel* channel = m_Channels.front();
    channel->Post([channel, task = std::move(task)] { task(channel); });
    return true;
}

// The channel's mutex is read before the check, so the channel must still exist. The action may
// not take the instance's mutex: adding and removing take the two in the opposite order, and the
// threads could block each other.
bool ClassInstance::IfListed(ClassChannel* channel, const std::function<void()>& action) {
    // The channel's flag under the channel's own lock, not the instance's:
    // this runs for every message routed.
    std::lock_guard<std::mutex> listed(channel->m_ListedMutex);
    if (channel->m_pListedIn != this) return false;
    action();
    return true;
}

// take runs with the mutex held, so it must not call GetChannel, GetChannels or anything else here
// that locks it.
bool ClassInstance::FindListed(const std::function<bool(ClassChannel*)>& take) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    for (ClassChannel* channel : m_Channels) {
        if (take(channel)) return true;
    }
    return false;
}

bool ClassInstance::FindListedInTurn(const std::function<bool(ClassChannel*)>& take) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    const size_t count = m_Channels.size();
    for (size_t looked = 0; looked < count; ++looked) {
        // With 4 channels and a start of 3 the order is 3, 0, 1, 2; if 0 is taken, the next walk
        // starts at 1. The remainder also keeps an old start in range after channels left: 5 with
        // 4 channels begins at 1.
        const size_t at = (m_nNextInTurn + looked) % count;
        if (!take(m_Channels[at])) continue;
        m_nNextInTurn = (at + 1) % count;
        return true;
    }
    return false;
}

int ClassInstance::GetNumberOfChannels() const {
    std::lock_guard<std::mutex> hold(m_Mutex);
    return static_cast<int>(m_Channels.size());
}

std::vector<ClassChannel*> ClassInstance::GetChannels() const {
    std::lock_guard<std::mutex> hold(m_Mutex);
    return m_Channels;
}

void ClassInstance::Start() {
    // The exchange lets a single caller through, even when several threads start the instance
    // together.
    if (m_bStarted.exchange(true)) return;
    std::vector<ClassChannel*> channels = GetChannels();
    PlatformBaseCc* callControl = channels.empty() ? nullptr : channels.front()->GetCallControl();
    if (callControl == nullptr) {
        AllowCalls();
        return;
    }
    // The platform reports "Set:System ready" when it is done.
    callControl->FinishInitialization();
}

void ClassInstance::AllowCalls() {
    std::vector<ClassChannel*> channels = GetChannels();
    if (!channels.empty() && channels.front()->GetCallControl() != nullptr) {
        channels.front()->GetCallControl()->AllowCalls();
    }
    // Set before the events go out, so a channel handling CE_CHANNEL_READY already finds the
    // instance ready.
    m_nState = IS_READY;
    // Under the lock: a channel that is leaving (its owner deletes it) is
    // not listed any more and gets nothing.
    std::lock_guard<std::mutex> hold(m_Mutex);
    for (ClassChannel* channel : m_Channels) channel->ProcessEvent(CE_CHANNEL_READY);
}

void ClassInstance::RegisterMessageExaminer(int type, MessageExaminerFn examiner) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    m_Examiners[type] = examiner;
    // Types 0 to 7 are kept in both tables, which must change together: Examine reads only the
    // array for them and only the map for the others.
    if (type >= 0 && type < kFastExaminers) m_FastExaminers[type] = examiner;
}

void ClassInstance::UnregisterMessageExaminer(int type) {
    std::lock_guard<std::mutex> hold(m_Mutex);
    m_Examiners.erase(type);
    if (type >= 0 && type < kFastExaminers) m_FastExaminers[type] = nullptr;
}

// Since the examiner is called after the lookup, one being unregistered on another thread may
// still get a message. CRV_PENDING means that no examiner is registered for the type or that it
// left the message.
CRV ClassInstance::Examine(ClientMessage* message, ClassChannel* channel) {
    const int type = message->GetType();
    MessageExaminerFn examiner = nullptr;
    if (type >= 0 && type < kFastExaminers) {
        examiner = m_FastExaminers[type].load();
    } else {
        std::lock_guard<std::mutex> hold(m_Mutex);
        auto found = m_Examiners.find(type);
        if (found != m_Examiners.end()) examiner = found->second;
    }
    // Called without the lock: an examiner may unregister itself.
    return examiner != nullptr ? examiner(message, channel) : CRV_PENDING;
}

void ClassInstance::StartApplicationLink() {
    const std::string host = GetOption("Application", "Host");
    const int port = atoi(GetOption("Application", "Port").c_str());
    std::lock_guard<std::mutex> hold(m_Mutex);
    // atoi gives 0 for a missing or non-numeric port, which counts as no link configured.
    if (m_pLink || host.empty() || port <= 0) return;
    m_pLink = std::make_unique<ClassApplicationLink>(this, host, port);
}

bool ClassInstance::SendApplicationMessage(const std::string& line) {
    ClassApplicationLink* link = nullptr;
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        link = m_pLink.get();
    }
    // Sent outside the lock, so a slow send holds up no channel work; the pointer stays good
    // because a link, once made, is kept until the destructor.
    return link != nullptr && link->Send(line);
}
