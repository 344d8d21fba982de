/* Basic types shared by every interface of the VoiceXML interpreter libraries. */
#ifndef VXITYPES_H
#define VXITYPES_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
/* Declarations between this and VXI_END_C get C linkage in C++, so C and C++ callers link to the
   same names. */
#define VXI_BEGIN_C extern "C" {
#define VXI_END_C }
#else
#define VXI_BEGIN_C
#define VXI_END_C
#endif

#define VXI_API __attribute__((visibility("default")))

typedef wchar_t VXIchar;
typedef unsigned char VXIbyte;
typedef int32_t VXIint32;
typedef int32_t VXIint;
typedef uint32_t VXIunsigned;
typedef int64_t VXIlong;
typedef uint64_t VXIulong;
typedef double VXIflt64;
/* A plain int, so C and C++ code agree on its size. */
typedef int VXIbool;

#define VXI_TRUE 1
#define VXI_FALSE 0

#endif
