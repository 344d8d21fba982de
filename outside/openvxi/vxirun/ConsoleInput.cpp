/*
 * Plays the caller: next hands out the digits first, then the words once, then lines of standard
 * input. Once m_hungUp is set, by input, by the prompt count or by hangUp, next answers Hangup
 * from then on.
 */
#include "ConsoleInput.h"

#include <iostream>

namespace vxirun {

void ConsoleInput::line(const std::string &text) {
  if (m_out) *m_out << text << "\n" << std::flush;
}

void ConsoleInput::promptQueued() {
  ++m_prompts;
  if (m_opt.hangupAfter >= 0 && m_prompts >= m_opt.hangupAfter && !m_hungUp) {
    m_hungUp = true;
    line("caller hangs up");
  }
}

ConsoleInput::Input ConsoleInput::next(size_t digitsWanted) {
  Input in;
  if (m_hungUp) {
    in.kind = Input::Hangup;
    return in;
  }
  if (!m_digits.empty()) {
    // With 12#34 and no count wanted, the first call gives 12 and drops the #, the second gives
    // 34. With 3 wanted, the first gives 12#.
    size_t n = digitsWanted ? std::min(digitsWanted, m_digits.size()) : m_digits.find('#');
    if (n == std::string::npos) n = m_digits.size();
    in.kind = Input::Digits;
    in.text = m_digits.substr(0, n);
    m_digits.erase(0, n);
    if (!digitsWanted && !m_digits.empty() && m_digits[0] == '#') m_digits.erase(0, 1);
    return in;
  }
  if (!m_say.empty() && !m_sayUsed) {
    m_sayUsed = true;
    in.kind = Input::Words;
    in.text = m_say;
    return in;
  }
  // The kind is still Silence here, so without standard input the caller stays silent.
  if (!m_opt.readStdin) return in;
  std::string l;
  if (!std::getline(std::cin, l)) {
    // Nothing more will come: the caller is gone, said once (silence for
    // ever would only loop the page until its selection bound).
    line("end of input: the caller hangs up");
    m_hungUp = true;
    in.kind = Input::Hangup;
    return in;
  }
  while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.pop_back();
  if (l == "stop") {
    line("stop requested");
    // The handler runs inside this call, which then returns as silence.
    if (onStop) onStop();
  } else if (l == "hangup") {
    m_hungUp = true;
    in.kind = Input::Hangup;
  } else if (l.rfind("say ", 0) == 0) {
    in.kind = Input::Words;
    in.text = l.substr(4);
  } else if (!l.empty()) {
    in.kind = Input::Digits;
    in.text = l;
  }
  return in;
}

}  // namespace vxirun
