// PENDING (replaced by the page result encoding when it lands): only a
// string result is encoded, as "UNUSED=" + the text.
#pragma once

#include <string>

#include "VXIvalue.h"

inline VXIString* ValueToQueryText(const VXIValue* value) {
    if (value == nullptr) return nullptr;
    if (VXIValueGetType(value) != VALUE_STRING) return VXIStringCreate(L"UNUSED=");
    const std::wstring text = std::wstring(L"UNUSED=") + VXIStringCStr(reinterpret_cast<const VXIString*>(value));
    return VXIStringCreate(text.c_str());
}
