/*
 * Passes a channel's call requests to a relay and, when the relay is absent or returns false,
 * reports the outcome as channel events. PeekAtRequest filters with IsRelayed, then tries the
 * hook, then falls back to the events.
 */
#include "PlatformRemote.h"

#include "ClassChannel.h"
#include "ClassEventAbstr.h"
#include "platform/Clock.h"

std::atomic<RemoteRelayFn> PlatformRemote::m_RelayHook{nullptr};

// The virtual base is built here, so the name it gets is "PlatformRemote"; the one in
// PlatformBaseCc's own initializer is ignored.
PlatformRemote::PlatformRemote(ClassChannel* channel) : PlatformBase(channel, "PlatformRemote"), PlatformBaseCc(channel) {}

bool PlatformRemote::IsRelayed(ClassClientRequest request) {
    switch (request) {
        case 1: case 2: case 3: case 5: case 7: case 8: case 10: case 11: case 12: case 13: case 14:
        case 19: case 26: case 28: case 33:
            return true;
        default:
            return false;
    }
}

CRV PlatformRemote::PeekAtRequest(ClassClientRequest request, int value, TarnParameters* params) {
    if (!IsRelayed(request)) return CRV_PENDING;
    const RemoteRelayFn relay = m_RelayHook.load();
    if (relay != nullptr && relay(this, request, value, params)) {
        // Stamped only when the relay took the request.
        m_pChannel->m_nLastSendTime = tarn::plat::Clock::WallSeconds();
        return CRV_OK;
    }
    const std::string name = ClassEventAbstr::GetClientRequestName(request);
    if (request == CCR_DROP || request == CCR_HANGUP) {
        m_pChannel->log(LOG_INFO, "No far side for %s, the call ends here\n", name.c_str());
        m_pChannel->ProcessEvent(CE_CALL_ENDED);
        m_pChannel->ProcessEvent(CE_CALL_GONE);
        return CRV_OK;
    }
    m_pChannel->log(LOG_WARNING, "No far side for %s\n", name.c_str());
    const std::vector<std::string> items = {name};
    // The failure travels as an event carrying the request's name; the return value stays CRV_OK,
    // as for a relayed request.
    m_pChannel->ProcessEvent(CE_FAILURE, &items);
    return CRV_OK;
}
