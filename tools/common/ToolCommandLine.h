// The command line of a window tool, read before the window system is
// touched: "-h"/"--help" prints the usage and a bad command line is refused
// without a display, a window or a file. A tool takes at most one argument,
// a UDP port (1-65535), and only when it says so.
#pragma once

#include <string>

namespace tools {

class ToolCommandLine {
public:
    enum class Ask { Run, Help, Bad };
    static constexpr int kBadCommandLine = 2;

    ToolCommandLine(int argc, const char* const* argv, bool takesPort);

    Ask What() const { return m_Ask; }
    // The port given, 0 when none was.
    int Port() const { return m_nPort; }
    // One line that names the problem of a bad command line.
    const std::string& Problem() const { return m_sProblem; }

    // For a program's main: prints the usage (asked: standard output;
    // after the problem of a bad command line: standard error) and gives
    // the exit code, or -1 when the program is to run.
    int Answer(const char* program, const char* usage) const;

private:
    void Refuse(const std::string& problem);

    Ask m_Ask = Ask::Run;
    int m_nPort = 0;
    std::string m_sProblem;
};

}  // namespace tools
