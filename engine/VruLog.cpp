#include "VruLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>

#include "Globals.h"
#include "TarnLineMask.h"
#include "TarnLineStamp.h"
#include "TarnLog.h"
#include "TarnLogWriter.h"
#include "TarnUtils.h"
#include "TarnXercesHelper.h"
#include "platform/Clock.h"
#include "platform/Thread.h"

std::atomic<int> VruLog::s_nNumberLogFiles{0};
std::atomic<long> VruLog::s_nMaxFileSize{0};
std::atomic<uint64_t> VruLog::s_nNumberLogFilesRead{0};

namespace {

constexpr size_t kMessageSize = 10000;
// Room in front of a line's message for its stamp.
constexpr int kStampRoom = 64;
constexpr long kDefaultMaxFileSize = 3000000;
// With flushing off, the thread that puts a line appends the lines that
// wait once this many bytes wait and no write is under way, and waits for
// one to end once this many wait (a disk that stalls for seconds).
constexpr size_t kPendingLimit = 8192;
constexpr size_t kOwnWriteBytes = 4 * 1024 * 1024;
constexpr size_t kKeptBufferBytes = 64 * 1024;

// The lock of every log of one file: one per file for the whole process
// (two logs of one name and number share it; the thread logs of one name
// do not wait for each other), made on first need and never freed (logs
// are still closed while the process runs its exit handlers).
VruLog::LineMutex* MutexForName(const std::string& mutexName) {
    static std::mutex* registryMutex = new std::mutex();
    static auto* registry = new std::map<std::string, std::unique_ptr<VruLog::LineMutex>>();
    std::lock_guard<std::mutex> guard(*registryMutex);
    std::unique_ptr<VruLog::LineMutex>& slot = (*registry)[mutexName];
    if (!slot) slot = std::make_unique<VruLog::LineMutex>();
    return slot.get();
}

void Console(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Console(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    fflush(stdout);
}

// A decimal configuration value; 0 when missing or not a number.
long ReadNumber(const std::string& text) {
    const long value = strtol(text.c_str(), nullptr, 10);
    return value > 0 ? value : 0;
}

// The number at the start of a message (a channel line starts with its
// channel number); 0 when there is none.
int LeadingNumber(const char* message) {
    char* end = nullptr;
    errno = 0;
    const long value = strtol(message, &end, 10);
    if (end == message || errno == ERANGE) return 0;
    if (value > INT_MAX || value < INT_MIN) return 0;
    return static_cast<int>(value);
}

// The configuration reads may log themselves; a line written from inside a
// read skips the configuration step instead of reading again, forever.
thread_local bool t_bReadingConfiguration = false;

class ConfigurationReadGuard {
public:
    ConfigurationReadGuard() { t_bReadingConfiguration = true; }
    ~ConfigurationReadGuard() { t_bReadingConfiguration = false; }
};

bool IsLoud(VruLog::LogLevel type) { return type <= VruLog::V_WARNING; }

// "MM/DD hh:mm:ss.mmm -thread-mark-" at out (room for kStampRoom bytes),
// the mark "!ERROR!" or nothing; its length.
int Stamp(char* out, const struct tm& local, int millis, long thread, bool error) {
    TarnLineStamp::Write(out, local, millis);
    out[18] = ' ';
    out[19] = '-';
    char* end = std::to_chars(out + 20, out + kStampRoom, thread).ptr;
    *end++ = '-';
    if (error) end = std::copy_n("!ERROR!", 7, end);
    *end++ = '-';
    return static_cast<int>(end - out);
}

}  // namespace

// ---- The file ---------------------------------------------------------------

bool VruLog::FileHandle::Open(const std::string& path) {
    Close();
    // Append mode: a second log of the same name and number never writes
    // over the lines of the first.
    m_sPath = path;
    m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    return m_fd != -1;
}

void VruLog::FileHandle::Close() {
    if (m_fd == -1) return;
    ::close(m_fd);
    m_fd = -1;
}

bool VruLog::FileHandle::Write(const char* data, size_t length) {
    while (length > 0) {
        const ssize_t done = ::write(m_fd, data, length);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        data += done;
        length -= static_cast<size_t>(done);
    }
    return true;
}

// ---- Construction -----------------------------------------------------------

VruLog::VruLog(int number, const char* name) {
    // The name comes from the script: it names one file inside logs/.
    const std::string logName = TarnUtils::SafeFileName(name ? name : "");
    m_sPattern = "logs/" + TarnUtils::EscapePercents(logName) + "-" + (number != 0 ? "t" : "m") + "_" + std::to_string(number) +
                 "_%02d.txt";
    m_nFileIndex = 1;
    m_sMutexName = "_log_mut_" + logName + "_";
    m_pMutex = MutexForName(m_sPattern);
    m_pBlock = std::make_shared<DueBlock>(m_pMutex, this);
    std::unique_lock<LineMutex> lines(*m_pMutex);
    OpenLocked(lines);
}

VruLog::~VruLog() {
    log(V_VERBOSE, "Closing log at %p\n", static_cast<void*>(this));
    std::unique_lock<LineMutex> lines(*m_pMutex);
    WriteOutLocked(lines, true);
    m_File.Close();
    m_pBlock->Forget();
}

void VruLog::Open(const std::string& pattern) {
    std::unique_lock<LineMutex> lines(*m_pMutex);
    if (!pattern.empty()) m_sPattern = pattern;
    OpenLocked(lines);
}

void VruLog::OpenLocked(std::unique_lock<LineMutex>& lines) {
    NextFileLocked();
    WriteOutLocked(lines, true);
}

void VruLog::NextFileLocked() {
    m_nBytesWritten = 0;
    m_sFileName = TarnUtils::FormatNumberedName(m_sPattern, m_nFileIndex);
    if (m_sFileName.size() > 999) m_sFileName.resize(999);
    m_sNextFile = m_sFileName;
}

void VruLog::OpenFile(const std::string& name) {
    m_File.Close();
    const std::filesystem::path folder = std::filesystem::path(name).parent_path();
    if (!folder.empty()) TarnLog::MakeDir(folder.string());
    if (m_File.Open(name)) {
        m_bOpenFailureReported = false;
        m_bWriteFailureReported = false;
        return;
    }
    if (m_bOpenFailureReported) return;
    m_bOpenFailureReported = true;
    Console("Unable to open log file '%s', error %d\n", name.c_str(), errno);
}

void VruLog::WriteToFile(const std::string& text) {
    if (text.empty() || !m_File.IsOpen()) return;
    if (m_File.Write(text.data(), text.size()) || m_bWriteFailureReported) return;
    m_bWriteFailureReported = true;
    Console("Unable to write log file '%s', error %d\n", m_File.GetPath().c_str(), errno);
}

// ---- Levels -----------------------------------------------------------------

void VruLog::SetLevel(LogLevel level) { m_nLevel = level; }

void VruLog::SetLevel(const std::string& levelName) { m_nLevel = GetLevelValue(levelName); }

VruLog::LogLevel VruLog::GetLevelValue(const std::string& name) {
    const std::string lower = TarnUtils::ToLower(name);
    if (lower == "error") return V_ERROR;
    if (lower == "warning") return V_WARNING;
    if (lower == "info") return V_INFO;
    if (lower == "verbose") return V_VERBOSE;
    if (lower == "any") return V_ANY;
    return V_NULL;
}

std::string VruLog::GetLevelName(LogLevel level) {
    switch (level) {
        case V_NULL: return "NULL";
        case V_ERROR: return "ERROR";
        case V_WARNING: return "WARNING";
        case V_INFO: return "INFO";
        case V_VERBOSE: return "VERBOSE";
        case V_ANY: return "ANY";
    }
    return "";
}

// ---- Accessors --------------------------------------------------------------

std::string VruLog::GetFileName() const {
    std::lock_guard<LineMutex> guard(*m_pMutex);
    return m_sFileName;
}

std::string VruLog::GetPattern() const {
    std::lock_guard<LineMutex> guard(*m_pMutex);
    return m_sPattern;
}

int VruLog::GetFileIndex() const {
    std::lock_guard<LineMutex> guard(*m_pMutex);
    return m_nFileIndex;
}

void VruLog::ResetSharedSettings() {
    s_nNumberLogFiles = 0;
    s_nNumberLogFilesRead = 0;
    s_nMaxFileSize = 0;
}

// ---- Configuration ----------------------------------------------------------

void VruLog::ReadConfiguration() {
    Globals* globals = g_pGlobals;
    if (!globals || t_bReadingConfiguration) return;
    ConfigurationReadGuard guard;
    // A number not configured is looked for again only once the
    // configuration changed (a line costs no look-up of its own).
    const TarnXercesHelper* store = globals->GetConfigStore();
    const uint64_t generation = store != nullptr ? store->GetGeneration() : 0;
    if (s_nNumberLogFiles.load() == 0 && s_nNumberLogFilesRead.load() != generation) {
        s_nNumberLogFiles = static_cast<int>(std::min<long>(ReadNumber(globals->GetConf("NumberLogFiles")), INT_MAX));
        s_nNumberLogFilesRead = generation;
    }
    if (m_nLevel.load() == V_NULL) {
        // Only a level set meanwhile by the owner is kept.
        int expected = V_NULL;
        m_nLevel.compare_exchange_strong(expected, GetLevelValue(globals->GetConf("LogLevel")));
    }
}

void VruLog::ReadFlushOption() {
    // Read once, from the first line written while the engine's global
    // object exists; until then lines are flushed.
    if (m_bFlushOptionRead.load()) return;
    Globals* globals = g_pGlobals;
    if (!globals || t_bReadingConfiguration) return;
    ConfigurationReadGuard guard;
    m_bFlush = globals->GetOption("LogLevel", "Flush") != "False";
    m_bFlushOptionRead = true;
}

long VruLog::MaxFileSize() {
    const long known = s_nMaxFileSize.load();
    if (known > 0) return known;
    Globals* globals = g_pGlobals;
    if (!globals || t_bReadingConfiguration) return kDefaultMaxFileSize;
    ConfigurationReadGuard guard;
    long size = ReadNumber(globals->GetConf("MaxLogfileSize"));
    if (size == 0) size = kDefaultMaxFileSize;
    s_nMaxFileSize = size;
    return size;
}

// ---- Writing ----------------------------------------------------------------

void VruLog::log(LogLevel type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlog(type, format, args);
    va_end(args);
}

void VruLog::vlog(LogLevel type, const char* format, va_list args) { Write(type, "", kMessageSize, format, args); }

void VruLog::vlogWithPrefix(LogLevel type, const char* prefix, size_t textMost, const char* format, va_list args) {
    Write(type, prefix != nullptr ? prefix : "", textMost, format, args);
}

void VruLog::Write(LogLevel type, const char* prefix, size_t textMost, const char* format, va_list args) {
    if (!format) return;
    // A line below a level already known costs one load: nothing below
    // reads the configuration for it.
    const int known = m_nLevel.load();
    if (known != V_NULL && type > known && type != V_ANY) return;
    ReadConfiguration();
    ReadFlushOption();

    char message[kMessageSize];
    const int level = m_nLevel.load();
    const bool passes = type <= level || type == V_ANY;
    // The prefix as it is (never a format), then the message: at most
    // kMessageSize - 1 bytes in all, the message's own text at most
    // textMost - 1 of them.
    const size_t prefixLength = strnlen(prefix, kMessageSize - 1);
    const size_t room = std::max<size_t>(1, std::min(textMost, kMessageSize - prefixLength));
    if (!passes) {
        // A log without a level yet still shows its errors and warnings.
        if (level == V_NULL && (type == V_ERROR || type == V_WARNING)) {
            memcpy(message, prefix, prefixLength);
            vsnprintf(message + prefixLength, room, format, args);
            Console("%s", message);
        }
        return;
    }
    // The message is formatted once, straight into the line, behind room
    // for the stamp; the stamp is written in front of it under the lock
    // (the file's lines stay in time order).
    char line[kStampRoom + kMessageSize + 2];
    char* const text = line + kStampRoom;
    memcpy(text, prefix, prefixLength);
    const int formatted = vsnprintf(text + prefixLength, room, format, args);
    // A message ends at its first NUL, as it always did.
    const int textLength =
        formatted < 0 ? static_cast<int>(prefixLength)
                      : static_cast<int>(prefixLength + strnlen(text + prefixLength, room - 1));
    const long maxSize = MaxFileSize();
    const int numberOfFiles = s_nNumberLogFiles.load();
    const bool loud = IsLoud(type);
    // What the console and the remote monitor get: the message as it came.
    if (loud) memcpy(message, text, static_cast<size_t>(textLength) + 1);

    char* start = text;
    int length = 0;
    int64_t lag = 0;
    {
        std::unique_lock<LineMutex> lines(*m_pMutex);
        if (m_sPattern.empty()) return;

        const int64_t micros = tarn::plat::Clock::WallMicros();
        const time_t seconds = static_cast<time_t>(micros / 1000000);
        const int millis = static_cast<int>((micros / 1000) % 1000);
        struct tm local {};
        TarnUtils::LocalTime(seconds, local);
        char stamp[kStampRoom];
        const int stampLength = Stamp(stamp, local, millis, tarn::plat::CurrentThreadId(), type == V_ERROR);
        start = text - stampLength;
        memcpy(start, stamp, static_cast<size_t>(stampLength));
        // The line as a whole holds at most kMessageSize - 1 bytes.
        length = std::min(stampLength + textLength, static_cast<int>(kMessageSize) - 1);
        // The line end is ours: the message's own goes (with a CR before it).
        if (length > 0 && start[length - 1] == '\n') --length;
        if (length > 0 && start[length - 1] == '\r') --length;
        if (length > 0) TarnLineMask::Apply(start, static_cast<size_t>(length), false);
        start[length] = '\r';
        start[length + 1] = '\n';

        const bool flush = m_bFlush.load();
        WriteLocked(lines, start, static_cast<size_t>(length) + 2, flush);
        m_nBytesWritten += length + 2;
        // A rotation the log writer has not made yet is not asked again.
        if (m_nBytesWritten > maxSize && m_sNextFile.empty()) {
            ++m_nFileIndex;
            if (m_nFileIndex > numberOfFiles) m_nFileIndex = 1;
            // With flushing off, the log writer opens the next file.
            if (flush) OpenLocked(lines);
            else NextFileLocked();
        }
        lag = DueLagLocked();
    }
    if (lag > 0) EnrolBlock(lag);
    // Outside the lock: the console and the remote monitor may log in turn.
    if (!loud) return;
    start[length] = '\0';
    Console("%s\n", start);
    if (g_pGlobals) Globals::SendRemoteMonitor(LeadingNumber(message), message);
}

void VruLog::WriteLocked(std::unique_lock<LineMutex>& lines, const char* data, size_t length, bool flush) {
    m_sPending.append(data, length);
    if (flush || m_sPending.size() >= kOwnWriteBytes) {
        WriteOutLocked(lines, true);
    } else if (m_sPending.size() >= kPendingLimit && !m_bWriting) {
        // A block's worth is appended to the file open now (also while the
        // next one waits for the log writer), unless a write is under way:
        // that one writes it too.
        WriteToFile(m_sPending);
        m_sPending.clear();
    }
}

int64_t VruLog::DueLagLocked() {
    if (m_sPending.empty() && m_sNextFile.empty()) return 0;
    if (!m_sNextFile.empty()) {
        if (m_pBlock->m_bEnrolledSoon) return 0;
        m_pBlock->m_bEnrolledSoon = true;
        return TarnLogWriter::kSoonMillis;
    }
    if (m_pBlock->m_bEnrolled || m_pBlock->m_bEnrolledSoon) return 0;
    m_pBlock->m_bEnrolled = true;
    return TarnLogWriter::kLagMillis;
}

void VruLog::EnrolBlock(int64_t lagMillis) {
    if (TarnLogWriter::Instance().Enrol(m_pBlock, lagMillis)) return;
    m_pBlock->WriteDueBlock();
}

void VruLog::DueBlock::WriteDueBlock() {
    std::unique_lock<LineMutex> lines(*m_pMutex);
    m_bEnrolled = false;
    m_bEnrolledSoon = false;
    if (m_pOwner != nullptr) m_pOwner->WriteOutLocked(lines, false);
}

void VruLog::WriteOutLocked(std::unique_lock<LineMutex>& lines, bool wait) {
    if (m_bWriting) {
        if (!wait) return;
        m_WriteDone.wait(lines, [this] { return !m_bWriting; });
    }
    m_bWriting = true;
    // The lines are copied out to the writing thread's buffer: both are
    // kept (a buffer handed over would be grown again, a block at a time).
    std::string& block = m_sWriting;
    while (!m_sNextFile.empty() || !m_sPending.empty()) {
        std::string next;
        next.swap(m_sNextFile);
        block.assign(m_sPending);
        m_sPending.clear();
        // A buffer grown by a backlog (a stalled disk) is not kept.
        if (m_sPending.capacity() > kKeptBufferBytes) std::string().swap(m_sPending);
        lines.unlock();
        WriteToFile(block);
        if (block.capacity() > kKeptBufferBytes) std::string().swap(block);
        if (!next.empty()) OpenFile(next);
        lines.lock();
    }
    m_bWriting = false;
    m_WriteDone.notify_all();
}
