// The process as a whole: the usage report, the working folder, version
// texts, clocks, a small random generator, error texts and log folders.
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>

#include "TarnLog.h"
#include "TarnThread.h"
#include "TarnUtils.h"
#include "WinUtils.h"
#include "platform/Clock.h"
#include "platform/Thread.h"

int TarnUtils::snManifestVersion = 0;
std::string TarnUtils::vesk_config;
std::string TarnUtils::sep = "/";
std::string TarnUtils::m_sAdapter = "0";
int TarnUtils::m_nTimeServerNumber = 0;

namespace {

constexpr size_t kMaxEnvValue = 1000;
constexpr size_t kManifestHeadSize = 100;
constexpr int kExitCode = 155;

// Where the usage report goes. Nothing is sent until a program configures
// a host and a port (SetManifestData or the arguments of Manifest).
std::mutex g_manifestMutex;
std::string g_reportHost;
std::string g_reportPort;
const std::string g_reportType;  // product text of the report line; nothing sets it
bool g_socketsStarted = false;

std::atomic<bool> g_randomSeeded{false};
std::atomic<uint32_t> g_randomState{0};

// The environment value, cut at kMaxEnvValue characters; empty when unset.
std::string ReadEnv(const char* name) {
    const char* value = getenv(name);
    return value ? std::string(value).substr(0, kMaxEnvValue) : std::string();
}

// The socket layer needs no start on Linux.
bool StartSocketLayer() { return true; }

bool LocalNow(tm& local) {
    const time_t now = static_cast<time_t>(tarn::plat::Clock::WallSeconds());
    return localtime_r(&now, &local) != nullptr;
}

}  // namespace

void TarnUtils::Manifest(const std::string& message, const std::string& host, int port) {
    std::string toHost = host;
    {
        std::lock_guard<std::mutex> guard(g_manifestMutex);
        if (toHost.empty()) toHost = g_reportHost;
        if (port == 0) {
            const long configured = strtol(g_reportPort.c_str(), nullptr, 10);
            port = configured > 0 && configured <= 65535 ? static_cast<int>(configured) : 0;
        }
        if (!g_socketsStarted) {
            g_socketsStarted = true;
            if (!StartSocketLayer()) {
                if (g_pLog) g_pLog->log(LOG_WARNING, "Unable to initialize socket layer");
                exit(kExitCode);
            }
        }
    }

    char head[kManifestHeadSize];
    const int version = snManifestVersion;
    if (version != 0)
        snprintf(head, sizeof(head), "0 %s-%c%c%c %d.%d.%d ", g_reportType.c_str(), ' ', 'R', 'W', version / 100000,
                 (version / 10000) % 10, version % 10000);
    else
        snprintf(head, sizeof(head), "0 ");

    // A port outside 1-65535 names no endpoint.
    if (toHost.empty() || port <= 0 || port > 65535) return;
    const std::string line = head + message;
    UdpSend(toHost.c_str(), static_cast<uint16_t>(port), line.c_str(), 0, 0, TARN_INVALID_SOCKET);
}

void TarnUtils::SetManifestData(const std::string& host, const std::string& port) {
    {
        std::lock_guard<std::mutex> guard(g_manifestMutex);
        g_reportHost = host;
        g_reportPort = port;
    }
    if (g_pLog) g_pLog->log(LOG_INFO, "Setting manifest to '%s:%s'\n", host.c_str(), port.c_str());
}

void TarnUtils::SetManifestVersion(int version) { snManifestVersion = version; }

void TarnUtils::SetManifestedType(const std::string&) {}

// The installation folder is named by KORVANEVESK. Without it the folder is
// /opt/ostrel/<name> (/opt/ostrel/VESK when no name is given). A folder that
// cannot be entered ends the process with exit code 155. No usage-report
// endpoint is set here: reports go only where a program configures them.
std::string TarnUtils::SetCwd(const char* name) {
    std::string folder = ReadEnv("KORVANEVESK");
    GetLastError("getenv");
    if (folder.empty()) folder = std::string("/opt/ostrel/") + (name ? name : "VESK");

    if (chdir(folder.c_str()) != 0) {
        const int error = errno;
        if (g_pLog)
            g_pLog->log(LOG_WARNING, "Unable to set current directory to '%s', error %d\n", folder.c_str(), error);
        else
            printf("Unable to set current directory to '%s', error %d\n", folder.c_str(), error);
        fflush(stdout);
        exit(kExitCode);
    }
    return folder;
}

std::string TarnUtils::GetEnvVar(const std::string& name) {
    const std::string value = ReadEnv(name.c_str());
    if (value.empty() && g_pLog)
        g_pLog->log(LOG_WARNING, "Unable to get the environment variable '%s'\n", name.c_str());
    return value;
}

bool TarnUtils::ReadSimpleConfigFile(const std::string& path, std::string& text) {
    std::ifstream in(path);
    if (!in) {
        if (g_pLog) g_pLog->log(LOG_WARNING, "Unable to open agent config file '%s'\n", path.c_str());
        return true;
    }
    std::string line;
    for (bool first = true; std::getline(in, line); first = false) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!first) text += ' ';
        text += line;
    }
    return false;
}

std::string TarnUtils::GetVersion(const std::string& text) {
    std::string result = text;
    for (const char* keyword : {"$Name: ", "$Date: ", "$Revision: ", "$"}) {
        const size_t length = strlen(keyword);
        for (size_t at = result.find(keyword); at != std::string::npos; at = result.find(keyword, at))
            result.erase(at, length);
    }
    return result;
}

void TarnUtils::LocalTime(int64_t seconds, struct tm& local) {
    thread_local int64_t t_nSecond = -1;
    thread_local struct tm t_Local {};
    if (seconds != t_nSecond) {
        const time_t when = static_cast<time_t>(seconds);
        if (localtime_r(&when, &t_Local) == nullptr) t_Local = tm{};
        t_nSecond = seconds;
    }
    local = t_Local;
}

uint64_t TarnUtils::RaiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

int TarnUtils::WriteWhole(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t done = ::write(fd, data, length);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return done < 0 ? errno : EIO;
        data += done;
        length -= static_cast<size_t>(done);
    }
    return 0;
}

std::string TarnUtils::GetTimestamp() {
    tm local{};
    LocalNow(local);
    char text[32];
    snprintf(text, sizeof(text), "%02d %02d:%02d:%02d", local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

uint32_t TarnUtils::GetMillis() {
    const int64_t micros = tarn::plat::Clock::WallMicros();
    const int64_t seconds = micros / 1000000;
    const int64_t millis = (micros / 1000) % 1000;
    return static_cast<uint32_t>((seconds % 1000000) * 1000 + millis);
}

// state = now * state * 214013 + 2531011, wrapping at 32 bits. The
// arithmetic is unsigned so that the wrap is defined. A negative value is
// negated; the one value whose negation does not fit, INT_MIN, becomes
// INT_MAX, so the result is never negative.
// Callers on several threads each take their own step: the state moves by
// compare-and-swap, never two callers from the same state.
int TarnUtils::Random() {
    if (!g_randomSeeded.exchange(true)) g_randomState = static_cast<uint32_t>(tarn::plat::Clock::WallSeconds());
    uint32_t state = g_randomState.load();
    int32_t result = 0;
    do {
        const uint32_t now = static_cast<uint32_t>(TarnThread::m_nTimeNow.load());
        const int32_t value = static_cast<int32_t>(now * state * 214013u + 2531011u);
        result = value == INT_MIN ? INT_MAX : (value < 0 ? -value : value);
    } while (!g_randomState.compare_exchange_weak(state, static_cast<uint32_t>(result)));
    return result;
}

// Random() above repeats within a few dozen calls whenever the coarse clock
// is even, and two processes started in the same second give the same
// sequence: identifiers on the wire need better. One generator per thread,
// seeded from the system's entropy, so no lock either.
int TarnUtils::RandomId() {
    // Kept off the thread-local block every thread starts with (the
    // generator's state is 5 kB).
    std::mt19937& generator = tarn::plat::PerThread<std::mt19937>(
        [] { return std::make_unique<std::mt19937>(std::random_device{}()); });
    return static_cast<int>(generator() & 0x7fffffffu);
}

void TarnUtils::Delay(int32_t ms) { tarn::plat::SleepMillis(ms); }

int TarnUtils::GetLastError(const char* where) {
    const int code = errno;
    if (g_pLog) g_pLog->log(LOG_WARNING, "Error %d while at '%s'\n", code, where ? where : "");
    errno = code;
    return code;
}

std::string TarnUtils::GetCurrentErrorMessage() {
    const int code = errno;
    std::string text;
    if (code != 0) {
        char buffer[1000] = {0};
        const char* message = strerror_r(code, buffer, sizeof(buffer));
        // glibc names codes it does not know "Unknown error N": no text.
        if (message && strncmp(message, "Unknown error", 13) != 0) text = message;
    }
    char tail[32];
    snprintf(tail, sizeof(tail), " - %d", code);
    errno = code;
    return text + tail;
}

int TarnUtils::GetCurrentDirectoryA(int size, char* buffer) {
    if (size <= 0 || !buffer) return 0;
    if (!getcwd(buffer, static_cast<size_t>(size))) return 0;
    return static_cast<int>(strlen(buffer));
}

void TarnUtils::CrashDebug() { TarnLog::FlushAll(); }

int TarnUtils::GetCpuUse() { return WinUtils::GetCpuUse(); }

std::vector<std::string> TarnUtils::PrintAdapters() { return WinUtils::PrintAdapters(); }

std::string TarnUtils::GetConfig() { return vesk_config; }

void TarnUtils::SysLogEvent(const std::string&) {}

// Moves logs/<name> aside as logs/<name>_MM_DD-hh_mm_ss, so that this run
// starts its logs in an empty folder. An empty name means the logs lie
// straight in logs/, which is not moved.
void TarnUtils::RenameLogs(const char* name) {
    if (!name || !*name) return;
    const std::string folder = "logs" + sep + SafeFileName(name);
    struct stat info{};
    if (stat(folder.c_str(), &info) != 0) return;

    tm local{};
    LocalNow(local);
    char suffix[64];
    snprintf(suffix, sizeof(suffix), "_%02d_%02d-%02d_%02d_%02d", local.tm_mon + 1, local.tm_mday, local.tm_hour,
             local.tm_min, local.tm_sec);
    const std::string renamed = folder + suffix;
    if (rename(folder.c_str(), renamed.c_str()) != 0) {
        const int code = GetLastError("");
        printf("Unable to rename logs directory to '%s' - error %d\n", renamed.c_str(), code);
    }
}
