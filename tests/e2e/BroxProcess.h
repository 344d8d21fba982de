// The engine program started as a user starts it (see ChildProcess):
// console lines typed on its standard input, everything it prints kept.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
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

// Writes the call script <folder>/<name>/scripts/<name>.xml and starts a
// sending engine (the program at brox) on it in <folder>/<name>.
inline std::unique_ptr<BroxProcess> StartBroxOnScript(const std::string& brox, const std::string& folder,
                                                      const std::string& name, const std::string& script) {
    const std::string where = folder + "/" + name;
    std::filesystem::create_directories(where + "/scripts");
    WriteFile(where + "/scripts/" + name + ".xml", script);
    return std::make_unique<BroxProcess>(brox, where, std::vector<std::string>{"-s", "-f", name + ".xml"});
}

// The port a listener of the engine reports ("<name>: listening, port N");
// 0 when the engine ends or says nothing of it.
inline int ListeningPort(BroxProcess& brox, const std::string& name) {
    const std::regex pattern(name + ": listening, port ([0-9]+)");
    int port = 0;
    Eventually(
        [&] {
            std::smatch match;
            const std::string output = brox.Output();
            if (std::regex_search(output, match, pattern)) port = std::stoi(match[1]);
            return port != 0 || brox.HasExited();
        },
        60);
    return port;
}

}  // namespace vesk::test
