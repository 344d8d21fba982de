// Measuring timers of the channels and their process-wide merged figures.
#include "VTimer.h"

#include "TarnUtils.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>

#include "BroxChannel.h"
#include "EngineLog.h"

// Both maps are keyed by timer name, filled together in MergeLocked and guarded by m_DestrMutex.
// The merged timer holds count, minimum, maximum and total; the bucket sums are kept in
// m_GlobalData, not in its own histogram.
std::map<std::string, std::unique_ptr<VTimer>> VTimer::m_GlobalTimers;
std::map<std::string, std::vector<long>> VTimer::m_GlobalData;
// Atomic because constructors and GetObjectCount touch it without the mutex.
std::atomic<int> VTimer::m_nObjCtr{0};
std::mutex VTimer::m_DestrMutex;

namespace {

// The first pass only measures and uses up its argument list, hence the copy. The second may write
// size() + 1 bytes because the string already has room for the closing NUL.
std::string Format(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0) return std::string();
    std::string text(static_cast<size_t>(length), '\0');
    vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

// The plot file of a timer: its name comes from the script and names one
// file inside plots/.
std::string PlotFileName(const std::string& name) { return "plots/" + TarnUtils::SafeFileName(name) + ".dat"; }

}  // namespace

// Bounds arrive in tenths and are kept in seconds: 5 and 25 become 0.5 and 2.5. A bucket count of
// zero or less means no histogram, and such a timer is not merged when it is deleted.
VTimer::VTimer(const std::string& name, BroxChannel* channel, int buckets, float low, float high)
    : m_sName(name), m_fLow(low / 10), m_fHigh(high / 10), m_nBuckets(buckets > 0 ? buckets : 0),
      m_pChannel(channel), m_Histogram(static_cast<size_t>(m_nBuckets), 0) {
    Log(VruLog::V_INFO, "Timer '%s' created at %p\n", m_sName.c_str(), static_cast<void*>(this));
    ++m_nObjCtr;
}

// Leaves m_nObjCtr alone: the map keeps merged timers alive, so counting them would stop the count
// from reaching zero.
VTimer::VTimer(MergedTag, const std::string& name, int buckets, float low, float high)
    : m_sName(name), m_fLow(low / 10), m_fHigh(high / 10), m_nBuckets(buckets > 0 ? buckets : 0),
      m_Histogram(static_cast<size_t>(m_nBuckets), 0), m_bMerged(true) {}

// A merged timer must return before the lock, because ClearGlobalTimers destroys it while already
// holding this non-recursive mutex.
VTimer::~VTimer() {
    if (m_bMerged) {
        return;
    }
    Log(VruLog::V_INFO, "Timer %s being deleted at %p, %d left\n", m_sName.c_str(), static_cast<void*>(this),
        m_nObjCtr.load());
    // Merging and counting down under one lock ensures that the timer reaching zero sees the
    // figures of those that merged before it.
    std::lock_guard<std::mutex> hold(m_DestrMutex);
    if (m_nBuckets > 0) {
        MergeLocked();
    }
    if (--m_nObjCtr == 0) {
        // The maps survive the report, so timers created later add to the same figures and the
        // next report rewrites the plot files.
        ReportLocked();
    }
}

void VTimer::Start() {
    if (m_pStart) {
        Log(VruLog::V_WARNING, "Timer %s started twice\n", m_sName.c_str());
    }
    // A second start replaces the first, so the time before it is not measured.
    m_pStart = std::make_unique<OurTime>();
    Log(VruLog::V_INFO, "Starting timer '%s'\n", m_sName.c_str());
}

int VTimer::End() {
    if (!m_pStart) {
        Log(VruLog::V_INFO, "Timer %s is not running\n", m_sName.c_str());
        return -1;
    }
    const OurTime now;
    OurTime duration(0);
    now.Subtract(*m_pStart, duration);
    // Clearing the start makes a second End return -1 and lets the next Start pass without a
    // warning.
    m_pStart.reset();

    ++m_nCount;
    m_Total += duration;
    // The minimum starts out huge and the maximum at zero, so an ordinary first measurement sets
    // both.
    if (duration < m_Minimum) m_Minimum = duration;
    if (m_Maximum < duration) m_Maximum = duration;

    const double seconds = duration.AsSeconds();
    const int position = GetPosition(seconds);
    if (m_nBuckets > 0) {
        ++m_Histogram[static_cast<size_t>(position)];
    }
    Log(VruLog::V_INFO, "Ended timer %s, res %5.3f, pos %d, tot %d, min %.3f, max %.3f, avg %.3f\n", m_sName.c_str(),
        seconds, position, m_nCount, GetMinimumSeconds(), m_Maximum.AsSeconds(), GetAverageSeconds());

    // Part tenths are cut off, not rounded: 1,270,000 microseconds give 12. Durations too long for
    // an int return INT_MAX.
    const int64_t tenths = duration.TotalMicros() / 100000;
    return tenths > INT_MAX ? INT_MAX : static_cast<int>(tenths);
}

// Durations outside the bounds count in the edge buckets. With 4 buckets over 0.5 to 2.5, 1.3 s
// gives 0.8 * 4 / 2 = 1.6, bucket 1; 0.2 s gives bucket 0 and 9 s bucket 3.
int VTimer::GetPosition(double seconds) const {
    if (m_nBuckets <= 0) {
        return 0;
    }
    const double range = static_cast<double>(m_fHigh) - static_cast<double>(m_fLow);
    if (!(range > 0)) {
        // Equal (or crossed) bounds: below or at the bound is the first bucket.
        return seconds <= m_fLow ? 0 : m_nBuckets - 1;
    }
    const double position = (seconds - m_fLow) * m_nBuckets / range;
    // The negated test also catches NaN, which must not reach the cast below.
    if (!(position >= 0)) {
        return 0;
    }
    if (position >= m_nBuckets) {
        return m_nBuckets - 1;
    }
    return static_cast<int>(position);
}

std::string VTimer::GetAsString() const {
    char buffer[512];
    // Text beyond 511 characters is cut, so a very long name can push out the figures.
    snprintf(buffer, sizeof buffer, "Timer '%s', %7d times, min %.3f, max %.3f, avg %.3f\n", m_sName.c_str(), m_nCount,
             GetMinimumSeconds(), m_Maximum.AsSeconds(), GetAverageSeconds());
    return buffer;
}

void VTimer::MergeLocked() {
    auto found = m_GlobalTimers.find(m_sName);
    if (found == m_GlobalTimers.end()) {
        m_GlobalData[m_sName] = std::vector<long>(static_cast<size_t>(m_nBuckets), 0);
        // The constructor divides the bounds by ten, so they are scaled back up first: 0.5 is
        // passed as 5 and stored as 0.5 again.
        std::unique_ptr<VTimer> merged(new VTimer(MergedTag{}, m_sName, m_nBuckets, m_fLow * 10, m_fHigh * 10));
        Log(VruLog::V_INFO, "Allocated global timer data for %s at %p\n", m_sName.c_str(),
            static_cast<void*>(merged.get()));
        found = m_GlobalTimers.emplace(m_sName, std::move(merged)).first;
    }
    VTimer& merged = *found->second;
    std::vector<long>& data = m_GlobalData[m_sName];
    // The first timer of a name fixed the bucket count; extra buckets are dropped.
    for (size_t i = 0; i < data.size() && i < m_Histogram.size(); ++i) {
        data[i] += m_Histogram[i];
    }
    // A timer that never finished a measurement still has its starting extremes and a zero count,
    // so it changes none of these figures.
    if (m_Minimum < merged.m_Minimum) merged.m_Minimum = m_Minimum;
    if (merged.m_Maximum < m_Maximum) merged.m_Maximum = m_Maximum;
    merged.m_nCount += m_nCount;
    merged.m_Total += m_Total;
}

// Reads the maps directly, since GetGlobalData and GetGlobalTimerString would lock the mutex the
// caller already holds.
void VTimer::ReportLocked() {
    Log(VruLog::V_INFO, "All timers merged\n");
    if (m_GlobalTimers.empty()) {
        return;
    }
    // A folder that already exists is fine. Other failures only warn here; the first failed fopen
    // then ends the plotting.
    if (mkdir("plots", 0755) != 0 && errno != EEXIST) {
        Log(VruLog::V_WARNING, "Unable to create the folder 'plots' - errno %d\n", errno);
    }
    bool writing = true;
    for (const auto& [name, merged] : m_GlobalTimers) {
        const std::string text = merged->GetAsString();
        // The summary covers all channels, so the engine log comes first; without one, Log falls
        // back to the channel of the timer being deleted.
        if (VruLog* log = EngineLog()) {
            log->log(VruLog::V_WARNING, "%s", text.c_str());
        } else {
            Log(VruLog::V_WARNING, "%s", text.c_str());
        }
        if (!writing) {
            continue;
        }
        const std::string path = PlotFileName(name);
        FILE* file = fopen(path.c_str(), "w");
        if (file == nullptr) {
            Log(VruLog::V_WARNING, "Unable to open the plot file '%s' - errno %d\n", path.c_str(), errno);
            // One failed open stops further plot files, while the remaining summaries are still
            // logged.
            writing = false;
            continue;
        }
        const std::vector<long>& data = m_GlobalData[name];
        const double low = merged->m_fLow;
        const double high = merged->m_fHigh;
        const size_t buckets = data.size();
        for (size_t i = 0; i < buckets; ++i) {
            // Each row starts with the lower edge of its bucket: 4 buckets over 0.5 to 2.5 print
            // 0.5, 1.0, 1.5 and 2.0.
            fprintf(file, "%f %ld\n", low + (high - low) * static_cast<double>(i) / static_cast<double>(buckets),
                    data[i]);
        }
        // Buffered rows may reach the disk only at the close, so a write error can first show
        // here.
        if (fclose(file) != 0) {
            Log(VruLog::V_WARNING, "Unable to write the plot file '%s' - errno %d\n", path.c_str(), errno);
        }
    }
}

std::string VTimer::GetGlobalTimerString(const std::string& name) {
    std::lock_guard<std::mutex> hold(m_DestrMutex);
    auto found = m_GlobalTimers.find(name);
    return found != m_GlobalTimers.end() ? found->second->GetAsString() : std::string();
}

// Returns a copy, so the caller's figures stay valid when a later merge or clear changes the map.
std::vector<long> VTimer::GetGlobalData(const std::string& name) {
    std::lock_guard<std::mutex> hold(m_DestrMutex);
    auto found = m_GlobalData.find(name);
    return found != m_GlobalData.end() ? found->second : std::vector<long>();
}

// Live timers and their count are untouched. They merge into new entries when deleted, and the
// first of each name sets the bucket count and bounds afresh.
void VTimer::ClearGlobalTimers() {
    std::lock_guard<std::mutex> hold(m_DestrMutex);
    m_GlobalTimers.clear();
    m_GlobalData.clear();
}

void VTimer::Log(VruLog::LogLevel level, const char* format, ...) const {
    va_list args;
    va_start(args, format);
    const std::string text = Format(format, args);
    va_end(args);
    // The finished text is passed through "%s" so that a percent sign in a timer name is not read
    // as a format. With neither a channel nor an engine log, the line is dropped.
    if (m_pChannel != nullptr) {
        m_pChannel->log(level, "%s", text.c_str());
    } else if (VruLog* log = EngineLog()) {
        log->log(level, "%s", text.c_str());
    }
}
