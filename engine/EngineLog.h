// Writing to the engine's global log from anywhere in the engine.
#pragma once

#include <cstdio>

#include "Globals.h"
#include "VruLog.h"

// The engine log, or none before a script is loaded or after exit.
inline VruLog* EngineLog() { return g_pGlobals != nullptr ? g_pGlobals->GetLog() : nullptr; }

// A line on the engine log; dropped when there is none.
template <typename... Args>
void EngineLogLine(VruLog::LogLevel level, const char* format, Args... args) {
    if (VruLog* log = EngineLog()) log->log(level, format, args...);
}

// A line the operator must see: on the engine log (which echoes errors and
// warnings on the console), or on the console when there is no log yet.
template <typename... Args>
void EngineLogOrPrint(VruLog::LogLevel level, const char* format, Args... args) {
    if (VruLog* log = EngineLog()) {
        log->log(level, format, args...);
    } else {
        printf(format, args...);
        fflush(stdout);
    }
}
