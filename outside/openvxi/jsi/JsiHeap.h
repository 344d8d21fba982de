// One Duktape heap and what goes with it wherever it is lent: its memory
// (capped, counting what it holds), the own keys of its global object as
// built, and the engine it serves for now (whose evaluation budget the
// execution check asks, and whose log takes a fatal error). A heap serves
// one engine at a time; between calls it waits on the shelf.
#pragma once

#include <duktape.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "JsiHeapMemory.h"
#include "VXItypes.h"

namespace vxi {

class JsiEngine;

class VXI_API JsiHeap {
 public:
  ~JsiHeap();
  JsiHeap(const JsiHeap &) = delete;
  JsiHeap &operator=(const JsiHeap &) = delete;

  // A heap holding at most limit bytes, its standard objects built and the
  // global object named session; null when it cannot be built.
  static std::unique_ptr<JsiHeap> build(size_t limit);

  duk_context *context() const { return m_heap; }
  size_t bytesInUse() const { return m_memory.bytesInUse(); }
  size_t limit() const { return m_memory.limit(); }
  // Whether its standard objects matched the process's record when built
  // (every heap does): only then may a call run on them.
  bool lendsStandard() const { return m_lendsStandard; }

  JsiEngine *user() const { return m_user; }
  void setUser(JsiEngine *user) { m_user = user; }
  // The shelf it came from (set by the shelf).
  size_t shelf() const { return m_shelf; }
  void setShelf(size_t shelf) { m_shelf = shelf; }

  // After a call on the standard objects: deletes the globals it left,
  // collects its garbage and tells whether the standard objects are as built.
  bool cleanStandard();
  // True (once) when the heap grew by the give-back margin above what it
  // holds now: the caller hands free memory back to the system.
  bool shrankFarBelowPeak();
  // Whether its memory grew too much to be kept as a spare.
  bool tooBigToKeep() const;

 private:
  explicit JsiHeap(size_t limit) : m_memory(limit) {}

  static void *alloc(void *udata, duk_size_t size);
  static void *realloc(void *udata, void *ptr, duk_size_t size);
  static void free(void *udata, void *ptr);
  static void fatal(void *udata, const char *msg);

  JsiHeapMemory m_memory;  // outlives the heap, destroyed in the destructor's body
  duk_context *m_heap = nullptr;
  size_t m_peak = 0;  // of what it held, since memory was last given back
  std::vector<const void *> m_globalKeys;  // the global object's own keys, as built (sorted)
  bool m_lendsStandard = false;
  JsiEngine *m_user = nullptr;
  size_t m_shelf = 0;
};

}  // namespace vxi
