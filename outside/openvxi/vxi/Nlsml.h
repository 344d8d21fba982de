// The parts of an NLSML recognition result the interpreter uses.
#pragma once

#include <string>

namespace vxi {

struct NlsmlResult {
  bool noinput = false;
  bool nomatch = false;
  std::wstring grammar;  // "session:..." id of the matched grammar
  std::wstring input;    // what was said or keyed
  std::wstring mode;     // "dtmf" or "voice"
  std::wstring instance; // the interpretation as text; the input when empty
  std::wstring instanceXml;  // the instance's content when it holds elements (slots)
  double confidence = 1.0;
};

NlsmlResult parseNlsml(const std::wstring &text);
std::wstring xmlUnescape(const std::wstring &s);
std::wstring xmlEscape(const std::wstring &s);

}  // namespace vxi
