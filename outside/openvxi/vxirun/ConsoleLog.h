// Log interface of vxirun: errors, events and <log> lines in the transcript.
#pragma once

#include "ConsoleInput.h"
#include "VXIlog.h"

namespace vxirun {

class ConsoleLog : public VXIlogInterface {
 public:
  explicit ConsoleLog(ConsoleInput *io);
  ConsoleInput *io;
  long documents = 0;
};

}  // namespace vxirun
