// What the caller does in a vxirun session: digits and words given on the
// command line, then lines of standard input ("1234", "say yes please",
// "hangup", an empty line for silence), and the transfer outcome.
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>

namespace vxirun {

struct Options {
  std::string digits, say, transfer = "far_end_disconnect", page;
  long hangupAfter = -1;  // prompts queued before the line goes down
  int sessions = 0, repeat = 1;
  bool readStdin = true;
};

class ConsoleInput {
 public:
  ConsoleInput(const Options &o, std::ostream *out) : m_opt(o), m_digits(o.digits), m_say(o.say), m_out(out) {}

  struct Input {
    enum Kind { Silence, Digits, Words, Hangup } kind = Silence;
    std::string text;
  };
  // The next thing the caller does; digits come from the command line first.
  Input next(size_t digitsWanted);
  void promptQueued();
  bool lineUp() const { return !m_hungUp; }
  void hangUp() { m_hungUp = true; }
  const Options &options() const { return m_opt; }
  // A line of the transcript (nothing when sessions run silently).
  void line(const std::string &text);
  std::function<void()> onStop;  // "stop" on standard input

 private:
  Options m_opt;
  std::string m_digits, m_say;
  bool m_sayUsed = false;
  bool m_hungUp = false;
  long m_prompts = 0;
  std::ostream *m_out;
};

}  // namespace vxirun
