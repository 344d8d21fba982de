/* Log interface the platform gives the interpreter libraries. Formats are wide
 * and follow the C library's wide printf: %ls is a wide string, %s a narrow one. */
#ifndef VXILOG_H
#define VXILOG_H

#include <stdarg.h>
#include "VXIvalue.h"

/* Gives the interpreter libraries one table of functions for handing errors, diagnostics, events
   and raw content to the platform's log. The calls with a variable argument list have a V twin
   taking a va_list, so a wrapper can forward the arguments it was given. Content goes through a
   stream instead: ContentOpen hands one out, ContentWrite fills it and ContentClose ends it
   through the caller's pointer. */
VXI_BEGIN_C

typedef enum VXIlogResult {
  VXIlog_RESULT_SUCCESS = 0,
  VXIlog_RESULT_FAILURE = 1
} VXIlogResult;

typedef struct VXIlogStream VXIlogStream;

typedef struct VXIlogInterface VXIlogInterface;
struct VXIlogInterface {
  VXIint32 (*GetVersion)(void);
  const VXIchar *(*GetImplementationName)(void);
  VXIlogResult (*Error)(VXIlogInterface *self, const VXIchar *moduleName, VXIunsigned errorID,
                        const VXIchar *format, ...);
  /* By the C standard args can't be relied on after a callee has read from it; a caller that needs
     the list twice makes a va_copy first. */
  VXIlogResult (*VError)(VXIlogInterface *self, const VXIchar *moduleName, VXIunsigned errorID,
                         const VXIchar *format, va_list args);
  VXIlogResult (*Diagnostic)(VXIlogInterface *self, VXIunsigned tagID, const VXIchar *subtag,
                             const VXIchar *format, ...);
  VXIlogResult (*VDiagnostic)(VXIlogInterface *self, VXIunsigned tagID, const VXIchar *subtag,
                              const VXIchar *format, va_list args);
  /* Asking first spares the work of preparing arguments, which C evaluates before Diagnostic is
     even entered. */
  VXIbool (*DiagnosticIsEnabled)(VXIlogInterface *self, VXIunsigned tagID);
  VXIlogResult (*Event)(VXIlogInterface *self, VXIunsigned eventID, const VXIchar *format, ...);
  VXIlogResult (*VEvent)(VXIlogInterface *self, VXIunsigned eventID, const VXIchar *format,
                         va_list args);
  VXIlogResult (*EventVector)(VXIlogInterface *self, VXIunsigned eventID, const VXIVector *keys,
                              const VXIVector *values);
  VXIlogResult (*ContentOpen)(VXIlogInterface *self, const VXIchar *moduleName,
                              const VXIchar *contentType, VXIString **logKey, VXIString **logValue,
                              VXIlogStream **stream);
  VXIlogResult (*ContentClose)(VXIlogInterface *self, VXIlogStream **stream);
  VXIlogResult (*ContentWrite)(VXIlogInterface *self, const VXIbyte *buffer, VXIulong buflen,
                               VXIulong *nwritten, VXIlogStream *stream);
};

VXI_END_C

#endif
