// The engine program started as a user starts it (see ChildProcess):
// console lines typed on its standard input, everything it prints kept.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "TestSupport.h"

namespace vesk::test {

class BroxProcess : public ChildProcess {
public:
    BroxProcess(const std::string& program, const std::string& folder, const std::vector<std::string>& args)
        : ChildProcess(program, folder, args) {}

    // One console line.
    void Type(const std::string& line) { Write(line + "\n"); }

    bool WaitOutput(const std::string& text, int seconds) {
        return Eventually([&] { return Output().find(text) != std::string::npos || HasExited(); }, seconds) &&
               Output().find(text) != std::string::npos;
    }

    // Stops the script and types "exit" once a second (refused while the
    // script still runs) until the engine ends; its exit code, or -1 when
    // it did not end in time.
    int StopAndExit(int seconds) {
        Type("stop");
        for (int i = 0; i < seconds; ++i) {
            if (HasExited()) return ExitCode();
            Type("exit");
            for (int j = 0; j < 10 && !HasExited(); ++j) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return HasExited() ? ExitCode() : -1;
    }
};

}  // namespace vesk::test
