// Numbered lines on a TarnLog: "<number> <session id or -> <text>". A
// format that begins with "!" is a warning, with "~" a verbose line,
// anything else information.
#pragma once

#include <cstdarg>
#include <memory>
#include <string>

#include "CorewellTypes.h"
#include "LogLevel.h"

class TarnLog;
class TarnXercesHelper;

class COREWELL_API VeskLog {
public:
    VeskLog(int number, const std::string& name, unsigned fileCount, LogLevel level, bool flush);
    // Files, level and flush from the configuration's Log section.
    VeskLog(int number, const std::string& name, TarnXercesHelper* config);
    ~VeskLog();
    void log(int number, const VeskSession* session, const char* format, ...) __attribute__((format(printf, 4, 5)));
    void vlog(int number, const VeskSession* session, const char* format, va_list args);
    bool ShouldLog(int number, LogLevel level) const;
    TarnLog* GetLog() const { return m_pLog.get(); }
    // The level a format asks for, and the format without its marker.
    static LogLevel LevelOf(const char*& format);

private:
    int m_nNumber;
    std::unique_ptr<TarnLog> m_pLog;
};
