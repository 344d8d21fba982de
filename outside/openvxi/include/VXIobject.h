/* Object interface: the platform's objects named by class id. */
#ifndef VXIOBJECT_H
#define VXIOBJECT_H

#include "VXIvalue.h"

VXI_BEGIN_C

typedef enum VXIobjResult {
  VXIobj_RESULT_OUT_OF_MEMORY = -7, /* error.noresource */
  VXIobj_RESULT_SUCCESS = 0,
  VXIobj_RESULT_FAILURE = 1,        /* error.semantic */
  VXIobj_RESULT_NO_ANSWER = 2,      /* error.semantic */
  VXIobj_RESULT_UNSUPPORTED = 54
} VXIobjResult;

#define OBJECT_CLASS_ID L"classid" /* in the properties */

typedef struct VXIobjectInterface VXIobjectInterface;
struct VXIobjectInterface {
  VXIint32 (*GetVersion)(void);
  const VXIchar *(*GetImplementationName)(void);
  /* result: a map whose properties become the object's properties. */
  VXIobjResult (*Execute)(VXIobjectInterface *self, const VXIMap *properties,
                          const VXIMap *parameters, VXIValue **result);
  VXIobjResult (*Validate)(VXIobjectInterface *self, const VXIMap *properties,
                           const VXIMap *parameters);
};

VXI_END_C

#endif
