// Prompt, telephony and object interfaces of vxirun: each call is a line of
// the transcript; transfers end as --transfer says, objects echo their input.
#pragma once

#include "ConsoleInput.h"
#include "VXIobject.h"
#include "VXIprompt.h"
#include "VXItel.h"

namespace vxirun {

class ConsolePrompt : public VXIpromptInterface {
 public:
  explicit ConsolePrompt(ConsoleInput *io);
  ConsoleInput *io;
};

class ConsoleTel : public VXItelInterface {
 public:
  explicit ConsoleTel(ConsoleInput *io);
  ConsoleInput *io;
};

class ConsoleObject : public VXIobjectInterface {
 public:
  explicit ConsoleObject(ConsoleInput *io);
  ConsoleInput *io;
};

}  // namespace vxirun
