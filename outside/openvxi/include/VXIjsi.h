/* ECMAScript interface: contexts with a chain of named scopes. */
#ifndef VXIJSI_H
#define VXIJSI_H

#include "VXIvalue.h"

VXI_BEGIN_C

typedef enum VXIjsiResult {
  VXIjsi_RESULT_SUCCESS = 0,
  VXIjsi_RESULT_FAILURE = 1,
  VXIjsi_RESULT_INVALID_ARGUMENT = 2,
  VXIjsi_RESULT_OUT_OF_MEMORY = 3,
  VXIjsi_RESULT_SYNTAX_ERROR = 50,
  VXIjsi_RESULT_SCRIPT_EXCEPTION = 51,
  VXIjsi_RESULT_NON_FATAL_ERROR = 52, /* a variable that is not declared */
  VXIjsi_RESULT_UNDEFINED = 53        /* declared, value undefined */
} VXIjsiResult;

typedef struct VXIjsiContext VXIjsiContext;

typedef struct VXIjsiInterface VXIjsiInterface;
struct VXIjsiInterface {
  VXIint32 (*GetVersion)(void);
  const VXIchar *(*GetImplementationName)(void);
  /* A new context holds one scope, the session scope (the global object, named "session"). */
  VXIjsiResult (*CreateContext)(VXIjsiInterface *self, VXIjsiContext **context);
  VXIjsiResult (*DestroyContext)(VXIjsiInterface *self, VXIjsiContext **context);
  /* Declares name in the innermost scope; expr null or empty gives undefined. */
  VXIjsiResult (*CreateVarExpr)(VXIjsiInterface *self, VXIjsiContext *context,
                                const VXIchar *name, const VXIchar *expr);
  VXIjsiResult (*CreateVarValue)(VXIjsiInterface *self, VXIjsiContext *context,
                                 const VXIchar *name, const VXIValue *value);
  /* Assigns where name is declared (scope chain); undeclared: NON_FATAL_ERROR. */
  VXIjsiResult (*SetVarExpr)(VXIjsiInterface *self, VXIjsiContext *context,
                             const VXIchar *name, const VXIchar *expr);
  VXIjsiResult (*SetVarValue)(VXIjsiInterface *self, VXIjsiContext *context,
                              const VXIchar *name, const VXIValue *value);
  /* Copies the value out (objects become maps, arrays vectors); undefined gives
   * UNDEFINED with a null value, undeclared NON_FATAL_ERROR. */
  VXIjsiResult (*GetVar)(VXIjsiInterface *self, const VXIjsiContext *context,
                         const VXIchar *name, VXIValue **value);
  VXIjsiResult (*CheckVar)(VXIjsiInterface *self, const VXIjsiContext *context,
                           const VXIchar *name);
  /* An expression; result may be null. */
  VXIjsiResult (*Eval)(VXIjsiInterface *self, VXIjsiContext *context, const VXIchar *expr,
                       VXIValue **result);
  /* Script code run as global code of the innermost scope. */
  VXIjsiResult (*EvalScript)(VXIjsiInterface *self, VXIjsiContext *context,
                             const VXIchar *script, VXIValue **result);
  VXIjsiResult (*PushScope)(VXIjsiInterface *self, VXIjsiContext *context, const VXIchar *name);
  VXIjsiResult (*PopScope)(VXIjsiInterface *self, VXIjsiContext *context);
  /* Drops every scope above the session scope. */
  VXIjsiResult (*ClearScopes)(VXIjsiInterface *self, VXIjsiContext *context);
  /* Text of the last error (name: message), empty when none. */
  const VXIchar *(*GetLastError)(VXIjsiInterface *self, const VXIjsiContext *context);
};

VXI_END_C

#endif
