/*
 * Runs a program by fork and exec in a given folder, with a pipe as its input and files there for
 * its output. Readers open those files anew at each call. HasExited collects the child once and
 * keeps its code; WaitExit polls it, and the destructor kills only a child not yet collected.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TestSupport.h"

namespace vesk::test {

ChildProcess::ChildProcess(const std::string& program, const std::string& folder,
                           const std::vector<std::string>& args, bool separateErrors)
    : m_folder(folder) {
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into words, which must not change before execv.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int input[2];
    // Close-on-exec keeps the pipe's write end out of the program, which otherwise would never see
    // end of input; the dup2 copies stay open.
    if (pipe2(input, O_CLOEXEC) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
        if (chdir(folder.c_str()) != 0) _exit(120);
        const int out = open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = separateErrors ? open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644) : out;
        if (out < 0 || err < 0) _exit(120);
        dup2(input[0], STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(121);
    }
    close(input[0]);
    m_stdin = input[1];
}

ChildProcess::~ChildProcess() {
    CloseInput();
    if (m_pid > 0 && !m_exited) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
}

void ChildProcess::Write(const std::string& text) {
    if (m_stdin >= 0) (void)!write(m_stdin, text.data(), text.size());
}

void ChildProcess::CloseInput() {
    if (m_stdin >= 0) close(m_stdin);
    m_stdin = -1;
}

bool ChildProcess::HasExited() {
    if (m_exited) return true;
    int status = 0;
    if (m_pid <= 0 || waitpid(m_pid, &status, WNOHANG) != m_pid) return false;
    m_exited = true;
    // A child ended by SIGKILL, signal 9, gives 137.
    m_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

int ChildProcess::WaitExit(int seconds) {
    Eventually([&] { return HasExited(); }, seconds);
    return m_exited ? m_code : -1;
}

std::string ChildProcess::Output() const { return ReadFile(m_folder + "/out.txt"); }
std::vector<std::string> ChildProcess::OutputLines() const { return ReadLines(m_folder + "/out.txt"); }
std::string ChildProcess::Errors() const { return ReadFile(m_folder + "/err.txt"); }

}  // namespace vesk::test
