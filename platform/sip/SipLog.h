// Lines of callwire's code that has no channel at hand go to the
// process-wide log (when there is one).
#pragma once

#include "LogLevel.h"

void SipLog(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
