/*
 * Maps event numbers to names and back through two tables that are built together, once per
 * process, by whichever constructor or lookup needs them first. The lookups are static and need no
 * EventAbstr object; constructing one merely forces the build early. Nothing changes the tables
 * afterwards, so threads read them without a lock.
 */
#include "EventAbstr.h"

#include <atomic>
#include <mutex>

#include "Globals.h"
#include "VruLog.h"

namespace {

struct Catalogue {
    std::map<int, std::string> events;             // number -> name
    std::map<std::string, EventAbstr::Event> rev;  // name -> number
};

// Built once, on first need, and kept for the whole process.
const Catalogue& TheCatalogue() {
    // Callers arriving during the first build wait in call_once until both maps are filled. The
    // object is never deleted, so references into it hold until the process ends.
    static std::once_flag once;
    static Catalogue* catalogue = nullptr;
    std::call_once(once, [] {
        static const struct {
            int number;
            const char* name;
        } kNames[] = {
            {0, "E_UNUSED"},
            {1, "E_ARTIFICIAL"},
            {2, "E_TIMEOUT_EXP"},
            {3, "E_DELAY"},
            {4, "E_PLAY_DONE"},
            {5, "E_RECORD_DONE"},
            {6, "E_RECOGNITION_DONE"},
            {7, "E_DIGIT_AVAIL"},
            {8, "E_DIALED"},
            {9, "E_ERROR"},
            {10, "E_ANSWERED"},
            {11, "E_DISCONNECT"},
            {12, "E_DROPPED"},
            {13, "E_RING"},
            {14, "E_LINE_AVAILABLE"},
            {15, "E_LINE_UNAVAILABLE"},
            {16, "E_STREAM_DATA"},
            {17, "E_STREAM_DONE"},
            {18, "E_CONNECT"},
            {19, "E_ACCEPT"},
            {21, "E_BARGEIN"},
            {22, "E_CONFERENCE_STARTED"},
            {23, "E_CONFERENCE_ENDED"},
            {24, "E_CONFERENCE_ADDED"},
            {25, "E_CONFERENCE_REMOVED"},
            {26, "E_RESET"},
            {27, "E_SIM_DELAY"},
            {28, "E_SIMULATED"},
            {29, "E_MSG_ARRIVED"},
            {30, "E_LAST_BUFFER_ARRIVED"},
            {31, "E_BUFFER_ARRIVED"},
            {32, "E_PLAY_STREAM_FINISHED"},
            {33, "E_FAX_RECEIVED"},
            {34, "E_FAX_RECEIVED"},
            {35, "E_FAX_RECEIVED"},
            {36, "E_MGCP_MSG_ARRIVED"},
            {37, "E_VXML_DONE"},
            {38, "E_TCP_MSG_ARRIVED"},
        };
        auto* made = new Catalogue();
        // Numbers 33, 34 and 35 share a name, so events gets 38 entries and rev 36.
        for (const auto& entry : kNames) made->events[entry.number] = entry.name;
        // In number order: a name given to several numbers reads back as the last.
        for (const auto& [number, name] : made->events) made->rev[name] = static_cast<EventAbstr::Event>(number);
        catalogue = made;
    });
    return *catalogue;
}

VruLog* EngineLog() { return g_pGlobals ? g_pGlobals->GetLog() : nullptr; }

std::atomic<bool> g_bConstructed{false};

}  // namespace

EventAbstr::EventAbstr() {
    // exchange returns the earlier value, so exactly one constructor sees false, even when two
    // threads race.
    if (g_bConstructed.exchange(true)) {
        if (VruLog* log = EngineLog()) log->log(VruLog::V_ERROR, "Repeated initialization of events.\n");
        return;
    }
    TheCatalogue();
}

// Only reports the attempt: the value is not kept and the catalogue is not built here.
EventAbstr::EventAbstr(int value) {
    if (VruLog* log = EngineLog()) log->log(VruLog::V_ERROR, "Constructing event from int %d - prohibited\n", value);
}

EventAbstr::~EventAbstr() = default;

const std::string& EventAbstr::GetEventName(Event event) {
    // Static because the function returns a reference, which must outlive the call.
    static const std::string kNotFound = "NOT FOUND";
    const auto& events = TheCatalogue().events;
    auto it = events.find(static_cast<int>(event));
    return it == events.end() ? kNotFound : it->second;
}

// E_UNUSED is also a real entry, so the result alone cannot tell an unknown name from "E_UNUSED".
const EventAbstr::Event& EventAbstr::GetEvent(const std::string& name) {
    static const Event kUnused = E_UNUSED;
    const auto& rev = TheCatalogue().rev;
    auto it = rev.find(name);
    return it == rev.end() ? kUnused : it->second;
}

const std::map<int, std::string>& EventAbstr::Events() { return TheCatalogue().events; }

const std::map<std::string, EventAbstr::Event>& EventAbstr::EventsByName() { return TheCatalogue().rev; }
