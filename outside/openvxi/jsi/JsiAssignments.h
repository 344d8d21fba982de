// A script of plain assignments only, applied without compiling it: the
// session script that describes a call (telephone, connection, environment,
// session variables, headers) is a few dozen statements of the forms
//
//   var name = new Object();      name.part[2].key = 'text' ;
//   name = new Array ;            name.key = "text";
//
// and compiling it was the largest single cost of starting a page. Anything
// else (another statement, a literal with characters from the surrogates
// up, a reserved word, a name longer than 62 characters) is left to the
// compiler. Applied, such a script makes what evaluating it makes: the
// declared names first, then the same objects, properties and values in the
// same order. Where a statement would not simply succeed (a base that is no
// object, a property that cannot be written) applying stops, and the caller
// evaluates the whole script, whose statements then redo, in order, what
// was applied before it stopped.
//
// An expression that is one string literal (a page's "'noinput'", the
// most common expression there is) is likewise taken without compiling it.
//
// Nothing is allocated outside the script engine's own heap: a session
// thread keeps what it freed last in its allocator's per-thread cache, for
// as long as it waits for its next call.
#pragma once

#include <duktape.h>

namespace vxi {

class JsiAssignments {
 public:
  // True when script is plain assignments and was applied to the global
  // object of c; false when it is for the compiler (what was applied by
  // then, if anything, is what the script's own first statements make).
  static bool apply(duk_context *c, const wchar_t *script);
  // True when expression is one string literal (spaces around it) and its
  // text was pushed on c; false, nothing pushed, when it is for the
  // compiler.
  static bool pushLiteral(duk_context *c, const wchar_t *expression);
};

}  // namespace vxi
