// The engine program started as a user starts it: in a folder of its own,
// console lines typed on its standard input, everything it prints kept in
// a file.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace vesk::test {

class BroxProcess {
public:
    BroxProcess(const std::string& program, const std::string& folder, const std::vector<std::string>& args)
        : m_output(folder + "/out.txt") {
        int input[2];
        if (pipe2(input, O_CLOEXEC) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            if (chdir(folder.c_str()) != 0) _exit(120);
            const int out = open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(input[0], 0);
            dup2(out, 1);
            dup2(out, 2);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(program.c_str()));
            for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(121);
        }
        close(input[0]);
        m_stdin = input[1];
    }

    ~BroxProcess() {
        if (m_stdin >= 0) close(m_stdin);
        if (m_pid > 0 && !m_exited) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }

    BroxProcess(const BroxProcess&) = delete;
    BroxProcess& operator=(const BroxProcess&) = delete;

    bool Started() const { return m_pid > 0; }

    void Type(const std::string& line) {
        if (m_stdin < 0) return;
        const std::string text = line + "\n";
        (void)!write(m_stdin, text.data(), text.size());
    }

    std::string Output() const { return ReadFile(m_output); }

    bool WaitOutput(const std::string& text, int seconds) {
        return Eventually([&] { return Output().find(text) != std::string::npos || HasExited(); }, seconds) &&
               Output().find(text) != std::string::npos;
    }

    // Stops the script and types "exit" once a second (refused while the
    // script still runs) until the engine ends; its exit code, or -1 when
    // it did not end in time (it is killed then).
    int StopAndExit(int seconds) {
        Type("stop");
        for (int i = 0; i < seconds; ++i) {
            if (HasExited()) return m_code;
            Type("exit");
            for (int j = 0; j < 10 && !HasExited(); ++j) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return HasExited() ? m_code : -1;
    }

    // Waits for the engine to end by itself.
    int WaitExit(int seconds) {
        for (int i = 0; i < seconds * 10 && !HasExited(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return HasExited() ? m_code : -1;
    }

    bool HasExited() {
        if (m_exited) return true;
        int status = 0;
        if (m_pid <= 0 || waitpid(m_pid, &status, WNOHANG) != m_pid) return false;
        m_exited = true;
        m_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }

private:
    std::string m_output;
    pid_t m_pid = -1;
    int m_stdin = -1;
    bool m_exited = false;
    int m_code = -1;
};

}  // namespace vesk::test
