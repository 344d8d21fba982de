#include "JsiHeap.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "DukStandard.h"
#include "JsiEngine.h"
#include "JsiHeapShelf.h"

// Duktape's execution check (built in through its configuration).
extern "C" int vxi_duk_exec_timeout(void *udata) {
  auto *heap = static_cast<vxi::JsiHeap *>(udata);
  return heap != nullptr && heap->user() != nullptr && heap->user()->overBudget() ? 1 : 0;
}

namespace vxi {

namespace {

// A heap that grew this far above what it keeps gives the memory back when
// a context goes.
constexpr size_t kGiveBackBytes = 4u << 20;

// A heap whose pieces grew past this (a call that used much) is not kept
// as a spare: its free blocks would stay with it.
constexpr size_t kKeptBytes = 1u << 20;

std::vector<uint64_t> recordOf(duk_context *heap) {
  std::vector<uint64_t> words(8192);
  size_t n = vxi_duk_record_standard(heap, words.data(), words.size());
  if (n > words.size()) {
    words.resize(n);
    n = vxi_duk_record_standard(heap, words.data(), words.size());
  }
  words.resize(n);
  words.shrink_to_fit();
  return words;
}

// The record of a heap's standard objects as built: alike for every heap of
// the process, so it is taken once, from the first heap built.
const std::vector<uint64_t> &standardRecord(duk_context *firstHeap) {
  static const std::vector<uint64_t> record = recordOf(firstHeap);
  return record;
}

}  // namespace

std::unique_ptr<JsiHeap> JsiHeap::build(size_t limit) {
  std::unique_ptr<JsiHeap> heap(new JsiHeap(limit));  // private constructor: no make_unique
  duk_context *c = duk_create_heap(alloc, realloc, free, heap.get(), fatal);
  if (!c) return nullptr;
  heap->m_heap = c;
  duk_push_global_object(c);
  duk_dup(c, -1);
  duk_put_prop_string(c, -2, "session");
  heap->m_globalKeys.resize(vxi_duk_own_keys(c, -1, nullptr, 0));
  vxi_duk_own_keys(c, -1, heap->m_globalKeys.data(), heap->m_globalKeys.size());
  duk_pop(c);
  std::sort(heap->m_globalKeys.begin(), heap->m_globalKeys.end(), std::less<const void *>());
  const std::vector<uint64_t> &record = standardRecord(c);
  // A heap that does not match the record (none should) never lends its
  // standard objects: every context builds its own.
  heap->m_lendsStandard = !record.empty() && vxi_duk_same_standard(c, record.data(), record.size(), nullptr) != 0;
  return heap;
}

JsiHeap::~JsiHeap() {
  if (m_heap) duk_destroy_heap(m_heap);
}

bool JsiHeap::cleanStandard() {
  duk_push_global_object(m_heap);
  const bool deleted = vxi_duk_delete_other_keys(m_heap, -1, m_globalKeys.data(), m_globalKeys.size()) != 0;
  duk_pop(m_heap);
  duk_gc(m_heap, 0);  // the call's garbage, and its finalizers, before the comparison
  if (!deleted) return false;
  const std::vector<uint64_t> &record = standardRecord(m_heap);
  JsiHeapShelf &shelf = JsiHeapShelf::instance();
  std::unique_ptr<uint64_t[]> space = shelf.takeWalkSpace(m_shelf);
  const bool same = vxi_duk_same_standard(m_heap, record.data(), record.size(), space.get()) != 0;
  shelf.keepWalkSpace(m_shelf, std::move(space));
  return same;
}

bool JsiHeap::shrankFarBelowPeak() {
  if (m_peak < m_memory.bytesInUse() + kGiveBackBytes) return false;
  m_peak = m_memory.bytesInUse();
  return true;
}

bool JsiHeap::tooBigToKeep() const { return m_memory.pieces() * JsiHeapMemory::kPieceBytes > kKeptBytes; }

void *JsiHeap::alloc(void *udata, duk_size_t size) {
  auto *self = static_cast<JsiHeap *>(udata);
  void *p = self->m_memory.allocate(size);
  self->m_peak = std::max(self->m_peak, self->m_memory.bytesInUse());
  return p;
}

void JsiHeap::free(void *udata, void *ptr) { static_cast<JsiHeap *>(udata)->m_memory.release(ptr); }

void *JsiHeap::realloc(void *udata, void *ptr, duk_size_t size) {
  auto *self = static_cast<JsiHeap *>(udata);
  void *p = self->m_memory.reallocate(ptr, size);
  self->m_peak = std::max(self->m_peak, self->m_memory.bytesInUse());
  return p;
}

void JsiHeap::fatal(void *udata, const char *msg) {
  auto *self = static_cast<JsiHeap *>(udata);
  if (self && self->m_user) self->m_user->reportFatal(msg);
  fprintf(stderr, "SBjsi: fatal ECMAScript error: %s\n", msg ? msg : "");
  std::abort();
}

}  // namespace vxi
