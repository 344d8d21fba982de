// The engine's datagram sender, its remote-monitor lines and the
// statistics line.
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>

#include "AppBaseABC.h"
#include "CommandABC.h"
#include "EngineLog.h"
#include "Globals.h"
#include "LogLevel.h"
#include "MessageExchanger.h"
#include "TarnLog.h"
#include "TarnUtils.h"
#include "ThreadABC.h"
#include "Wserver.h"
#include "platform/Clock.h"

// SendStats puts this port into the statistics line; it reads 0 until a port has been stored.
std::atomic<int> Wserver::m_nHttpPort{0};

namespace {

// Lines held while no monitor is known.
constexpr size_t kMaxPending = 16;
// Longest statistics text in characters. FormatStats adds one byte for the terminating null, and
// snprintf cuts off what goes beyond.
constexpr size_t kMaxStatsLine = 1000;
constexpr int kFastCallsPerSecond = 50;

// A port number from configuration text; 0 when it is not one.
uint16_t PortFrom(const std::string& text) {
    // strtol stops at the first character that is no digit and gives 0 when there is none: "8080x"
    // yields 8080, "abc" yields 0, and "70000" fails the range check and also becomes 0.
    long port = std::strtol(text.c_str(), nullptr, 10);
    return (port > 0 && port <= 65535) ? static_cast<uint16_t>(port) : 0;
}

// Sets the send buffer of a socket once.
void SizeSendBuffer(TSOCKET socket, unsigned bufferK) {
    // The lock covers the whole function, so two threads using the same new socket cannot both set
    // it. The set remembers socket numbers, not sizes: the first size asked for wins and a later
    // bufferK for that socket is ignored.
    static std::mutex guard;
    static std::set<TSOCKET> sized;
    std::lock_guard<std::mutex> lock(guard);
    if (!sized.insert(socket).second) {
        return;
    }
    int bytes = static_cast<int>(bufferK * 1024);
    int result = setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    if (g_pLog != nullptr) {
        g_pLog->log(LOG_INFO, "Set buffer size for socket to %d K, result %d\n", static_cast<int>(bufferK), result);
    }
}

// The monitor destination and the held lines.
struct Monitor {
    // Guards all the fields below. The callers keep it while sending too, so lines of different
    // threads go out one after another.
    std::mutex mutex;
    std::string host;
    uint16_t port = 0;
    std::deque<std::string> pending;
    bool loaded = false;  // a script was loaded: nothing is held any more
};

// The static inside the function is built on first use, and C++ makes that first use thread-safe.
Monitor& TheMonitor() {
    static Monitor monitor;
    return monitor;
}

// Reads the destination from the configuration while there is one; the
// caller holds the monitor's mutex.
void Refresh(Monitor& monitor) {
    Globals* globals = g_pGlobals;
    if (globals == nullptr) return;
    const std::string host = globals->GetOption("RemoteMonitor", "Host");
    const uint16_t port = PortFrom(globals->GetOption("RemoteMonitor", "Port"));
    // The literal text "Host" counts as not configured. An incomplete setting returns without
    // touching the monitor, so a destination read earlier stays in force until ForgetMonitor
    // clears it.
    if (host.empty() || host == "Host" || port == 0) return;
    monitor.host = host;
    monitor.port = port;
}

void SendLine(const Monitor& monitor, const std::string& text) {
    Wserver::UdpSend(monitor.host, monitor.port, text.c_str(), static_cast<int>(text.size()));
}

// The statistics state (worker 1 only).
struct StatsState {
    // Wall seconds of the first SendStats call, the zero point of the minutes in the line. The
    // fields have no lock of their own: SendStats turns away every worker but number 1 before it
    // touches them.
    long start = 0;
    int lines = 0;
    int errors = 0;
    int calls = 0;
    long time = 0;
    long cpuClock = 0;
    long cpuTime = 0;
};

StatsState& Stats() {
    static StatsState state;
    return state;
}

void CountAll(int& calls, int& errors) {
    calls = 0;
    errors = 0;
    if (g_threads == nullptr) return;
    for (ThreadABC* worker : *g_threads) {
        calls += worker->GetCalls();
        errors += worker->GetErrorCount();
    }
}

std::string UserText() {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[1024];
    std::string user;
    // getpwuid_r places the name inside the local buffer, so it is copied into the string here.
    // When the lookup fails or finds no entry the user stays empty and the text begins with "/".
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) user = found->pw_name;
    return user + "/" + TarnUtils::GetHostName() + "/(O-)";
}

std::string Conf(const char* key) { return g_pGlobals != nullptr ? g_pGlobals->GetConf(key) : std::string(); }

}  // namespace

// The result is 0 on every path, so a caller cannot tell from it whether anything was sent.
int Wserver::UdpSend(const std::string& host, uint16_t port, const char* data, int size, uint16_t bindPort,
                     TSOCKET socket, unsigned bufferK) {
    if (data == nullptr) {
        return 0;
    }
    // The socket is fetched ahead of the send so that its buffer is sized before the datagram goes
    // out. A socket given by the caller, or a bufferK of 0, leaves the buffer size alone.
    if (socket == TARN_INVALID_SOCKET && bufferK != 0) {
        TSOCKET cached = TarnUtils::UdpSendSocket(host.c_str(), port, bindPort);
        if (cached != TARN_INVALID_SOCKET) {
            SizeSendBuffer(cached, bufferK);
        }
    }
    TarnUtils::UdpSend(host.c_str(), port, data, size, bindPort, socket);
    return 0;
}

void Wserver::Manifest(const std::string& text) {
    Monitor& monitor = TheMonitor();
    std::lock_guard<std::mutex> hold(monitor.mutex);
    // The configuration is read again for each line, so a monitor configured late is used from the
    // next line on. Without one, 16 lines are held and the 17th is dropped; held lines wait for
    // FlushPending.
    Refresh(monitor);
    if (!monitor.host.empty()) {
        SendLine(monitor, text);
    } else if (!monitor.loaded && monitor.pending.size() < kMaxPending) {
        monitor.pending.push_back(text);
    }
}

void Wserver::FlushPending() {
    Monitor& monitor = TheMonitor();
    std::lock_guard<std::mutex> hold(monitor.mutex);
    Refresh(monitor);
    // From here on Manifest drops lines that have no destination. The held ones are sent in their
    // original order, or discarded when there is still no monitor.
    monitor.loaded = true;
    if (!monitor.host.empty()) {
        for (const std::string& line : monitor.pending) SendLine(monitor, line);
    }
    monitor.pending.clear();
}

void Wserver::ForgetMonitor() {
    Monitor& monitor = TheMonitor();
    std::lock_guard<std::mutex> hold(monitor.mutex);
    monitor.host.clear();
    monitor.port = 0;
    monitor.pending.clear();
    // Holding starts again, as before the first script. The next Refresh takes up a destination
    // the configuration still names.
    monitor.loaded = false;
}

// Gives 1 for the first line or a changed error count, 0 when nothing moved, and 3 or 2 when calls
// grew without new errors. 600 more calls in 10 seconds are 60 a second and give 2; 500 are
// exactly 50, not above the limit, and give 3.
int Wserver::StatsCode(bool first, int errors, int previousErrors, int calls, int previousCalls, long seconds) {
    int code = errors != previousErrors ? 1 : 0;
    if (calls > previousCalls && errors == previousErrors) {
        code = 3;
        if (seconds > 0 && static_cast<double>(calls - previousCalls) / static_cast<double>(seconds) > kFastCallsPerSecond) code = 2;
    }
    return first ? 1 : code;
}

std::string Wserver::FormatStats(const StatsFigures& f) {
    char line[kMaxStatsLine + 1];
    // The arguments must keep the order and types of the conversions. The percent sign after the
    // CPU figure is passed as a character, and substr(0, 4) shortens "Warning" to "Warn" and
    // accepts empty text.
    snprintf(line, sizeof line,
             "%d %s:%s.%04d/%04d-%d%c-%s/%s-%dx%d %c C%d/U%ld/E%d %s-%s-C%d-L%s-R%d-%s:%d-M%d-%s-BROX-%s-CF-%s M'%s' CD-%s ",
             f.code, f.arch.c_str(), f.version.c_str(), f.buildNumber, f.appBuildNumber, f.cpu, '%', f.primary.c_str(),
             f.secondary.c_str(), f.workers, f.channels, f.sender ? 's' : 'r', f.calls, f.minutes, f.errors,
             f.protocol.c_str(), f.architecture.substr(0, 4).c_str(), f.commands, f.logLevel.substr(0, 4).c_str(),
             f.receiverOffset, f.host.c_str(), f.httpPort, f.messagePort, f.instance.c_str(), f.user.c_str(),
             f.configFile.c_str(), f.memory.c_str(), f.buildDate.c_str());
    return line;
}

// Returns false on every path, also after a line was sent.
bool Wserver::SendStats(ThreadABC* worker) {
    if (worker == nullptr || worker->GetNumber() != 1) return false;
    StatsState& state = Stats();
    const long now = tarn::plat::Clock::WallSeconds();
    if (state.start == 0) state.start = now;
    int calls = 0;
    int errors = 0;
    CountAll(calls, errors);
    // At most one line per wall second. The very first line passes regardless, since there is no
    // earlier one to compare with.
    if (state.lines > 0 && now == state.time) return false;

    StatsFigures f;
    f.code = StatsCode(state.lines == 0, errors, state.errors, calls, state.calls, now - state.time);
    f.arch = Globals::m_this_arch;
    f.version = Version;
    f.buildNumber = Globals::m_nBuildNumber;
    f.appBuildNumber = AppBaseABC::m_nBuildNumber.load();
    f.cpu = static_cast<int>(Globals::GetAverageCPU(state.cpuClock, state.cpuTime, false));
    f.primary = Conf("PrimaryIs");
    f.secondary = Conf("SecondaryIs");
    f.workers = g_threads != nullptr ? static_cast<int>(g_threads->size()) : 0;
    f.channels = std::atoi(Conf("NumberOfChannels").c_str());
    f.sender = !Conf("BROXSender").empty();
    f.calls = calls;
    f.minutes = (now - state.start) / 60;
    f.errors = errors;
    f.protocol = Conf("SignalingProtocol");
    f.architecture = Conf("UseArchitecture");
    f.commands = CommandABC::GetCommandsSize();
    f.logLevel = Conf("LogLevel");
    f.receiverOffset = std::atoi(Conf("ReceiverChannelOffset").c_str());
    static const std::string host = TarnUtils::GetHostName().substr(0, 100);
    f.host = host;
    f.httpPort = m_nHttpPort.load();
    f.messagePort = MessageExchanger::m_nFirstPort.load();
    f.instance = g_pGlobals != nullptr ? g_pGlobals->GetInstanceName() : std::string();
    f.user = UserText();
    // UserText puts "/" behind the name, so this prefix matches only that exact user name. The
    // line is still sent after the warning.
    if (f.user.rfind("Administrator/", 0) == 0) {
        EngineLogLine(VruLog::V_ERROR,
                      "-brox should NOT be run as Administrator, please log in as yourself or results are going "
                      "to be invalid\n");
    }
    f.configFile = Conf("ConfigFileName");
    f.memory = Globals::GetMemoryStats();
    f.buildDate = __DATE__;
    Manifest(FormatStats(f));
    ++state.lines;
    // The figures that went into the line are stored, not fresh ones, so calls made in the
    // meantime count towards the next line.
    state.errors = errors;
    state.calls = calls;
    state.time = now;
    Globals::StoreDbStats(2, std::to_string(calls), " ", " ");
    return false;
}

int Wserver::GetFragCounter(int kind) {
    if (g_threads == nullptr || g_threads->empty() || g_pGlobals == nullptr) return 0;
    return g_pGlobals->GetObjectCounter(kind);
}

// The next line then counts as the first again: code 1, with the minutes starting from zero.
void Wserver::ResetStats() { Stats() = StatsState(); }
