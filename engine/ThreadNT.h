// The worker thread of this platform and the main thread's loop once a
// script is loaded: it creates the workers, waits until they are ready,
// then polls the console and the shut-down state until every worker ended.
#pragma once

#include <string>

#include "BroxTypes.h"
#include "ThreadABC.h"

class BROX_API ThreadNT : public ThreadABC {
public:
    explicit ThreadNT(int number, ThreadHook hook = nullptr);

    // Starts the workers and polls the console until the script ends.
    static void RunNT();
    // One poll of the console: a whole typed line becomes a command.
    static void CheckInput();
    // Runs one typed line ("" repeats a previous "display" line).
    static void ExecuteLine(const std::string& line);
};
