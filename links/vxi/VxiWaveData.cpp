/*
 * Keeps a locked queue of audio pieces: Add appends, TakeFirst hands out the front one together
 * with its ownership, and the destructor deletes what is left. The list and its lock are
 * registered by address, so they must stay in place until the destructor withdraws them, which it
 * does before it deletes anything.
 */
#include "VxiWaveData.h"

#include "ClassGlobals.h"
#include "ClassPlayElement.h"
#include "TarnLockHold.h"
#include "TarnLog.h"

namespace {
constexpr int kWaveTag = 15911;
constexpr int kDeleteTag = 15912;
}  // namespace

VxiWaveData::VxiWaveData() : TarnCounter("VxiWaveData") {
    m_Handles = ClassStreamRegistry::Add(&m_Elements, &m_Lock);
}

VxiWaveData::~VxiWaveData() {
    // Out of the layer's reach before anything goes.
    ClassStreamRegistry::Remove(m_Handles);
    size_t count = 0;
    {
        TarnLockHold hold(&m_Lock, kWaveTag);
        count = m_Elements.size();
        for (ClassPlayElement* element : m_Elements) ClassPlayElement::Delete(element, kDeleteTag);
        m_Elements.clear();
    }
    // Logged after the lock is released. A wave that was played to its end logs nothing, and the
    // globals may be absent.
    if (count > 0 && g_class != nullptr && g_class->GetLog() != nullptr) {
        g_class->GetLog()->log(LOG_INFO, "Deleted wave with %d buffers\n", static_cast<int>(count));
    }
}

std::string VxiWaveData::GetAsString() { return "VxiWaveData, " + std::to_string(GetCount()) + " elements"; }

void VxiWaveData::Add(ClassPlayElement* element) {
    TarnLockHold hold(&m_Lock, kWaveTag);
    m_Elements.push_back(element);
}

ClassPlayElement* VxiWaveData::TakeFirst() {
    TarnLockHold hold(&m_Lock, kWaveTag);
    if (m_Elements.empty()) return nullptr;
    ClassPlayElement* element = m_Elements.front();
    m_Elements.pop_front();
    return element;
}

size_t VxiWaveData::GetCount() {
    TarnLockHold hold(&m_Lock, kWaveTag);
    return m_Elements.size();
}
