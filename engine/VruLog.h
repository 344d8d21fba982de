// The engine's own log: one text file per log under logs/, rotated over a
// configured number of files, filtered by level, errors and warnings echoed
// on the console and copied to the remote monitor. Each line is written at
// once; with flushing off (LogLevel's Flush="False") lines wait in memory
// and are appended when 8 kB wait, by the process's log writer
// (TarnLogWriter) at most about its lag after the first of them, and at the
// log's and the process's end. With flushing off, a rotation's files are
// closed and opened by the log writer, without the lock a line is put under:
// a truncating open can wait for the disk, the thread that put the line
// does not (lines put meanwhile wait, up to 4 MB).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "BroxTypes.h"
#include "TarnLogBlock.h"
#include "platform/AdaptiveMutex.h"

class BROX_API VruLog {
public:
    enum LogLevel { V_NULL = 0, V_ERROR = 1, V_WARNING = 2, V_INFO = 3, V_VERBOSE = 4, V_ANY = 5 };
    // Held for a copy of a line by every thread that writes the file.
    using LineMutex = tarn::plat::AdaptiveMutex;

    // number 0 makes the main log "logs/<name>-m_0_01.txt"; any other number
    // a thread log "logs/<name>-t_<number>_01.txt".
    explicit VruLog(int number, const char* name = nullptr);
    ~VruLog();
    VruLog(const VruLog&) = delete;
    VruLog& operator=(const VruLog&) = delete;

    // A non-empty pattern (one "%02d" for the rotation index) replaces the
    // current one; the file of the current index is opened, truncated.
    void Open(const std::string& pattern);

    void SetLevel(LogLevel level);
    void SetLevel(const std::string& levelName);
    LogLevel GetLevel() const { return static_cast<LogLevel>(m_nLevel.load()); }
    static LogLevel GetLevelValue(const std::string& name);
    static std::string GetLevelName(LogLevel level);

    // printf-style; one line per call (a trailing newline of the message is
    // the line's own).
    void log(LogLevel type, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void vlog(LogLevel type, const char* format, va_list args);
    // The line is prefix as it is (never taken for a format), then the
    // message, whose own text is cut at textMost - 1 bytes: the line a
    // caller would get by formatting the message on its own first, without
    // formatting it twice.
    void vlogWithPrefix(LogLevel type, const char* prefix, size_t textMost, const char* format, va_list args);

    // The file now written, the pattern, and the rotation index.
    std::string GetFileName() const;
    std::string GetPattern() const;
    int GetFileIndex() const;
    bool GetFlush() const { return m_bFlush.load(); }
    const std::string& GetMutexName() const { return m_sMutexName; }

    // Forgets the process-wide number of files and maximum size read from
    // the configuration, so that the next line reads them again.
    static void ResetSharedSettings();

private:
    class FileHandle {
    public:
        FileHandle() = default;
        ~FileHandle() { Close(); }
        FileHandle(const FileHandle&) = delete;
        FileHandle& operator=(const FileHandle&) = delete;
        bool Open(const std::string& path);
        void Close();
        bool IsOpen() const { return m_fd != -1; }
        bool Write(const char* data, size_t length);
        const std::string& GetPath() const { return m_sPath; }

    private:
        int m_fd = -1;
        std::string m_sPath;
    };

    void Write(LogLevel type, const char* prefix, size_t textMost, const char* format, va_list args);
    void ReadConfiguration();
    void ReadFlushOption();
    long MaxFileSize();
    // The caller holds the log's mutex (in lines).
    // Opens the file of the current pattern and index, truncated, once what
    // waits for the file open now is written.
    void OpenLocked(std::unique_lock<LineMutex>& lines);
    // Names the file of the current index, which the next write opens after
    // the lines that wait.
    void NextFileLocked();
    // Puts a line; written at once when flush is set.
    void WriteLocked(std::unique_lock<LineMutex>& lines, const char* data, size_t length, bool flush);
    // After a line was put: how long the log writer may wait to write what
    // waits (0: it need not be asked again).
    int64_t DueLagLocked();
    // Writes the lines that wait, then opens the next file when one is due.
    // One thread writes a log at a time, with lines unlocked meanwhile; with
    // wait unset, a write already under way writes what came meanwhile.
    void WriteOutLocked(std::unique_lock<LineMutex>& lines, bool wait);
    // Asks the log writer to write within lagMillis (the caller holds no
    // lock); written here when the process is ending.
    void EnrolBlock(int64_t lagMillis);
    // The file itself: only the thread that writes (m_bWriting) uses these.
    void OpenFile(const std::string& name);
    void WriteToFile(const std::string& lines);

    // The lines that wait, as the log writer sees them: it may hold them
    // after the log is gone (then there is nothing left to write).
    class DueBlock : public TarnLogBlock {
    public:
        DueBlock(LineMutex* mutex, VruLog* owner) : m_pMutex(mutex), m_pOwner(owner) {}
        void WriteDueBlock() override;
        // Under the log's mutex.
        void Forget() { m_pOwner = nullptr; }
        bool m_bEnrolled = false;
        bool m_bEnrolledSoon = false;

    private:
        LineMutex* m_pMutex;
        VruLog* m_pOwner;
    };

    std::atomic<bool> m_bFlush{true};
    LineMutex* m_pMutex = nullptr;  // shared by every log of one file, never freed
    std::string m_sMutexName;
    FileHandle m_File;  // with the two failure flags: the writing thread's
    std::string m_sPattern;
    std::string m_sFileName;
    // The file the next write opens, after the lines that wait (which go to
    // the file open now); empty when none is due.
    std::string m_sNextFile;
    std::string m_sPending;  // whole lines not yet written
    bool m_bWriting = false;  // a thread writes what waits
    std::string m_sWriting;   // the lines it writes (that thread's alone)
    std::condition_variable_any m_WriteDone;
    std::shared_ptr<DueBlock> m_pBlock;  // guarded by the log's mutex
    long m_nBytesWritten = 0;
    int m_nFileIndex = 1;
    bool m_bOpenFailureReported = false;
    bool m_bWriteFailureReported = false;
    std::atomic<bool> m_bFlushOptionRead{false};
    std::atomic<int> m_nLevel{V_NULL};

    static std::atomic<int> s_nNumberLogFiles;
    static std::atomic<long> s_nMaxFileSize;
    // The configuration's generation NumberLogFiles was last read at.
    static std::atomic<uint64_t> s_nNumberLogFilesRead;
};
