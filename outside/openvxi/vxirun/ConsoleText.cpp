/*
 * Turns VXIValue trees into a single line of text for the console. valueText switches on the type
 * tag and calls itself for the elements of vectors and maps, so nested values print in place.
 * propsText picks the named properties out of a map and formats each one through valueText.
 */
#include "ConsoleText.h"

#include <cstdio>

namespace vxirun {

std::string valueText(const VXIValue *v) {
  if (!v) return "null";
  switch (VXIValueGetType(v)) {
    case VALUE_INTEGER: return std::to_string(VXIIntegerValue(reinterpret_cast<const VXIInteger *>(v)));
    case VALUE_FLOAT: {
      char b[64];
      // %g keeps six significant digits, so 3.14159265 prints as 3.14159.
      snprintf(b, sizeof b, "%g", VXIFloatValue(reinterpret_cast<const VXIFloat *>(v)));
      return b;
    }
    case VALUE_BOOLEAN: return VXIBooleanValue(reinterpret_cast<const VXIBoolean *>(v)) ? "true" : "false";
    case VALUE_STRING: return "\"" + vxi::toUtf8(VXIStringCStr(reinterpret_cast<const VXIString *>(v))) + "\"";
    case VALUE_PTR: return "ptr";
    case VALUE_CONTENT: {
      const VXIchar *mime;
      const VXIbyte *bytes;
      VXIulong size;
      VXIContentValue(reinterpret_cast<const VXIContent *>(v), &mime, &bytes, &size);
      return "<" + vxi::toUtf8(mime) + " " + std::to_string(size) + " bytes>";
    }
    case VALUE_VECTOR: {
      auto *vec = reinterpret_cast<const VXIVector *>(v);
      std::string out = "[";
      for (VXIunsigned i = 0; i < VXIVectorLength(vec); ++i)
        out += (i ? ", " : "") + valueText(VXIVectorGetElement(vec, i));
      return out + "]";
    }
    case VALUE_MAP: {
      auto *m = reinterpret_cast<const VXIMap *>(v);
      std::string out = "{";
      const VXIchar *k;
      const VXIValue *e;
      // The first call already fills k and e, so the loop prints before it advances; a null
      // iterator leaves the text as {}.
      VXIMapIterator *it = VXIMapGetFirstProperty(m, &k, &e);
      bool first = true;
      if (it) {
        do {
          out += (first ? "" : ", ") + vxi::toUtf8(k) + ": " + valueText(e);
          first = false;
        } while (VXIMapGetNextProperty(it, &k, &e) == VXIvalue_RESULT_SUCCESS);
        VXIMapIteratorDestroy(&it);
      }
      return out + "}";
    }
  }
  return "?";
}

std::string propsText(const VXIMap *props, std::initializer_list<const wchar_t *> keys) {
  std::string out;
  for (const wchar_t *k : keys) {
    const VXIValue *v = VXIMapGetProperty(props, k);
    if (!v) continue;
    // Each entry brings its own leading space, so the result can directly follow a name.
    out += " " + vxi::toUtf8(k) + "=" + valueText(v);
  }
  return out;
}

}  // namespace vxirun
