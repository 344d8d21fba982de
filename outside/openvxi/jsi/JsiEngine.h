// ECMAScript on Duktape: a resource takes a heap from the process's shelf
// with its first context and gives it back when its last context goes (a
// session between calls holds none); one Duktape thread per context. A
// context uses its heap's standard objects (those of the heap's own thread)
// when no other context does, so a call sets up no standard objects of its
// own; when it ends, its globals are deleted and the standard objects are
// compared with their record taken when built: a call that changed them (a
// prototype extended, a built-in replaced) costs the heap, which is freed,
// so the next call sees the standard objects pristine. A context
// that cannot have them (another context holds them: a subdialog's) builds
// its own. The session scope is the context's global object (named
// session); every other scope is a bare object whose prototype, shared by
// the context's scopes, holds the scope names. Code of a scope runs with
// that scope as the global object and the outer scopes joined by with, so
// declarations land in it and assignments reach the declaring scope.
#pragma once

#include <duktape.h>

#include <memory>
#include <string>
#include <vector>

#include "JsiHeap.h"

#include "VXIjsi.h"
#include "VXIlog.h"

struct VXIjsiContext {
  duk_context *thr = nullptr;
  std::string stashKey;
  void *proto = nullptr;  // shared prototype of the inner scopes (kept in the thread stash)
  void *chain = nullptr;  // array of the scope objects, innermost last (held by proto)
  std::vector<std::wstring> scopeNames;  // [0] is "session"
  std::wstring lastError;
  bool shared = false;  // uses the heap's standard objects
  bool untouched = true;  // nothing evaluated or assigned in it yet
};

namespace vxi {

struct JsiSettings {
  size_t runtimeSize = 16u << 20;
  size_t contextSize = 128u << 10;
  long maxBranches = 0;
};
JsiSettings &jsiSettings();

class JsiEngine : public VXIjsiInterface {
 public:
  explicit JsiEngine(VXIlogInterface *log);
  ~JsiEngine();
  JsiEngine(const JsiEngine &) = delete;
  JsiEngine &operator=(const JsiEngine &) = delete;
  // Duktape checks in every 256K bytecode instructions or so; an evaluation
  // may pass this many checks (from maxBranches: 256 instructions a branch).
  static long checksPerEvaluation();
  // One check of the running evaluation: true once its budget is spent
  // (and from then on until the next evaluation starts).
  bool overBudget();
  // What the heap the resource holds takes (0 between calls).
  size_t bytesInUse() const { return m_heap ? m_heap->bytesInUse() : 0; }
  // A fatal error of the heap, to the resource's log.
  void reportFatal(const char *msg);
  // Contexts set up on the heap's standard objects, and heaps dropped
  // because a call changed them (the next call takes another).
  unsigned long sharedContexts() const { return m_sharedContexts; }
  unsigned long rebuilds() const { return m_rebuilds; }
  // Scripts applied without compiling them (see JsiAssignments).
  unsigned long plainScripts() const { return m_plainScripts; }
  // Expressions that were one text in quotes, taken without compiling.
  unsigned long plainExpressions() const { return m_plainExpressions; }

  VXIjsiResult createContext(VXIjsiContext **ctx);
  VXIjsiResult destroyContext(VXIjsiContext **ctx);
  VXIjsiResult createVar(VXIjsiContext *ctx, const VXIchar *name, const VXIchar *expr, const VXIValue *value);
  VXIjsiResult setVar(VXIjsiContext *ctx, const VXIchar *name, const VXIchar *expr, const VXIValue *value);
  VXIjsiResult getVar(const VXIjsiContext *ctx, const VXIchar *name, VXIValue **value);
  VXIjsiResult checkVar(const VXIjsiContext *ctx, const VXIchar *name);
  VXIjsiResult eval(VXIjsiContext *ctx, const VXIchar *code, bool expression, VXIValue **result);
  VXIjsiResult pushScope(VXIjsiContext *ctx, const VXIchar *name);
  VXIjsiResult popScope(VXIjsiContext *ctx);
  VXIjsiResult clearScopes(VXIjsiContext *ctx);

 private:
  // Takes a heap from the shelf; false when none can be had.
  bool takeHeap();
  // Gives the heap back to the shelf, or frees it when a call changed it.
  void releaseHeap();

  // Runs code in the context's innermost scope; leaves the completion value
  // (or the error) on the thread's stack top. Returns SUCCESS or an error code.
  VXIjsiResult run(VXIjsiContext *ctx, const std::string &code);
  // Pushes the value of a (dotted) name; false when it is not declared.
  bool pushName(VXIjsiContext *ctx, const std::string &name);
  // Pushes the object that declares a plain name; false when none does.
  bool pushOwner(VXIjsiContext *ctx, const std::string &name);
  void pushScopeObject(VXIjsiContext *ctx, size_t index);
  void pushProto(VXIjsiContext *ctx);
  VXIjsiResult failure(VXIjsiContext *ctx, VXIjsiResult rc);
  VXIjsiResult assignTop(VXIjsiContext *ctx, const std::string &name);

  VXIlogInterface *m_log;
  std::unique_ptr<JsiHeap> m_heap;
  unsigned long m_serial = 0;
  size_t m_live = 0;               // contexts alive
  bool m_standardInUse = false;    // a context holds the heap's standard objects
  bool m_standardChanged = false;  // a call changed them: the heap is freed
  unsigned long m_sharedContexts = 0;
  unsigned long m_rebuilds = 0;
  unsigned long m_plainScripts = 0;
  unsigned long m_plainExpressions = 0;
  long m_checks = 0;  // of the evaluation running
};

// Duktape value on the stack top <-> interpreter value.
VXIValue *jsToValue(duk_context *c, duk_idx_t idx, int depth = 0);
void pushValue(duk_context *c, const VXIValue *v);
bool isNamePath(const std::string &name, bool allowDots);

}  // namespace vxi
