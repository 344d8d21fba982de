// Text and value helpers shared by the interpreter libraries (header only).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "VXIvalue.h"

namespace vxi {

// Takes each wchar_t as one whole code point and writes one to four bytes by its size. U+20AC
// falls in the three-byte range and becomes E2 82 AC.
inline std::string toUtf8(const std::wstring &w) {
  std::string out;
  out.reserve(w.size());
  for (wchar_t wc : w) {
    uint32_t c = uint32_t(wc);
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Invalid sequences give U+FFFD per byte.
inline std::wstring fromUtf8(const std::string &s) {
  std::wstring out;
  out.reserve(s.size());
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char b = (unsigned char)s[i];
    if (b < 0x80) {
      out += wchar_t(b);
      ++i;
      continue;
    }
    // The lead byte's high bits tell how many bytes follow, and its low bits start the code point.
    // If no pattern fits, as for a stray continuation byte, extra stays 0 and the byte is invalid.
    int extra = 0;
    uint32_t c = 0;
    if ((b >> 5) == 6) {
      extra = 1;
      c = b & 0x1F;
    } else if ((b >> 4) == 14) {
      extra = 2;
      c = b & 0x0F;
    } else if ((b >> 3) == 30) {
      extra = 3;
      c = b & 0x07;
    }
    bool ok = extra > 0;
    // Each following byte must exist and start with the bits 10; it adds six bits. C3 A9 gives 3,
    // then 3 * 64 + 41 = 233, which is U+00E9.
    for (int k = 1; ok && k <= extra; ++k) {
      if (i + k >= n || ((unsigned char)s[i + k] >> 6) != 2) ok = false;
      else c = (c << 6) | ((unsigned char)s[i + k] & 0x3F);
    }
    if (!ok) {
      out += wchar_t(0xFFFD);
      // Moves on by one byte, not by the expected length, so valid text after a broken sequence
      // survives: E2 41 gives U+FFFD and then A.
      ++i;
      continue;
    }
    out += wchar_t(c);
    i += extra + 1;
  }
  return out;
}

// The destroy functions want the address of a pointer; the by-value parameter supplies one, so
// unique_ptr can own these C values.
struct MapDeleter {
  void operator()(VXIMap *m) const { VXIMapDestroy(&m); }
};
struct VectorDeleter {
  void operator()(VXIVector *v) const { VXIVectorDestroy(&v); }
};
struct AnyValueDeleter {
  void operator()(VXIValue *v) const { VXIValueDestroy(&v); }
};
using MapHandle = std::unique_ptr<VXIMap, MapDeleter>;
using VectorHandle = std::unique_ptr<VXIVector, VectorDeleter>;
using ValueHandle = std::unique_ptr<VXIValue, AnyValueDeleter>;

// The overloads change the pointer type alone: nothing is copied and ownership stays where it was.
inline VXIValue *asValue(VXIMap *m) { return reinterpret_cast<VXIValue *>(m); }
inline VXIValue *asValue(VXIVector *v) { return reinterpret_cast<VXIValue *>(v); }
inline VXIValue *asValue(VXIString *s) { return reinterpret_cast<VXIValue *>(s); }
inline VXIValue *asValue(VXIInteger *s) { return reinterpret_cast<VXIValue *>(s); }
inline VXIValue *asValue(VXIFloat *s) { return reinterpret_cast<VXIValue *>(s); }
inline VXIValue *asValue(VXIBoolean *s) { return reinterpret_cast<VXIValue *>(s); }
inline VXIValue *asValue(VXIContent *s) { return reinterpret_cast<VXIValue *>(s); }
inline VXIValue *asValue(VXIPtr *s) { return reinterpret_cast<VXIValue *>(s); }

// The new string is handed to the map and not freed here. It is passed as a C string, so text
// after an embedded null character is lost.
inline void setString(VXIMap *m, const std::wstring &key, const std::wstring &val) {
  VXIMapSetProperty(m, key.c_str(), asValue(VXIStringCreate(val.c_str())));
}
// The value is narrowed to 32 bits. Larger numbers, such as the cache's times, are stored as
// floats instead and still read back through getInt.
inline void setInt(VXIMap *m, const std::wstring &key, long long val) {
  VXIMapSetProperty(m, key.c_str(), asValue(VXIIntegerCreate(VXIint32(val))));
}

// Numbers are turned into text, floats with six decimals: 1.5 reads as 1.500000. A missing
// property or another type, such as a map, gives dflt.
inline std::wstring getString(const VXIMap *m, const wchar_t *key, const std::wstring &dflt = L"") {
  const VXIValue *v = VXIMapGetProperty(m, key);
  if (!v) return dflt;
  switch (VXIValueGetType(v)) {
    case VALUE_STRING: return VXIStringCStr(reinterpret_cast<const VXIString *>(v));
    case VALUE_INTEGER: return std::to_wstring(VXIIntegerValue(reinterpret_cast<const VXIInteger *>(v)));
    case VALUE_BOOLEAN: return VXIBooleanValue(reinterpret_cast<const VXIBoolean *>(v)) ? L"true" : L"false";
    case VALUE_FLOAT: return std::to_wstring(VXIFloatValue(reinterpret_cast<const VXIFloat *>(v)));
    default: return dflt;
  }
}

inline long long getInt(const VXIMap *m, const wchar_t *key, long long dflt) {
  const VXIValue *v = VXIMapGetProperty(m, key);
  if (!v) return dflt;
  switch (VXIValueGetType(v)) {
    case VALUE_INTEGER: return VXIIntegerValue(reinterpret_cast<const VXIInteger *>(v));
    // Truncates toward zero, so 2.9 reads as 2.
    case VALUE_FLOAT: return (long long)VXIFloatValue(reinterpret_cast<const VXIFloat *>(v));
    case VALUE_BOOLEAN: return VXIBooleanValue(reinterpret_cast<const VXIBoolean *>(v));
    case VALUE_STRING: {
      const wchar_t *s = VXIStringCStr(reinterpret_cast<const VXIString *>(v));
      wchar_t *end = nullptr;
      long long n = wcstoll(s, &end, 10);
      // A leading number is enough: 12abc gives 12, while abc moves end nowhere and gives dflt.
      return end != s ? n : dflt;
    }
    default: return dflt;
  }
}

}  // namespace vxi
