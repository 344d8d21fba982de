// A named measuring timer of a channel (the TIMER command): count, minimum,
// maximum, total and a histogram of its measurements. When a channel timer
// is deleted its figures are merged per name into process-wide timers; when
// the last channel timer goes, the merged figures are logged and written as
// plot files "plots/<name>.dat".
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BroxTypes.h"
#include "OurTime.h"
#include "VruLog.h"

class BroxChannel;

class BROX_API VTimer {
public:
    // low and high bound the histogram, in tenths of a second. The channel
    // may be null (lines then go to the engine log).
    VTimer(const std::string& name, BroxChannel* channel, int buckets, float low, float high);
    virtual ~VTimer();
    VTimer(const VTimer&) = delete;
    VTimer& operator=(const VTimer&) = delete;

    void Start();
    bool isStarted() const { return m_pStart != nullptr; }
    // The measured duration in tenths of a second; -1 when not running.
    int End();
    // "Timer '%s', %7d times, min %.3f, max %.3f, avg %.3f\n".
    std::string GetAsString() const;

    const std::string& GetName() const { return m_sName; }
    int GetCount() const { return m_nCount; }
    const OurTime& GetMinimum() const { return m_Minimum; }
    const OurTime& GetMaximum() const { return m_Maximum; }
    const OurTime& GetTotal() const { return m_Total; }
    // Seconds; 0 while nothing was measured.
    double GetMinimumSeconds() const { return m_nCount > 0 ? m_Minimum.AsSeconds() : 0.0; }
    double GetAverageSeconds() const { return m_Total / m_nCount; }
    int GetBuckets() const { return m_nBuckets; }
    // Histogram bounds in seconds.
    float GetLow() const { return m_fLow; }
    float GetHigh() const { return m_fHigh; }
    const std::vector<int>& GetHistogram() const { return m_Histogram; }
    // The bucket of a duration in seconds (0 .. buckets - 1; 0 without buckets).
    int GetPosition(double seconds) const;

    // Live channel timers of the process.
    static int GetObjectCount() { return m_nObjCtr.load(); }
    // The merged figures of a timer name ("" / empty when none).
    static std::string GetGlobalTimerString(const std::string& name);
    static std::vector<long> GetGlobalData(const std::string& name);
    // Forgets the merged figures (reload).
    static void ClearGlobalTimers();

private:
    struct MergedTag {};
    // A process-wide merged timer (no channel, not counted, never merged).
    VTimer(MergedTag, const std::string& name, int buckets, float low, float high);

    void Log(VruLog::LogLevel level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
    // The caller holds m_DestrMutex.
    void MergeLocked();
    void ReportLocked();

    std::unique_ptr<OurTime> m_pStart;
    OurTime m_Maximum{0};
    OurTime m_Minimum{999999999L, 0};
    OurTime m_Total{0};
    int m_nCount = 0;
    std::string m_sName;
    float m_fLow = 0;
    float m_fHigh = 0;
    int m_nBuckets = 0;
    BroxChannel* m_pChannel = nullptr;
    std::vector<int> m_Histogram;
    bool m_bMerged = false;

    static std::map<std::string, std::unique_ptr<VTimer>> m_GlobalTimers;
    static std::map<std::string, std::vector<long>> m_GlobalData;
    static std::atomic<int> m_nObjCtr;
    static std::mutex m_DestrMutex;  // "__vtimer_destr_mutex__"
};
