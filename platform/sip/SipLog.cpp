/*
 * Formats printf-style lines into the process-wide log, and drops them while g_pLog is null.
 */
#include "SipLog.h"

#include <cstdarg>

#include "TarnLog.h"

void SipLog(LogLevel level, const char* format, ...) {
    TarnLog* log = g_pLog;
    if (log == nullptr) return;
    va_list args;
    va_start(args, format);
    log->vlog(level, format, args);
    va_end(args);
}
