// Channels: construction and the application plug-in, the channel log,
// status and console operations, variables, loops and timers. The script
// flow is in BroxChannelFlow.cpp.
#include "BroxChannel.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "AppBaseABC.h"
#include "BroxMessage.h"
#include "Calculator.h"
#include "CommandABC.h"
#include "ExecutionThread.h"
#include "Globals.h"
#include "Loop.h"
#include "TarnLock.h"
#include "TarnLog.h"
#include "ThreadABC.h"
#include "VTimer.h"
#include "Wserver.h"
#include "platform/Clock.h"
#include "platform/ModuleLoader.h"

// Holds plain pointers, not ownership: the constructor appends the channel and the destructor
// takes it out, both under m_chansMutex.
std::vector<BroxChannel*> BroxChannel::m_chans;
std::mutex BroxChannel::m_chansMutex;
std::atomic<int> BroxChannel::m_stream_num{0};

namespace {

constexpr size_t kLineSize = 1000;

// "NNNN status primary-status state " (the number at least 4 digits, as
// "%04d %d %d %d " writes it) at out (room for 64), without the C
// library's formatting: every line of a channel starts with it.
void LinePrefix(char* out, int number, int status, int primaryStatus, int state) {
    // Four ints of at most 11 characters and four spaces make 48, so the prefix fits before the
    // last byte kept for the terminator. Number 7 with 4, 3 and 0 gives "0007 4 3 0 ".
    char* end = out + 63;
    char digits[16];
    const char* digitsEnd = std::to_chars(digits, digits + sizeof digits, number).ptr;
    const char* from = digits;
    char* at = out;
    if (*from == '-') *at++ = *from++;  // "%04d" pads after the sign
    // The width counts the sign as well, as printf does: -5 starts at width 2, gets two zeros and
    // becomes "-005".
    for (auto width = digitsEnd - digits; width < 4; ++width) *at++ = '0';
    at = std::copy(from, digitsEnd, at);
    *at++ = ' ';
    for (const int value : {status, primaryStatus, state}) {
        at = std::to_chars(at, end, value).ptr;
        *at++ = ' ';
    }
    *at = '\0';
}
constexpr uint16_t kDisplayPort = 12457;

// The application plug-in of the process: loaded once, on the first channel.
std::mutex g_PluginMutex;
// Kept when the symbol lookup fails, so a later GetObjectPtr repeats only the lookup and not the
// loading.
tarn::plat::ModuleHandle g_Plugin;
AppFactory g_Factory = nullptr;

VruLog* EngineLog() { return g_pGlobals != nullptr ? g_pGlobals->GetLog() : nullptr; }

template <typename... Args>
void EngineLine(VruLog::LogLevel level, const char* format, Args... args) {
    if (VruLog* log = EngineLog()) log->log(level, format, args...);
}

// Without globals every key reads as empty, which atoi and atol turn into 0, so numeric settings
// fall back to "off".
std::string Conf(const char* key) { return g_pGlobals != nullptr ? g_pGlobals->GetConf(key) : std::string(); }

// Indexed directly by the status value, so the order must follow the Status enum from Unused to
// Starting; GetStatusName checks that range first.
const char* const kStatusNames[] = {"Unused", "Unusable", "NotReady", "Ready", "Running", "Stopping", "Starting"};

}  // namespace

// ---------------------------------------------------------------------------
// Construction

BroxChannel::BroxChannel(int number, ThreadABC* worker)
    : m_pLock(std::make_unique<TarnLock>()), m_pWorker(worker), m_nNumber(number) {
    VruLog::LogLevel level = VruLog::GetLevelValue(Conf("LogLevel"));
    // Without a configured level the channel still keeps its errors and warnings.
    m_nLogLevel = level > VruLog::V_NULL ? level : VruLog::V_WARNING;
    m_pLog = worker != nullptr ? worker->GetLog() : EngineLog();
    m_pLock->MakeRecursive();
    m_pCalculator = std::make_unique<Calculator>(this);

    // The main thread has to be the first entry, because GetMainThread returns the front of the
    // vector. Held by unique_ptr, the threads keep their addresses when the vector grows, so
    // m_pCurrentThread stays valid after AddScriptThread.
    m_Threads.push_back(std::make_unique<ExecutionThread>("main", 0));
    m_pCurrentThread = m_Threads.front().get();

    // Must be read before MakeApplications, which makes no secondary application for a sender.
    m_bSender = atoi(Conf("BROXSender").c_str()) != 0;
    (void)Conf("ChannelsPerBoardN");
    const std::string secondary = Conf("SecondaryIs");
    const std::string architecture = Conf("UseArchitecture");
    MakeApplications();
    (void)secondary;
    (void)architecture;

    {
        std::lock_guard<std::mutex> hold(m_chansMutex);
        m_chans.push_back(this);
    }
    SetVariable("$BROXChannelNumber", std::to_string(number));
    log(VruLog::V_INFO, "Channel %d initialized at 0x%lx\n", number,
        static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)));
    // Stands after MakeApplications because the AppBaseABC constructor is what stores the build
    // number printed here.
    if (number == 1) {
        EngineLine(VruLog::V_INFO, "Tech. vers. %04d, instance '%s'\n", AppBaseABC::m_nBuildNumber.load(),
                   g_pGlobals != nullptr ? g_pGlobals->GetInstanceName().c_str() : "");
    }
    // By now the channel is complete and listed in m_chans, so other threads can already find it
    // while its constructor waits.
    const long delay = atol(Conf("ChannelStartupDelay").c_str());
    if (delay != 0) Globals::Delay(delay);
}

void BroxChannel::MakeApplications() {
    AppFactory factory = GetObjectPtr(Conf("UseArchitecture"), "CreateObject");
    if (factory == nullptr) {
        log(VruLog::V_ERROR, "Constructor address not found - invalid lom_xxx dll\n");
        // The factory is called below without another test, so this relies on brox_user_exit not
        // returning.
        Globals::brox_user_exit(3);
    }
    m_pPrimary.reset(factory(this, true));
    if (!m_pPrimary) {
        log(VruLog::V_ERROR, "Application construction failed, cannot continue\n");
        Globals::brox_user_exit(2);
    }
    const std::string secondary = Conf("SecondaryIs");
    // A secondary application is optional: a sender, an empty setting, "None" or "none" leaves the
    // pointer null, and so may the factory. Users of m_pSecondary therefore have to test it, as
    // LogStatus does.
    if (!m_bSender && !secondary.empty() && secondary != "None" && secondary != "none") {
        m_pSecondary.reset(factory(this, false));
    }
}

BroxChannel::~BroxChannel() {
    // The applications go first, while the log, the calculator, the threads and the worker they
    // can reach through the channel still exist. reset() empties the pointer before it deletes the
    // object, so a channel line logged during that deletion shows 0 for the primary's status and
    // state.
    m_pPrimary.reset();
    m_pSecondary.reset();
    WriteOutputStreamData(nullptr, 0);  // closes an output stream left open
    m_Loops.clear();
    m_Timers.clear();
    // Pending time-outs name this channel by pointer, so they are withdrawn from the worker before
    // the object is gone.
    if (m_pWorker != nullptr) m_pWorker->RemoveBroxChannelTimeouts(4, this, nullptr, -1, true);
    log(VruLog::V_INFO, "Destroyed chan %d\n", m_nNumber);
    m_pCalculator.reset();
    m_pCurrentThread = nullptr;
    m_Threads.clear();
    {
        std::lock_guard<std::mutex> hold(m_chansMutex);
        for (auto it = m_chans.begin(); it != m_chans.end(); ++it) {
            if (*it == this) {
                m_chans.erase(it);
                break;
            }
        }
    }
}

// The first successful call decides for the whole process: later calls return the cached factory
// whatever library and function they name. The mutex is held through loading and lookup, so two
// channels starting together cannot load the module twice. A library "abc" is asked for as
// "lom_abc.dll", and ModuleFileName gives the name shown in the messages.
AppFactory BroxChannel::GetObjectPtr(const std::string& library, const std::string& function) {
    std::lock_guard<std::mutex> hold(g_PluginMutex);
    if (g_Factory != nullptr) return g_Factory;
    const std::string file = "lom_" + library + ".dll";
    if (!g_Plugin) {
        std::string error;
        g_Plugin = tarn::plat::LoadModule(file, &error);
        if (!g_Plugin) {
            char text[1024];
            snprintf(text, sizeof text, "Failed to load dynamic library '%s' err %d - '%s'\n",
                     tarn::plat::ModuleFileName(file).c_str(), 0, error.c_str());
            EngineLine(VruLog::V_ERROR, "%s", text);
            // With no engine log the line above wrote nothing, so the console gets the message
            // instead.
            if (EngineLog() == nullptr) printf("%s", text);
            Wserver::Manifest(std::string("0 ") + text);
            Globals::brox_user_exit(3);
        }
        Wserver::Manifest("0 Loading '" + tarn::plat::ModuleFileName(file) + "' successful");
        EngineLine(VruLog::V_WARNING, "Successfully loaded '%s'\n", tarn::plat::ModuleFileName(file).c_str());
    }
    std::string error;
    g_Factory = reinterpret_cast<AppFactory>(tarn::plat::GetSymbol(g_Plugin, function.c_str(), &error));
    if (g_Factory == nullptr) {
        char text[512];
        snprintf(text, sizeof text, "Failed to get function address '%s' in BroxChannel\n", function.c_str());
        EngineLine(VruLog::V_ERROR, "%s", text);
        if (EngineLog() == nullptr) printf("%s", text);
        Wserver::Manifest(std::string("0 ") + text);
        Globals::brox_user_exit(3);
    }
    return g_Factory;
}

// Set before the first channel is made, the factory keeps GetObjectPtr from loading any module.
// Setting null makes the next GetObjectPtr look the factory up again.
void BroxChannel::SetFactory(AppFactory factory) {
    std::lock_guard<std::mutex> hold(g_PluginMutex);
    g_Factory = factory;
}

// The application held before is destroyed here, so pointers taken from it earlier must no longer
// be used.
void BroxChannel::SetPrimary(std::unique_ptr<AppBaseABC> app) { m_pPrimary = std::move(app); }

void BroxChannel::SetSecondary(std::unique_ptr<AppBaseABC> app) { m_pSecondary = std::move(app); }

// ---------------------------------------------------------------------------
// Log

void BroxChannel::log(VruLog::LogLevel level, const char* format, ...) const {
    va_list args;
    va_start(args, format);
    vlog(level, format, args);
    va_end(args);
}

void BroxChannel::vlog(VruLog::LogLevel level, const char* format, va_list args) const {
    // Higher levels are more detailed, so a line above the channel's own level is dropped before
    // any formatting is paid for.
    if (format == nullptr || level > m_nLogLevel.load()) return;
    const AppBaseABC* primary = m_pPrimary.get();
    // The prefix and the caller's text are formatted separately: a '%' in
    // the prefix values can never be taken for a conversion.
    char prefix[64];
    LinePrefix(prefix, m_nNumber, m_nStatus.load(), primary != nullptr ? primary->GetStatus() : 0,
               primary != nullptr ? static_cast<int>(primary->GetLocalStateValue()) : 0);
    const bool loud = level == VruLog::V_ERROR || level == VruLog::V_WARNING;
    va_list again;
    // Formatting uses up a va_list, and loud lines are formatted a second time for the console, so
    // they need a copy taken before the first use. The matching va_end is reached only on the loud
    // path.
    if (loud) va_copy(again, args);
    // Formatted once, straight into the log's line.
    VruLog* target = m_pLog != nullptr ? m_pLog : EngineLog();
    // The channel's level was tested above, so the line is passed on as V_ANY instead of under its
    // own level.
    if (target != nullptr) target->vlogWithPrefix(VruLog::V_ANY, prefix, kLineSize, format, args);
    if (!loud) return;
    char text[kLineSize];
    // Longer texts are cut to 999 characters for the console and the remote monitor.
    vsnprintf(text, sizeof text, format, again);
    va_end(again);

    const int64_t micros = tarn::plat::Clock::WallMicros();
    const time_t seconds = static_cast<time_t>(micros / 1000000);
    struct tm local {};
    localtime_r(&seconds, &local);
    // The milliseconds come from the same reading as the seconds: 5250000 microseconds give second
    // 5 and 5250 % 1000 = 250.
    printf("%02d/%02d %02d:%02d:%02d.%03d -%s-%s%s", local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
           local.tm_sec, static_cast<int>((micros / 1000) % 1000), level == VruLog::V_ERROR ? "!ERROR!" : "", prefix,
           text);
    TarnLog::FlushConsoleSoon();
    Globals::SendRemoteMonitor(m_nNumber, std::string(prefix) + text);
}

void BroxChannel::SetLogLevel(VruLog::LogLevel level) {
    // Logged before the change, so the old level decides whether this line appears.
    log(VruLog::V_INFO, "Setting log level to %s\n", VruLog::GetLevelName(level).c_str());
    m_nLogLevel = level;
}

// ---------------------------------------------------------------------------
// Status and console

std::string BroxChannel::GetStatusName(const BroxChannel* channel, int status) {
    // A given channel takes precedence and the status argument is then ignored; the argument
    // counts only when channel is null.
    const int value = channel != nullptr ? channel->GetStatus() : status;
    if (value < Unused || value > Starting) return "*** Status Retrieval Error ***";
    return kStatusNames[value];
}

void BroxChannel::Start() {
    // An unset option gives 0, which matches no channel as long as channel numbers start at 1. The
    // designated channel returns with its status untouched.
    const int monitoring =
        g_pGlobals != nullptr ? atoi(g_pGlobals->GetOption("CallMonitor", "MonitoringChannel").c_str()) : 0;
    if (m_nNumber == monitoring) {
        log(VruLog::V_WARNING, "Channel %d is designated for listening, not started\n", m_nNumber);
        return;
    }
    log(VruLog::V_INFO, "Start command for BroxChannel\n");
    m_nStatus = Running;
    if (m_pPrimary) m_pPrimary->SetStatus(AppBaseABC::OnHook);
    ExecutionThread* main = GetMainThread();
    const CommandABC* first = CommandABC::GetCommand(0u);
    if (main == nullptr || first == nullptr) return;
    // State() receives only the channel, and GetCurrentCommand goes through m_pCurrentThread, so
    // the thread, its command and its pending handler must all be in place before the first
    // command is entered.
    m_pCurrentThread = main;
    main->SetCurrentCommand(first);
    main->SetPendingHandler(-1);
    first->State(this);
}

void BroxChannel::Stop() {
    log(VruLog::V_INFO, "Stop command for BroxChannel, status %d\n", m_nStatus.load());
    int status = m_nStatus.load();
    // A Ready channel stays Ready; any other goes to Stopping (only once).
    while (status != Ready && status != Stopping && !m_nStatus.compare_exchange_weak(status, Stopping)) {
    }
}

void BroxChannel::LogStatus() {
    if (m_pLog == nullptr) return;
    // Goes straight to the log, past the channel's own level and prefix, which is why the number
    // is written here. The temporary strings behind c_str() live until the call has finished.
    m_pLog->log(VruLog::V_WARNING, "%04d Status '%s', app status '%s', sec app status '%s', calls %d\n", m_nNumber,
                GetStatusName(this, 0).c_str(), m_pPrimary ? m_pPrimary->GetAppStatus().c_str() : "",
                m_pSecondary ? m_pSecondary->GetAppStatus().c_str() : "", m_nCalls.load());
}

void BroxChannel::BroadcastBroxChannelStatus(bool force) {
    const std::string address = Conf("DisplayAddress");
    if (address.empty()) return;
    const int status = m_nStatus.load();
    const int appStatus = m_pPrimary ? m_pPrimary->GetStatus() : 0;
    // Sends only when one of the two values differs from the last broadcast, unless forced; a
    // forced send also renews the remembered pair.
    if (!force && status == m_nStatusBroadcast && appStatus == m_nAppStatusBroadcast) return;
    char text[64];
    // The number is padded with blanks to four places and the rest follows without separators:
    // channel 12 with status 4 and application status 3 gives "  12432".
    snprintf(text, sizeof text, "%4d%d%d%d", m_nNumber, status, appStatus, 2);
    Wserver::UdpSend(address, kDisplayPort, text);
    m_nStatusBroadcast = status;
    m_nAppStatusBroadcast = appStatus;
}

void BroxChannel::ReportCall(const char* text) {
    if (!Globals::m_bReportCalls.load()) return;
    printf("%s", text);
    fflush(stdout);
    // Reporting ends for all channels once a worker has counted more than 10 calls. exchange
    // returns true to a single caller, so the closing newline and log line are written once even
    // if several channels get here together.
    if (m_pWorker != nullptr && m_pWorker->GetCalls() > 10 &&
        Globals::m_bReportCalls.exchange(false)) {
        printf("\n");
        fflush(stdout);
        EngineLine(VruLog::V_WARNING, "Calls reporting turned off\n");
    }
}

// Each call closes a period and opens the next: with 120 calls at the last query and 150 now, it
// returns 30. The counter is read once, so a call counted meanwhile falls into the next period. A
// second regular caller would split the periods between them.
int BroxChannel::GetCallsLastStatPeriod() {
    const int calls = m_nCalls.load();
    const int result = calls - m_nCallsLastPeriod;
    m_nCallsLastPeriod = calls;
    log(VruLog::V_VERBOSE, "Number of calls in the last stat period is %d\n", result);
    return result;
}

// ---------------------------------------------------------------------------
// Variables

void BroxChannel::SetVariable(const char* name, const std::string& value) {
    if (name == nullptr) return;
    const std::string_view key(name);
    std::lock_guard<std::mutex> hold(m_VariablesMutex);
    // A variable set again keeps its name and the room of its value.
    auto found = m_Variables.find(key);
    if (found != m_Variables.end()) found->second = value;
    else m_Variables.emplace(key, value);
}

// Returns a copy made under the mutex. An unknown name and a variable set to "" look the same to
// the caller.
std::string BroxChannel::GetVariable(const std::string& name) const {
    std::lock_guard<std::mutex> hold(m_VariablesMutex);
    auto found = m_Variables.find(name);
    return found == m_Variables.end() ? std::string() : found->second;
}

std::map<std::string, std::string> BroxChannel::GetVariables() const {
    std::lock_guard<std::mutex> hold(m_VariablesMutex);
    return {m_Variables.begin(), m_Variables.end()};
}

// Replaces the whole set: variables missing from the argument are gone afterwards, including those
// the constructor set, such as $BROXChannelNumber.
void BroxChannel::SetVariables(const std::map<std::string, std::string>& variables) {
    std::lock_guard<std::mutex> hold(m_VariablesMutex);
    m_Variables = VariableMap(variables.begin(), variables.end());
}

void BroxChannel::PrintVariables() const {
    // Walks over a copy, so the variables' mutex is not held while the lines are logged.
    for (const auto& [name, value] : GetVariables()) {
        log(VruLog::V_INFO, "Var '%s', val '%s'\n", name.c_str(), value.c_str());
    }
}

// ---------------------------------------------------------------------------
// Loops and timers

Loop* BroxChannel::AddLoop(const std::string& name, const std::string& destination, int count) {
    auto found = m_Loops.find(name);
    // A name already in use returns the existing loop as it stands, and the new destination and
    // count are ignored. To start afresh, RemoveLoop must come first; it destroys the loop, so
    // pointers to it end there.
    if (found != m_Loops.end()) return found->second.get();
    log(VruLog::V_INFO, "Creating loop %s\n", name.c_str());
    auto loop = std::make_unique<Loop>(name, destination, count);
    Loop* result = loop.get();
    m_Loops[name] = std::move(loop);
    return result;
}

void BroxChannel::RemoveLoop(const std::string& name) {
    auto found = m_Loops.find(name);
    if (found == m_Loops.end()) {
        log(VruLog::V_INFO, "Unable to finish loop %s\n", name.c_str());
        return;
    }
    log(VruLog::V_INFO, "Finishing loop %s\n", name.c_str());
    m_Loops.erase(found);
}

// The first call for a name fixes buckets and range; later calls return the same timer and ignore
// theirs. The channel keeps ownership, and the pointer is used by the caller after the mutex is
// released.
VTimer* BroxChannel::AddTimer(const std::string& name, int buckets, int low, int high) {
    std::lock_guard<std::mutex> hold(m_TimersMutex);
    auto found = m_Timers.find(name);
    if (found != m_Timers.end()) return found->second.get();
    auto timer = std::make_unique<VTimer>(name, this, buckets, static_cast<float>(low), static_cast<float>(high));
    VTimer* result = timer.get();
    m_Timers[name] = std::move(timer);
    return result;
}

VTimer* BroxChannel::GetTimer(const std::string& name) const {
    std::lock_guard<std::mutex> hold(m_TimersMutex);
    auto found = m_Timers.find(name);
    return found == m_Timers.end() ? nullptr : found->second.get();
}

int BroxChannel::GetTimerCount() const {
    std::lock_guard<std::mutex> hold(m_TimersMutex);
    return static_cast<int>(m_Timers.size());
}

// Positions follow the container's order and start at 0; one past the end gives "". GetTimerCount
// takes the mutex separately, so a timer added between the two calls can shift the positions.
std::string BroxChannel::GetTimerName(unsigned position) const {
    std::lock_guard<std::mutex> hold(m_TimersMutex);
    if (position >= m_Timers.size()) return std::string();
    auto it = m_Timers.begin();
    std::advance(it, position);
    return it->first;
}

void BroxChannel::DisplayTimers() const {
    std::lock_guard<std::mutex> hold(m_TimersMutex);
    for (const auto& [name, timer] : m_Timers) {
        const int count = timer->GetCount();
        EngineLine(VruLog::V_WARNING, "%4d-'%s', c %d, m %.3f, x %.3f, avg %.3f\n", m_nNumber, name.c_str(), count,
                   timer->GetMinimumSeconds(), timer->GetMaximum().AsSeconds(),
                   count > 0 ? timer->GetTotal().AsSeconds() / count : 0.0);
    }
    EngineLine(VruLog::V_WARNING, "--- End of display --- \n");
}

// Searches either the process-wide modifiers or those of the channel's current command, by exact,
// case-sensitive comparison. A null channel falls back to the global list with a warning, while a
// channel with no current command has no modifiers and gives false.
bool BroxChannel::ModifierPresent(const BroxChannel* channel, const std::string& modifier, bool global) {
    const std::vector<std::string>* list = nullptr;
    if (global || channel == nullptr) {
        if (!global) EngineLine(VruLog::V_WARNING, "Unable to get local modifier with NULL chan_ptr, global used\n");
        list = &Globals::m_Modifier;
    } else {
        const CommandABC* command = channel->GetCurrentCommand();
        if (command == nullptr) return false;
        list = &command->GetModifiers();
    }
    for (const std::string& item : *list) {
        if (item == modifier) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Accessors

const CommandABC* BroxChannel::GetCurrentCommand() const {
    return m_pCurrentThread != nullptr ? m_pCurrentThread->GetCurrentCommand() : nullptr;
}

ExecutionThread* BroxChannel::GetMainThread() const { return m_Threads.empty() ? nullptr : m_Threads.front().get(); }

// Appends behind the main thread and leaves m_pCurrentThread alone, so making a script thread does
// not switch to it. The channel owns the returned object.
ExecutionThread* BroxChannel::AddScriptThread(const std::string& name) {
    m_Threads.push_back(std::make_unique<ExecutionThread>(name, 0));
    return m_Threads.back().get();
}

size_t BroxChannel::GetMessageCount() const {
    if (m_pWorker == nullptr) return m_Messages.size();
    // The queue is guarded by the worker's input mutex, not one of the channel's own, so a caller
    // already holding that mutex must not call this. A channel without a worker has no such mutex
    // and is read directly.
    std::lock_guard<std::mutex> hold(m_pWorker->GetInputMutex());
    return m_Messages.size();
}

size_t BroxChannel::GetPlayListSize() const {
    if (m_pWorker == nullptr) return m_PlayList.size();
    // The play list shares the worker's input mutex with the message queue, so the same rule for
    // callers applies.
    std::lock_guard<std::mutex> hold(m_pWorker->GetInputMutex());
    return m_PlayList.size();
}

