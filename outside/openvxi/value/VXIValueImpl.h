// The value objects behind the C handles of VXIvalue.h.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "VXIvalue.h"

// There is no virtual destructor, so deleting through a VXIValue pointer would skip the members of
// the real struct. VXIValueDestroy reads type and casts down first, hence the tag has to match the
// struct built.
struct VXIValue {
  explicit VXIValue(VXIvalueType t) : type(t) {}
  VXIvalueType type;
};

struct VXIInteger : VXIValue {
  explicit VXIInteger(VXIint32 n) : VXIValue(VALUE_INTEGER), value(n) {}
  VXIint32 value;
};

struct VXIFloat : VXIValue {
  explicit VXIFloat(VXIflt64 n) : VXIValue(VALUE_FLOAT), value(n) {}
  VXIflt64 value;
};

struct VXIBoolean : VXIValue {
  // Any nonzero input is stored as 1.
  explicit VXIBoolean(VXIbool b) : VXIValue(VALUE_BOOLEAN), value(b ? 1 : 0) {}
  VXIbool value;
};

struct VXIPtr : VXIValue {
  explicit VXIPtr(void *p) : VXIValue(VALUE_PTR), value(p) {}
  void *value;
};

struct VXIString : VXIValue {
  explicit VXIString(std::wstring s) : VXIValue(VALUE_STRING), value(std::move(s)) {}
  std::wstring value;
};

// Bytes shared by a content and its clones; freed with the last one.
struct VXIContentData {
  std::wstring mimeType;
  VXIbyte *bytes = nullptr;
  VXIulong size = 0;
  // Holds the copy made when no destroy function was given; bytes then points into it, so resizing
  // it would leave bytes dangling.
  std::vector<VXIbyte> owned;
  VXIContentDestroyFunc destroy = nullptr;
  void *userData = nullptr;
  ~VXIContentData() {
    if (destroy) destroy(&bytes, userData);
  }
};

struct VXIContent : VXIValue {
  explicit VXIContent(std::shared_ptr<VXIContentData> d) : VXIValue(VALUE_CONTENT), data(std::move(d)) {}
  std::shared_ptr<VXIContentData> data;
};

struct ValueDeleter {
  void operator()(VXIValue *v) const {
    // Only the deleter's own copy of the pointer is nulled here.
    VXIValueDestroy(&v);
  }
};
using ValuePtr = std::unique_ptr<VXIValue, ValueDeleter>;

struct VXIMap : VXIValue {
  VXIMap() : VXIValue(VALUE_MAP) {}
  std::vector<std::pair<std::wstring, ValuePtr>> props;  // insertion order
};

struct VXIVector : VXIValue {
  VXIVector() : VXIValue(VALUE_VECTOR) {}
  std::vector<ValuePtr> items;
};

struct VXIMapIterator {
  // Borrowed: the map has to outlive the iterator and stay unchanged in between.
  const VXIMap *map;
  size_t next;
};
