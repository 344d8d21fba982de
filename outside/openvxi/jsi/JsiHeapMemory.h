// The memory of one script heap. Its small blocks are cut from 64 kB pieces
// of its own, mapped from the system, so a heap that is freed gives whole
// pieces back instead of leaving holes among the process's other
// allocations (which, pinned by what lives beside them, stay resident);
// freed blocks are kept by size for the heap's next allocations. Large
// blocks come from malloc. What the heap holds is capped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "VXItypes.h"

namespace vxi {

class VXI_API JsiHeapMemory {
 public:
  explicit JsiHeapMemory(size_t limit) : m_limit(limit) {}
  ~JsiHeapMemory();
  JsiHeapMemory(const JsiHeapMemory &) = delete;
  JsiHeapMemory &operator=(const JsiHeapMemory &) = delete;

  // Null for 0 bytes, above the cap, or when the system has no memory.
  void *allocate(size_t size);
  // Keeps the block when it has room for size; null (the block kept) when
  // it cannot grow; size 0 releases it.
  void *reallocate(void *block, size_t size);
  void release(void *block);

  size_t bytesInUse() const { return m_used; }
  size_t limit() const { return m_limit; }
  // The pieces mapped (tests).
  size_t pieces() const { return m_pieces.size(); }

  // Largest block cut from the pieces; larger ones come from malloc.
  static constexpr size_t kLargestSmall = 4096;
  static constexpr size_t kPieceBytes = 64u << 10;

 private:
  struct Header;
  static constexpr size_t kClasses = 48;
  static constexpr uint32_t kLarge = 0xFFFFFFFFu;

  static size_t classOf(size_t size);
  static size_t sizeOfClass(size_t index);
  void *cut(size_t index);
  bool newPiece();

  size_t m_limit;
  size_t m_used = 0;
  std::array<void *, kClasses> m_free{};  // the free blocks of each class (their headers)
  std::vector<void *> m_pieces;
  char *m_cursor = nullptr;
  char *m_end = nullptr;
};

}  // namespace vxi
