// Recognizer of vxirun: keyed digits and typed words matched against the
// active grammars' literal items (nothing is recognised from audio).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ConsoleInput.h"
#include "VXIrec.h"

namespace vxirun {

class ConsoleRec : public VXIrecInterface {
 public:
  explicit ConsoleRec(ConsoleInput *io);

  struct Grammar {
    std::string label;
    bool dtmf = false;
    std::string builtin;  // builtin type (digits, boolean, ...)
    int minLen = 0, maxLen = 0, length = 0;
    std::map<std::string, std::string> items;  // what is keyed or said -> value
  };
  ConsoleInput *io;
  std::map<uintptr_t, Grammar> grammars;
  std::vector<uintptr_t> active;
  uintptr_t nextHandle = 1;
};

}  // namespace vxirun
