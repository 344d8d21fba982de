/*
 * Measures intervals and counts them in buckets, then writes the counts to a text file. The static
 * calls look a histogram up by name and run Start, End or CancelInterval on it while they hold
 * m_TableMutex; m_Lock, taken second, guards the counts and the open intervals. Start stores a
 * time under the caller's key, and End removes it and turns the difference into a bucket. The
 * table does not own its histograms: each enters in its constructor and leaves in its destructor.
 */
#include "TarnHistogram.h"

#include <cstdarg>
#include <cstdio>
#include <memory>

#include "TarnLog.h"
#include "TarnUtils.h"
#include "platform/Clock.h"

std::map<std::string, TarnHistogram*> TarnHistogram::m_TarnHistograms;
std::mutex TarnHistogram::m_TableMutex;

namespace {

constexpr uint32_t kTagStart = 10031;
constexpr uint32_t kTagEnd = 10032;
// Intervals this many times the high bound or longer are not counted.
constexpr double kDiscardFactor = 5.0;

void ProcessLog(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void ProcessLog(LogLevel level, const char* format, ...) {
    // Without a process log the message is dropped, so histograms also work before the log exists.
    if (!g_pLog) return;
    va_list args;
    va_start(args, format);
    g_pLog->vlog(level, format, args);
    va_end(args);
}

struct FileCloser {
    void operator()(FILE* file) const {
        if (file) fclose(file);
    }
};

}  // namespace

// Durations are measured on the monotonic clock.
TarnHistogram::Timeval::Timeval() {
    // 12345 ms becomes 12 seconds and 345 milliseconds.
    const int64_t millis = tarn::plat::Clock::MonoMillis();
    m_nSeconds = millis / 1000;
    m_nMillis = static_cast<int>(millis % 1000);
}

// At least one bucket is kept whatever the caller asks for, so m_Counts is never empty and the
// index m_nBuckets - 1 is always valid. A second histogram of the same name takes over the table
// entry; the first lives on but is no longer found by name.
TarnHistogram::TarnHistogram(const std::string& name, int32_t buckets, double low, double high)
    : TarnCounter("TarnHistogram"), m_sName(name), m_nBuckets(buckets < 1 ? 1 : buckets), m_dLow(low), m_dHigh(high) {
    if (buckets < 1 || !(high > low)) {
        ProcessLog(LOG_WARNING, "Histogram '%s' has %d buckets from %f to %f; every value will be out of range\n",
                   name.c_str(), buckets, low, high);
    }
    m_Counts.assign(static_cast<size_t>(m_nBuckets), 0);
    std::lock_guard<std::mutex> guard(m_TableMutex);
    m_TarnHistograms[m_sName] = this;
}

TarnHistogram::~TarnHistogram() {
    {
        // Leaves the table first: this waits for a running interval call by name, and no later one
        // can find the object. The entry is erased only if it is this object's, as a newer
        // histogram may have taken the name. The block ends before the file is written, so that
        // the table is not held meanwhile.
        std::lock_guard<std::mutex> guard(m_TableMutex);
        auto it = m_TarnHistograms.find(m_sName);
        if (it != m_TarnHistograms.end() && it->second == this) m_TarnHistograms.erase(it);
    }
    TarnHistogramClose();
}

TarnHistogram* TarnHistogram::Find(const std::string& name) {
    auto it = m_TarnHistograms.find(name);
    if (it != m_TarnHistograms.end()) return it->second;
    ProcessLog(LOG_INFO, "Unable to find histogram '%s'\n", name.c_str());
    return nullptr;
}

bool TarnHistogram::IsRegistered(const std::string& name) {
    std::lock_guard<std::mutex> guard(m_TableMutex);
    // Looks in the map directly, because Find would log a missing name.
    return m_TarnHistograms.count(name) != 0;
}

void TarnHistogram::TarnHistogramStartInterval(const std::string& name, void* key, bool quiet) {
    std::lock_guard<std::mutex> guard(m_TableMutex);
    if (TarnHistogram* histogram = Find(name)) histogram->Start(key, quiet);
}

void TarnHistogram::TarnHistogramEndInterval(const std::string& name, void* key, bool quiet) {
    std::lock_guard<std::mutex> guard(m_TableMutex);
    if (TarnHistogram* histogram = Find(name)) histogram->End(key, quiet);
}

void TarnHistogram::TarnHistogramCancelInterval(const std::string& name, void* key) {
    std::lock_guard<std::mutex> guard(m_TableMutex);
    if (TarnHistogram* histogram = Find(name)) histogram->CancelInterval(key);
}

void TarnHistogram::Start(void* key, bool quiet) {
    // Taken before the lock, so a wait for m_Lock counts as part of the interval; in End the same
    // order keeps such a wait out.
    const Timeval now;
    m_Lock.GetLockWait(kTagStart);
    // emplace leaves an existing entry alone: a second start under an open key keeps the first
    // time.
    const bool added = m_Intervals.emplace(key, now).second;
    m_Lock.Unlock(kTagStart);
    if (!added && !quiet) ProcessLog(LOG_INFO, "Time already set\n");
}

void TarnHistogram::End(void* key, bool quiet) {
    const Timeval now;
    m_Lock.GetLockWait(kTagEnd);
    auto it = m_Intervals.find(key);
    if (it == m_Intervals.end()) {
        m_Lock.Unlock(kTagEnd);
        if (!quiet) {
            ProcessLog(LOG_WARNING, "Undetermined start interval value, tv=%p assigned %d\n",
                       static_cast<void*>(nullptr), 0);
        }
        return;
    }
    const Timeval start = it->second;
    // Removed before the length is judged, so a discarded interval is closed too and its key can
    // be started again.
    m_Intervals.erase(it);

    // The millisecond part may be negative and still adds up: from 12 s 900 ms to 14 s 100 ms
    // gives 2 - 0.8 = 1.2 seconds.
    const double dt =
        static_cast<double>(now.m_nSeconds - start.m_nSeconds) + (now.m_nMillis - start.m_nMillis) / 1000.0;
    if (dt >= kDiscardFactor * m_dHigh) {
        m_Lock.Unlock(kTagEnd);
        ProcessLog(LOG_INFO, "Time value %f is too bid, discarding\n", dt);
        return;
    }
    // The position is checked before it becomes an index: a value below
    // the low bound is out of range (never bucket 0), and a histogram with
    // no width counts every value out of range.
    const double position = (dt - m_dLow) * m_nBuckets / (m_dHigh - m_dLow);
    // With 10 buckets from 0 to 2 seconds, 0.5 s gives position 2.5 and so bucket 2. 3 s gives
    // position 15: out of range, counted in the last bucket, 9, and logged. From 10 s on (five
    // times the high bound) the value was already discarded above. With no width the division
    // gives infinity or NaN, and the test fails for both.
    const bool inRange = position >= 0.0 && position < static_cast<double>(m_nBuckets);
    const size_t index = inRange ? static_cast<size_t>(position) : static_cast<size_t>(m_nBuckets - 1);
    ++m_Counts[index];
    ++m_nSamples;
    m_Lock.Unlock(kTagEnd);
    if (!inRange) ProcessLog(LOG_INFO, "TarnHistogram value %f out of range\n", dt);
}

void TarnHistogram::CancelInterval(void* key) {
    m_Lock.GetLockWait(kTagEnd);
    const bool found = m_Intervals.erase(key) != 0;
    m_Lock.Unlock(kTagEnd);
    if (!found) ProcessLog(LOG_INFO, "Unable to find interval in histogram '%s'\n", m_sName.c_str());
}

std::string TarnHistogram::GetFileName() const { return "histograms" + TarnUtils::sep + m_sName + ".dat"; }

void TarnHistogram::TarnHistogramClose() {
    // Copies the numbers under the lock and writes the file from the copy, so that Start and End
    // do not wait for the disk.
    m_Lock.GetLockWait(kTagEnd);
    const std::vector<unsigned> counts = m_Counts;
    const unsigned samples = m_nSamples;
    m_Lock.Unlock(kTagEnd);

    const double width = (m_dHigh - m_dLow) / m_nBuckets;
    // Finds the highest bucket with a count, for the closing message only; the file gets every
    // bucket. With 10 buckets from 0 to 2 seconds and bucket 2 the highest in use, the message
    // shows its lower bound, 0.4.
    int32_t last = m_nBuckets - 1;
    while (last > 0 && counts[static_cast<size_t>(last)] == 0) --last;
    if (counts[static_cast<size_t>(last)] == 0) last = m_nBuckets - 1;  // all empty

    const std::string fileName = GetFileName();
    TarnLog::MakeDir("histograms");
    std::unique_ptr<FILE, FileCloser> file(fopen(fileName.c_str(), "w"));
    if (!file) {
        ProcessLog(LOG_WARNING, "Unable to write histogram file '%s'\n", fileName.c_str());
    } else {
        fprintf(file.get(), "# %s: %u samples, %d buckets from %f to %f sec\n", m_sName.c_str(), samples,
                m_nBuckets, m_dLow, m_dHigh);
        for (int32_t i = 0; i < m_nBuckets; ++i) {
            fprintf(file.get(), "%f %u\n", m_dLow + i * width, counts[static_cast<size_t>(i)]);
        }
    }
    file.reset();
    ProcessLog(LOG_WARNING, "Created '%s' histogram, %d samples, last %f\n", fileName.c_str(),
               static_cast<int>(samples), m_dLow + last * width);
}

void TarnHistogram::CloseTarnHistograms() {
    std::lock_guard<std::mutex> guard(m_TableMutex);
    // TarnHistogramClose does not take m_TableMutex, which is not re-entrant, so it can be called
    // with the mutex held. The histograms are not deleted: calls by name no longer find them, and
    // each writes its file again when it is destroyed.
    for (auto& [name, histogram] : m_TarnHistograms) histogram->TarnHistogramClose();
    m_TarnHistograms.clear();
}

unsigned TarnHistogram::GetSamples() {
    m_Lock.GetLockWait(kTagEnd);
    const unsigned samples = m_nSamples;
    m_Lock.Unlock(kTagEnd);
    return samples;
}

unsigned TarnHistogram::GetCount(int32_t bucket) {
    // A bucket outside the range reads as 0. m_nBuckets does not change after construction, so it
    // is checked without the lock.
    if (bucket < 0 || bucket >= m_nBuckets) return 0;
    m_Lock.GetLockWait(kTagEnd);
    const unsigned count = m_Counts[static_cast<size_t>(bucket)];
    m_Lock.Unlock(kTagEnd);
    return count;
}

// Counts the intervals started but neither ended nor cancelled.
size_t TarnHistogram::GetOpenIntervals() {
    m_Lock.GetLockWait(kTagEnd);
    const size_t open = m_Intervals.size();
    m_Lock.Unlock(kTagEnd);
    return open;
}
