// The audio of a wave prompt, cut into play elements in play order. The
// list and its lock are registered with the channel layer of the process,
// which takes the elements by their handles when it plays the wave as a
// remote stream; the wave data owns the elements it still holds.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "ClassSession.h"
#include "ClassStreamRegistry.h"
#include "TarnCounter.h"
#include "TarnLock.h"

class ClassPlayElement;

class CHANBRIDGE_API VxiWaveData : public TarnCounter {
public:
    VxiWaveData();
    // Deletes the elements left.
    ~VxiWaveData() override;
    VxiWaveData(const VxiWaveData&) = delete;
    VxiWaveData& operator=(const VxiWaveData&) = delete;

    std::string GetAsString() override;
    void Add(ClassPlayElement* element);
    // The first element, taken off the list (the caller owns it); null
    // when none is left.
    ClassPlayElement* TakeFirst();
    size_t GetCount();

    std::list<ClassPlayElement*>* GetList() { return &m_Elements; }
    TarnLock* GetLock() { return &m_Lock; }
    // The handles by which the channel layer of this process finds the
    // list and its lock (registered for the wave data's life).
    uint64_t GetListHandle() const { return m_Handles.list; }
    uint64_t GetLockHandle() const { return m_Handles.lock; }

private:
    std::list<ClassPlayElement*> m_Elements;  // m_Lock
    TarnLock m_Lock;
    ClassStreamRegistry::Handles m_Handles;
};
