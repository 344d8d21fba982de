// The object service a session's object waits for (see VxiObjectService.h).
#include "VxiObjectService.h"

void VxiObjectService::SetObjectResponse(const std::vector<std::string>& items) {
    std::lock_guard<std::mutex> hold(m_Lock);
    m_ObjectResponse = items;
}

std::vector<std::string> VxiObjectService::GetObjectResponse() {
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_ObjectResponse;
}

void VxiObjectService::SetPendingObjectService(std::optional<RemoteService> service) {
    std::lock_guard<std::mutex> hold(m_Lock);
    m_bObjectSession = service.has_value();
    m_PendingObject = std::move(service);
    // An end held for an earlier object must not count for the next one, so each call drops the
    // mark.
    m_bEndWhileObject = false;
}

std::optional<RemoteService> VxiObjectService::GetPendingObjectService() {
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_PendingObject;
}

bool VxiObjectService::HoldEndForObject() {
    std::lock_guard<std::mutex> hold(m_Lock);
    // Test and mark share one lock with EndObjectService: an end is either marked before the
    // object finishes and reported there, or turned away here.
    if (!m_PendingObject) return false;
    m_bEndWhileObject = true;
    return true;
}

bool VxiObjectService::EndObjectService() {
    std::lock_guard<std::mutex> hold(m_Lock);
    m_PendingObject.reset();
    m_bObjectSession = false;
    const bool ended = m_bEndWhileObject;
    m_bEndWhileObject = false;
    return ended;
}

void VxiObjectService::Clear() {
    m_bObjectTimedOut = false;
    // Called without holding m_Lock, because SetPendingObjectService takes it and a std::mutex
    // cannot be locked twice by one thread.
    SetPendingObjectService(std::nullopt);
}
