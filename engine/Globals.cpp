// The engine's global object: command line, configuration access, global
// script variables, status, run identity, CPU and memory figures, the
// statistics record and remote-monitor lines.
#include "Globals.h"

#include "EngineLog.h"

#include <pwd.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "BroxChannel.h"
#include "CommandABC.h"
#include "InfoRequest.h"
#include "TarnLock.h"
#include "TarnLockHold.h"
#include "TarnLog.h"
#include "TarnUtils.h"
#include "TarnXercesHelper.h"
#include "ThreadABC.h"
#include "VruLog.h"
#include "Wserver.h"
#include "platform/Clock.h"

Globals* g_pGlobals = nullptr;
char Architecture[100] = "";
char Version[20] = "";

std::atomic<Globals::Status> Globals::m_Status{Globals::Reloading};
std::atomic<int> Globals::m_DisplayStatus{1};
std::atomic<bool> Globals::m_bReportCalls{true};
std::atomic<bool> Globals::m_bNoMoreCalls{false};
bool Globals::m_bConfigFileNameSpecified = false;
std::atomic<long> Globals::m_nCurrCallId{0};
unsigned long Globals::m_run_id = 0;
std::vector<std::string> Globals::m_Modifier;
std::string Globals::m_this_arch;
std::string Globals::sep = "/";
int Globals::m_nBuildNumber = 1;
int Globals::m_GlobalCounter = 0;
std::atomic<Globals::IoCallback> Globals::m_IoCallback{nullptr};
std::atomic<int64_t> Globals::m_nStoppingSince{0};

namespace {

// A command line the engine cannot take (as the other programs do).
constexpr int kUsageExit = 2;
// SendRemoteMonitor falls back to this port when the configured one is absent or out of range;
// StoreDbStats has no such fallback and sends nothing.
constexpr uint16_t kDefaultMonitorPort = 26557;
// Closes each field of the statistics record, the last one included, so a receiver can split the
// record without lengths.
constexpr char kFieldEnd = 0x01;
// Lock tags of the global variables.
constexpr int kTagDisplayGlobals = 5467;
constexpr int kTagVariables = 5470;

// A port number from configuration text; 0 when it is not one.
uint16_t PortFrom(const std::string& text) {
    // strtol stops at the first character that is no digit: "80abc" gives 80, "abc" gives 0, and
    // "70000" is parsed but fails the range check below.
    long port = std::strtol(text.c_str(), nullptr, 10);
    return (port > 0 && port <= 65535) ? static_cast<uint16_t>(port) : 0;
}

std::string UserName(size_t limit) {
    std::string name;
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    // getpwuid_r also returns 0 when the user has no entry and then leaves found null, so both are
    // tested. The name lies in the local buffer and must be copied before this function returns.
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_name != nullptr) {
        name = found->pw_name;
    } else if (const char* user = getenv("USER")) {
        name = user;
    }
    return name.substr(0, limit);
}

std::string HostName(size_t limit) {
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0) {
        host[0] = '\0';
    }
    // gethostname need not terminate a name that it had to cut, so the last byte is set to zero in
    // any case.
    host[sizeof host - 1] = '\0';
    return std::string(host).substr(0, limit);
}

// "MemAvailable" of /proc/meminfo in KB; false when the kernel gives none.
bool AvailableMemoryKb(unsigned long long& kb) {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    unsigned long long value = 0;
    std::string unit;
    // Each pass takes three words, such as "MemAvailable: 812344 kB". Lines without a unit put the
    // words out of step; the next number read then fails, the loop ends and the caller gets false.
    while (meminfo >> key >> value >> unit) {
        if (key == "MemAvailable:") {
            kb = value;
            return true;
        }
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and command line

Globals::Globals(int argc, char** argv)
    : m_pConfig(std::make_unique<TarnXercesHelper>()), m_pVariablesLock(std::make_unique<TarnLock>()) {
    // SetConf drops its value while no store is active, so this has to come before ProcessArgs,
    // which writes the options into the store.
    m_pActiveConfig.store(m_pConfig.get());
    m_sProgramName = (argc > 0 && argv != nullptr && argv[0] != nullptr) ? argv[0] : "";
    ProcessArgs(argc, argv);
    // These are class statics, so making an object resets them for the whole process. A run id of
    // 0 means "not set" and lets SetArchitecture work out a new one.
    m_bReportCalls = true;
    m_bNoMoreCalls = false;
    ++m_GlobalCounter;
    m_DisplayStatus = 1;
    m_run_id = 0;
    m_nCpuMeasureTime = 0;
    SetGlobalStatus(Reloading);
}

Globals::~Globals() {
    if (CommandABC::GetCommandsSize() > 0) {
        CommandABC::ClearCommands();
    }
    // The object owns its log, and setting null deletes it.
    SetLog(nullptr);
    --m_GlobalCounter;
    // A second object that ends must not clear the pointer to the one still in use.
    if (g_pGlobals == this) {
        g_pGlobals = nullptr;
    }
}

// Works in the manner of getopt: letters can share a word, and a value may be joined to its letter
// or follow as the next word. For "-sf main" it calls apply('s', "") and then apply('f', "main").
char Globals::WalkOptions(int argc, char** argv, const std::function<void(char, const std::string&)>& apply,
                          const std::function<bool(const std::string&)>& stopAt) {
    // A colon marks the letter before it as one that takes a value; here that is only f.
    static const std::string kOptions = "srf:v";
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        const std::string word = argv[i];
        if (stopAt && stopAt(word)) return 0;
        // The walk ends without an error at the first word that is no option, so whatever follows
        // it is not looked at. A slash opens an option word just as a dash does.
        if (word.empty() || (word[0] != '-' && word[0] != '/') || word == "-" || word == "--") {
            return 0;
        }
        for (size_t j = 1; j < word.size(); ++j) {
            const char letter = word[j];
            const size_t at = kOptions.find(letter);
            // The colon is part of kOptions as a mark, so it has to be refused by itself or "-:"
            // would pass as an option.
            if (letter == ':' || at == std::string::npos) return letter;
            const bool takesValue = at + 1 < kOptions.size() && kOptions[at + 1] == ':';
            if (!takesValue) {
                apply(letter, "");
                continue;
            }
            // "-fmain" yields "main" from the same word. For "-f main" the rest is empty, so the
            // next word is taken and ++i keeps the walk from reading it as options.
            std::string value = word.substr(j + 1);
            if (value.empty() && i + 1 < argc && argv[i + 1] != nullptr) {
                value = argv[++i];
            }
            if (!value.empty()) {
                apply(letter, value);
            }
            break;  // the value took the rest of the word
        }
    }
    return 0;
}

char Globals::FindBadOption(int argc, char** argv) {
    // With an apply that does nothing the walk only checks, so this needs no Globals object and
    // changes no configuration.
    return WalkOptions(argc, argv, [](char, const std::string&) {});
}

bool Globals::WantsHelp(int argc, char** argv) {
    bool found = false;
    // The walk shows stopAt only words in option position. In "-f -h" the second word is the value
    // of f, so no help is found; in "-x -h" the unknown x ends the walk first.
    WalkOptions(argc, argv, [](char, const std::string&) {}, [&found](const std::string& word) {
        found = found || word == "-h" || word == "--help";
        return found;
    });
    return found;
}

void Globals::PrintBadOption(const std::string& programName, char letter) {
    fprintf(stderr, "%s: Incorrect argument (%c).\n", ProgramBaseName(programName).c_str(), letter);
    PrintUsage(programName, stderr);
}

void Globals::ProcessArgs(int argc, char** argv) {
    // Validation is on by default and must be set before the walk, because -v overwrites it with
    // "0".
    SetConf("BROXValidation", "1");
    const char bad = WalkOptions(argc, argv, [this](char letter, const std::string& value) { ApplyOption(letter, value); });
    if (bad != 0) {
        PrintBadOption(m_sProgramName, bad);
        Usage();
    }
}

void Globals::ApplyOption(char letter, const std::string& value) {
    switch (letter) {
    case 's':
        // Each of -s and -r clears the other's key, so the last one on the command line decides:
        // "-s -r" makes a receiver.
        SetConf("BROXSender", "1");
        SetConf("BROXReceiver", "");
        break;
    case 'r':
        SetConf("BROXSender", "");
        SetConf("BROXReceiver", "1");
        break;
    case 'f':
        SetScriptFileName(value);
        m_bConfigFileNameSpecified = true;
        break;
    case 'v':
        SetConf("BROXValidation", "0");
        break;
    default:
        break;
    }
}

void Globals::Usage() {
    // _exit runs no destructors or exit handlers and flushes no streams, so the output and the
    // logs have to be written out first.
    fflush(nullptr);
    TarnLog::FlushAll();
    _exit(kUsageExit);
}

std::string Globals::ProgramBaseName(const std::string& programName) {
    const size_t slash = programName.rfind('/');
    const std::string program = slash == std::string::npos ? programName : programName.substr(slash + 1);
    // "/opt/bin/engine" gives "engine"; an empty name or one that ends in a slash gives "brox".
    return program.empty() ? "brox" : program;
}

void Globals::PrintUsage(const std::string& programName, FILE* out) {
    fprintf(out, "Usage: %s -s or -r [-f script] [-v]\n", ProgramBaseName(programName).c_str());
    fprintf(out, "\t\t-s for sender\n");
    fprintf(out, "\t\t-r for receiver\n");
    fprintf(out, "\t\t-f script: load scripts/script at start, without waiting for a load command\n");
    fprintf(out, "\t\t-v do not validate the script against the schema it names\n");
    fprintf(out, "\t\t-h, --help: this usage\n");
    fprintf(out, "Exit codes: 155 when the engine ends (console exit), 1 for a script it cannot run, 2 for a\n"
                 "command line it cannot take, 128 + N when signal N (TERM, INT, HUP) stopped it.\n");
}

void Globals::CheckGlobalCounter() {
    // The constructor raises the counter and the destructor lowers it, so a single live object
    // gives 1 and passes.
    if (m_GlobalCounter < 2) {
        return;
    }
    EngineLogOrPrint(VruLog::V_ERROR, "Multiple 'Globals' objects created. Only one should be...\n");
    brox_user_exit(155);
}

// ---------------------------------------------------------------------------
// Configuration

std::string Globals::GetConf(const std::string& key) const {
    // The acquire load pairs with the release store in ReplaceConfigStore: a reader that sees the
    // new pointer also sees the contents written to that store before the swap. Readers take no
    // lock.
    TarnXercesHelper* store = m_pActiveConfig.load(std::memory_order_acquire);
    return store != nullptr ? store->GetConfig(key) : "";
}

void Globals::SetConf(const std::string& key, const std::string& value) {
    if (TarnXercesHelper* store = m_pActiveConfig.load(std::memory_order_acquire)) {
        store->SetConfig(key, value);
    }
}

std::string Globals::GetOption(const std::string& section, const std::string& key) const {
    TarnXercesHelper* store = m_pActiveConfig.load(std::memory_order_acquire);
    return store != nullptr ? store->GetConfig(section, key) : "";
}

TarnXercesHelper* Globals::GetConfigStore() const { return m_pActiveConfig.load(std::memory_order_acquire); }

void Globals::ReplaceConfigStore(std::unique_ptr<TarnXercesHelper> store) {
    // A null argument becomes an empty store, so the active pointer does not turn null through a
    // replacement.
    if (!store) {
        store = std::make_unique<TarnXercesHelper>();
    }
    // The mutex keeps two replacements apart; it does not hold back readers, which go on using the
    // pointer they have loaded.
    std::lock_guard<std::mutex> lock(m_ConfigSwap);
    // Readers may still hold the old store or texts from it: it stays alive
    // with this object.
    m_RetiredConfigs.push_back(std::move(m_pConfig));
    m_pConfig = std::move(store);
    // Published last, when the old store is already kept in the retired list and the new one has
    // its owner.
    m_pActiveConfig.store(m_pConfig.get(), std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Global variables. Each access takes the (re-entrant) variables lock, so a
// caller that holds it already for a longer step is served as well.

std::string Globals::GetVariable(const std::string& name) const {
    TarnLockHold hold(m_pVariablesLock.get(), kTagVariables);
    auto found = m_Variables.find(name);
    // An unset variable and one set to "" look the same to the caller.
    return found == m_Variables.end() ? std::string() : found->second;
}

void Globals::SetVariable(const std::string& name, const std::string& value) {
    TarnLockHold hold(m_pVariablesLock.get(), kTagVariables);
    m_Variables[name] = value;
}

int Globals::GetVarSize() const {
    TarnLockHold hold(m_pVariablesLock.get(), kTagVariables);
    return static_cast<int>(m_Variables.size());
}

// Lets a caller list the variables one by one, by position in the map's name order. The lock
// covers a single call, so a variable added between two calls can shift the positions after it.
std::string Globals::GetGlobalVarData(int position, const std::string& selector) {
    if (g_pGlobals == nullptr) {
        return "no variables present";
    }
    TarnLockHold hold(g_pGlobals->m_pVariablesLock.get(), kTagVariables);
    const auto& variables = g_pGlobals->m_Variables;
    if (variables.empty()) {
        return "no variables present";
    }
    if (position < 0 || static_cast<size_t>(position) >= variables.size()) {
        return "";
    }
    // The map has no index, so this steps from the beginning; the range check above keeps it from
    // running past the end.
    auto entry = std::next(variables.begin(), position);
    if (selector == "NAME") {
        return entry->first;
    }
    return selector == "VALUE" ? entry->second : std::string();
}

void Globals::DisplayGlobals() {
    std::map<std::string, std::string> copy;
    {
        // The lock is held only for the copy, so writing many log lines does not block threads
        // that use the variables.
        TarnLockHold hold(m_pVariablesLock.get(), kTagDisplayGlobals);
        copy = m_Variables;
    }
    for (const auto& [name, value] : copy) {
        EngineLogOrPrint(VruLog::V_WARNING, "Global var '%s', value '%s'\n", name.c_str(), value.c_str());
    }
    EngineLogOrPrint(VruLog::V_WARNING, "--- End of display --- \n");
}

// ---------------------------------------------------------------------------
// State and figures

int Globals::GetObjectCounter(int kind) const {
    // Kind 0 counts threads, kind 1 the timers of the first channel, and kinds 2 and 3 both count
    // the global variables; other kinds give 0.
    switch (kind) {
    case 0:
        return g_threads != nullptr ? static_cast<int>(g_threads->size()) : 0;
    case 1:
        return FirstChannelTimerCount();
    case 2:
    case 3:
        return GetVarSize();
    default:
        return 0;
    }
}

int Globals::FirstChannelTimerCount() {
    // Only the first channel of the first thread is counted; without threads or channels the
    // figure is 0.
    if (g_threads == nullptr || g_threads->empty()) return 0;
    const std::vector<BroxChannel*>& channels = g_threads->front()->GetChannels();
    return channels.empty() ? 0 : channels.front()->GetTimerCount();
}

void Globals::StartCpuMeasure() {
    long clock = 0;
    long time = 0;
    // A time of 0 tells GetAverageCPU that there is no earlier measurement, so it computes no load
    // and just fills in the starting clock and time.
    GetAverageCPU(clock, time, false);
    m_nCpuMeasureClock = clock;
    m_nCpuMeasureTime = time;
}

std::string Globals::GetIo() {
    // The pointer is loaded once, so the test and the call use the same callback even if another
    // thread changes it in between.
    const IoCallback callback = m_IoCallback.load();
    return callback != nullptr ? callback() : std::string();
}

std::string Globals::GetStatus() {
    switch (m_Status.load()) {
    case Unused:
        return "Unused";
    case NotReady:
        return "NotReady";
    case Ready:
        return "Ready";
    case Running:
        return "Running";
    case Stopping:
        return "Stopping";
    case Reloading:
        return "Reloading";
    }
    // Reached only by a value outside the enumeration, as the switch handles each named status.
    return "Unknown";
}

void Globals::SetGlobalStatus(Status status) {
    // The exchange returns the old status in the same atomic step, so when several threads set
    // Stopping just one records the time, and repeating Stopping keeps the first time.
    const Status previous = m_Status.exchange(status);
    if (status == Stopping && previous != Stopping) m_nStoppingSince = tarn::plat::Clock::MonoMicros();
}

// CPU time used by the whole process in milliseconds: 2 s and 500000000 ns give 2500.
long Globals::brox_clock() {
    static std::atomic<bool> measured{false};
    timespec used{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) == 0) {
        measured = true;
        return static_cast<long>(used.tv_sec) * 1000 + used.tv_nsec / 1000000;
    }
    // clock() counts in other units than milliseconds. Once a reading in milliseconds has
    // succeeded, a later failure gives -1 instead of a figure that cannot be compared with it.
    return measured ? -1 : static_cast<long>(clock());
}

float Globals::GetAverageCPU(long& clock, long& time, bool reset) {
    // A reset only logs and returns 0; the caller's clock and time stay as they were.
    if (reset) {
        EngineLogLine(VruLog::V_VERBOSE, "Total cpu load %f \n", 0.0);
        return 0;
    }
    const long clockNow = brox_clock();
    const long timeNow = tarn::plat::Clock::WallSeconds();
    float result = 0;
    if (timeNow != time && time != 0) {
        // Milliseconds times 100 / 1000, divided by seconds, is a percentage: 3000 ms of CPU time
        // in 10 s give 300 / 10 = 30. Several busy threads can bring it above 100. The test above
        // prevents a division by zero.
        result = (static_cast<float>(clockNow - clock) * 100 / 1000) / static_cast<float>(timeNow - time);
    }
    EngineLogLine(VruLog::V_INFO, "CPU Time measure at 0x%lx %d-%d-%d/%d-%d, res %f\n",
        static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&clock)), static_cast<int>(clockNow),
        static_cast<int>(clockNow - clock), static_cast<int>(clock), static_cast<int>(timeNow),
        static_cast<int>(time), static_cast<double>(result));
    // The caller's values move on to this reading, so its next call measures from here.
    clock = clockNow;
    time = timeNow;
    return result;
}

std::string Globals::GetMemoryStats() {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) {
        return "0%, P0/0 F0/0";
    }
    // The sysinfo sizes count in blocks of mem_unit bytes; a unit of 0 is taken as single bytes.
    const unsigned long long unit = info.mem_unit != 0 ? info.mem_unit : 1;
    const unsigned long long totalKb = info.totalram * unit / 1024;
    unsigned long long availableKb = 0;
    if (!AvailableMemoryKb(availableKb)) {
        // Without MemAvailable, free and buffer memory stand in for it; this leaves out the page
        // cache and so tends to show a higher load.
        availableKb = (info.freeram + info.bufferram) * unit / 1024;
    }
    // Keeps the unsigned subtraction below from wrapping round if the available figure is larger
    // than the total.
    availableKb = std::min(availableKb, totalKb);
    // With 8000000 KB in total and 2000000 available the load is 6000000 * 100 / 8000000 = 75, and
    // the text starts "75%, P2000000/8000000".
    const unsigned load = totalKb != 0 ? static_cast<unsigned>((totalKb - availableKb) * 100 / totalKb) : 0;
    char text[128];
    snprintf(text, sizeof text, "%u%c, P%u/%u F%u/%u", load, '%', static_cast<unsigned>(availableKb),
             static_cast<unsigned>(totalKb), static_cast<unsigned>(info.freeswap * unit / 1024),
             static_cast<unsigned>(info.totalswap * unit / 1024));
    return text;
}

const std::string& Globals::GetEnvironment() {
    // Built once, on the first call, with the language guarding against two threads doing it
    // together. Later changes of the host name do not show.
    static const std::string environment = [] {
        int major = 0, minor = 0, patch = 0;
        std::string machine;
        struct utsname system {};
        if (uname(&system) == 0) {
            // Reading stops at the first text that does not fit: "5.15.0-91-generic" gives 5, 15
            // and 0. Numbers not found keep their 0.
            sscanf(system.release, "%d.%d.%d", &major, &minor, &patch);
            machine = system.machine;
        }
        char text[64];
        snprintf(text, sizeof text, "(LINUX-%d.%d.%d %s)", major, minor, patch, machine.c_str());
        return UserName(30) + "@" + HostName(100) + text;
    }();
    return environment;
}

void Globals::SetArchitecture() {
    const std::string vorm = g_pGlobals != nullptr ? g_pGlobals->GetOption("VORM", "Host") : "";
    // An Architecture of "ABCD" becomes "ABCD-RW", or "ABCDNRW" when the VORM section has a Host.
    // This is done even if the run id below is already set.
    m_this_arch = std::string(Architecture) + (vorm.empty() ? "-" : "N") + "R" + "W";
    if (m_run_id != 0) {
        printf("ERROR: Run Id already set - %lx - ignoring", m_run_id);
        return;
    }
    // The first four bytes of the architecture name as a little-endian
    // number, times the time in seconds, in wrapping 32-bit arithmetic.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(Architecture);
    // Each byte is widened to unsigned before its shift, as a byte of 0x80 or more shifted by 24
    // would not fit a signed int. "AB" followed by zeros gives 0x4241 = 16961.
    const uint32_t word = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                          static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    const uint32_t seconds = static_cast<uint32_t>(tarn::plat::Clock::WallSeconds());
    // The product is read as signed before the division, so a large one gives a negative quotient:
    // -20 / 10 = -2, which is stored as 4294967294.
    const int32_t product = static_cast<int32_t>(seconds * word);
    m_run_id = static_cast<uint32_t>(product / 10);
}

std::string Globals::itos(int value) { return std::to_string(value); }

std::string Globals::UniformSpaces(unsigned width, const std::string& text) {
    // Returns only the padding, not the text: width 8 and "abc" give five spaces. The comparison
    // comes first because the unsigned subtraction would wrap for a longer text.
    return width > text.size() ? std::string(width - text.size(), ' ') : std::string();
}

void Globals::Delay(long ms) { tarn::plat::SleepMillis(ms); }

// ---------------------------------------------------------------------------
// Statistics store and remote monitor

void Globals::StoreDbStats(int code, const std::string& a, const std::string& b, const std::string& c) {
    if (g_pGlobals == nullptr) {
        return;
    }
    const std::string host = g_pGlobals->GetOption("StatsDb", "Host");
    const uint16_t port = PortFrom(g_pGlobals->GetOption("StatsDb", "Port"));
    // Statistics are off unless both a host and a usable port are configured.
    if (host.empty() || port == 0) {
        return;
    }
    const std::string end(1, kFieldEnd);
    // The receiver can tell the fields only by their place, so their order and number must stay as
    // they are.
    const std::string record = "0" + end + g_pGlobals->GetInstanceName() + end + "0" + end + "0" + end + "0" + end +
                               "db" + end + "brox" + end + "dbo" + end + "brox_store_stats" + end +
                               std::to_string(m_run_id) + end + std::to_string(code) + end + UserName(100) + end +
                               m_this_arch + end + a + end + b + end + c + end;
    Wserver::UdpSend(host, port, record.data(), static_cast<int>(record.size()));
    EngineLogLine(VruLog::V_INFO, "Sent db stats to '%s'/%d\n", host.c_str(), static_cast<int>(port));
}

void Globals::SaveFinalStatsDb() {
    if (g_pGlobals == nullptr) {
        return;
    }
    // GetAverageCPU needs plain longs to read and update, so the atomics are copied out and
    // written back. If StartCpuMeasure never ran, the time is 0 and so is the load.
    long clock = g_pGlobals->m_nCpuMeasureClock.load();
    long time = g_pGlobals->m_nCpuMeasureTime.load();
    const int cpu = static_cast<int>(GetAverageCPU(clock, time, false));
    g_pGlobals->m_nCpuMeasureClock = clock;
    g_pGlobals->m_nCpuMeasureTime = time;

    char counts[256];
    // snprintf cuts the text at 255 characters, so long configuration values cannot overrun the
    // buffer.
    snprintf(counts, sizeof counts, "Threads %s, chan %s, errors %d.\n", g_pGlobals->GetConf("NumberOfThreads").c_str(),
             g_pGlobals->GetConf("NumberOfChannels").c_str(), InfoRequest::CountAllErrors());
    const std::string text = "Env '" + GetEnvironment() + "'" + m_this_arch + "', '" + g_pGlobals->GetInstanceName() +
                             "' \n" + "CPU " + std::to_string(cpu) + "%,\n" + counts + "Descr '" +
                             g_pGlobals->GetOption("Instance", "Description") + "'";
    StoreDbStats(3, text, " ", " ");
    EngineLogLine(VruLog::V_INFO, "Run %d closed, calls %d\n", static_cast<int>(m_run_id),
                  InfoRequest::CountAllCalls());
}

void Globals::SendRemoteMonitor(int channel, const std::string& text) {
    Globals* globals = g_pGlobals;
    if (globals == nullptr) {
        return;
    }
    const std::string host = globals->GetOption("RemoteMonitor", "Host");
    // The bare word "Host" counts as not configured, the same as an empty value.
    if (host.empty() || host == "Host") {
        return;
    }
    uint16_t port = PortFrom(globals->GetOption("RemoteMonitor", "Port"));
    if (port == 0) {
        port = kDefaultMonitorPort;
    }
    std::string clean = text;
    // Zero bytes are removed from the message text before it goes into the line.
    clean.erase(std::remove(clean.begin(), clean.end(), '\0'), clean.end());
    char prefix[32];
    if (channel == 0) {
        snprintf(prefix, sizeof prefix, " -GLB-");
    } else {
        // Pads to four digits without cutting longer numbers: 7 gives " 0007-" and 12345 gives "
        // 12345-". Channel 0 has the global prefix above instead.
        snprintf(prefix, sizeof prefix, " %04d-", channel);
    }
    // For channel 7, instance "east" and text "up" the line is " 0007-east-up".
    const std::string line = prefix + globals->GetOption("Instance", "Name") + "-" + clean;
    Wserver::UdpSend(host, port, line.data(), static_cast<int>(line.size()));
}

// ---------------------------------------------------------------------------
// Engine log

void Globals::SetLog(VruLog* log) {
    // The exchange hands each old log to exactly one caller, so two threads cannot delete the same
    // one. Setting the current log again leaves it alive. A pointer taken from GetLog before a
    // replacement must not be used after it.
    VruLog* previous = m_pLog.exchange(log);
    if (previous != log) {
        delete previous;
    }
}
