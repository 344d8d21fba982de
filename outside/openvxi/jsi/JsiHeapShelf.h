// The process's spare ECMAScript heaps: a session takes one when its call's
// first context is made and gives it back when the call's last context
// goes, so a session that waits for a call holds none, and a heap's
// standard objects are built once for many calls of many sessions. The
// spares are kept on several shelves, each with its own lock, a thread
// always using the same one; a shelf keeps a quarter of its heaps out on
// loan (at least two) and frees the rest, handing the memory back to the
// system once enough has been freed.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "JsiHeap.h"
#include "VXItypes.h"

namespace vxi {

class VXI_API JsiHeapShelf {
 public:
  static JsiHeapShelf &instance();

  // A spare heap of that limit, or a new one; null when none can be built.
  std::unique_ptr<JsiHeap> take(size_t limit);
  // A heap whose call is over and whose standard objects are as built.
  void giveBack(std::unique_ptr<JsiHeap> heap);
  // A heap that may not serve again (a call changed its standard objects):
  // freed, its loan ended.
  void drop(std::unique_ptr<JsiHeap> heap);
  // Frees every spare (the settings changed).
  void clear();

  // Room for a walk over a heap's standard objects (vxi_duk_walk_bytes):
  // the spare of the heap's shelf, or new. A walk each call would otherwise
  // take it from malloc, which grows a thread's arena for it and hands the
  // pages back as it is freed.
  std::unique_ptr<uint64_t[]> takeWalkSpace(size_t shelf);
  // Back to the heap's shelf (freed when the shelf has its spare).
  void keepWalkSpace(size_t shelf, std::unique_ptr<uint64_t[]> space);

  // Spares kept and heaps out on loan, over every shelf.
  size_t spares();
  size_t lent();

 private:
  JsiHeapShelf() = default;

  struct Shelf {
    ~Shelf() { delete[] walkSpace.load(); }
    std::mutex lock;
    std::vector<std::unique_ptr<JsiHeap>> spares;
    size_t lent = 0;
    std::atomic<uint64_t *> walkSpace{nullptr};  // owned; taken and kept without the lock
  };
  static constexpr size_t kShelves = 16;
  static constexpr size_t kLeastSpares = 2;

  Shelf &own();
  // The sum of count over every shelf, each read under its lock.
  template <class Count>
  size_t summed(Count count) {
    size_t n = 0;
    for (Shelf &shelf : m_shelves) {
      std::lock_guard<std::mutex> hold(shelf.lock);
      n += count(shelf);
    }
    return n;
  }
  void freed(std::unique_ptr<JsiHeap> heap);

  std::array<Shelf, kShelves> m_shelves;
  std::atomic<size_t> m_nextShelf{0};
  std::atomic<size_t> m_freedBytes{0};
};

}  // namespace vxi
