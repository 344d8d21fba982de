// Histograms of durations: an interval is opened under a key and closed
// later; its length falls into one of a fixed number of equal buckets
// between a low and a high bound (seconds). Histograms are found by name
// through a process-wide table.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "TarnCounter.h"
#include "TarnLock.h"
#include "TarnTypes.h"

class TARN_API TarnHistogram : public TarnCounter {
public:
    // A moment of the monotonic clock, in seconds and milliseconds.
    class TARN_API Timeval {
    public:
        Timeval();  // now
        Timeval(int64_t seconds, int milliseconds) : m_nSeconds(seconds), m_nMillis(milliseconds) {}
        int64_t m_nSeconds;
        int m_nMillis;  // 0-999
    };

    TarnHistogram(const std::string& name, int32_t buckets, double low, double high);
    // Writes the file (TarnHistogramClose) and leaves the table.
    ~TarnHistogram() override;

    static void TarnHistogramStartInterval(const std::string& name, void* key, bool quiet);
    static void TarnHistogramEndInterval(const std::string& name, void* key, bool quiet);
    static void TarnHistogramCancelInterval(const std::string& name, void* key);
    // Writes "histograms/<name>.dat": a comment line, then one line per
    // bucket with its lower bound in seconds and its count.
    void TarnHistogramClose();
    // TarnHistogramClose for every histogram in the table, then empties it.
    static void CloseTarnHistograms();

    // Readings (under the histogram's lock).
    const std::string& GetName() const { return m_sName; }
    int32_t GetBuckets() const { return m_nBuckets; }
    unsigned GetSamples();
    unsigned GetCount(int32_t bucket);
    size_t GetOpenIntervals();
    // The file TarnHistogramClose writes.
    std::string GetFileName() const;
    static bool IsRegistered(const std::string& name);

private:
    void Start(void* key, bool quiet);
    void End(void* key, bool quiet);
    void CancelInterval(void* key);
    // The table entry of that name, or null; the caller holds m_TableMutex.
    static TarnHistogram* Find(const std::string& name);

    std::string m_sName;
    std::vector<unsigned> m_Counts;   // guarded by m_Lock
    unsigned m_nSamples = 0;          // guarded by m_Lock
    int32_t m_nBuckets;
    double m_dLow;
    double m_dHigh;
    std::map<void*, Timeval> m_Intervals;  // guarded by m_Lock
    TarnLock m_Lock;

    // Name -> histogram. Held through every interval operation, so that a
    // histogram found in it cannot be destroyed while it is used.
    static std::map<std::string, TarnHistogram*> m_TarnHistograms;
    static std::mutex m_TableMutex;
};
