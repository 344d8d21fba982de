/*
 * Writes lines to a TarnLog with a number and the session's id in front, taking the level from a
 * prefix character of the format.
 */
#include "VeskLog.h"

#include <cstdio>

#include "TarnLog.h"
#include "VeskSession.h"

VeskLog::VeskLog(int number, const std::string& name, unsigned fileCount, LogLevel level, bool flush)
    : m_nNumber(number), m_pLog(std::make_unique<TarnLog>(name, fileCount, level, flush)) {}

VeskLog::VeskLog(int number, const std::string& name, TarnXercesHelper* config)
    : m_nNumber(number), m_pLog(std::make_unique<TarnLog>(name, config)) {}

VeskLog::~VeskLog() = default;

// Moves the caller's pointer past the prefix: "!gone" gives a warning and leaves "gone".
LogLevel VeskLog::LevelOf(const char*& format) {
    if (format == nullptr) return LOG_INFO;
    if (*format == '!') {
        ++format;
        return LOG_WARNING;
    }
    if (*format == '~') {
        ++format;
        return LOG_VERBOSE;
    }
    return LOG_INFO;
}

bool VeskLog::ShouldLog(int, LogLevel level) const { return m_pLog->ShouldLog(level); }

void VeskLog::log(int number, const VeskSession* session, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlog(number, session, format, args);
    va_end(args);
}

void VeskLog::vlog(int number, const VeskSession* session, const char* format, va_list args) {
    // Comes before the formatting, which must not see the prefix.
    const LogLevel level = LevelOf(format);
    if (!m_pLog->ShouldLog(level)) return;
    char text[2048];
    // Text beyond 2047 characters is cut off.
    vsnprintf(text, sizeof(text), format != nullptr ? format : "", args);
    // The text goes in as an argument, so a percent sign in it is not read as a format.
    m_pLog->log(level, "%d %s %s", number, session != nullptr ? session->GetId().c_str() : "-", text);
}
