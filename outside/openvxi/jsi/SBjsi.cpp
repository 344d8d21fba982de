// The ECMAScript library's C entry points.
#include "SBjsi.h"

#include <mutex>
#include <new>

#include "JsiEngine.h"
#include "JsiHeapShelf.h"

namespace {

// Presents the C++ engine to C callers as a table of function pointers. Creating a resource makes
// an engine, fills its slots with the small adapters below and hands it out as the interface; each
// call then casts the pointer back and forwards to the engine. SBjsiInit has to succeed before a
// resource can be created, and SBjsiShutdown puts the default settings back. The lock covers the
// initialised flag and the writes to the shared settings.
std::mutex g_lock;
bool g_init = false;

// The downcast holds for pointers that came from SBjsiCreateResource, which makes a JsiEngine; an
// interface built elsewhere would be undefined behaviour here.
vxi::JsiEngine *self(VXIjsiInterface *i) { return static_cast<vxi::JsiEngine *>(i); }

VXIint32 getVersion() { return 0x10000; }
const VXIchar *getName() { return L"VESK.SBjsi"; }

VXIjsiResult createContext(VXIjsiInterface *i, VXIjsiContext **c) { return self(i)->createContext(c); }
VXIjsiResult destroyContext(VXIjsiInterface *i, VXIjsiContext **c) { return self(i)->destroyContext(c); }
VXIjsiResult createVarExpr(VXIjsiInterface *i, VXIjsiContext *c, const VXIchar *n, const VXIchar *e) {
  return self(i)->createVar(c, n, e, nullptr);
}
VXIjsiResult createVarValue(VXIjsiInterface *i, VXIjsiContext *c, const VXIchar *n, const VXIValue *v) {
  return self(i)->createVar(c, n, nullptr, v);
}
VXIjsiResult setVarExpr(VXIjsiInterface *i, VXIjsiContext *c, const VXIchar *n, const VXIchar *e) {
  // A null expression becomes the text "undefined", so the engine still gets an expression and not
  // two nulls. createVarExpr passes its null on as it is.
  return self(i)->setVar(c, n, e ? e : L"undefined", nullptr);
}
VXIjsiResult setVarValue(VXIjsiInterface *i, VXIjsiContext *c, const VXIchar *n, const VXIValue *v) {
  return self(i)->setVar(c, n, nullptr, v);
}
VXIjsiResult getVar(VXIjsiInterface *i, const VXIjsiContext *c, const VXIchar *n, VXIValue **v) {
  return self(i)->getVar(c, n, v);
}
VXIjsiResult checkVar(VXIjsiInterface *i, const VXIjsiContext *c, const VXIchar *n) { return self(i)->checkVar(c, n); }
VXIjsiResult eval(VXIjsiInterface *i, VXIjsiContext *c, const VXIchar *e, VXIValue **r) {
  // The flag is the one difference between Eval (true) and EvalScript (false); both run through
  // the same engine method.
  return self(i)->eval(c, e, true, r);
}
VXIjsiResult evalScript(VXIjsiInterface *i, VXIjsiContext *c, const VXIchar *s, VXIValue **r) {
  return self(i)->eval(c, s, false, r);
}
VXIjsiResult pushScope(VXIjsiInterface *i, VXIjsiContext *c, const VXIchar *n) { return self(i)->pushScope(c, n); }
VXIjsiResult popScope(VXIjsiInterface *i, VXIjsiContext *c) { return self(i)->popScope(c); }
VXIjsiResult clearScopes(VXIjsiInterface *i, VXIjsiContext *c) { return self(i)->clearScopes(c); }
// The pointer leads into the context's own string: copy it before the context is used again or
// destroyed.
const VXIchar *lastError(VXIjsiInterface *, const VXIjsiContext *c) { return c ? c->lastError.c_str() : L""; }

}  // namespace

extern "C" {

VXIjsiResult SBjsiInit(VXIlogInterface *, VXIunsigned, VXIlong runtimeSize, VXIlong contextSize, VXIlong maxBranches) {
  std::lock_guard<std::mutex> g(g_lock);
  // A repeated call reports success but ignores its arguments; new sizes need a shutdown first.
  if (g_init) return VXIjsi_RESULT_SUCCESS;
  vxi::JsiSettings &s = vxi::jsiSettings();
  // Sizes of zero or less leave the setting as it was, while maxBranches is taken whatever its
  // sign.
  if (runtimeSize > 0) s.runtimeSize = size_t(runtimeSize);
  if (contextSize > 0) s.contextSize = size_t(contextSize);
  s.maxBranches = long(maxBranches);
  g_init = true;
  return VXIjsi_RESULT_SUCCESS;
}

VXIjsiResult SBjsiShutdown(void) {
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_init) return VXIjsi_RESULT_FAILURE;
  g_init = false;
  vxi::jsiSettings() = vxi::JsiSettings{};
  // This reaches the spares on the shelves; a heap out on loan is not among them.
  vxi::JsiHeapShelf::instance().clear();
  return VXIjsi_RESULT_SUCCESS;
}

VXIjsiResult SBjsiCreateResource(VXIlogInterface *log, VXIjsiInterface **jsi) {
  if (!jsi) return VXIjsi_RESULT_INVALID_ARGUMENT;
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_init) return VXIjsi_RESULT_FAILURE;
  }
  // A failed allocation of the engine becomes a result code here instead of an exception crossing
  // the C boundary.
  auto *e = new (std::nothrow) vxi::JsiEngine(log);
  if (!e) return VXIjsi_RESULT_OUT_OF_MEMORY;
  e->GetVersion = getVersion;
  e->GetImplementationName = getName;
  e->CreateContext = createContext;
  e->DestroyContext = destroyContext;
  e->CreateVarExpr = createVarExpr;
  e->CreateVarValue = createVarValue;
  e->SetVarExpr = setVarExpr;
  e->SetVarValue = setVarValue;
  e->GetVar = getVar;
  e->CheckVar = checkVar;
  e->Eval = eval;
  e->EvalScript = evalScript;
  e->PushScope = pushScope;
  e->PopScope = popScope;
  e->ClearScopes = clearScopes;
  e->GetLastError = lastError;
  *jsi = e;
  return VXIjsi_RESULT_SUCCESS;
}

VXIjsiResult SBjsiDestroyResource(VXIjsiInterface **jsi) {
  if (!jsi || !*jsi) return VXIjsi_RESULT_INVALID_ARGUMENT;
  // Deleting through the engine type runs its destructor. The caller's pointer is nulled next, so
  // a second destroy with it gets INVALID_ARGUMENT.
  delete self(*jsi);
  *jsi = nullptr;
  return VXIjsi_RESULT_SUCCESS;
}

}  // extern "C"
