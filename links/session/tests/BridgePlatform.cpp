// A platform for the session link's tests, loaded by name as "bridgerec":
// it notes every request the layer hands it as "R<code>(item|item)[modifier]"
// and the operations called on it directly, with "!" when off the
// channel's thread. Requests 4, 15 and 32 go on to the layer (it waits for
// calls and delivers passed-through events); the rest stop here.
#include <mutex>
#include <string>
#include <vector>

#include "BridgePlatform.h"
#include "ClassChannel.h"
#include "TarnParameters.h"

std::string BridgePlatform::Items(const TarnParameters* params) {
    if (params == nullptr) return "-";
    std::string text;
    for (size_t i = 0; i < params->m_Items.size(); ++i) text += (i == 0 ? "" : "|") + params->m_Items[i];
    return text;
}

void BridgePlatform::Note(const std::string& note) {
    const bool off = m_pChannel != nullptr && !m_pChannel->IsChannelThread();
    std::lock_guard<std::mutex> hold(m_Mutex);
    m_Notes.push_back(note + (off ? "!" : ""));
}

std::string BridgePlatform::GetStats() {
    std::lock_guard<std::mutex> hold(m_Mutex);
    std::string all;
    for (const std::string& note : m_Notes) all += (all.empty() ? "" : " ") + note;
    return all;
}

void BridgePlatform::ExecutePlatformCmd(const std::vector<std::string>& words) {
    if (words.size() < 3 || words[2] != "clear") return;
    std::lock_guard<std::mutex> hold(m_Mutex);
    m_Notes.clear();
}

CRV BridgePlatform::PeekAtRequest(ClassClientRequest request, int value, TarnParameters* params) {
    // The number shows only when there is one: "R14#2(-)[]".
    const std::string number = value != 0 ? "#" + std::to_string(value) : "";
    Note("R" + std::to_string(request) + number + "(" + Items(params) + ")[" + (params != nullptr ? params->m_sText : "") +
         "]");
    return request == CCR_WAIT_CALL || request == CCR_WAIT_CALL_REMOTE || request == CCR_EVENT ? CRV_PENDING : CRV_OK;
}

CRV BridgePlatform::RejectCall(TarnParameters* params) {
    Note("Reject(" + Items(params) + ")");
    return CRV_OK;
}

CRV BridgePlatform::CleanupCall(bool) {
    Note("Cleanup");
    return CRV_OK;
}

CRV BridgePlatform::WaitCall() {
    Note("Wait");
    return CRV_OK;
}

extern "C" __attribute__((visibility("default"))) PlatformBase* CreateObject(ClassChannel* channel,
                                                                           PlatformBaseCc*& callControl,
                                                                           PlatformBaseMedia*& media) {
    if (channel == nullptr || &media != &channel->MediaSlot()) return nullptr;
    auto* platform = new BridgePlatform(channel);
    callControl = platform;
    media = platform;
    return platform;
}
