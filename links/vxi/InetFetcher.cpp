/*
 * Routes each channel's HTTP fetches to a wrapper kept for that channel in one mutex-guarded,
 * process-wide state. Install fills the state and starts the pool before it publishes Fetch, so a
 * channel that finds the fetcher finds both ready. Remove withdraws Fetch first, then empties the
 * state and stops the pool; a later Fetch returns CRV_FAILED.
 */
#include "InetFetcher.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "ClassChannel.h"
#include "ClassGlobals.h"
#include "InetWrapper.h"
#include "TarnUtils.h"

namespace {

struct Front {
    std::mutex mutex;
    bool installed = false;
    TarnLog* log = nullptr;
    std::optional<InetSettings> settings;
    std::map<ClassChannel*, std::shared_ptr<InetWrapper>> wrappers;
};


Front& State() {
    static Front front;
    return front;
}

// The channel's wrapper, held for a fetch (null when not installed).
std::shared_ptr<InetWrapper> Hold(ClassChannel* channel) {
    Front& front = State();
    std::lock_guard<std::mutex> hold(front.mutex);
    if (!front.installed) return nullptr;
    // The subscript adds an empty entry for a new channel and the next line fills it through the
    // reference. Both happen under the mutex, so two first fetches on one channel share one
    // wrapper.
    std::shared_ptr<InetWrapper>& wrapper = front.wrappers[channel];
    if (!wrapper) wrapper = std::make_shared<InetWrapper>(front.log, front.settings ? &*front.settings : nullptr);
    return wrapper;
}

}  // namespace

void InetFetcher::Install(TarnLog* log, const InetSettings* settings) {
    Front& front = State();
    {
        std::lock_guard<std::mutex> hold(front.mutex);
        front.installed = true;
        front.log = log;
        front.settings.reset();
        if (settings != nullptr) front.settings = *settings;
    }
    // Started now: the first call's fetch does not wait for the pool's threads.
    InetWrapper::StartPool(log, settings);
    ClassGlobals::m_HttpFetcher = &InetFetcher::Fetch;
}

void InetFetcher::Remove() {
    // No channel fetches through it from here on; fetches under way end
    // (their callers hear of it) as the pool stops.
    if (ClassGlobals::m_HttpFetcher.load() == &InetFetcher::Fetch) ClassGlobals::m_HttpFetcher = nullptr;
    Front& front = State();
    // Takes the wrappers out under the mutex, but lets them go after Shutdown and with the mutex
    // free.
    std::map<ClassChannel*, std::shared_ptr<InetWrapper>> wrappers;
    {
        std::lock_guard<std::mutex> hold(front.mutex);
        front.installed = false;
        wrappers.swap(front.wrappers);
    }
    InetWrapper::Shutdown();
    wrappers.clear();
}

bool InetFetcher::IsInstalled() {
    std::lock_guard<std::mutex> hold(State().mutex);
    return State().installed;
}

// The map alone keeps the returned pointer valid, so it must not be used after Remove.
InetWrapper* InetFetcher::GetWrapper(ClassChannel* channel) { return Hold(channel).get(); }

CRV InetFetcher::Fetch(ClassChannel* channel, const std::string& url, char*& data, int& length,
                       HttpDataCallback callback, void* user, int call) {
    data = nullptr;
    length = 0;
    // This reference keeps the wrapper alive through the call even if Remove drops the map's own.
    const std::shared_ptr<InetWrapper> wrapper = Hold(channel);
    if (wrapper == nullptr) return CRV_FAILED;
    return wrapper->GetHttpData(TarnUtils::s2w(url), data, length, callback, user, call);
}
