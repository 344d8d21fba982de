// The log of the whole system: numbered text files under logs/, filtered by
// level, rotated by size, errors and warnings copied to the console and to
// the process-wide "screen-output" log.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LogLevel.h"
#include "TarnCounter.h"
#include "TarnLock.h"
#include "TarnTypes.h"

class TarnXercesHelper;
class TarnParameters;
class TarnLogListener;
class TarnLogScanner;
struct TarnLogStream;  // one open file, shared by every log that writes the same path

typedef void (*TarnWarningHandler)(const char* line);

class TARN_API TarnLog : public TarnCounter {
public:
    TarnLog(const std::string& name, TarnXercesHelper* config);
    TarnLog(const std::string& name, unsigned numberOfFiles, LogLevel level, bool flush);
    TarnLog(unsigned id, const std::string& name, unsigned numberOfFiles, LogLevel level, bool flush);
    ~TarnLog() override;

    void TarnLogCreate(unsigned id, const std::string& name, unsigned numberOfFiles, LogLevel level, bool flush);
    void Open(const std::string& pattern);
    // From now on the file (made, truncated and headed as always) is open
    // only while a block of lines is appended: lines wait in memory until
    // 16 kB wait, the log is flushed or closed, or the shared writer
    // (TarnLogWriter) writes them, at most about its lag after the first
    // of them. A log of which thousands live (one per channel) holds no
    // descriptor, and a call's lines cost a few writes instead of one each.
    // Every log of the same file writes in blocks from then on.
    void WriteInBlocks();
    // Writes the lines waiting in a block now (a channel's call ended: its
    // log is whole when it waits for the next one).
    void WriteBlock();

    void log(LogLevel level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void vlog(LogLevel level, const char* format, va_list args);
    void log(LogLevel level, const wchar_t* prefix, const wchar_t* format, va_list args);

    bool ShouldLog(LogLevel level) const;
    void SetLevel(LogLevel level);
    void SetLevel(const std::string& levelName);
    LogLevel GetLevel() const { return m_nLevel.load(); }
    // The file now written (it changes when the log rotates).
    std::string GetFilename() const;
    std::string GetPattern() const;
    unsigned GetFileNumber() const;
    unsigned GetNumberOfFiles() const;
    bool GetFlush() const { return m_bFlush.load(); }
    void SetFlush(bool flush) { m_bFlush = flush; }

    std::string GetAsString() override;

    static std::string GetLevelName(LogLevel level);
    static LogLevel GetLevelValue(const std::string& name);
    static void Flush(TarnLog* log);
    static void FlushAll();
    static void SetLogParam(TarnCounter* log, TarnParameters* params);
    static void SetLogCommandHandler(const std::vector<std::string>& words);
    static void MakeDir(const std::string& folder);
    static void PutWarning(const std::string& text);
    // Has the console's buffer (stdout) written by the shared writer within
    // about 50 ms, as the echoes of errors and warnings are: a process
    // that prints a line per call costs no write each. The process's
    // orderly end writes what waits.
    static void FlushConsoleSoon();
    // The process-wide "screen-output" log (created once, on first need).
    static TarnLog* GetScreenOutputLog(bool create);

    static std::atomic<unsigned> m_nMaxFileSize;
    static std::atomic<TarnWarningHandler> m_WarningHandler;
    static TarnLogListener* m_pListener;
    static TarnLogScanner* m_pScanner;

private:
    std::shared_ptr<TarnLogStream> CurrentStream() const;
    // Writes line (its stamp, stamp bytes long, then the message; length
    // bytes, room for 3 more).
    void WriteLine(LogLevel level, char* line, int stamp, int length, const struct tm& local, int millis,
                   TarnLogStream& stream);
    // Writes line (a whole line of another log, its line end included) as
    // a warning of this log, stamped local and millis.
    void WriteCopy(const char* line, int length, const struct tm& local, int millis);
    void AttachStream(const std::string& pattern);
    void DetachStream();
    void SetNumberOfFiles(unsigned numberOfFiles);

    // Guards m_pStream and m_sPattern (Open may replace them while other
    // threads write). The file itself, its number and byte count live in
    // the stream, under the stream's own lock, shared by every log that
    // writes the same path.
    mutable std::mutex m_StateMutex;
    std::shared_ptr<TarnLogStream> m_pStream;
    // The stream lines are written to, read without a lock; streams it
    // named before live as long as the log.
    std::atomic<TarnLogStream*> m_pWriting{nullptr};
    std::vector<std::shared_ptr<TarnLogStream>> m_Retired;
    std::string m_sPattern;
    std::atomic<bool> m_bFlush{true};
    std::atomic<LogLevel> m_nLevel{LOG_INFO};
    unsigned m_nId = 0;
    unsigned m_nNumberOfFiles = 3;
    bool m_bScreenOutput = false;
};

extern TARN_API TarnLog* g_pLog;
extern TARN_API TarnLog* g_pAsrLog;
extern TARN_API TarnLog* g_pTtsLog;
