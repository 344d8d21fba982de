// Lines of the server's own threads go to the process log.
#pragma once

#include <cstdarg>

#include "TarnLog.h"

inline void MrcpLog(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
inline void MrcpLog(LogLevel level, const char* format, ...) {
    if (g_pLog == nullptr) return;
    va_list args;
    va_start(args, format);
    g_pLog->vlog(level, format, args);
    va_end(args);
}
