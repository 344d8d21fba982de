// The main thread's loop once a script is loaded, and its console polling.
#pragma once

#include <string>

#include "BroxTypes.h"
#include "ThreadABC.h"

class BROX_API ThreadNT : public ThreadABC {
public:
    explicit ThreadNT(int number);

    // Starts the workers and polls the console until the script ends.
    static void RunNT();
    // One poll of the console: a whole typed line becomes a command.
    static void CheckInput();
    // Runs one typed line ("" repeats a previous "display" line).
    static void ExecuteLine(const std::string& line);
};
