// MD5 digest (RFC 1321) of a text, as lower-case hexadecimal.
#pragma once

#include "TarnTypes.h"

// Writes the digest of the bytes of text up to its NUL into out (room for
// 33 characters: 32 hexadecimal digits and a NUL). With text or out null it
// prints "MD5: wrong argument" on the console and changes nothing.
extern "C" TARN_API int MDString(const char* text, char* out);
