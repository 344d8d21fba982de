// The per-thread context that application plug-ins extend (declared with
// the worker threads).
#pragma once

#include "ThreadABC.h"
