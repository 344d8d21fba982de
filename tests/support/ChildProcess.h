// A program started for a test, as a user starts it: in a folder of its
// own, its standard input a pipe the test writes to, what it prints kept in
// out.txt there (and its error stream in err.txt, or with the output).
// Killed when the object goes, unless it ended.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vesk::test {

class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::string& folder, const std::vector<std::string>& args,
                 bool separateErrors = false);
    virtual ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    // Writes the text as it stands on the program's standard input.
    void Write(const std::string& text);
    void CloseInput();
    bool HasExited();
    // The exit code (128 + signal for a killed program), -1 when it did not
    // end within seconds.
    int WaitExit(int seconds);
    std::string Output() const;
    std::vector<std::string> OutputLines() const;
    std::string Errors() const;

protected:
    int ExitCode() const { return m_code; }

private:
    std::string m_folder;
    pid_t m_pid = -1;
    int m_stdin = -1;
    bool m_exited = false;
    int m_code = -1;
};

}  // namespace vesk::test
