// Printing helpers for the console interfaces.
#pragma once

#include <string>

#include "VXIvalue.h"
#include "VxiText.h"

namespace vxirun {

// A value as one line of text: strings quoted, maps {k: v}, vectors [a, b].
std::string valueText(const VXIValue *v);
// The properties a transcript shows: those named, when present.
std::string propsText(const VXIMap *props, std::initializer_list<const wchar_t *> keys);
inline std::string narrow(const VXIchar *s) { return s ? vxi::toUtf8(s) : std::string("(null)"); }

}  // namespace vxirun
