/*
 * Evaluates ECMAScript for sessions on a Duktape heap that is taken with the first context and let
 * go with the last. A context is a Duktape thread plus a chain of scope objects, with the global
 * object at index 0. Scripts and expressions go through run, which nests the chain in with
 * statements, while variable access walks the same chain directly through pushOwner and pushName.
 * jsToValue and pushValue convert between script values and VXIValue trees. These helpers share
 * the context's value stack, so what one leaves there the next must consume or pop.
 */
#include "JsiEngine.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "JsiAssignments.h"
#include "JsiHeapShelf.h"
#include "VxiMemory.h"
#include "VxiText.h"

namespace vxi {

// One instance for the process, built on first use. It is returned by reference and read afresh by
// takeHeap and checksPerEvaluation, so a changed setting applies from their next call.
JsiSettings &jsiSettings() {
  static JsiSettings s;
  return s;
}

namespace {

// The leading 0xFF byte makes this a hidden symbol in Duktape, a key that script code cannot spell
// as an ordinary string.
const char *kProto = "\xFF" "vxiProto";
// An ordinary identifier, because the source text that run generates has to name the chain.
const char *kChain = "$vxi";

std::wstring wideOf(const char *s) { return fromUtf8(s ? s : ""); }

}  // namespace

// Accepts names like "a" and, with allowDots, paths like "a.b1". The start flag marks the
// beginning of a part: it turns away a digit there ("1a"), a second dot in a row ("a..b") and,
// through the final test, a trailing dot ("a.").
bool isNamePath(const std::string &name, bool allowDots) {
  if (name.empty()) return false;
  bool start = true;
  for (char ch : name) {
    // The cast keeps bytes from 0x80 up non-negative, as the character tests of the C library
    // require. Those bytes, the pieces of UTF-8 characters, then count as letters.
    unsigned char c = (unsigned char)ch;
    if (c == '.' && allowDots && !start) {
      start = true;
      continue;
    }
    bool letter = std::isalpha(c) || c == '_' || c == '$' || c >= 0x80;
    if (start ? !letter : !(letter || std::isdigit(c))) return false;
    start = false;
  }
  return !start;
}

// Converts the branch limit into a number of periodic checks. One check stands for 262144 / 256 =
// 1024 branches, so the default of 100000 branches gives 97 checks.
long JsiEngine::checksPerEvaluation() {
  constexpr long kDefaultBranches = 100000;
  constexpr long kInstructionsPerBranch = 256;
  constexpr long kInstructionsPerCheck = 256L * 1024L;
  const long branches = jsiSettings().maxBranches > 0 ? jsiSettings().maxBranches : kDefaultBranches;
  const long checks = branches / (kInstructionsPerCheck / kInstructionsPerBranch);
  // A limit under 1024 branches divides to 0. It is raised to 1, so the first check already ends
  // the evaluation.
  return checks > 0 ? checks : 1;
}

bool JsiEngine::overBudget() {
  // Once spent it stays spent: catch and finally blocks cannot go on.
  if (m_checks >= checksPerEvaluation()) return true;
  // The check that reaches the limit reports it itself: with 97 allowed, the 97th call returns
  // true. The count starts again only in run.
  return ++m_checks >= checksPerEvaluation();
}

// The heap is taken from the shelf with the first context: a session that
// waits for a call holds none.
JsiEngine::JsiEngine(VXIlogInterface *log) : m_log(log) {}

JsiEngine::~JsiEngine() { releaseHeap(); }

void JsiEngine::reportFatal(const char *msg) {
  if (m_log && m_log->Error) m_log->Error(m_log, L"SBjsi", 1, L"fatal ECMAScript error: %s", msg ? msg : "");
}

// Binds the heap to this engine. If the heap does not lend its standard objects they count as
// changed from the start, so no context will share them.
bool JsiEngine::takeHeap() {
  m_heap = JsiHeapShelf::instance().take(jsiSettings().runtimeSize);
  if (!m_heap) return false;
  m_heap->setUser(this);
  m_standardChanged = !m_heap->lendsStandard();
  return true;
}

void JsiEngine::releaseHeap() {
  // Makes a second call harmless, as when the destructor follows a destroyContext that already let
  // the heap go.
  if (!m_heap) return;
  // Asked while the heap is still held, since both ways out below hand it over.
  if (m_heap->shrankFarBelowPeak()) giveBackMemory();
  if (m_standardChanged || m_live > 0) {
    // A call changed the standard objects: no later call may see them. (Or
    // the engine goes with contexts still on the heap.)
    if (m_standardChanged) ++m_rebuilds;
    JsiHeapShelf::instance().drop(std::move(m_heap));
    return;
  }
  JsiHeapShelf::instance().giveBack(std::move(m_heap));
}

// Expects the error value on top of the stack and leaves it there, turned into a string, for the
// caller to pop. A general script exception is refined by its text: a "SyntaxError" prefix or
// "alloc failed" anywhere selects a more exact result.
VXIjsiResult JsiEngine::failure(VXIjsiContext *ctx, VXIjsiResult rc) {
  duk_context *c = ctx->thr;
  std::string text = duk_safe_to_string(c, -1);
  ctx->lastError = fromUtf8(text);
  if (rc == VXIjsi_RESULT_SCRIPT_EXCEPTION) {
    if (text.rfind("SyntaxError", 0) == 0) rc = VXIjsi_RESULT_SYNTAX_ERROR;
    else if (text.find("alloc failed") != std::string::npos) rc = VXIjsi_RESULT_OUT_OF_MEMORY;
  }
  if (m_log && m_log->Diagnostic)
    m_log->Diagnostic(m_log, 0, L"SBjsi", L"script error: %ls", ctx->lastError.c_str());
  return rc;
}

VXIjsiResult JsiEngine::createContext(VXIjsiContext **out) {
  if (!out) return VXIjsi_RESULT_INVALID_ARGUMENT;
  if (!m_heap && !takeHeap()) {
    if (m_log && m_log->Error) m_log->Error(m_log, L"SBjsi", 2, L"ECMAScript heap not built");
    return VXIjsi_RESULT_OUT_OF_MEMORY;
  }
  duk_context *heap = m_heap->context();
  auto *ctx = new VXIjsiContext;
  // The serial number keeps stash keys distinct, so destroying one context cannot unlink the
  // thread of another.
  ctx->stashKey = "ctx" + std::to_string(++m_serial);
  // One live context at a time may use the heap's own standard objects, and only while they are
  // unchanged. Any other gets a thread with a global environment of its own.
  ctx->shared = !m_standardInUse && !m_standardChanged;
  duk_push_heap_stash(heap);
  if (ctx->shared) {
    duk_push_thread(heap);  // the heap's standard objects and global object
    m_standardInUse = true;
    ++m_sharedContexts;
  } else {
    duk_push_thread_new_globalenv(heap);
  }
  ++m_live;
  ctx->thr = duk_get_context(heap, -1);
  duk_put_prop_string(heap, -2, ctx->stashKey.c_str());  // keeps the thread alive
  duk_pop(heap);
  duk_context *c = ctx->thr;
  // The global object refers to itself as "session", so session.x and plain x name the same
  // property in the outermost scope.
  duk_push_global_object(c);
  duk_dup(c, -1);
  duk_put_prop_string(c, -2, "session");
  // The shared prototype of the inner scopes: scope names and the chain.
  duk_push_bare_object(c);                 // [global proto]
  // A raw heap pointer holds no reference. This one and the chain's stay valid because the thread
  // stash keeps the prototype below and the prototype keeps the chain.
  ctx->proto = duk_get_heapptr(c, -1);
  duk_push_array(c);                       // [global proto chain]
  ctx->chain = duk_get_heapptr(c, -1);
  duk_dup(c, -3);
  duk_put_prop_index(c, -2, 0);
  duk_put_prop_string(c, -2, kChain);      // [global proto]
  duk_dup(c, -2);
  duk_put_prop_string(c, -2, "session");
  duk_push_thread_stash(c, c);             // [global proto stash]
  duk_swap_top(c, -2);
  duk_put_prop_string(c, -2, kProto);
  duk_pop_2(c);
  ctx->scopeNames.push_back(L"session");
  *out = ctx;
  return VXIjsi_RESULT_SUCCESS;
}

VXIjsiResult JsiEngine::destroyContext(VXIjsiContext **ctx) {
  if (!ctx || !*ctx) return VXIjsi_RESULT_INVALID_ARGUMENT;
  // Read before the context is deleted, as it decides the cleanup further down.
  const bool shared = (*ctx)->shared;
  duk_context *heap = m_heap->context();
  duk_push_heap_stash(heap);
  // Removes the reference that kept the thread alive. From here the heap may collect the thread
  // with its scopes.
  duk_del_prop_string(heap, -1, (*ctx)->stashKey.c_str());
  duk_pop(heap);
  delete *ctx;
  *ctx = nullptr;
  --m_live;
  if (shared) {
    m_standardInUse = false;
    // When the standard objects cannot be cleaned, they are marked as changed. No later context
    // shares them, and releaseHeap drops the heap instead of giving it back.
    if (!m_heap->cleanStandard()) m_standardChanged = true;
  } else {
    // This context had its own global object, which refers to itself through "session". Reference
    // counting cannot free such a cycle, so a collection is run.
    duk_gc(heap, 0);
  }
  // The call is over: its heap goes back to the shelf (or, changed, is freed).
  if (m_live == 0) releaseHeap();
  return VXIjsi_RESULT_SUCCESS;
}

void JsiEngine::pushProto(VXIjsiContext *ctx) { duk_push_heapptr(ctx->thr, ctx->proto); }

// Net effect is one push: the chain array is removed from under the scope object fetched from it.
// Index 0 is the session scope, scopeNames.size() - 1 the innermost.
void JsiEngine::pushScopeObject(VXIjsiContext *ctx, size_t index) {
  duk_push_heapptr(ctx->thr, ctx->chain);
  duk_get_prop_index(ctx->thr, -1, duk_uarridx_t(index));
  duk_remove(ctx->thr, -2);
}

// Leaves exactly one value on the stack in either case, the result or the error, and the caller
// must pop it.
VXIjsiResult JsiEngine::run(VXIjsiContext *ctx, const std::string &code) {
  duk_context *c = ctx->thr;
  ctx->untouched = false;
  size_t depth = ctx->scopeNames.size();
  m_checks = 0;  // a new evaluation: a new budget
  // With the session scope alone the global object already is the whole chain, so the code needs
  // no wrapping.
  if (depth == 1) {
    if (duk_peval_lstring(c, code.data(), code.size()) != 0) return VXIjsi_RESULT_SCRIPT_EXCEPTION;
    return VXIjsi_RESULT_SUCCESS;
  }
  // with($vxi[0]){with($vxi[1]){...{code}}}: the innermost scope is also the
  // global object, so var declarations land in it.
  std::string wrapped;
  wrapped.reserve(code.size() + depth * 24);
  for (size_t i = 0; i < depth; ++i) wrapped += "with(" + std::string(kChain) + "[" + std::to_string(i) + "]){";
  // The newline after the code keeps a trailing line comment from swallowing the closing braces.
  // For two scopes the text is with($vxi[0]){with($vxi[1]){, the code, then }}.
  wrapped += "\n" + code + "\n";
  wrapped.append(depth, '}');
  pushScopeObject(ctx, depth - 1);
  // Must come before the evaluation: the wrapper finds $vxi through the prototype of the innermost
  // scope, which is now the global object. The call pops that object from the stack.
  duk_set_global_object(c);
  // The protected form returns an error code instead of throwing, so the global object is put back
  // below after a failed script too.
  int rc = duk_peval_lstring(c, wrapped.data(), wrapped.size());
  pushScopeObject(ctx, 0);  // the session scope is the global object again
  duk_set_global_object(c);
  return rc == 0 ? VXIjsi_RESULT_SUCCESS : VXIjsi_RESULT_SCRIPT_EXCEPTION;
}

VXIjsiResult JsiEngine::eval(VXIjsiContext *ctx, const VXIchar *code, bool expression, VXIValue **result) {
  if (!ctx || !code) return VXIjsi_RESULT_INVALID_ARGUMENT;
  // Cleared first, so that every later failure hands back null.
  if (result) *result = nullptr;
  // The first script of a fresh context (a call's session script), when it
  // is plain assignments, is applied without compiling it: its standard
  // constructors are still the built-in ones.
  if (!expression && !result && ctx->untouched && ctx->scopeNames.size() == 1) {
    // Cleared before the attempt, as a script that fails halfway may already have assigned
    // something. The full evaluation below then starts from the first statement again.
    ctx->untouched = false;
    if (JsiAssignments::apply(ctx->thr, code)) {
      ++m_plainScripts;
      ctx->lastError.clear();
      return VXIjsi_RESULT_SUCCESS;
    }
  }
  // An expression that is a text in quotes is that text.
  if (expression && JsiAssignments::pushLiteral(ctx->thr, code)) {
    ++m_plainExpressions;
    ctx->lastError.clear();
    if (result) *result = jsToValue(ctx->thr, -1);
    duk_pop(ctx->thr);
    return VXIjsi_RESULT_SUCCESS;
  }
  std::string src = toUtf8(code);
  // The parentheses make {a:1} an object rather than a block. The newline ends a trailing line
  // comment before the closing parenthesis.
  if (expression) src = "(" + src + "\n)";
  VXIjsiResult rc = run(ctx, src);
  if (rc != VXIjsi_RESULT_SUCCESS) {
    rc = failure(ctx, rc);
    duk_pop(ctx->thr);
    return rc;
  }
  ctx->lastError.clear();
  // May set null although the call succeeds: jsToValue has no value for undefined, null or a
  // function.
  if (result) *result = jsToValue(ctx->thr, -1);
  duk_pop(ctx->thr);
  return VXIjsi_RESULT_SUCCESS;
}

// Searches from the innermost scope outwards. On true the owning scope object is left on the
// stack, on false the stack is as before.
bool JsiEngine::pushOwner(VXIjsiContext *ctx, const std::string &name) {
  duk_context *c = ctx->thr;
  // Tests before it decrements, so three scopes are visited as 2, 1, 0 and the unsigned index
  // never wraps inside the body.
  for (size_t i = ctx->scopeNames.size(); i-- > 0;) {
    pushScopeObject(ctx, i);
    bool own;
    if (i == 0) {
      // The global object is asked with inheritance, so names it gets from its own prototype are
      // found as well.
      own = duk_has_prop_string(c, -1, name.c_str());
    } else {
      duk_push_string(c, name.c_str());
      duk_get_prop_desc(c, -2, 0);  // own properties only: the prototype holds the scope names
      own = !duk_is_undefined(c, -1);
      duk_pop(c);
    }
    if (own) return true;
    duk_pop(c);
  }
  return false;
}

// Resolves a dotted path and leaves its value on top, or leaves the stack unchanged and returns
// false.
bool JsiEngine::pushName(VXIjsiContext *ctx, const std::string &name) {
  duk_context *c = ctx->thr;
  size_t dot = name.find('.');
  std::string first = name.substr(0, dot);
  if (!pushOwner(ctx, first)) {
    // The scope names themselves (application, document, ...).
    pushProto(ctx);
    // The chain array sits on the same prototype as the scope names, and is kept from being read
    // as a variable.
    if (!duk_has_prop_string(c, -1, first.c_str()) || first == kChain) {
      duk_pop(c);
      return false;
    }
  }
  duk_get_prop_string(c, -1, first.c_str());
  duk_remove(c, -2);
  while (dot != std::string::npos) {
    size_t next = name.find('.', dot + 1);
    // Takes the text between two dots: in "a.b.c" the first round has dot 1 and next 3 and yields
    // "b", the second finds no further dot and yields "c".
    std::string part = name.substr(dot + 1, next == std::string::npos ? std::string::npos : next - dot - 1);
    // A primitive has no parts here, so a path such as s.length fails when s holds a plain string.
    if (!duk_is_object(c, -1) || !duk_has_prop_string(c, -1, part.c_str())) {
      duk_pop(c);
      return false;
    }
    duk_get_prop_string(c, -1, part.c_str());
    duk_remove(c, -2);
    dot = next;
  }
  return true;
}

// Consumes the value on top whatever the outcome. A bare name must already be declared in some
// scope, while the last part of a dotted path may be new: for "a.b.c" only a.b has to exist and be
// an object.
VXIjsiResult JsiEngine::assignTop(VXIjsiContext *ctx, const std::string &name) {
  duk_context *c = ctx->thr;  // value on top
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) {
    if (!pushOwner(ctx, name)) {
      duk_pop(c);
      ctx->lastError = L"ReferenceError: " + fromUtf8(name) + L" is not declared";
      return VXIjsi_RESULT_NON_FATAL_ERROR;
    }
  } else {
    bool found = pushName(ctx, name.substr(0, dot));
    if (!found || !duk_is_object(c, -1)) {
      // A path that was found but is no object left its value above the one to assign, so two are
      // popped instead of one.
      duk_pop_n(c, found ? 2 : 1);
      ctx->lastError = L"TypeError: " + fromUtf8(name.substr(0, dot)) + L" is not an object";
      return VXIjsi_RESULT_NON_FATAL_ERROR;
    }
  }
  // The property call wants the value above its object: [value owner] becomes [owner value].
  duk_swap_top(c, -2);
  duk_put_prop_string(c, -2, name.substr(dot == std::string::npos ? 0 : dot + 1).c_str());
  duk_pop(c);
  return VXIjsi_RESULT_SUCCESS;
}

// Declares in the innermost scope, hiding an outer variable of the same name. The initial value
// comes from expr if it is not empty, else from value, else it is undefined.
VXIjsiResult JsiEngine::createVar(VXIjsiContext *ctx, const VXIchar *wname, const VXIchar *expr,
                                  const VXIValue *value) {
  if (!ctx || !wname) return VXIjsi_RESULT_INVALID_ARGUMENT;
  std::string name = toUtf8(wname);
  if (!isNamePath(name, false)) return VXIjsi_RESULT_INVALID_ARGUMENT;
  duk_context *c = ctx->thr;
  ctx->untouched = false;
  if (expr && *expr) {
    VXIjsiResult rc = run(ctx, "(" + toUtf8(expr) + "\n)");
    if (rc != VXIjsi_RESULT_SUCCESS) {
      rc = failure(ctx, rc);
      duk_pop(c);
      return rc;
    }
  } else if (value) {
    pushValue(c, value);
  } else {
    duk_push_undefined(c);
  }
  pushScopeObject(ctx, ctx->scopeNames.size() - 1);
  duk_swap_top(c, -2);
  duk_put_prop_string(c, -2, name.c_str());
  duk_pop(c);
  return VXIjsi_RESULT_SUCCESS;
}

VXIjsiResult JsiEngine::setVar(VXIjsiContext *ctx, const VXIchar *wname, const VXIchar *expr, const VXIValue *value) {
  if (!ctx || !wname) return VXIjsi_RESULT_INVALID_ARGUMENT;
  std::string name = toUtf8(wname);
  if (!isNamePath(name, true)) return VXIjsi_RESULT_INVALID_ARGUMENT;
  duk_context *c = ctx->thr;
  ctx->untouched = false;
  // Unlike in createVar, an empty expression is evaluated too, and "()" is a syntax error.
  if (expr) {
    VXIjsiResult rc = run(ctx, "(" + toUtf8(expr) + "\n)");
    if (rc != VXIjsi_RESULT_SUCCESS) {
      rc = failure(ctx, rc);
      duk_pop(c);
      return rc;
    }
  } else if (value) {
    pushValue(c, value);
  } else {
    duk_push_undefined(c);
  }
  return assignTop(ctx, name);
}

VXIjsiResult JsiEngine::getVar(const VXIjsiContext *cctx, const VXIchar *wname, VXIValue **value) {
  auto *ctx = const_cast<VXIjsiContext *>(cctx);
  if (!ctx || !wname || !value) return VXIjsi_RESULT_INVALID_ARGUMENT;
  *value = nullptr;
  std::string name = toUtf8(wname);
  if (!isNamePath(name, true)) return VXIjsi_RESULT_INVALID_ARGUMENT;
  if (!pushName(ctx, name)) return VXIjsi_RESULT_NON_FATAL_ERROR;
  // Tells a variable that is declared but undefined from one that is missing, which returned a
  // non-fatal error above.
  bool undef = duk_is_undefined(ctx->thr, -1);
  if (!undef) *value = jsToValue(ctx->thr, -1);
  duk_pop(ctx->thr);
  return undef ? VXIjsi_RESULT_UNDEFINED : VXIjsi_RESULT_SUCCESS;
}

VXIjsiResult JsiEngine::checkVar(const VXIjsiContext *cctx, const VXIchar *wname) {
  auto *ctx = const_cast<VXIjsiContext *>(cctx);
  if (!ctx || !wname) return VXIjsi_RESULT_INVALID_ARGUMENT;
  std::string name = toUtf8(wname);
  if (!isNamePath(name, true)) return VXIjsi_RESULT_INVALID_ARGUMENT;
  // Tests existence alone: a declared variable that is undefined still succeeds.
  if (!pushName(ctx, name)) return VXIjsi_RESULT_NON_FATAL_ERROR;
  duk_pop(ctx->thr);
  return VXIjsi_RESULT_SUCCESS;
}

VXIjsiResult JsiEngine::pushScope(VXIjsiContext *ctx, const VXIchar *wname) {
  if (!ctx || !wname) return VXIjsi_RESULT_INVALID_ARGUMENT;
  duk_context *c = ctx->thr;
  std::string name = toUtf8(wname);
  pushProto(ctx);                 // [proto]
  duk_push_bare_object(c);        // [proto obj]
  duk_dup(c, -2);
  // Inheriting from the shared prototype is what lets code in this scope reach $vxi and the other
  // scopes by name.
  duk_set_prototype(c, -2);
  duk_push_heapptr(c, ctx->chain);  // [proto obj chain]
  duk_dup(c, -2);
  // The size before the push is the new scope's index, 1 for the first scope inside the session.
  // The chain and scopeNames must keep the same length and order.
  duk_put_prop_index(c, -2, duk_uarridx_t(ctx->scopeNames.size()));
  duk_pop(c);                     // [proto obj]
  // A scope whose name is no plain identifier still joins the chain but cannot be referred to by
  // name. "session" is left alone, so that it keeps meaning the global object.
  if (isNamePath(name, false) && name != "session") {
    duk_put_prop_string(c, -2, name.c_str());
  } else {
    duk_pop(c);
  }
  duk_pop(c);
  ctx->scopeNames.push_back(wname);
  return VXIjsi_RESULT_SUCCESS;
}

VXIjsiResult JsiEngine::popScope(VXIjsiContext *ctx) {
  // The session scope is never popped, because index 0 must stay the global object.
  if (!ctx || ctx->scopeNames.size() <= 1) return VXIjsi_RESULT_FAILURE;
  duk_context *c = ctx->thr;
  std::string name = toUtf8(ctx->scopeNames.back());
  pushProto(ctx);
  duk_push_heapptr(c, ctx->chain);
  duk_push_uint(c, duk_uint_t(ctx->scopeNames.size() - 1));
  // Shortening the array drops its last element: with three scopes the length becomes 2 and index
  // 2 is gone.
  duk_put_prop_string(c, -2, "length");
  duk_pop(c);
  // Same condition as in pushScope, so a name that was not registered there is not deleted here.
  if (isNamePath(name, false) && name != "session") duk_del_prop_string(c, -1, name.c_str());
  duk_pop(c);
  ctx->scopeNames.pop_back();
  return VXIjsi_RESULT_SUCCESS;
}

VXIjsiResult JsiEngine::clearScopes(VXIjsiContext *ctx) {
  if (!ctx) return VXIjsi_RESULT_INVALID_ARGUMENT;
  while (ctx->scopeNames.size() > 1) popScope(ctx);
  return VXIjsi_RESULT_SUCCESS;
}

VXIValue *jsToValue(duk_context *c, duk_idx_t idx, int depth) {
  // Made absolute, since the pushes below would shift what a negative index refers to.
  idx = duk_normalize_index(c, idx);
  switch (duk_get_type(c, idx)) {
    case DUK_TYPE_BOOLEAN: return asValue(VXIBooleanCreate(duk_get_boolean(c, idx)));
    case DUK_TYPE_NUMBER: {
      double d = duk_get_number(c, idx);
      // Whole numbers that fit 32 bits become integers: 3.0 gives the integer 3, while 2147483648,
      // 0.5 and NaN stay floats.
      if (std::isfinite(d) && d == std::floor(d) && d >= -2147483648.0 && d <= 2147483647.0)
        return asValue(VXIIntegerCreate(VXIint32(d)));
      return asValue(VXIFloatCreate(d));
    }
    case DUK_TYPE_STRING: return asValue(VXIStringCreate(wideOf(duk_get_string(c, idx)).c_str()));
    case DUK_TYPE_BUFFER: {
      duk_size_t n = 0;
      void *p = duk_get_buffer_data(c, idx, &n);
      return asValue(VXIContentCreate(L"audio/basic", static_cast<VXIbyte *>(p), n, nullptr, nullptr));
    }
    case DUK_TYPE_OBJECT: {
      // The depth limit ends the walk on objects that contain themselves, as the global object
      // does through "session".
      if (depth > 32 || duk_is_function(c, idx)) return nullptr;
      // Buffer objects such as a Uint8Array have the type object, so they are picked out before
      // the array and map cases.
      if (duk_is_buffer_data(c, idx)) {
        duk_size_t n = 0;
        void *p = duk_get_buffer_data(c, idx, &n);
        return asValue(VXIContentCreate(L"audio/basic", static_cast<VXIbyte *>(p), n, nullptr, nullptr));
      }
      if (duk_is_array(c, idx)) {
        VXIVector *v = VXIVectorCreate();
        duk_size_t n = duk_get_length(c, idx);
        for (duk_size_t i = 0; i < n; ++i) {
          duk_get_prop_index(c, idx, duk_uarridx_t(i));
          VXIValue *e = jsToValue(c, -1, depth + 1);
          // An element without a value becomes an empty string, so the later ones keep their
          // index. A map property without a value is left out instead.
          VXIVectorAddElement(v, e ? e : asValue(VXIStringCreate(L"")));
          duk_pop(c);
        }
        return asValue(v);
      }
      VXIMap *m = VXIMapCreate();
      duk_enum(c, idx, DUK_ENUM_OWN_PROPERTIES_ONLY);
      // Each step pushes a key and its value above the enumerator, and both are popped before the
      // next.
      while (duk_next(c, -1, 1)) {
        VXIValue *e = jsToValue(c, -1, depth + 1);
        if (e) VXIMapSetProperty(m, wideOf(duk_get_string(c, -2)).c_str(), e);
        duk_pop_2(c);
      }
      duk_pop(c);
      return asValue(m);
    }
    default: return nullptr;  // undefined, null
  }
}

void pushValue(duk_context *c, const VXIValue *v) {
  if (!v) {
    duk_push_undefined(c);
    return;
  }
  switch (VXIValueGetType(v)) {
    case VALUE_INTEGER: duk_push_int(c, VXIIntegerValue(reinterpret_cast<const VXIInteger *>(v))); break;
    case VALUE_FLOAT: duk_push_number(c, VXIFloatValue(reinterpret_cast<const VXIFloat *>(v))); break;
    case VALUE_BOOLEAN: duk_push_boolean(c, VXIBooleanValue(reinterpret_cast<const VXIBoolean *>(v))); break;
    case VALUE_STRING: {
      std::string s = toUtf8(VXIStringCStr(reinterpret_cast<const VXIString *>(v)));
      duk_push_lstring(c, s.data(), s.size());
      break;
    }
    case VALUE_PTR: duk_push_pointer(c, VXIPtrValue(reinterpret_cast<const VXIPtr *>(v))); break;
    case VALUE_CONTENT: {
      const VXIchar *mime;
      const VXIbyte *bytes;
      VXIulong size;
      VXIContentValue(reinterpret_cast<const VXIContent *>(v), &mime, &bytes, &size);
      // The bytes are copied into memory of the script heap, so the buffer does not depend on the
      // content object afterwards.
      void *p = duk_push_fixed_buffer(c, size);
      if (size) std::memcpy(p, bytes, size);
      break;
    }
    case VALUE_VECTOR: {
      auto *vec = reinterpret_cast<const VXIVector *>(v);
      duk_push_array(c);
      for (VXIunsigned i = 0; i < VXIVectorLength(vec); ++i) {
        pushValue(c, VXIVectorGetElement(vec, i));
        duk_put_prop_index(c, -2, i);
      }
      break;
    }
    case VALUE_MAP: {
      auto *m = reinterpret_cast<const VXIMap *>(v);
      duk_push_object(c);
      const VXIchar *k;
      const VXIValue *e;
      VXIMapIterator *it = VXIMapGetFirstProperty(m, &k, &e);
      // Without a first property there is no iterator to walk or destroy, and the empty object
      // already pushed is the result.
      if (!it) break;
      do {
        pushValue(c, e);
        duk_put_prop_string(c, -2, toUtf8(k).c_str());
      } while (VXIMapGetNextProperty(it, &k, &e) == VXIvalue_RESULT_SUCCESS);
      VXIMapIteratorDestroy(&it);
      break;
    }
  }
}

}  // namespace vxi
