// The one set-up call of the foundation library.
#pragma once

#include "TarnTypes.h"

class TARN_API TarnGlobals {
public:
    virtual ~TarnGlobals() {}
    // Makes the process-wide locks, primes the coarse clock, creates the
    // process log and starts the log listener when one is installed.
    static void InitStatic();
};
