/*
 * Answers one status-page token with its current value as text. GetData takes hold of the worker
 * list, checks that a script runs and picks a lookup by group; the lookup then compares the item
 * name and formats the value. Totals are summed over the workers at each call, while the two
 * "calls since last asked" items keep baselines shared by every request. Reading such an item
 * therefore moves its baseline for all readers.
 */
#include "InfoRequest.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

#include "BroxChannel.h"
#include "CommandABC.h"
#include "Globals.h"
#include "ThreadABC.h"
#include "VTimer.h"
#include "WorkerListUse.h"
#include "platform/Clock.h"

namespace {

const char* const kNoData = "no data yet";

// Call total at the last CALLS_PERIOD reading; atomic, so it needs no lock.
std::atomic<int> g_PreviousPeriodCalls{0};
std::mutex g_PerWorkerMutex;
// Last CPER reading by worker index, guarded by g_PerWorkerMutex. An index not seen before starts
// at 0, so its first reading is the worker's whole count.
std::map<int, int> g_PreviousWorkerCalls;

size_t Workers() { return g_threads != nullptr ? g_threads->size() : 0; }

// Gives null for an index outside the list. A missing argument arrives as -1 from Arg and ends
// here too.
ThreadABC* Worker(int index) {
    if (index < 0 || static_cast<size_t>(index) >= Workers()) return nullptr;
    return (*g_threads)[static_cast<size_t>(index)];
}

// The format must take exactly one double; text beyond 63 characters is cut.
std::string Number(double value, const char* format) {
    char text[64];
    snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

// Arguments are kept by position, but empty pieces are skipped: "3,,7" gives the same two
// arguments as "3,7". A piece that isn't a number becomes 0, which is a valid worker index.
InfoRequest::InfoRequest(const std::string& group, const std::string& item, const std::string& args)
    : m_sGroup(group), m_sItem(item) {
    for (const std::string& piece : CommandABC::Split(args, ',')) {
        if (!piece.empty()) m_Args.push_back(std::atoi(piece.c_str()));
    }
}

// Takes no hold on the worker list itself; GetData already has one when its lookups call this.
int InfoRequest::CountAllCalls() {
    int calls = 0;
    for (size_t i = 0; i < Workers(); ++i) calls += (*g_threads)[i]->GetCalls();
    return calls;
}

int InfoRequest::CountAllErrors() {
    int errors = 0;
    for (size_t i = 0; i < Workers(); ++i) errors += (*g_threads)[i]->GetErrorCount();
    return errors;
}

// The next CALLS_PERIOD and CPER readings then report the full counts again.
void InfoRequest::ResetPeriods() {
    g_PreviousPeriodCalls = 0;
    std::lock_guard<std::mutex> hold(g_PerWorkerMutex);
    g_PreviousWorkerCalls.clear();
}

std::string InfoRequest::GetData() const {
    // The worker list is complete and stays put only while the script runs;
    // it is held while this reads it (a reload waits).
    const WorkerListUse use;
    const Globals::Status status = Globals::m_Status.load();
    // The hold is tested first, so the list is looked at only once it is held. Stopping still
    // counts as loaded because the workers are still there.
    if (!use || Workers() == 0 || (status != Globals::Running && status != Globals::Stopping)) return "not loaded";
    if (m_sGroup == "GG") return GetGlobalData();
    if (m_sGroup == "GV") return GetGlobalVarData();
    if (m_sGroup == "TD") return GetThreadData();
    if (m_sGroup == "TIMD") return GetThreadTimerData();
    return "Unknown data item";
}

std::string InfoRequest::GetGlobalData() const {
    const long first = ThreadABC::m_nFirstCallTime.load();
    const long elapsed = tarn::plat::Clock::WallSeconds() - first;
    const std::string& item = m_sItem;
    const bool timed = item == "CPU" || item == "IO" || item == "EL_TIME" || item == "EL_TIME_MIN" ||
                       item == "CALLS_PER_HOUR";
    // A first-call time of 0 means that no call has come yet; elapsed would then be the whole
    // wall-clock time.
    if (timed && first == 0) return kNoData;
    if (item == "CPU") {
        // These two values carry over from one CPU request to the next, and the lock keeps
        // concurrent requests from mixing them.
        static long clock = 0;
        static long time = 0;
        static std::mutex guard;
        std::lock_guard<std::mutex> hold(guard);
        return std::to_string(static_cast<int>(Globals::GetAverageCPU(clock, time, false)));
    }
    if (item == "IO") return Globals::GetIo();
    if (item == "EL_TIME") {
        char text[32];
        // 3725 seconds print as "01:02:05"; the hours don't wrap at 24.
        snprintf(text, sizeof text, "%02ld:%02ld:%02ld", elapsed / 3600, (elapsed / 60) % 60, elapsed % 60);
        return text;
    }
    if (item == "EL_TIME_MIN") return std::to_string(elapsed / 60);
    if (item == "CALLS_PERIOD") {
        const int calls = CountAllCalls();
        // The exchange reads the old baseline and stores the new one in one step: 120 calls last
        // time and 150 now give "30".
        return std::to_string(calls - g_PreviousPeriodCalls.exchange(calls));
    }
    if (item == "CALLS_TOTAL") return std::to_string(CountAllCalls());
    if (item == "CALLS_PER_HOUR") {
        // Elapsed goes negative when the wall clock is set back behind the first call.
        if (elapsed < 0) return "***";
        // The first hour counts as a whole one: no division by zero.
        const long hours = std::max(elapsed / 3600, 1L);
        // Whole hours only: 300 calls in 9000 seconds are divided by 2 and give "150".
        return std::to_string(CountAllCalls() / hours);
    }
    if (item == "ERRORS_TOTAL") return std::to_string(CountAllErrors());
    if (item == "CHANS_PER_THREAD") return g_pGlobals != nullptr ? g_pGlobals->GetConf("NumberOfChannels") : "";
    if (item == "NUM_THREADS") return g_pGlobals != nullptr ? g_pGlobals->GetConf("NumberOfThreads") : "";
    if (item == "STATUS") return Globals::GetStatus();
    if (item == "CUR_TIME") {
        const time_t now = static_cast<time_t>(tarn::plat::Clock::WallSeconds());
        tm local{};
        localtime_r(&now, &local);
        char text[64];
        snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d:%02d", local.tm_mon + 1, local.tm_mday,
                 local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
        return text;
    }
    if (item == "NAME") return g_pGlobals != nullptr ? g_pGlobals->GetInstanceName() : "";
    return "";
}

std::string InfoRequest::GetGlobalVarData() const { return Globals::GetGlobalVarData(Arg(0), m_sItem); }

std::string InfoRequest::GetThreadData() const {
    ThreadABC* worker = Worker(Arg(0));
    if (worker == nullptr) return "";
    if (m_sItem == "NUMBER") return std::to_string(worker->GetNumber());
    if (m_sItem == "ERRTOT") return std::to_string(worker->GetErrorCount());
    if (m_sItem == "CPER") {
        const int calls = worker->GetCalls();
        std::lock_guard<std::mutex> hold(g_PerWorkerMutex);
        // The reference points into the map, so the lock must last until the new baseline is
        // written.
        int& previous = g_PreviousWorkerCalls[Arg(0)];
        const int period = calls - previous;
        previous = calls;
        return std::to_string(period);
    }
    return "";
}

// The index picks a timer name on the worker's first channel; the figures then combine the timers
// of that name on all its channels. NUMBER only echoes the index and is answered before any
// channel is needed.
std::string InfoRequest::GetThreadTimerData() const {
    ThreadABC* worker = Worker(Arg(0));
    const int index = Arg(1);
    if (worker == nullptr || index < 0) return "";
    if (m_sItem == "NUMBER") return std::to_string(index);
    if (worker->GetChannels().empty()) return "";
    const std::string name = worker->GetChannels().front()->GetTimerName(static_cast<unsigned>(index));
    if (m_sItem == "NAME") return name;
    if (name.empty()) return "";
    double total = 0;
    long count = 0;
    double minimum = 999999999;
    double maximum = 0;
    for (BroxChannel* channel : worker->GetChannels()) {
        const VTimer* timer = channel->GetTimer(name);
        if (timer == nullptr) continue;
        total += timer->GetTotal().AsSeconds();
        count += timer->GetCount();
        // A timer that has counted nothing has no say in the minimum.
        if (timer->GetCount() > 0) minimum = std::min(minimum, timer->GetMinimum().AsSeconds());
        maximum = std::max(maximum, timer->GetMaximum().AsSeconds());
    }
    // Weighted by count, not an average of averages: 6 seconds over 3 counts and 2 seconds over 1
    // give "2.000".
    if (m_sItem == "AVG") return Number(count > 0 ? total / static_cast<double>(count) : 0.0, "%.3f");
    if (m_sItem == "MIN") return Number(minimum, "%.3f");
    if (m_sItem == "MAX") return Number(maximum, "%.3f");
    return "";
}
