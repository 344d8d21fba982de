#include "TarnUserAttrs.h"

#include "TarnLog.h"

TarnUserAttrs& TarnUserAttrs::operator=(const TarnUserAttrs& other) {
    if (this != &other) m_Attrs = other.m_Attrs;
    return *this;
}

TarnUserAttrs::~TarnUserAttrs() { m_Attrs.clear(); }

void TarnUserAttrs::SetUserAttr(int slot, void* value) {
    const bool inserted = m_Attrs.insert_or_assign(slot, value).second;
    if (!inserted && g_pLog) g_pLog->log(LOG_INFO, "User attribute #%d is already set\n", slot);
}

void* TarnUserAttrs::GetUserAttr(int slot) const {
    auto found = m_Attrs.find(slot);
    if (found != m_Attrs.end()) return found->second;
    if (g_pLog) g_pLog->log(LOG_VERBOSE, "User attribute #%d is not set\n", slot);
    return nullptr;
}

void TarnUserAttrs::ClearUserAttr(int slot) {
    if (m_Attrs.erase(slot) == 0 && g_pLog) g_pLog->log(LOG_INFO, "User attribute #%d is not set\n", slot);
}
