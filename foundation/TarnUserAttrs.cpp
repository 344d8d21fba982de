/*
 * Stores pointers by slot number, filling four entries inside the object first and a map after
 * that. Lookups try the entries before the map, and a slot is held in just one of the two. The
 * pointers are not freed here, and no lock is taken.
 */
#include "TarnUserAttrs.h"

#include "TarnLog.h"

#include <utility>

TarnUserAttrs::~TarnUserAttrs() { m_Attrs.clear(); }

const TarnUserAttrs::Near* TarnUserAttrs::FindNear(int slot) const {
    for (const Near& near : m_Near) {
        // An unused entry also has slot 0, so the flag is what tells it from a real slot 0.
        if (near.used && near.slot == slot) return &near;
    }
    return nullptr;
}

TarnUserAttrs::Near* TarnUserAttrs::FindNear(int slot) {
    return const_cast<Near*>(std::as_const(*this).FindNear(slot));
}

void TarnUserAttrs::SetUserAttr(int slot, void* value) {
    bool inserted = true;
    if (Near* near = FindNear(slot)) {
        near->value = value;
        inserted = false;
    } else if (auto far = m_Attrs.find(slot); far != m_Attrs.end()) {
        far->second = value;
        inserted = false;
    } else {
        Near* free = nullptr;
        for (Near& near : m_Near) {
            if (!near.used && free == nullptr) free = &near;
        }
        // With slots 1 to 5 set in order, 5 is in the map; after 2 is cleared, a new slot 6 takes
        // its entry and 5 stays put.
        if (free != nullptr) {
            *free = Near{slot, true, value};
        } else {
            m_Attrs.emplace(slot, value);
        }
    }
    if (!inserted && g_pLog) g_pLog->log(LOG_INFO, "User attribute #%d is already set\n", slot);
}

// Null is returned both for an unset slot and for a stored null.
void* TarnUserAttrs::GetUserAttr(int slot) const {
    if (const Near* near = FindNear(slot)) return near->value;
    auto found = m_Attrs.find(slot);
    if (found != m_Attrs.end()) return found->second;
    if (g_pLog) g_pLog->log(LOG_VERBOSE, "User attribute #%d is not set\n", slot);
    return nullptr;
}

void TarnUserAttrs::ClearUserAttr(int slot) {
    if (Near* near = FindNear(slot)) {
        *near = Near{};
        return;
    }
    if (m_Attrs.erase(slot) == 0 && g_pLog) g_pLog->log(LOG_INFO, "User attribute #%d is not set\n", slot);
}
