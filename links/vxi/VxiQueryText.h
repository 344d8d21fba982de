// The text form of a page's result: the interpreter's value as form-style
// query text ("name=value" pairs joined by "&", names of map keys and
// vector indexes joined by "."), each character in UTF-8 and every byte
// outside A-Z a-z 0-9 * - . @ _ percent-encoded. The root name is "UNUSED".
#pragma once

#include <string>

#include "VXIvalue.h"

// A new interpreter string (the caller destroys it); null for a null value.
VXIString* ValueToQueryText(const VXIValue* value);

void AppendQueryValue(std::wstring& text, const VXIValue* value, const std::wstring& name);
// Nothing for a null or empty name or a null value.
void AppendQueryPair(std::wstring& text, const wchar_t* name, const wchar_t* value);
// The value's bytes are encoded as they are.
void AppendQueryPair(std::wstring& text, const wchar_t* name, const std::string& value);
void AppendQueryMap(std::wstring& text, const std::wstring& name, const VXIMap* map);
void AppendQueryVector(std::wstring& text, const std::wstring& name, const VXIVector* vector);
void AppendQueryContent(std::wstring& text, const std::wstring& name, const VXIContent* content);
// UTF-8, then percent encoding.
void AppendEncodedText(std::wstring& text, const std::wstring& value);
// Each character is a code point (wide characters are 32 bits here): one to
// four bytes; a surrogate pair (as 16-bit text would carry one) is combined,
// a lone surrogate or a value beyond U+10FFFF becomes U+FFFD.
bool AppendUtf8(const std::wstring& value, std::string& bytes);
void AppendPercentEncoded(size_t count, const unsigned char* bytes, std::wstring& text);
