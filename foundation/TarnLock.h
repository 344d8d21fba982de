// A re-entrant lock whose holder is identified by a number chosen at each
// call site, bundled with a one-shot latch.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "TarnLockWaits.h"
#include "TarnTypes.h"
#include "platform/TimedMutex.h"

class TarnLog;

class TARN_API TarnLock {
public:
    TarnLock();
    virtual ~TarnLock();
    TarnLock(const TarnLock&) = delete;
    TarnLock& operator=(const TarnLock&) = delete;

    // Takes the mutex, waiting at most timeout ms (0 means 3419); the
    // time-out is also the holder tag. False when the wait timed out.
    bool GetLock(uint32_t timeout, TarnLog* trace = nullptr, bool quiet = false);
    // Takes the mutex, waiting as long as it takes; every expired wait of
    // timeout ms is reported as GetLock reports it. For callers that must
    // never touch guarded data without the lock.
    void GetLockWait(uint32_t timeout, TarnLog* trace = nullptr);
    // Releases the mutex; false (with a warning) when the caller does not
    // hold it.
    bool Unlock(int tag, TarnLog* trace = nullptr);

    // The latch.
    bool WaitEvent(uint32_t timeout, TarnLog* trace = nullptr, bool quiet = false);
    void PulseEvent(TarnLog* trace = nullptr, int who = 0);
    void CleanEvent(int who = 0, TarnLog* trace = nullptr);

    void MakeRecursive() {}
    bool isLocked() const { return m_bLocked.load(); }
    bool isWaiting() const;
    // Tag of the current holder (0 when free).
    int GetHolderTag() const { return m_nHolder.load(); }
    int GetLastTakerTag() const { return m_nLastTaker.load(); }
    int GetLastReleaserTag() const { return m_nLastReleaser.load(); }
    int GetWaiters() const { return m_nWaiters.load(); }

    static std::atomic<unsigned> m_nRefCtr;
    static std::atomic<unsigned> m_nExpirations;
    static TarnLockWaits times;

    // A wait of this many seconds or more (by the coarse clock) is reported.
    static constexpr long kLongWaitSeconds = 4;
    static constexpr uint32_t kDefaultTimeout = 3419;

private:
    char m_sTag[5];
    tarn::plat::TimedMutex m_mutex;
    std::atomic<bool> m_bLocked{false};
    std::atomic<int> m_nWaiters{0};
    std::atomic<int> m_nHolder{0};
    std::atomic<int> m_nLastTaker{0};
    std::atomic<int> m_nLastReleaser{0};

    // Latch state: guarded by m_latchMutex.
    mutable std::mutex m_latchMutex;
    std::condition_variable m_latchCv;
    bool m_bReleased = false;
    bool m_bWaiting = false;
    int m_nLatchWho = 0;
    uint64_t m_nPulses = 0;
};
