// Starts vxi_http_server.py on 127.0.0.1 and a free port for a test; the
// server stops when the object goes (its standard input closes).
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifndef VXI_TEST_DIR
#error VXI_TEST_DIR must name the tests folder
#endif

// Runs a Python HTTP server as a child process for as long as the object lives. The constructor
// forks it and reads the port from its first output line; tests then build URLs from that port and
// read the server's log file to see what was asked. A failed start leaves the port at 0, so check
// port() before use.
class PyServer {
 public:
  explicit PyServer(const std::vector<std::string> &extra = {}) {
    char tmpl[] = "/tmp/vxi_http_XXXXXX";
    // Creates the file to reserve a unique name; the server gets the name, not the descriptor.
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    m_log = tmpl;
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // If the child kept this write end, its standard input would never end and the destructor
      // would wait for ever.
      close(in[1]);
      close(out[0]);
      std::vector<std::string> args = {"python3", std::string(VXI_TEST_DIR) + "/vxi_http_server.py",
                                       "--log", m_log};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char *> argv;
      for (auto &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("python3", argv.data());
      // _exit skips the exit handlers and stdio buffers copied from the test process.
      _exit(127);
    }
    close(in[0]);
    // With the parent's copy closed, a child that dies early ends the read at once instead of
    // using up the 20 second poll.
    close(out[1]);
    m_in = in[1];
    m_out = out[0];
    std::string line;
    char c;
    pollfd p{m_out, POLLIN, 0};
    while (poll(&p, 1, 20000) > 0 && read(m_out, &c, 1) == 1 && c != '\n') line += c;
    // "PORT 40123" gives 40123.
    if (line.rfind("PORT ", 0) == 0) m_port = std::stoi(line.substr(5));
  }
  ~PyServer() {
    // Must come before waitpid, since closing this pipe is what tells the server to stop.
    if (m_in >= 0) close(m_in);
    if (m_pid > 0) {
      int st;
      waitpid(m_pid, &st, 0);
    }
    if (m_out >= 0) close(m_out);
    unlink(m_log.c_str());
  }
  int port() const { return m_port; }
  std::string url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
  }
  std::wstring wurl(const std::string &path) const {
    std::string u = url(path);
    // Widens byte by byte, so the path has to be ASCII.
    return std::wstring(u.begin(), u.end());
  }
  // Request lines the server has answered so far ("GET /x?y").
  std::vector<std::string> requests() const {
    std::ifstream f(m_log);
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    return lines;
  }
  // Lines equal to line, or to line followed by " conditional".
  int count(const std::string &line) const {
    int n = 0;
    for (auto &l : requests())
      if (l == line || l == line + " conditional") ++n;
    return n;
  }

 private:
  pid_t m_pid = -1;
  int m_in = -1, m_out = -1, m_port = 0;
  std::string m_log;
};
