/*
 * Passes a client's calls on to its manager, and gives an empty name, null or a deleted message
 * when the client has none.
 */
#include "ClientInterface.h"

#include "Manager.h"
#include "ManagerMsg.h"

ClientInterface::ClientInterface(Manager* manager) : m_pManager(manager) {}

ClientInterface::~ClientInterface() = default;

const std::string& ClientInterface::GetConfigName() const {
    // Static because a reference is returned and must outlive the call.
    static const std::string none;
    return m_pManager != nullptr ? m_pManager->GetConfigName() : none;
}

TarnXercesHelper* ClientInterface::GetConfigReader() const {
    return m_pManager != nullptr ? m_pManager->GetConfigReader() : nullptr;
}

void ClientInterface::AnnounceAvailability() {
    if (m_pManager != nullptr) m_pManager->AnnounceAvailability();
}

void ClientInterface::DeliverClientEvent(ManagerMsg* message) {
    const ManagerDeliveryFn callback = m_pManager != nullptr ? m_pManager->m_DeliveryCallback.load() : nullptr;
    if (callback != nullptr) {
        callback(m_pManager, message);
        return;
    }
    // No callback took the message, so its ownership ends here.
    delete message;
}
