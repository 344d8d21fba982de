#include "JsiHeapMemory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define JSI_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define JSI_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define JSI_POISON(p, n) ((void)(p), (void)(n))
#define JSI_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace vxi {

// Ahead of every block: its size class, or kLarge and its size. 8 bytes:
// Duktape needs no more alignment than that. A free block holds the next
// free block of its class in its first bytes.
struct JsiHeapMemory::Header {
  uint32_t index;
  uint32_t largeSize;
};

namespace {

constexpr size_t kHeader = 8;

char *payloadOf(void *header) { return static_cast<char *>(header) + kHeader; }

void *&nextOf(void *header) { return *reinterpret_cast<void **>(payloadOf(header)); }

}  // namespace

// Classes: 8-byte steps up to 128, 32-byte steps up to 512, 128-byte steps
// up to 2 kB, 256-byte steps up to 4 kB (a block wastes at most a ninth of
// itself).
size_t JsiHeapMemory::classOf(size_t size) {
  if (size <= 128) return (size + 7) / 8 - 1;
  if (size <= 512) return 16 + (size - 128 + 31) / 32 - 1;
  if (size <= 2048) return 28 + (size - 512 + 127) / 128 - 1;
  return 40 + (size - 2048 + 255) / 256 - 1;
}

size_t JsiHeapMemory::sizeOfClass(size_t index) {
  if (index < 16) return (index + 1) * 8;
  if (index < 28) return 128 + (index - 15) * 32;
  if (index < 40) return 512 + (index - 27) * 128;
  return 2048 + (index - 39) * 256;
}

JsiHeapMemory::~JsiHeapMemory() {
  for (void *piece : m_pieces) {
    JSI_UNPOISON(piece, kPieceBytes);
    munmap(piece, kPieceBytes);
  }
}

bool JsiHeapMemory::newPiece() {
  void *piece = mmap(nullptr, kPieceBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (piece == MAP_FAILED) return false;
  m_pieces.push_back(piece);
  m_cursor = static_cast<char *>(piece);
  m_end = m_cursor + kPieceBytes;
  JSI_POISON(piece, kPieceBytes);
  return true;
}

void *JsiHeapMemory::cut(size_t index) {
  const size_t bytes = kHeader + sizeOfClass(index);
  if (void *free = m_free[index]) {
    JSI_UNPOISON(free, kHeader + sizeof(void *));
    m_free[index] = nextOf(free);
    return free;
  }
  // What is left of the piece goes unused when the block does not fit.
  if ((m_cursor == nullptr || static_cast<size_t>(m_end - m_cursor) < bytes) && !newPiece()) return nullptr;
  void *block = m_cursor;
  m_cursor += bytes;
  JSI_UNPOISON(block, kHeader);
  return block;
}

void *JsiHeapMemory::allocate(size_t size) {
  static_assert(sizeof(Header) == kHeader, "a header keeps blocks 8-byte aligned");
  if (size == 0) return nullptr;
  if (size > kLargestSmall) {
    const size_t bytes = kHeader + size;
    if (m_used + bytes > m_limit) return nullptr;
    auto *header = static_cast<Header *>(std::malloc(bytes));
    if (!header) return nullptr;
    header->index = kLarge;
    header->largeSize = static_cast<uint32_t>(size);
    m_used += bytes;
    return payloadOf(header);
  }
  const size_t index = classOf(size);
  const size_t bytes = kHeader + sizeOfClass(index);
  if (m_used + bytes > m_limit) return nullptr;
  auto *header = static_cast<Header *>(cut(index));
  if (!header) return nullptr;
  header->index = static_cast<uint32_t>(index);
  header->largeSize = 0;
  JSI_POISON(header, kHeader);
  JSI_UNPOISON(payloadOf(header), sizeOfClass(index));
  m_used += bytes;
  return payloadOf(header);
}

void JsiHeapMemory::release(void *block) {
  if (!block) return;
  auto *header = reinterpret_cast<Header *>(static_cast<char *>(block) - kHeader);
  JSI_UNPOISON(header, kHeader);
  if (header->index == kLarge) {
    m_used -= kHeader + header->largeSize;
    std::free(header);
    return;
  }
  const size_t index = header->index;
  m_used -= kHeader + sizeOfClass(index);
  nextOf(header) = m_free[index];
  m_free[index] = header;
  JSI_POISON(header, kHeader + sizeOfClass(index));
}

void *JsiHeapMemory::reallocate(void *block, size_t size) {
  if (!block) return allocate(size);
  if (size == 0) {
    release(block);
    return nullptr;
  }
  auto *header = reinterpret_cast<Header *>(static_cast<char *>(block) - kHeader);
  JSI_UNPOISON(header, kHeader);
  const bool large = header->index == kLarge;
  const size_t index = header->index;
  const size_t room = large ? header->largeSize : sizeOfClass(index);
  if (!large) JSI_POISON(header, kHeader);
  // A small block keeps its place while its class has room (and is not far
  // too big for the new size).
  if (!large && size <= room && classOf(size) + 8 > index) return block;
  if (large && size > kLargestSmall) {
    const size_t bytes = kHeader + size;
    if (size > room && m_used + (size - room) > m_limit) return nullptr;
    auto *grown = static_cast<Header *>(std::realloc(header, bytes));
    if (!grown) return nullptr;
    m_used = m_used - room + size;
    grown->largeSize = static_cast<uint32_t>(size);
    return payloadOf(grown);
  }
  void *moved = allocate(size);
  if (!moved) return nullptr;
  std::memcpy(moved, block, room < size ? room : size);
  release(block);
  return moved;
}

}  // namespace vxi
