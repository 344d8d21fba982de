/* Values exchanged between the interpreter and its interfaces: integers, floats,
 * strings, pointers, maps (keys keep their insertion order), vectors, contents
 * and booleans. A container owns every value put into it. */
#ifndef VXIVALUE_H
#define VXIVALUE_H

#include "VXItypes.h"

VXI_BEGIN_C

typedef enum VXIvalueType {
  VALUE_INTEGER = 0,
  VALUE_FLOAT = 1,
  VALUE_STRING = 2,
  VALUE_PTR = 3,
  VALUE_MAP = 4,
  VALUE_VECTOR = 5,
  VALUE_CONTENT = 6,
  VALUE_BOOLEAN = 7
} VXIvalueType;

typedef enum VXIvalueResult {
  VXIvalue_RESULT_SUCCESS = 0,
  VXIvalue_RESULT_FAILURE = 1,
  VXIvalue_RESULT_INVALID_ARGUMENT = 2,
  VXIvalue_RESULT_OUT_OF_MEMORY = 3,
  VXIvalue_RESULT_NOT_FOUND = 4
} VXIvalueResult;

typedef struct VXIValue VXIValue;
typedef struct VXIInteger VXIInteger;
typedef struct VXIFloat VXIFloat;
typedef struct VXIBoolean VXIBoolean;
typedef struct VXIString VXIString;
typedef struct VXIPtr VXIPtr;
typedef struct VXIMap VXIMap;
typedef struct VXIVector VXIVector;
typedef struct VXIContent VXIContent;
typedef struct VXIMapIterator VXIMapIterator;

/* Any value */
VXI_API VXIvalueType VXIValueGetType(const VXIValue *v);
VXI_API void VXIValueDestroy(VXIValue **v);
VXI_API VXIValue *VXIValueClone(const VXIValue *v);

/* Scalars */
VXI_API VXIInteger *VXIIntegerCreate(VXIint32 n);
VXI_API VXIint32 VXIIntegerValue(const VXIInteger *v);
VXI_API void VXIIntegerDestroy(VXIInteger **v);
VXI_API VXIFloat *VXIFloatCreate(VXIflt64 n);
VXI_API VXIflt64 VXIFloatValue(const VXIFloat *v);
VXI_API void VXIFloatDestroy(VXIFloat **v);
VXI_API VXIBoolean *VXIBooleanCreate(VXIbool b);
VXI_API VXIbool VXIBooleanValue(const VXIBoolean *v);
VXI_API void VXIBooleanDestroy(VXIBoolean **v);
VXI_API VXIPtr *VXIPtrCreate(void *p);
VXI_API void *VXIPtrValue(const VXIPtr *v);
VXI_API void VXIPtrDestroy(VXIPtr **v);

/* Strings (wide; the text is copied) */
VXI_API VXIString *VXIStringCreate(const VXIchar *text);
VXI_API VXIString *VXIStringCreateN(const VXIchar *text, VXIunsigned length);
VXI_API const VXIchar *VXIStringCStr(const VXIString *s);
VXI_API VXIunsigned VXIStringLength(const VXIString *s);
VXI_API VXIint VXIStringCompare(const VXIString *a, const VXIString *b);
VXI_API VXIint VXIStringCompareC(const VXIString *a, const VXIchar *b);
/* Copies at most len-1 characters and a terminating zero into buf. */
VXI_API const VXIchar *VXIStringValue(const VXIString *s, VXIchar *buf, VXIunsigned len);
VXI_API void VXIStringDestroy(VXIString **s);

/* Contents: bytes with a MIME type. With a destroy function the bytes are
 * borrowed and handed to it when the last copy goes; without one they are copied. */
typedef void (*VXIContentDestroyFunc)(VXIbyte **bytes, void *userData);
VXI_API VXIContent *VXIContentCreate(const VXIchar *mimeType, VXIbyte *bytes, VXIulong size,
                                     VXIContentDestroyFunc destroy, void *userData);
VXI_API VXIvalueResult VXIContentValue(const VXIContent *c, const VXIchar **mimeType,
                                       const VXIbyte **bytes, VXIulong *size);
VXI_API void VXIContentDestroy(VXIContent **c);

/* Maps */
VXI_API VXIMap *VXIMapCreate(void);
VXI_API void VXIMapDestroy(VXIMap **m);
VXI_API VXIMap *VXIMapClone(const VXIMap *m);
/* Takes ownership of val; a key already present keeps its place and gets the new value. */
VXI_API VXIvalueResult VXIMapSetProperty(VXIMap *m, const VXIchar *key, VXIValue *val);
VXI_API const VXIValue *VXIMapGetProperty(const VXIMap *m, const VXIchar *key);
VXI_API VXIvalueResult VXIMapDeleteProperty(VXIMap *m, const VXIchar *key);
VXI_API VXIunsigned VXIMapNumProperties(const VXIMap *m);
/* Iteration in insertion order; the iterator is null for an empty map. */
VXI_API VXIMapIterator *VXIMapGetFirstProperty(const VXIMap *m, const VXIchar **key, const VXIValue **val);
VXI_API VXIvalueResult VXIMapGetNextProperty(VXIMapIterator *it, const VXIchar **key, const VXIValue **val);
VXI_API void VXIMapIteratorDestroy(VXIMapIterator **it);

/* Vectors */
VXI_API VXIVector *VXIVectorCreate(void);
VXI_API void VXIVectorDestroy(VXIVector **v);
VXI_API VXIVector *VXIVectorClone(const VXIVector *v);
VXI_API VXIvalueResult VXIVectorAddElement(VXIVector *v, VXIValue *val);
VXI_API VXIvalueResult VXIVectorSetElement(VXIVector *v, VXIunsigned n, VXIValue *val);
VXI_API const VXIValue *VXIVectorGetElement(const VXIVector *v, VXIunsigned n);
VXI_API VXIunsigned VXIVectorLength(const VXIVector *v);

VXI_END_C

#endif
