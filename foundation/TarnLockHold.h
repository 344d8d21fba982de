// Holds a TarnLock for a scope. The take waits as long as it takes (each
// expired wait of the tag's milliseconds is reported as GetLock reports
// it), so guarded data is never touched without the lock. A null lock
// holds nothing.
#pragma once

#include <cstdint>

#include "TarnLock.h"

class TarnLockHold {
public:
    TarnLockHold(TarnLock* lock, int tag, TarnLog* trace = nullptr) : m_pLock(lock), m_nTag(tag), m_pTrace(trace) {
        if (m_pLock) m_pLock->GetLockWait(static_cast<uint32_t>(m_nTag), m_pTrace);
    }
    ~TarnLockHold() {
        if (m_pLock) m_pLock->Unlock(m_nTag, m_pTrace);
    }
    TarnLockHold(const TarnLockHold&) = delete;
    TarnLockHold& operator=(const TarnLockHold&) = delete;

private:
    TarnLock* m_pLock;
    int m_nTag;
    TarnLog* m_pTrace;
};
