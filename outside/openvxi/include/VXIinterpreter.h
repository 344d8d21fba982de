/* The VoiceXML interpreter: one resource per session, driven by Run. */
#ifndef VXIINTERPRETER_H
#define VXIINTERPRETER_H

#include "VXIcache.h"
#include "VXIinet.h"
#include "VXIjsi.h"
#include "VXIlog.h"
#include "VXIobject.h"
#include "VXIprompt.h"
#include "VXIrec.h"
#include "VXItel.h"
#include "VXIvalue.h"

VXI_BEGIN_C

typedef enum VXIinterpreterResult {
  VXIinterp_RESULT_SUCCESS = 0,
  VXIinterp_RESULT_FAILURE = 1,
  VXIinterp_RESULT_INVALID_ARGUMENT = 2,
  VXIinterp_RESULT_STOPPED = 3,
  VXIinterp_RESULT_FETCH_TIMEOUT = 51,
  VXIinterp_RESULT_FETCH_ERROR = 52,
  VXIinterp_RESULT_INVALID_DOCUMENT = 53
} VXIinterpreterResult;

/* Interpreter properties */
#define VXI_PLATFORM_DEFAULTS L"vxi.property.platform.defaults" /* defaults file */
#define VXI_BEEP_AUDIO L"vxi.property.beep.uri"

typedef struct VXIresources {
  VXIlogInterface *log;
  VXIinetInterface *inet;
  VXIjsiInterface *jsi;
  VXIrecInterface *rec;
  VXIpromptInterface *prompt;
  VXItelInterface *tel;
  VXIobjectInterface *object;
  VXIcacheInterface *cache;
} VXIresources;

typedef struct VXIinterpreterInterface VXIinterpreterInterface;
struct VXIinterpreterInterface {
  VXIint32 (*GetVersion)(void);
  const VXIchar *(*GetImplementationName)(void);
  /* Runs the document at name; result receives what the page returned (or null). */
  VXIinterpreterResult (*Run)(VXIinterpreterInterface *self, const VXIchar *name,
                              const VXIchar *sessionScript, VXIValue **result);
  VXIinterpreterResult (*SetProperties)(VXIinterpreterInterface *self, const VXIMap *props);
  /* Any thread: Run returns STOPPED at its next check. */
  VXIinterpreterResult (*RequestStop)(VXIinterpreterInterface *self, VXIbool doStop);
  /* Any thread: the event is thrown at the next check. */
  VXIinterpreterResult (*InsertEvent)(VXIinterpreterInterface *self, const VXIchar *event,
                                      const VXIchar *message);
  VXIinterpreterResult (*ClearEventQueue)(VXIinterpreterInterface *self);
};

/* The stack a thread that runs pages needs: the interpreter's own nesting
 * (elements 200 deep, subdialogs 32 deep) with the script engine's recursion
 * limits at the deepest point fit in it, and past those limits a page gets
 * error.semantic. Sanitizer builds keep the system's default. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VXI_INTERPRETER_STACK_BYTES (8u << 20)
#else
#define VXI_INTERPRETER_STACK_BYTES (1u << 20)
#endif

VXI_API VXIinterpreterResult VXIinterpreterInit(VXIlogInterface *log, VXIunsigned diagLogBase,
                                                const VXIMap *props);
VXI_API void VXIinterpreterShutdown(VXIlogInterface *log);
VXI_API VXIinterpreterResult VXIinterpreterCreateResource(VXIresources *resources,
                                                          VXIinterpreterInterface **interp);
VXI_API void VXIinterpreterDestroyResource(VXIinterpreterInterface **interp);

VXI_END_C

#endif
