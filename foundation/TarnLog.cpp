#include "TarnLog.h"
#include "TarnLineMask.h"
#include "TarnLineStamp.h"
#include "TarnLogCensus.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <filesystem>
#include <map>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "TarnLogScanner.h"
#include "TarnLogWriter.h"
#include "TarnParameters.h"
#include "TarnThread.h"
#include "TarnUtils.h"
#include "TarnXercesHelper.h"
#include "platform/AdaptiveMutex.h"
#include "platform/Clock.h"

TarnLog* g_pLog = nullptr;
TarnLog* g_pAsrLog = nullptr;
TarnLog* g_pTtsLog = nullptr;

std::atomic<unsigned> TarnLog::m_nMaxFileSize{3000000};
std::atomic<TarnWarningHandler> TarnLog::m_WarningHandler{nullptr};
TarnLogListener* TarnLog::m_pListener = nullptr;
TarnLogScanner* TarnLog::m_pScanner = nullptr;

// One log file. Every log whose pattern names the same path writes
// through the same stream, so a second log of one name neither truncates
// the first one's file nor interleaves half lines with it. Lines wait in
// pending and are appended to the file when the log flushes per line,
// when it is flushed or closed, or by the shared writer (TarnLogWriter):
// within its lag, soon when an error or a warning waits. A thread that
// writes a line only copies it (no system call). A stream that writes in
// blocks holds no open file: the file is opened for each block.
// A lock held for a copy of a line (many threads write one log).
using StreamMutex = tarn::plat::AdaptiveMutex;

struct TarnLogStream : TarnLogBlock, std::enable_shared_from_this<TarnLogStream> {
    // The shared writer's turn at a stream whose block fell due.
    void WriteDueBlock() override;
    void WriteInSignal() override;

    StreamMutex mutex;  // guards everything below but openCount
    int fd = -1;
    std::string pattern;
    std::string fileName;
    unsigned fileNumber = 1;
    unsigned numberOfFiles = 1;
    unsigned bytes = 0;
    bool writeFailed = false;
    bool blocks = false;    // lines wait in pending (TarnLog::WriteInBlocks)
    bool enrolled = false;      // the shared writer will write pending within its lag
    bool enrolledSoon = false;  // and soon (an error or a warning waits)
    // A log that neither flushes per line nor writes in blocks passed its
    // size: the shared writer rotates it (rotateDue), the lock let go while
    // it closes and opens the files (rotating): a truncating open can wait
    // for the disk, and the thread that wrote the line must not.
    bool rotateDue = false;
    bool rotating = false;
    std::condition_variable_any settled;  // rotating ended
    std::string pending;
    // Logs attached: changed under the stream table's mutex.
    std::atomic<unsigned> openCount{0};
};

namespace {

constexpr int kLineSize = 10000;
// A stream writing in blocks appends its lines once this many bytes wait:
// room for the lines a channel writes for a short call at the Info level
// (about 12 kB), so that such a call costs one open of its log, at its end,
// not a second one part way through.
constexpr size_t kBlockBytes = 16384;
constexpr size_t kFirstBlockBytes = 1024;
// An open stream's lines: the shared writer is asked to write them soon
// once this many bytes wait, and the writing thread writes them itself
// once the writer falls this far behind.
constexpr size_t kSoonBytes = 32 * 1024;
constexpr size_t kOwnWriteBytes = 128 * 1024;
// An open stream's buffer, made once: room for the last line put before
// the writing thread writes (the buffer never grows and moves).
constexpr size_t kOpenBufferBytes = kOwnWriteBytes + 4 * kLineSize;

// What the shared writer is asked to do after a line was put.
enum class Due { None, Later, Soon };

// "MM/DD hh:mm:ss.mmm -mark-" at out (room for 32 bytes); its length.
int Stamp(char* out, const struct tm& local, int millis, const char* mark) {
    TarnLineStamp::Write(out, local, millis);
    out[18] = ' ';
    out[19] = '-';
    int length = 20;
    for (; *mark != '\0'; ++mark) out[length++] = *mark;
    out[length++] = '-';
    return length;
}

// The streams by pattern. Made once and never destroyed: logs may still be
// closed while the process runs its exit handlers.
struct StreamTable {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<TarnLogStream>> streams;
};

StreamTable& Streams() {
    static StreamTable* table = new StreamTable();
    return *table;
}

std::mutex& CreationMutex() {
    static std::mutex* mutex = new std::mutex();
    return *mutex;
}

void Console(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Console(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    fflush(stdout);
}

bool IsLoud(LogLevel level) { return level == LOG_NULL || level == LOG_ERROR || level == LOG_WARNING; }

bool Passes(LogLevel level, LogLevel logLevel) { return level <= logLevel || level == LOG_ANY; }

std::string WorkingFolder() {
    char buffer[4096];
    return getcwd(buffer, sizeof(buffer)) ? std::string(buffer) : std::string();
}

// ---- Stream operations (the caller holds stream.mutex) -------------------

void Rotate(TarnLogStream& stream);

// Whether lines can be written: the file is open, or named when the
// stream writes in blocks (empty when it could not be made), or the shared
// writer is opening the next one.
bool Ready(const TarnLogStream& stream) {
    return stream.rotating || (stream.blocks ? !stream.fileName.empty() : stream.fd != -1);
}

// Waits until the shared writer has rotated the file (the caller's lock is
// let go meanwhile).
void Settle(TarnLogStream& stream) {
    stream.settled.wait(stream.mutex, [&stream] { return !stream.rotating; });
}

int OpenForBlock(const TarnLogStream& stream) {
    return ::open(stream.fileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

void ReportWriteFailure(TarnLogStream& stream, int error) {
    if (!stream.writeFailed) Console("Unable to write log file '%s', error %d\n", stream.fileName.c_str(), error);
    stream.writeFailed = true;
}

// Appends the waiting lines to the file (which a stream writing in
// blocks opens only meanwhile).
void WritePending(TarnLogStream& stream) {
    // While the file is being rotated, lines wait for the next one.
    if (stream.pending.empty() || stream.rotating) return;
    std::string block;
    // A stream that writes in blocks holds no buffer while it waits; an
    // open one keeps its buffer (no allocation per block).
    if (stream.blocks || stream.pending.capacity() > kOpenBufferBytes) block.swap(stream.pending);
    const std::string& out = block.empty() ? stream.pending : block;
    const int fd = stream.blocks ? OpenForBlock(stream) : stream.fd;
    const int error = fd == -1 ? errno : TarnUtils::WriteWhole(fd, out.data(), out.size());
    stream.pending.clear();
    if (error != 0) ReportWriteFailure(stream, error);
    else stream.writeFailed = false;
    if (stream.blocks && fd != -1) ::close(fd);
}

void Put(TarnLogStream& stream, const char* data, size_t length) {
    if (!Ready(stream)) return;
    // A small start: most channels write a few lines at a time, and
    // thousands of them start at once.
    if (stream.pending.empty()) {
        stream.pending.reserve(stream.blocks ? kFirstBlockBytes : kOpenBufferBytes);
    } else if (stream.blocks && stream.pending.capacity() < kBlockBytes &&
               stream.pending.size() + length > stream.pending.capacity()) {
        // A channel that writes more than the small start (a call writes a
        // few blocks) gets room for a whole block and its last line in one
        // step, not by doubling (an allocation and a copy each).
        stream.pending.reserve(kBlockBytes + static_cast<size_t>(kLineSize) + 8);
    }
    stream.pending.append(data, length);
    stream.bytes += static_cast<unsigned>(length);
}

void FlushFile(TarnLogStream& stream) {
    Settle(stream);
    WritePending(stream);
}

void CloseFile(TarnLogStream& stream) {
    Settle(stream);
    WritePending(stream);
    if (stream.fd == -1) return;
    if (::close(stream.fd) != 0) Console("Error closing log file\n");
    stream.fd = -1;
}

// Opens (truncating) a log file and writes the version line, which does
// not count towards the rotation size; -1 (and a console line) when it
// cannot be opened.
int OpenNumbered(const std::string& name) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1) {
        const int error = errno;
        Console("Unable to open log file '%s', error %d, cwd '%s'\n", name.c_str(), error, WorkingFolder().c_str());
        return -1;
    }
    const int v = TarnUtils::snManifestVersion;
    char version[128];
    const int length = snprintf(version, sizeof(version), "VESK Version %d.%d.%d, %s-%s\n", v / 100000,
                                (v / 10000) % 10, v % 10000, __DATE__, __TIME__);
    TarnUtils::WriteWhole(fd, version, static_cast<size_t>(std::min<int>(length, sizeof(version) - 1)));
    return fd;
}

// Opens the file of the stream's current number.
void OpenFile(TarnLogStream& stream) {
    CloseFile(stream);
    const std::string name = TarnUtils::FormatNumberedName(stream.pattern, stream.fileNumber);
    stream.fd = OpenNumbered(name);
    stream.bytes = 0;
    if (stream.fd == -1) {
        stream.fileName.clear();
        return;
    }
    stream.fileName = name;
    stream.writeFailed = false;
    if (stream.blocks) CloseFile(stream);
}

unsigned NextNumber(const TarnLogStream& stream) {
    return stream.fileNumber >= stream.numberOfFiles ? 1 : stream.fileNumber + 1;
}

// The shared writer's rotation (the caller holds stream.mutex): the lines
// of the file that ends are written, then the lock is let go while the old
// file is closed and the next one opened; lines put meanwhile wait.
void RotateAside(TarnLogStream& stream) {
    stream.rotateDue = false;
    WritePending(stream);
    const int old = stream.fd;
    stream.fd = -1;
    stream.fileNumber = NextNumber(stream);
    const std::string name = TarnUtils::FormatNumberedName(stream.pattern, stream.fileNumber);
    // A stream that writes in blocks keeps no file open (no thread can
    // change that while the file is rotated: it settles first).
    const bool blocks = stream.blocks;
    stream.rotating = true;
    stream.mutex.unlock();
    if (old != -1 && ::close(old) != 0) Console("Error closing log file\n");
    const int fd = OpenNumbered(name);
    if (blocks && fd != -1) ::close(fd);
    stream.mutex.lock();
    stream.rotating = false;
    stream.fd = blocks ? -1 : fd;
    if (fd == -1) {
        stream.fileName.clear();
    } else {
        stream.fileName = name;
        stream.writeFailed = false;
    }
    stream.settled.notify_all();
}

// Appends a whole line (or text of the wide log) to the stream and
// flushes or rotates as the log asks; what the shared writer is to do
// (soon: an error or a warning waits).
Due PutLine(TarnLogStream& stream, const char* data, size_t length, bool loudBreak, bool flush, bool soon) {
    if (!Ready(stream)) return Due::None;
    if (loudBreak) Put(stream, "\n", 1);
    Put(stream, data, length);
    const size_t written = stream.blocks ? kBlockBytes : kOwnWriteBytes;
    if (flush || stream.pending.size() >= written) WritePending(stream);
    if (stream.bytes > TarnLog::m_nMaxFileSize.load()) {
        if (flush || stream.blocks) {
            Rotate(stream);
        } else {
            stream.rotateDue = true;
            stream.bytes = 0;
        }
    }
    if (stream.rotateDue) soon = true;
    else if (stream.pending.empty()) return Due::None;
    if (!stream.blocks && stream.pending.size() >= kSoonBytes) soon = true;
    if (soon && !stream.enrolledSoon) {
        stream.enrolledSoon = true;
        return Due::Soon;
    }
    if (stream.enrolled || stream.enrolledSoon) return Due::None;
    stream.enrolled = true;
    return Due::Later;
}

// Hands a block to the shared writer (the caller holds no stream lock);
// written at once when the process is ending.
void EnrolBlock(TarnLogStream& stream, Due due) {
    if (due == Due::None) return;
    const int64_t lag = due == Due::Soon ? TarnLogWriter::kSoonMillis : TarnLogWriter::kLagMillis;
    if (TarnLogWriter::Instance().Enrol(stream.shared_from_this(), lag)) return;
    stream.WriteDueBlock();
}

// Echoes of errors and warnings wait in the console's buffer: the shared
// writer flushes it soon after the first of them, not the writing thread
// after each.
class ConsoleFlush : public TarnLogBlock {
public:
    static void Soon() {
        static const std::shared_ptr<ConsoleFlush>* console = new std::shared_ptr<ConsoleFlush>(new ConsoleFlush());
        if ((*console)->m_bEnrolled.exchange(true)) return;
        if (TarnLogWriter::Instance().Enrol(*console, TarnLogWriter::kSoonMillis)) return;
        (*console)->WriteDueBlock();
    }
    void WriteDueBlock() override {
        m_bEnrolled = false;
        fflush(stdout);
    }

private:
    std::atomic<bool> m_bEnrolled{false};
};

void Rotate(TarnLogStream& stream) {
    CloseFile(stream);
    stream.rotateDue = false;
    stream.fileNumber = NextNumber(stream);
    OpenFile(stream);
}

}  // namespace

void TarnLogStream::WriteDueBlock() {
    std::lock_guard<StreamMutex> guard(mutex);
    enrolled = false;
    enrolledSoon = false;
    if (rotateDue && !rotating) RotateAside(*this);
    WritePending(*this);
}

void TarnLogStream::WriteInSignal() {
    if (!mutex.try_lock()) return;
    if (!pending.empty() && !fileName.empty() && !rotating) {
        const int file = blocks ? OpenForBlock(*this) : fd;
        if (file != -1 && TarnUtils::WriteWhole(file, pending.data(), pending.size()) == 0) pending.clear();
        if (blocks && file != -1) ::close(file);
    }
    mutex.unlock();
}

namespace {

// ---- The stream table ----------------------------------------------------

std::shared_ptr<TarnLogStream> AcquireStream(const std::string& pattern, unsigned numberOfFiles) {
    StreamTable& table = Streams();
    std::lock_guard<std::mutex> guard(table.mutex);
    std::shared_ptr<TarnLogStream>& slot = table.streams[pattern];
    if (!slot) {
        slot = std::make_shared<TarnLogStream>();
        slot->pattern = pattern;
        slot->numberOfFiles = numberOfFiles;
    }
    ++slot->openCount;
    std::lock_guard<StreamMutex> file(slot->mutex);
    if (!Ready(*slot)) OpenFile(*slot);
    return slot;
}

void ReleaseStream(const std::shared_ptr<TarnLogStream>& stream) {
    StreamTable& table = Streams();
    std::lock_guard<std::mutex> guard(table.mutex);
    if (--stream->openCount > 0) return;
    auto it = table.streams.find(stream->pattern);
    if (it != table.streams.end() && it->second == stream) table.streams.erase(it);
    std::lock_guard<StreamMutex> file(stream->mutex);
    CloseFile(*stream);
}

// Wide text to the bytes of the log file: printable ASCII, tab, CR and LF
// as they are, every other character as '^'.
void AppendNarrow(std::string& out, const wchar_t* text) {
    if (!text) return;
    for (; *text; ++text) {
        const wchar_t c = *text;
        const bool plain = (c >= 32 && c <= 126) || c == L'\t' || c == L'\r' || c == L'\n';
        out += plain ? static_cast<char>(c) : '^';
    }
}

void FlushOne(TarnCounter* object, TarnParameters*) {
    if (auto* log = dynamic_cast<TarnLog*>(object)) TarnLog::Flush(log);
}

}  // namespace

// ---- Construction --------------------------------------------------------

TarnLog::TarnLog(const std::string& name, TarnXercesHelper* config) : TarnCounter("TarnLog") {
    unsigned files = 3;
    LogLevel level = LOG_INFO;
    bool flush = true;
    if (config) {
        // Without the key one file is what is meant: nothing to correct, so
        // nothing said. A value that reads as 0 is corrected, and said.
        const char* number = config->GetConfig("Log", "NumberOfFiles");
        const long parsed = number && *number ? strtol(number, nullptr, 10) : 1;
        files = parsed > 0 ? static_cast<unsigned>(parsed) : 0;
        const char* levelName = config->GetConfig("Log", "Level");
        level = GetLevelValue(levelName ? levelName : "");
        if (level == LOG_NULL) level = LOG_INFO;
        const char* flushText = config->GetConfig("Log", "Flush");
        flush = flushText && strcmp(flushText, "True") == 0;
    }
    TarnLogCreate(0, name, files, level, flush);
}

TarnLog::TarnLog(const std::string& name, unsigned numberOfFiles, LogLevel level, bool flush)
    : TarnCounter("TarnLog") {
    TarnLogCreate(0, name, numberOfFiles, level, flush);
}

TarnLog::TarnLog(unsigned id, const std::string& name, unsigned numberOfFiles, LogLevel level, bool flush)
    : TarnCounter("TarnLog") {
    TarnLogCreate(id, name, numberOfFiles, level, flush);
}

void TarnLog::TarnLogCreate(unsigned id, const std::string& name, unsigned numberOfFiles, LogLevel level,
                            bool flush) {
    MakeDir("logs");
    // The configuration's name may come from a script: it names one folder inside logs/.
    const std::string config =
        TarnUtils::vesk_config == "." ? TarnUtils::vesk_config : TarnUtils::SafeFileName(TarnUtils::vesk_config);
    const std::string sep = TarnUtils::sep.empty() ? std::string("/") : TarnUtils::sep;
    const bool named = !config.empty() && config != ".";
    const std::string escapedFolder = named ? "logs" + sep + TarnUtils::EscapePercents(config) : std::string("logs");
    const std::string pattern = escapedFolder + sep + TarnUtils::EscapePercents(name) + "_%02d.txt";
    {
        std::lock_guard<std::mutex> creation(CreationMutex());
        const std::string folder = named ? "logs" + sep + config : std::string("logs");
        MakeDir(folder);
        MakeDir(folder + sep + "vxi");
    }
    if (numberOfFiles == 0) {
        Console("Requested to create 0 log files, 1 assumed\n");
        numberOfFiles = 1;
    }
    if (level == LOG_NULL) {
        Console("Requested to create log level LOG_NULL, LOG_WARNING assumed\n");
        level = LOG_WARNING;
    }
    {
        std::lock_guard<std::mutex> state(m_StateMutex);
        m_nId = id;
        m_nNumberOfFiles = numberOfFiles;
    }
    TarnLogCensus::Changed(m_nLevel.exchange(level), level);
    m_bFlush = flush;
    Open(pattern);
}

TarnLog::~TarnLog() {
    // No registry walk (FlushAll, set log) may reach a log being closed.
    UnregisterEarly();
    log(LOG_VERBOSE, "Closing log at %p\n", static_cast<void*>(this));
    TarnLogCensus::Changed(m_nLevel.load(), LOG_NULL);
    std::shared_ptr<TarnLogStream> stream;
    {
        std::lock_guard<std::mutex> state(m_StateMutex);
        m_pWriting = nullptr;
        stream = std::move(m_pStream);
    }
    if (stream) ReleaseStream(stream);
}

void TarnLog::Open(const std::string& pattern) {
    std::shared_ptr<TarnLogStream> previous;
    {
        std::lock_guard<std::mutex> state(m_StateMutex);
        const std::string wanted = pattern.empty() ? m_sPattern : pattern;
        if (wanted.empty()) return;
        if (m_pStream && m_pStream->pattern == wanted) {
            // Already attached: only a file that failed to open is tried again.
            std::lock_guard<StreamMutex> file(m_pStream->mutex);
            if (!Ready(*m_pStream)) OpenFile(*m_pStream);
            return;
        }
        previous = std::move(m_pStream);
        m_sPattern = wanted;
        m_pStream = AcquireStream(wanted, m_nNumberOfFiles);
        m_pWriting = m_pStream.get();
        // A thread may still write to the stream it read before: it lives
        // as long as this log (a log changes its file seldom).
        if (previous) m_Retired.push_back(previous);
    }
    if (previous) ReleaseStream(previous);
}

void TarnLog::WriteInBlocks() {
    std::shared_ptr<TarnLogStream> stream = CurrentStream();
    if (!stream) return;
    std::lock_guard<StreamMutex> file(stream->mutex);
    if (stream->blocks) return;
    // What the open file holds is written; from now on it is closed.
    CloseFile(*stream);
    stream->blocks = true;
}

void TarnLog::WriteBlock() {
    std::shared_ptr<TarnLogStream> stream = CurrentStream();
    if (!stream) return;
    std::lock_guard<StreamMutex> file(stream->mutex);
    if (stream->blocks) WritePending(*stream);
}

std::shared_ptr<TarnLogStream> TarnLog::CurrentStream() const {
    std::lock_guard<std::mutex> state(m_StateMutex);
    return m_pStream;
}

void TarnLog::SetNumberOfFiles(unsigned numberOfFiles) {
    if (numberOfFiles == 0) numberOfFiles = 1;
    std::lock_guard<std::mutex> state(m_StateMutex);
    m_nNumberOfFiles = numberOfFiles;
    if (!m_pStream) return;
    std::lock_guard<StreamMutex> file(m_pStream->mutex);
    m_pStream->numberOfFiles = numberOfFiles;
}

// ---- Accessors -----------------------------------------------------------

std::string TarnLog::GetFilename() const {
    std::shared_ptr<TarnLogStream> stream = CurrentStream();
    if (!stream) return std::string();
    std::lock_guard<StreamMutex> file(stream->mutex);
    return stream->fileName;
}

std::string TarnLog::GetPattern() const {
    std::lock_guard<std::mutex> state(m_StateMutex);
    return m_sPattern;
}

unsigned TarnLog::GetFileNumber() const {
    std::shared_ptr<TarnLogStream> stream = CurrentStream();
    if (!stream) return 1;
    std::lock_guard<StreamMutex> file(stream->mutex);
    return stream->fileNumber;
}

unsigned TarnLog::GetNumberOfFiles() const {
    std::shared_ptr<TarnLogStream> stream = CurrentStream();
    if (!stream) return 0;
    std::lock_guard<StreamMutex> file(stream->mutex);
    return stream->numberOfFiles;
}

bool TarnLog::ShouldLog(LogLevel level) const { return level <= m_nLevel.load(); }

void TarnLog::SetLevel(LogLevel level) { TarnLogCensus::Changed(m_nLevel.exchange(level), level); }

void TarnLog::SetLevel(const std::string& levelName) { SetLevel(GetLevelValue(levelName)); }

std::string TarnLog::GetAsString() {
    return GetPattern() + " " + GetLevelName(GetLevel()) + " " + (GetFlush() ? "1" : "0");
}

std::string TarnLog::GetLevelName(LogLevel level) {
    switch (level) {
        case LOG_NULL: return "NULL";
        case LOG_ERROR: return "ERROR";
        case LOG_WARNING: return "WARNING";
        case LOG_INFO: return "INFO";
        case LOG_VERBOSE: return "VERBOSE";
        case LOG_ANY: return "ANY";
    }
    return "";
}

LogLevel TarnLog::GetLevelValue(const std::string& name) {
    const std::string lower = TarnUtils::ToLower(name);
    if (lower == "error") return LOG_ERROR;
    if (lower == "warning") return LOG_WARNING;
    if (lower == "info") return LOG_INFO;
    if (lower == "verbose") return LOG_VERBOSE;
    if (lower == "any") return LOG_ANY;
    return LOG_NULL;
}

// ---- Writing -------------------------------------------------------------

void TarnLog::log(LogLevel level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlog(level, format, args);
    va_end(args);
}

void TarnLog::vlog(LogLevel level, const char* format, va_list args) {
    if (!format) return;
    // The level first: a filtered line costs one load.
    const LogLevel logLevel = m_nLevel.load();
    if (!Passes(level, logLevel)) {
        if (logLevel == LOG_NULL && (level == LOG_ERROR || level == LOG_WARNING)) {
            vprintf(format, args);
            fflush(stdout);
        }
        return;
    }
    TarnLogStream* stream = m_pWriting.load();
    if (!stream) return;  // a log without a pattern writes nothing
    // The stamp, then the message formatted straight after it: one pass
    // over the text (a call writes thousands of bytes of log lines).
    char line[kLineSize + 3];
    const int64_t micros = tarn::plat::Clock::WallMicros();
    struct tm local {};
    TarnUtils::LocalTime(micros / 1000000, local);
    const int millis = static_cast<int>((micros / 1000) % 1000);
    const char* mark = level == LOG_ERROR ? "!ERROR!" : level == LOG_WARNING ? "!" : " ";
    const int stamp = Stamp(line, local, millis, mark);
    const int formatted = vsnprintf(line + stamp, static_cast<size_t>(kLineSize - stamp), format, args);
    // A message ends at its first NUL, as it always did.
    const int length =
        formatted < 0 ? stamp
                      : stamp + static_cast<int>(strnlen(line + stamp, static_cast<size_t>(kLineSize - 1 - stamp)));
    WriteLine(level, line, stamp, length, local, millis, *stream);
}

void TarnLog::WriteLine(LogLevel level, char* line, int stamp, int length, const struct tm& local, int millis,
                        TarnLogStream& stream) {
    const bool loud = IsLoud(level);
    if (loud && !m_bScreenOutput) {
        printf("%02d:%02d:%02d.%03d %.*s", local.tm_hour, local.tm_min, local.tm_sec, millis, length - stamp,
               line + stamp);
        ConsoleFlush::Soon();
    }

    // One line end of our own: the message's own LF (and a CR before it) goes.
    if (length > 0 && line[length - 1] == '\n') --length;
    if (length > 0 && line[length - 1] == '\r') --length;
    if (length > 0) TarnLineMask::Apply(line, static_cast<size_t>(length), true);
    line[length++] = '\r';
    line[length++] = '\n';
    line[length] = '\0';

    if (m_pListener && m_pScanner && m_pScanner->HasRing()) m_pScanner->AppendToLogArea(line);

    long before = 0, written = 0, released = 0;
    Due due = Due::None;
    {
        std::lock_guard<StreamMutex> guard(stream.mutex);
        before = TarnThread::m_nTimeNow.load();
        due = PutLine(stream, line, static_cast<size_t>(length), level == LOG_ERROR || level == LOG_WARNING,
                      m_bFlush.load(), loud);
        written = TarnThread::m_nTimeNow.load();
    }
    released = TarnThread::m_nTimeNow.load();
    EnrolBlock(stream, due);

    if (m_bScreenOutput) return;
    TarnLog* screen = GetScreenOutputLog(false);
    if (screen && (written - before > 1 || released - written > 1)) {
        screen->log(LOG_WARNING, "Log file delays %ld, %ld, %ld\n", before, written, released);
    }
    if (!loud) return;
    if (TarnWarningHandler handler = m_WarningHandler.load()) handler(line);
    screen = GetScreenOutputLog(true);
    if (screen) screen->WriteCopy(line, length, local, millis);
}

void TarnLog::WriteCopy(const char* line, int length, const struct tm& local, int millis) {
    if (!Passes(LOG_WARNING, m_nLevel.load())) return;
    TarnLogStream* stream = m_pWriting.load();
    if (!stream) return;
    // The line as a warning of this log: its own stamp and mark, then the
    // line with its percent escapes taken out (the line is not a format).
    char copy[kLineSize + 3];
    const int stamp = Stamp(copy, local, millis, "!");
    int end = stamp;
    auto append = [&](const char* text, size_t size) {
        const size_t room = static_cast<size_t>(kLineSize - 1 - end);
        const size_t taken = std::min(size, room);
        memcpy(copy + end, text, taken);
        end += static_cast<int>(taken);
    };
    if (memchr(line, '%', static_cast<size_t>(length)) == nullptr) {
        append(line, static_cast<size_t>(length));
    } else {
        const std::string text = TarnUtils::RemovePercents(std::string(line, static_cast<size_t>(length)));
        append(text.data(), strnlen(text.data(), text.size()));
    }
    WriteLine(LOG_WARNING, copy, stamp, end, local, millis, *stream);
}

void TarnLog::log(LogLevel level, const wchar_t* prefix, const wchar_t* format, va_list args) {
    if (!format) return;
    if (!Passes(level, m_nLevel.load())) return;
    TarnLogStream* stream = m_pWriting.load();
    if (!stream) return;
    // Only what the text fills is written: the buffer is 40 kB, and a
    // thread's stack keeps every page it ever touched.
    wchar_t wide[kLineSize];
    wide[0] = L'\0';
    vswprintf(wide, kLineSize, format, args);  // on overflow the text is cut, unended
    wide[kLineSize - 1] = L'\0';
    std::string text;
    text.reserve(wcslen(wide) + 64);
    AppendNarrow(text, prefix);
    text += ' ';
    AppendNarrow(text, wide);

    Due due = Due::None;
    {
        std::lock_guard<StreamMutex> guard(stream->mutex);
        due = PutLine(*stream, text.data(), text.size(), false, m_bFlush.load(), false);
    }
    EnrolBlock(*stream, due);
}

// ---- The console and the screen-output log --------------------------------

void TarnLog::FlushConsoleSoon() { ConsoleFlush::Soon(); }

TarnLog* TarnLog::GetScreenOutputLog(bool create) {
    static std::once_flag once;
    static std::atomic<TarnLog*> screen{nullptr};
    if (create) {
        std::call_once(once, [] {
            // Lives until the process ends. Its lines are errors and
            // warnings: the shared writer writes them soon, not the thread
            // that wrote the line.
            auto* made = new TarnLog("screen-output", 1, LOG_VERBOSE, false);
            made->m_bScreenOutput = true;
            made->SetLevel(LOG_INFO);
            made->SetNumberOfFiles(20);
            screen = made;
        });
    }
    return screen.load();
}

// ---- Registry walks and the "set log" command ----------------------------

void TarnLog::Flush(TarnLog* log) {
    if (!log) return;
    log->log(LOG_INFO, "Flushed\n");
    std::shared_ptr<TarnLogStream> stream = log->CurrentStream();
    if (!stream) return;
    std::lock_guard<StreamMutex> guard(stream->mutex);
    FlushFile(*stream);
}

void TarnLog::FlushAll() {
    TarnCounter::IterateWith("TarnLog", FlushOne, nullptr);
    if (g_pLog) g_pLog->log(LOG_INFO, "All logs flushed\n");
}

void TarnLog::SetLogParam(TarnCounter* object, TarnParameters* params) {
    auto* log = dynamic_cast<TarnLog*>(object);
    if (!log || !params || params->m_Items.size() < 2) return;
    const std::string& name = params->m_Items[0];
    const std::string& value = params->m_Items[1];
    const std::string instance = params->m_Items.size() > 2 ? params->m_Items[2] : std::string();
    const std::string pattern = log->GetPattern();
    if (!instance.empty() && pattern.find(instance) == std::string::npos) return;
    if (name == "level") log->SetLevel(value);
    if (name == "flush") log->SetFlush(value == "true");
    log->log(instance.empty() ? LOG_INFO : LOG_WARNING, "Set log '%s' %s to '%s'\n", pattern.c_str(), name.c_str(),
             value.c_str());
}

void TarnLog::SetLogCommandHandler(const std::vector<std::string>& words) {
    if (words.size() < 2 || words[1] != "log") return;
    if (words.size() < 4) {
        Console("No argument. Format: set log level/flush value [instance]\n");
        return;
    }
    const std::string& setting = words[2];
    const std::string& value = words[3];
    if (setting == "level" && GetLevelValue(value) == LOG_NULL) {
        Console("Illegal log level '%s'\n", value.c_str());
        return;
    }
    if (setting == "flush" && value != "true" && value != "false") {
        Console("Illegal log flush value '%s', should be true or false\n", value.c_str());
        return;
    }
    auto params = std::make_unique<TarnParameters>("set log");
    params->m_Items.push_back(setting);
    params->m_Items.push_back(value);
    if (words.size() > 4) params->m_Items.push_back(words[4]);
    if (g_pLog) g_pLog->log(LOG_INFO, "Setting log %s to '%s'\n", setting.c_str(), value.c_str());
    // The walk's WARNING lines go to the screen-output log: make it before
    // the walk, so every walk sees the same set of logs.
    if (words.size() > 4) GetScreenOutputLog(true);
    TarnCounter::IterateWith("TarnLog", SetLogParam, params.get());
}

// ---- Folders and the warnings files --------------------------------------

void TarnLog::MakeDir(const std::string& folder) {
    if (folder.empty()) return;
    std::error_code error;
    if (std::filesystem::is_directory(folder, error)) return;
    std::filesystem::create_directories(folder, error);
    if (!std::filesystem::is_directory(folder, error)) Console("Unable to create log directory '%s'\n", folder.c_str());
}

void TarnLog::PutWarning(const std::string& text) {
    static std::mutex* mutex = new std::mutex();
    static FILE* file = nullptr;
    static int number = 0;
    static unsigned bytes = 0;
    static unsigned limit = 0;
    std::lock_guard<std::mutex> guard(*mutex);
    const std::string sep = TarnUtils::sep.empty() ? std::string("/") : TarnUtils::sep;
    auto openNumber = [&](int which) {
        if (file) fclose(file);
        MakeDir("logs");
        const std::string name = "logs" + sep + "warnings" + std::to_string(which) + ".txt";
        file = fopen(name.c_str(), "wb");
        if (!file) Console("Unable to open log file '%s', error %d, cwd '%s'\n", name.c_str(), errno,
                           WorkingFolder().c_str());
        number = which;
        bytes = 0;
    };
    if (number == 0) {
        limit = m_nMaxFileSize.load();
        openNumber(1);
    } else if (!file) {
        openNumber(number);
    } else if (bytes > limit) {
        openNumber(number == 1 ? 2 : 1);
    }
    if (!file) return;
    bytes += static_cast<unsigned>(fwrite(text.data(), 1, text.size(), file));
    fflush(file);
}
