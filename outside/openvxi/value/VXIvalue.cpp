// The value library: the C functions of VXIvalue.h.
#include "VXIValueImpl.h"

#include <cstring>
#include <new>
#include <string_view>

namespace {

template <class T, class... A>
T *make(A &&...a) {
  // Gives null when the object's own memory cannot be had. An exception from building its members,
  // such as a long string, still passes through.
  return new (std::nothrow) T(std::forward<A>(a)...);
}

template <class T>
void destroyTyped(T **v) {
  if (!v || !*v) return;
  // A T ** does not convert to VXIValue **, so a base pointer is passed instead and the caller's
  // handle is cleared separately.
  VXIValue *base = *v;
  VXIValueDestroy(&base);
  *v = nullptr;
}

ValuePtr cloneOwned(const VXIValue *v) { return ValuePtr(VXIValueClone(v)); }

// Where key stands in the map's entries (end when it does not). The key is
// measured once; entries of another length are passed over.
template <class Props>
auto findKey(Props &props, const VXIchar *key) {
  const std::wstring_view wanted(key);
  // A linear search in insertion order. VXIMapSetProperty looks here before it appends, which
  // keeps keys unique, so the first match is the only one.
  auto it = props.begin();
  while (it != props.end() && std::wstring_view(it->first) != wanted) ++it;
  return it;
}

}  // namespace

extern "C" {

// Null reads as VALUE_INTEGER, so a caller that must tell a null from a number has to test the
// pointer itself.
VXIvalueType VXIValueGetType(const VXIValue *v) { return v ? v->type : VALUE_INTEGER; }

void VXIValueDestroy(VXIValue **v) {
  if (!v || !*v) return;
  VXIValue *p = *v;
  *v = nullptr;
  switch (p->type) {
    case VALUE_INTEGER: delete static_cast<VXIInteger *>(p); break;
    case VALUE_FLOAT: delete static_cast<VXIFloat *>(p); break;
    case VALUE_STRING: delete static_cast<VXIString *>(p); break;
    case VALUE_PTR: delete static_cast<VXIPtr *>(p); break;
    // Deleting a map or a vector runs ValueDeleter on its elements, which comes back to
    // VXIValueDestroy; nested values are freed by recursion as deep as they are nested.
    case VALUE_MAP: delete static_cast<VXIMap *>(p); break;
    case VALUE_VECTOR: delete static_cast<VXIVector *>(p); break;
    case VALUE_CONTENT: delete static_cast<VXIContent *>(p); break;
    case VALUE_BOOLEAN: delete static_cast<VXIBoolean *>(p); break;
  }
}

VXIValue *VXIValueClone(const VXIValue *v) {
  if (!v) return nullptr;
  switch (v->type) {
    case VALUE_INTEGER: return make<VXIInteger>(static_cast<const VXIInteger *>(v)->value);
    case VALUE_FLOAT: return make<VXIFloat>(static_cast<const VXIFloat *>(v)->value);
    case VALUE_STRING: return make<VXIString>(static_cast<const VXIString *>(v)->value);
    // Copies the pointer, not what it points to: the original and the clone name the same object.
    case VALUE_PTR: return make<VXIPtr>(static_cast<const VXIPtr *>(v)->value);
    case VALUE_BOOLEAN: return make<VXIBoolean>(static_cast<const VXIBoolean *>(v)->value);
    // The clone shares the VXIContentData, so cloning a long recording costs no copy of its bytes.
    case VALUE_CONTENT: return make<VXIContent>(static_cast<const VXIContent *>(v)->data);
    case VALUE_MAP: return VXIMapClone(static_cast<const VXIMap *>(v));
    case VALUE_VECTOR: return VXIVectorClone(static_cast<const VXIVector *>(v));
  }
  return nullptr;
}

VXIInteger *VXIIntegerCreate(VXIint32 n) { return make<VXIInteger>(n); }
VXIint32 VXIIntegerValue(const VXIInteger *v) { return v ? v->value : 0; }
void VXIIntegerDestroy(VXIInteger **v) { destroyTyped(v); }
VXIFloat *VXIFloatCreate(VXIflt64 n) { return make<VXIFloat>(n); }
VXIflt64 VXIFloatValue(const VXIFloat *v) { return v ? v->value : 0.0; }
void VXIFloatDestroy(VXIFloat **v) { destroyTyped(v); }
VXIBoolean *VXIBooleanCreate(VXIbool b) { return make<VXIBoolean>(b); }
VXIbool VXIBooleanValue(const VXIBoolean *v) { return v ? v->value : 0; }
void VXIBooleanDestroy(VXIBoolean **v) { destroyTyped(v); }
VXIPtr *VXIPtrCreate(void *p) { return make<VXIPtr>(p); }
void *VXIPtrValue(const VXIPtr *v) { return v ? v->value : nullptr; }
void VXIPtrDestroy(VXIPtr **v) { destroyTyped(v); }

VXIString *VXIStringCreate(const VXIchar *text) {
  if (!text) return nullptr;
  return make<VXIString>(std::wstring(text));
}

VXIString *VXIStringCreateN(const VXIchar *text, VXIunsigned length) {
  if (!text) return nullptr;
  return make<VXIString>(std::wstring(text, length));
}

const VXIchar *VXIStringCStr(const VXIString *s) { return s ? s->value.c_str() : nullptr; }
VXIunsigned VXIStringLength(const VXIString *s) { return s ? VXIunsigned(s->value.size()) : 0; }

VXIint VXIStringCompare(const VXIString *a, const VXIString *b) {
  // A null sorts before any string: null against "a" gives -1, "a" against null gives 1, and two
  // nulls give 0.
  if (!a || !b) return a ? 1 : (b ? -1 : 0);
  return a->value.compare(b->value);
}

VXIint VXIStringCompareC(const VXIString *a, const VXIchar *b) {
  if (!a || !b) return a ? 1 : (b ? -1 : 0);
  return a->value.compare(b);
}

const VXIchar *VXIStringValue(const VXIString *s, VXIchar *buf, VXIunsigned len) {
  if (!s || !buf || len == 0) return nullptr;
  // Cuts the text to fit and keeps room for the terminator: "hello" with len 4 gives n = 3, so buf
  // receives "hel" and a zero.
  size_t n = std::min<size_t>(s->value.size(), len - 1);
  wmemcpy(buf, s->value.data(), n);
  buf[n] = 0;
  return buf;
}

void VXIStringDestroy(VXIString **s) { destroyTyped(s); }

VXIContent *VXIContentCreate(const VXIchar *mimeType, VXIbyte *bytes, VXIulong size,
                             VXIContentDestroyFunc destroy, void *userData) {
  // Null bytes are accepted only for an empty content. A refusal here leaves the buffer with the
  // caller, since destroy is not called.
  if (!mimeType || (!bytes && size)) return nullptr;
  auto d = std::make_shared<VXIContentData>();
  d->mimeType = mimeType;
  d->size = size;
  // With a destroy function the caller's buffer is used in place and handed to that function when
  // the last content sharing it goes. Without one the bytes are copied and the caller keeps its
  // own buffer.
  if (destroy) {
    d->bytes = bytes;
    d->destroy = destroy;
    d->userData = userData;
  } else {
    d->owned.assign(bytes, bytes + size);
    d->bytes = d->owned.data();
  }
  return make<VXIContent>(std::move(d));
}

// The pointers handed out are borrowed from the shared data and stay good while some content
// sharing it lives.
VXIvalueResult VXIContentValue(const VXIContent *c, const VXIchar **mimeType, const VXIbyte **bytes,
                               VXIulong *size) {
  if (!c || !mimeType || !bytes || !size) return VXIvalue_RESULT_INVALID_ARGUMENT;
  *mimeType = c->data->mimeType.c_str();
  *bytes = c->data->bytes;
  *size = c->data->size;
  return VXIvalue_RESULT_SUCCESS;
}

void VXIContentDestroy(VXIContent **c) { destroyTyped(c); }

VXIMap *VXIMapCreate(void) { return make<VXIMap>(); }
void VXIMapDestroy(VXIMap **m) { destroyTyped(m); }

VXIMap *VXIMapClone(const VXIMap *m) {
  if (!m) return nullptr;
  VXIMap *out = make<VXIMap>();
  if (!out) return nullptr;
  out->props.reserve(m->props.size());
  // Keys are already unique in the source, so entries are appended without a search and keep their
  // order.
  for (const auto &[k, v] : m->props) out->props.emplace_back(k, cloneOwned(v.get()));
  return out;
}

// On success the map owns val; on an invalid argument it stays with the caller.
VXIvalueResult VXIMapSetProperty(VXIMap *m, const VXIchar *key, VXIValue *val) {
  if (!m || !key || !*key || !val) return VXIvalue_RESULT_INVALID_ARGUMENT;
  auto it = findKey(m->props, key);
  // A key set again keeps its place in the order. Its old value is destroyed, and with it any
  // pointer VXIMapGetProperty gave out for that key.
  if (it != m->props.end()) it->second.reset(val);
  else m->props.emplace_back(key, ValuePtr(val));
  return VXIvalue_RESULT_SUCCESS;
}

const VXIValue *VXIMapGetProperty(const VXIMap *m, const VXIchar *key) {
  if (!m || !key) return nullptr;
  auto it = findKey(m->props, key);
  return it == m->props.end() ? nullptr : it->second.get();
}

VXIvalueResult VXIMapDeleteProperty(VXIMap *m, const VXIchar *key) {
  if (!m || !key) return VXIvalue_RESULT_INVALID_ARGUMENT;
  auto it = findKey(m->props, key);
  if (it == m->props.end()) return VXIvalue_RESULT_NOT_FOUND;
  m->props.erase(it);
  return VXIvalue_RESULT_SUCCESS;
}

VXIunsigned VXIMapNumProperties(const VXIMap *m) { return m ? VXIunsigned(m->props.size()) : 0; }

VXIMapIterator *VXIMapGetFirstProperty(const VXIMap *m, const VXIchar **key, const VXIValue **val) {
  // An empty map gives null instead of an iterator and leaves key and val untouched, so callers
  // have to test the result before reading them.
  if (!m || !key || !val || m->props.empty()) return nullptr;
  // Starts at 1 because entry 0 is handed out by this very call.
  auto *it = make<VXIMapIterator>(VXIMapIterator{m, 1});
  if (!it) return nullptr;
  *key = m->props[0].first.c_str();
  *val = m->props[0].second.get();
  return it;
}

VXIvalueResult VXIMapGetNextProperty(VXIMapIterator *it, const VXIchar **key, const VXIValue **val) {
  if (!it || !key || !val) return VXIvalue_RESULT_INVALID_ARGUMENT;
  // At the end both outputs are cleared and the iterator stays allocated; the caller still has to
  // destroy it.
  if (it->next >= it->map->props.size()) {
    *key = nullptr;
    *val = nullptr;
    return VXIvalue_RESULT_NOT_FOUND;
  }
  *key = it->map->props[it->next].first.c_str();
  *val = it->map->props[it->next].second.get();
  ++it->next;
  return VXIvalue_RESULT_SUCCESS;
}

void VXIMapIteratorDestroy(VXIMapIterator **it) {
  if (!it) return;
  delete *it;
  *it = nullptr;
}

VXIVector *VXIVectorCreate(void) { return make<VXIVector>(); }
void VXIVectorDestroy(VXIVector **v) { destroyTyped(v); }

VXIVector *VXIVectorClone(const VXIVector *v) {
  if (!v) return nullptr;
  VXIVector *out = make<VXIVector>();
  if (!out) return nullptr;
  for (const auto &e : v->items) out->items.push_back(cloneOwned(e.get()));
  return out;
}

// The vector owns val on success only.
VXIvalueResult VXIVectorAddElement(VXIVector *v, VXIValue *val) {
  if (!v || !val) return VXIvalue_RESULT_INVALID_ARGUMENT;
  v->items.emplace_back(val);
  return VXIvalue_RESULT_SUCCESS;
}

VXIvalueResult VXIVectorSetElement(VXIVector *v, VXIunsigned n, VXIValue *val) {
  // Replaces an existing element, never appends: with three elements n may be 0 to 2, and 3 is
  // refused.
  if (!v || !val || n >= v->items.size()) return VXIvalue_RESULT_INVALID_ARGUMENT;
  v->items[n].reset(val);
  return VXIvalue_RESULT_SUCCESS;
}

const VXIValue *VXIVectorGetElement(const VXIVector *v, VXIunsigned n) {
  if (!v || n >= v->items.size()) return nullptr;
  return v->items[n].get();
}

VXIunsigned VXIVectorLength(const VXIVector *v) { return v ? VXIunsigned(v->items.size()) : 0; }

}  // extern "C"
