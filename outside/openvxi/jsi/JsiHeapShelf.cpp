#include "JsiHeapShelf.h"

#include <algorithm>

#include "DukStandard.h"
#include "VxiMemory.h"

namespace vxi {

namespace {

// Heaps freed worth this much: their memory goes back to the system. They
// are counted whole, though their pieces are unmapped with them: the calls
// that used them freed as much again among malloc's arenas, and the walk
// gives that back too (counting only the heaps' malloc blocks left a
// waiting VoiceXML session 1.3-1.6 kB more).
constexpr size_t kGiveBackBytes = 4u << 20;

}  // namespace

JsiHeapShelf &JsiHeapShelf::instance() {
  static JsiHeapShelf shelf;
  return shelf;
}

JsiHeapShelf::Shelf &JsiHeapShelf::own() {
  thread_local const size_t index = m_nextShelf.fetch_add(1, std::memory_order_relaxed) % kShelves;
  return m_shelves[index];
}

std::unique_ptr<JsiHeap> JsiHeapShelf::take(size_t limit) {
  Shelf &shelf = own();
  const size_t index = static_cast<size_t>(&shelf - m_shelves.data());
  std::unique_ptr<JsiHeap> heap;
  std::unique_ptr<JsiHeap> stale;
  {
    std::lock_guard<std::mutex> hold(shelf.lock);
    if (!shelf.spares.empty()) {
      heap = std::move(shelf.spares.back());
      shelf.spares.pop_back();
      if (heap->limit() != limit) stale = std::move(heap);
    }
    ++shelf.lent;
  }
  stale.reset();
  if (!heap) heap = JsiHeap::build(limit);
  if (!heap) {
    std::lock_guard<std::mutex> hold(shelf.lock);
    --shelf.lent;
    return nullptr;
  }
  heap->setShelf(index);
  return heap;
}

void JsiHeapShelf::giveBack(std::unique_ptr<JsiHeap> heap) {
  if (!heap) return;
  if (heap->tooBigToKeep()) {
    drop(std::move(heap));
    return;
  }
  heap->setUser(nullptr);
  Shelf &shelf = m_shelves[heap->shelf() % kShelves];
  std::vector<std::unique_ptr<JsiHeap>> surplus;
  {
    std::lock_guard<std::mutex> hold(shelf.lock);
    if (shelf.lent > 0) --shelf.lent;
    const size_t keep = std::max(kLeastSpares, shelf.lent / 4);
    if (shelf.spares.size() < keep) {
      shelf.spares.push_back(std::move(heap));
      return;
    }
    // Fewer calls now: spares beyond the quarter go too.
    while (shelf.spares.size() > keep) {
      surplus.push_back(std::move(shelf.spares.back()));
      shelf.spares.pop_back();
    }
  }
  for (std::unique_ptr<JsiHeap> &spare : surplus) freed(std::move(spare));
  freed(std::move(heap));
}

void JsiHeapShelf::drop(std::unique_ptr<JsiHeap> heap) {
  if (!heap) return;
  Shelf &shelf = m_shelves[heap->shelf() % kShelves];
  {
    std::lock_guard<std::mutex> hold(shelf.lock);
    if (shelf.lent > 0) --shelf.lent;
  }
  freed(std::move(heap));
}

void JsiHeapShelf::freed(std::unique_ptr<JsiHeap> heap) {
  const size_t bytes = heap->bytesInUse();
  heap.reset();
  const size_t total = m_freedBytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (total < kGiveBackBytes) return;
  // One thread hands the memory back; the others go on.
  if (m_freedBytes.exchange(0, std::memory_order_relaxed) >= kGiveBackBytes) giveBackMemory();
}

std::unique_ptr<uint64_t[]> JsiHeapShelf::takeWalkSpace(size_t shelf) {
  std::unique_ptr<uint64_t[]> space(m_shelves[shelf % kShelves].walkSpace.exchange(nullptr, std::memory_order_acquire));
  if (space) return space;
  const size_t words = (vxi_duk_walk_bytes() + sizeof(uint64_t) - 1) / sizeof(uint64_t);
  return std::make_unique_for_overwrite<uint64_t[]>(words);
}

void JsiHeapShelf::keepWalkSpace(size_t shelf, std::unique_ptr<uint64_t[]> space) {
  uint64_t *none = nullptr;
  if (m_shelves[shelf % kShelves].walkSpace.compare_exchange_strong(none, space.get(), std::memory_order_release,
                                                                   std::memory_order_relaxed)) {
    space.release();
  }
}

void JsiHeapShelf::clear() {
  for (Shelf &shelf : m_shelves) {
    std::vector<std::unique_ptr<JsiHeap>> spares;
    {
      std::lock_guard<std::mutex> hold(shelf.lock);
      spares.swap(shelf.spares);
    }
  }
}

size_t JsiHeapShelf::spares() {
  return summed([](const Shelf &shelf) { return shelf.spares.size(); });
}

size_t JsiHeapShelf::lent() {
  return summed([](const Shelf &shelf) { return shelf.lent; });
}

}  // namespace vxi
