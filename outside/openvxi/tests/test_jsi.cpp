// ECMAScript scopes on Duktape: where declarations land, where assignments go,
// the session object, values in and out, errors and the heap cap.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "JsiEngine.h"
#include "JsiHeapMemory.h"
#include "JsiHeapShelf.h"
#include "SBjsi.h"
#include "VxiText.h"

using namespace vxi;

namespace {

class Jsi : public ::testing::Test {
 protected:
  void SetUp() override {
    SBjsiInit(nullptr, 0, 16 << 20, 128 << 10, 100000);
    ASSERT_EQ(VXIjsi_RESULT_SUCCESS, SBjsiCreateResource(nullptr, &jsi));
    ASSERT_EQ(VXIjsi_RESULT_SUCCESS, jsi->CreateContext(jsi, &ctx));
  }
  void TearDown() override {
    jsi->DestroyContext(jsi, &ctx);
    SBjsiDestroyResource(&jsi);
  }
  std::wstring str(const wchar_t *expr) {
    VXIValue *v = nullptr;
    VXIjsiResult rc = jsi->Eval(jsi, ctx, expr, &v);
    if (rc != VXIjsi_RESULT_SUCCESS) return L"<error " + std::to_wstring(rc) + L">";
    ValueHandle h(v);
    if (!v) return L"<null>";
    MapHandle m(VXIMapCreate());
    VXIMapSetProperty(m.get(), L"v", VXIValueClone(v));
    return getString(m.get(), L"v", L"<object>");
  }
  VXIjsiResult script(const wchar_t *code) { return jsi->EvalScript(jsi, ctx, code, nullptr); }
  JsiEngine &engine() { return *static_cast<JsiEngine *>(jsi); }
  // Ends the call of ctx (its scopes cleared, its context dropped) and
  // starts the next one: a new context with an application scope.
  void nextCall() {
    jsi->ClearScopes(jsi, ctx);
    jsi->DestroyContext(jsi, &ctx);
    ASSERT_EQ(VXIjsi_RESULT_SUCCESS, jsi->CreateContext(jsi, &ctx));
    jsi->PushScope(jsi, ctx, L"application");
  }
  VXIjsiInterface *jsi = nullptr;
  VXIjsiContext *ctx = nullptr;
};

}  // namespace

TEST_F(Jsi, DeclarationsLandInTheInnermostScopeAssignmentsReachTheDeclaringOne) {
  jsi->PushScope(jsi, ctx, L"application");
  jsi->PushScope(jsi, ctx, L"document");
  ASSERT_EQ(VXIjsi_RESULT_SUCCESS, script(L"var d = 1; function twice(x) { return 2 * x; }"));
  jsi->PushScope(jsi, ctx, L"dialog");
  ASSERT_EQ(VXIjsi_RESULT_SUCCESS, script(L"var local = 5; d = twice(d) + local;"));
  EXPECT_EQ(L"7", str(L"document.d"));
  EXPECT_EQ(L"5", str(L"dialog.local"));
  EXPECT_EQ(L"<error 51>", str(L"document.local === undefined ? nosuch : 0"));
  // A dialog variable of the same name hides the document one.
  jsi->CreateVarExpr(jsi, ctx, L"d", L"'inner'");
  EXPECT_EQ(L"inner", str(L"d"));
  EXPECT_EQ(L"7", str(L"document.d"));
  jsi->PopScope(jsi, ctx);
  EXPECT_EQ(L"7", str(L"d"));
  EXPECT_EQ(L"<error 51>", str(L"local"));
  EXPECT_EQ(L"true", str(L"typeof dialog == 'undefined'"));
  // SetVar finds the declaring scope; undeclared names are refused.
  jsi->PushScope(jsi, ctx, L"dialog");
  MapHandle m(VXIMapCreate());
  setString(m.get(), L"v", L"x");
  EXPECT_EQ(VXIjsi_RESULT_SUCCESS, jsi->SetVarExpr(jsi, ctx, L"d", L"40 + 2"));
  EXPECT_EQ(L"42", str(L"document.d"));
  EXPECT_EQ(VXIjsi_RESULT_NON_FATAL_ERROR, jsi->SetVarExpr(jsi, ctx, L"nothere", L"1"));
  EXPECT_EQ(VXIjsi_RESULT_NON_FATAL_ERROR, jsi->CheckVar(jsi, ctx, L"nothere"));
  EXPECT_EQ(VXIjsi_RESULT_SUCCESS, jsi->CheckVar(jsi, ctx, L"application"));
}

TEST_F(Jsi, SessionIsTheGlobalObject) {
  ASSERT_EQ(VXIjsi_RESULT_SUCCESS,
            script(L"var telephone = new Object();\ntelephone.ani = '555';\n"
                   L"var a = new Object();\na.b = new Object();\nsession.a.b.c = '1' ;\n"));
  jsi->PushScope(jsi, ctx, L"application");
  jsi->PushScope(jsi, ctx, L"document");
  EXPECT_EQ(L"555", str(L"session.telephone.ani"));
  EXPECT_EQ(L"1", str(L"session.a.b.c"));
  EXPECT_EQ(L"3", str(L"Math.max(1, 3)"));
  VXIValue *v = nullptr;
  EXPECT_EQ(VXIjsi_RESULT_SUCCESS, jsi->GetVar(jsi, ctx, L"session.a.b.c", &v));
  EXPECT_EQ(VALUE_STRING, VXIValueGetType(v));
  VXIValueDestroy(&v);
  EXPECT_EQ(VXIjsi_RESULT_NON_FATAL_ERROR, jsi->GetVar(jsi, ctx, L"session.a.x.y", &v));
  jsi->CreateVarExpr(jsi, ctx, L"u", nullptr);
  EXPECT_EQ(VXIjsi_RESULT_UNDEFINED, jsi->GetVar(jsi, ctx, L"u", &v));
  // Scopes are fresh after clearing; the session stays.
  jsi->ClearScopes(jsi, ctx);
  jsi->PushScope(jsi, ctx, L"application");
  EXPECT_EQ(L"true", str(L"typeof document == 'undefined' && typeof u == 'undefined'"));
}

TEST_F(Jsi, ValuesCrossAsValuesNeverAsSource) {
  jsi->PushScope(jsi, ctx, L"document");
  VXIString *hostile = VXIStringCreate(L"'); throw 1; ('\\\u00e9");
  EXPECT_EQ(VXIjsi_RESULT_SUCCESS, jsi->CreateVarValue(jsi, ctx, L"h", asValue(hostile)));
  VXIStringDestroy(&hostile);
  EXPECT_EQ(L"'); throw 1; ('\\\u00e9", str(L"h"));
  EXPECT_EQ(L"17", str(L"h.length"));

  VXIMap *m = VXIMapCreate();
  setInt(m, L"n", 3);
  VXIVector *vec = VXIVectorCreate();
  VXIVectorAddElement(vec, asValue(VXIFloatCreate(2.5)));
  VXIVectorAddElement(vec, asValue(VXIBooleanCreate(1)));
  VXIMapSetProperty(m, L"list", asValue(vec));
  jsi->CreateVarValue(jsi, ctx, L"obj", asValue(m));
  VXIMapDestroy(&m);
  EXPECT_EQ(L"3|2.5|true", str(L"obj.n + '|' + obj.list[0] + '|' + obj.list[1]"));
  VXIValue *out = nullptr;
  ASSERT_EQ(VXIjsi_RESULT_SUCCESS, jsi->Eval(jsi, ctx, L"({a: [1, 'x'], b: {c: 1.5}, f: function() {}})", &out));
  ASSERT_EQ(VALUE_MAP, VXIValueGetType(out));
  auto *om = reinterpret_cast<const VXIMap *>(out);
  EXPECT_EQ(2u, VXIMapNumProperties(om));  // functions are left out
  EXPECT_EQ(VALUE_VECTOR, VXIValueGetType(VXIMapGetProperty(om, L"a")));
  VXIValueDestroy(&out);
  EXPECT_EQ(VXIjsi_RESULT_INVALID_ARGUMENT, jsi->SetVarExpr(jsi, ctx, L"a;b", L"1"));
}

TEST_F(Jsi, ErrorsAreReportedNotThrown) {
  EXPECT_EQ(VXIjsi_RESULT_SYNTAX_ERROR, script(L"var = ;"));
  EXPECT_NE(std::wstring::npos, std::wstring(jsi->GetLastError(jsi, ctx)).find(L"SyntaxError"));
  EXPECT_EQ(VXIjsi_RESULT_SCRIPT_EXCEPTION, script(L"throw new Error('boom');"));
  EXPECT_NE(std::wstring::npos, std::wstring(jsi->GetLastError(jsi, ctx)).find(L"boom"));
  EXPECT_EQ(VXIjsi_RESULT_SCRIPT_EXCEPTION, jsi->Eval(jsi, ctx, L"undefinedName + 1", nullptr));
  EXPECT_EQ(VXIjsi_RESULT_SUCCESS, script(L"// a comment at the end"));
}

// A fresh context's first script that only assigns names, new objects and
// texts (a call's session script) is applied without compiling it, and
// leaves what evaluating it leaves: the same names, in the same order, with
// the same values, and the same errors. Anything else is evaluated.
TEST_F(Jsi, APlainSessionScriptLeavesWhatEvaluatingItLeaves) {
  struct Row {
    std::wstring script;
    bool plain;  // applied without compiling
    VXIjsiResult rc;
  };
  // A text the length of many headers, escapes and wide characters in it.
  std::wstring longText;
  for (int i = 0; i < 300; ++i) longText += L"ab\u00e9\\n\u4e2d";
  const std::vector<Row> rows = {
      {L"var h = new Object();\nh.v = '" + longText + L"';\nh.w = '';", true, VXIjsi_RESULT_SUCCESS},
      {L"var telephone = new Object();\ntelephone.ani = '555';\ntelephone.dnis = '';\n"
       L"var connection = new Object();\nconnection.local = new Object();\nconnection.local.uri = 'sip:1@h';\n"
       L"connection.redirect = 'unknown' ;\nvar environment = new Object() ; \nenvironment.chan_num = '7';\n"
       L"var a = new Object();\na.b = new Object();\nsession.a.b.c = 'v' ;\n"
       L"connection.header = new Array ;\nconnection.header[0] = new Array ; \n"
       L"connection.header[0].name='X-A' ; \nconnection.header[0].value='1' ; \n",
       true, VXIjsi_RESULT_SUCCESS},
      {L"var t = 'it\\'s \\\\ \\\"q\\\" \\n\\r\\t\\b\\f\\v \\x07\\x7F \\u00e9\\u2028 \\0 end';\n"
       L"var u = \"\u00e9\u00fc\u4e2d 'x'\";",
       true, VXIjsi_RESULT_SUCCESS},
      // The declaration is made before the statement above it runs.
      {L"first = 'a';\nvar second = 'b';\nthird = new Array();", true, VXIjsi_RESULT_SUCCESS},
      {L"var toString = 'mine';\nvar x = new Object;", true, VXIjsi_RESULT_SUCCESS},
      // A name that cannot be written: the evaluation quietly leaves it.
      {L"var x = '1';\nundefined = 'x';\nvar y = '2';", false, VXIjsi_RESULT_SUCCESS},
      {L"var x = '1';\nmissing.b = 'x';", false, VXIjsi_RESULT_SCRIPT_EXCEPTION},
      {L"var x = '1';\nx.y.z = 'x';", false, VXIjsi_RESULT_SCRIPT_EXCEPTION},
      {L"Object = 'x';\nvar a = new Object();", false, VXIjsi_RESULT_SCRIPT_EXCEPTION},
      {L"var if = 'x';", false, VXIjsi_RESULT_SYNTAX_ERROR},
      {L"var s = '\\uD83D\\uDE00';", false, VXIjsi_RESULT_SUCCESS},
      {L"var s = '\\101';", false, VXIjsi_RESULT_SUCCESS},
      {L"var s = 'a' + 'b';", false, VXIjsi_RESULT_SUCCESS},
      {L"a[01] = 'x';", false, VXIjsi_RESULT_SCRIPT_EXCEPTION},
      {L"var a = 'x'", false, VXIjsi_RESULT_SUCCESS},
  };
  // What the script left in the session scope, in its order.
  auto dump = [&](VXIjsiContext *one) {
    VXIValue *v = nullptr;
    if (jsi->Eval(jsi, one,
                  L"(function(){var o={};for(var k in session){if(k!=='session')o[k]=session[k];}"
                  L"return JSON.stringify(o);})()",
                  &v) != VXIjsi_RESULT_SUCCESS)
      return std::wstring(L"<error>");
    ValueHandle held(v);
    return std::wstring(VXIStringCStr(reinterpret_cast<const VXIString *>(v)));
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(toUtf8(row.script.substr(0, 200)));
    VXIjsiContext *applied = nullptr;
    VXIjsiContext *evaluated = nullptr;
    ASSERT_EQ(VXIjsi_RESULT_SUCCESS, jsi->CreateContext(jsi, &applied));
    ASSERT_EQ(VXIjsi_RESULT_SUCCESS, jsi->CreateContext(jsi, &evaluated));
    const unsigned long before = engine().plainScripts();
    EXPECT_EQ(row.rc, jsi->EvalScript(jsi, applied, row.script.c_str(), nullptr));
    EXPECT_EQ(row.plain ? before + 1 : before, engine().plainScripts());
    const std::wstring appliedError = jsi->GetLastError(jsi, applied);
    // A statement ahead that is not an assignment: evaluated whole.
    const std::wstring forced = std::wstring(L"0; ") + row.script;
    EXPECT_EQ(row.rc, jsi->EvalScript(jsi, evaluated, forced.c_str(), nullptr));
    EXPECT_EQ(appliedError, std::wstring(jsi->GetLastError(jsi, evaluated)));
    EXPECT_EQ(dump(applied), dump(evaluated));
    jsi->DestroyContext(jsi, &applied);
    jsi->DestroyContext(jsi, &evaluated);
  }
}

// An expression that is one text in quotes is taken without compiling it,
// and gives what the compiler gives; anything more is compiled.
TEST_F(Jsi, AnExpressionThatIsATextGivesWhatCompilingItGives) {
  struct Row {
    std::wstring expression;
    bool plain;
  };
  const std::vector<Row> rows = {
      {L"'noinput'", true},
      {L"''", true},
      {L" \t\"two words\"\n", true},
      {L"'it\\'s \\\\ \\x41\\u00e9 \\n\\t end'", true},
      {L"'\u00e9\u4e2d'", true},
      {L"'a' + 'b'", false},
      {L"'abc'.length", false},
      {L"'it''s'", false},
      {L"'abc", false},
      {L"'x';", false},
      {L"'\\101'", false},
      {L"'\U0001F600'", false},
      {L"noinput", false},
  };
  jsi->PushScope(jsi, ctx, L"application");
  for (const Row &row : rows) {
    SCOPED_TRACE(toUtf8(row.expression));
    // A comma expression ahead: the compiler's own value of it.
    const std::wstring forced = L"0, " + row.expression;
    const std::wstring compiled = str(forced.c_str());
    const unsigned long before = engine().plainExpressions();
    EXPECT_EQ(compiled, str(row.expression.c_str()));
    EXPECT_EQ(row.plain ? before + 1 : before, engine().plainExpressions());
  }
  EXPECT_EQ(L"<error 50>", str(L"'abc"));
}

// Every evaluation runs on a budget: a loop that never ends is stopped,
// catching the stop changes nothing, and the context goes on.
TEST_F(Jsi, AnEndlessScriptIsStoppedAndTheContextGoesOn) {
  for (const wchar_t *endless : {L"for (;;) {}", L"while (true) { try { for (;;) {} } catch (e) {} }",
                                 L"function f() { try { for (;;) {} } finally { for (;;) {} } } f();"}) {
    EXPECT_EQ(VXIjsi_RESULT_SCRIPT_EXCEPTION, script(endless)) << toUtf8(endless);
    EXPECT_NE(std::wstring::npos, std::wstring(jsi->GetLastError(jsi, ctx)).find(L"execution timeout"));
  }
  EXPECT_EQ(L"<error 51>", str(L"(function () { for (;;) {} })()"));
  EXPECT_EQ(L"4999950000.000000", str(L"(function () { var n = 0; for (var i = 0; i < 100000; i++) n += i; return n; })()"));
}

// The calls of one resource (one channel's calls, one after another) run on
// the heap's standard objects: whatever a call declares, assigns or changes
// in them, the next call sees none of it, and they still work for it. A call
// that only left globals costs nothing; one that changed a standard object
// (or left a global it cannot lose) has the heap built again.
TEST_F(Jsi, ACallSeesNothingOfTheCallBefore) {
  struct Row {
    const wchar_t *earlier;  // what the earlier call runs (errors ignored)
    const wchar_t *later;    // true in the next call
    bool changesStandard;    // the heap is built again after the earlier call
  } rows[] = {
      {L"var leaked = 1;", L"typeof leaked == 'undefined'", false},
      {L"leaked = 1;", L"typeof leaked == 'undefined'", false},
      {L"this.leaked = 1; session.other = 2; session[7] = 3;",
       L"typeof leaked == 'undefined' && typeof other == 'undefined' && session[7] === undefined", false},
      {L"eval('var leaked = 1'); new Function('leakedToo = 1')();",
       L"typeof leaked == 'undefined' && typeof leakedToo == 'undefined'", false},
      {L"(function () { this.leaked = 1; })();", L"typeof leaked == 'undefined'", false},
      {L"function leaked() { return 1; }", L"typeof leaked == 'undefined'", false},
      {L"var telephone = new Object(); telephone.ani = '555'; var re = /a/g; re.exec('aa');",
       L"typeof telephone == 'undefined' && /a/g.lastIndex === 0", false},
      {L"var o = {}; o.self = o; Duktape.fin(o, function () {}); o = null;", L"typeof o == 'undefined'", false},
      {L"Array.prototype.leaked = 1; Object.prototype.leaked = 1;",
       L"typeof [].leaked == 'undefined' && typeof ({}).leaked == 'undefined'", true},
      {L"Object.defineProperty(Object.prototype, 'leaked', {value: 1});", L"typeof ({}).leaked == 'undefined'", true},
      {L"Array.prototype.push = function () { return -1; };", L"[].push(5) === 1", true},
      // standard objects moved among themselves: each is one the walk met before
      {L"Array.prototype.push = Array.prototype.pop;", L"[].push(5) === 1", true},
      {L"var t = Math.max; Math.max = Math.min; Math.min = t;", L"Math.max(1, 3) == 3 && Math.min(1, 3) == 1", true},
      {L"Math.max = function () { return -1; }; delete Math.min;", L"Math.max(1, 3) == 3 && Math.min(1, 3) == 1",
       true},
      {L"JSON.stringify = null; String.prototype.trim = null;", L"JSON.stringify([1]) == '[1]' && ' a '.trim() == 'a'",
       true},
      {L"session.JSON = {}; Math.PI = 3;", L"JSON.stringify([1]) == '[1]' && Math.PI > 3.14", true},
      {L"Object.getPrototypeOf(session).leaked = 1; Object = null;",
       L"typeof leaked == 'undefined' && typeof Object == 'function'", true},
      {L"session.Date = function () {}; session.Array = null;", L"new Date(0).getTime() === 0 && Array.isArray([])",
       true},
      {L"Duktape.errCreate = function (e) { e.leaked = 1; return e; };",
       L"(function () { try { null.x; } catch (e) { return e.leaked === undefined; } })()", true},
      {L"session.__proto__ = { leaked: 1 };", L"typeof leaked == 'undefined'", true},
      {L"Object.preventExtensions(Math); Object.freeze(JSON);",
       L"Object.isExtensible(Math) && !Object.isFrozen(JSON)", true},
      {L"Object.prototype.toString = function () { return 'leaked'; }; Error.prototype.name = 'Leaked';",
       L"({}).toString() == '[object Object]' && new Error('x').name == 'Error'", true},
      {L"(function () { 'use strict'; Object.getOwnPropertyDescriptor(arguments, 'callee').get.leaked = 1; })();",
       L"(function () { 'use strict'; return Object.getOwnPropertyDescriptor(arguments, 'callee').get.leaked; })() "
       L"=== undefined",
       true},
      {L"Object.defineProperty(session, 'fixed', {value: 1});", L"typeof fixed == 'undefined'", true},
      {L"var o = {}; o.self = o; Duktape.fin(o, function () { Array.prototype.late = 1; }); o = null;",
       L"[].late === undefined", true},
  };
  for (const Row &row : rows) {
    nextCall();
    jsi->PushScope(jsi, ctx, L"document");
    script(row.earlier);
    const unsigned long rebuilds = engine().rebuilds();
    nextCall();
    EXPECT_EQ(row.changesStandard ? rebuilds + 1 : rebuilds, engine().rebuilds()) << toUtf8(row.earlier);
    EXPECT_EQ(L"true", str(row.later)) << toUtf8(row.earlier);
  }
  // Every call in turn had the heap's standard objects.
  EXPECT_EQ(2 * std::size(rows) + 1, engine().sharedContexts());
}

// A script's own objects still take the names the standard prototypes
// hold: a constructor, a toString, an error's name.
TEST_F(Jsi, ScriptsGiveTheirObjectsStandardNames) {
  ASSERT_EQ(VXIjsi_RESULT_SUCCESS,
            script(L"function F() {} F.prototype = new Object(); F.prototype.constructor = F;\n"
                   L"var o = new F(); o.toString = function () { return 'mine'; };\n"
                   L"var e = new Error('x'); e.name = 'Mine'; e.message = 'why';\n"
                   L"var a = [1]; a.constructor = 'c';"));
  EXPECT_EQ(L"true", str(L"o.constructor === F && String(o) == 'mine' && Object.keys(o).join() == 'toString'"));
  EXPECT_EQ(L"Mine: why", str(L"String(e)"));
  EXPECT_EQ(L"true", str(L"a.constructor == 'c' && [].constructor === Array"));
  nextCall();
  EXPECT_EQ(0u, engine().rebuilds());
}

// Two contexts alive at once (a subdialog's beside its caller's) hold their
// own variables and standard objects; the second builds its own, and what
// it changes in them never reaches the heap's.
TEST_F(Jsi, ContextsAliveTogetherKeepTheirOwnVariables) {
  VXIjsiContext *other = nullptr;
  ASSERT_EQ(VXIjsi_RESULT_SUCCESS, jsi->CreateContext(jsi, &other));
  EXPECT_EQ(1u, engine().sharedContexts());
  ASSERT_EQ(VXIjsi_RESULT_SUCCESS, script(L"var who = 'first'; count = 1;"));
  ASSERT_EQ(VXIjsi_RESULT_SUCCESS,
            jsi->EvalScript(jsi, other, L"var who = 'second'; Array.prototype.mine = 1;", nullptr));
  EXPECT_EQ(L"first", str(L"who"));
  EXPECT_EQ(L"1", str(L"count"));
  EXPECT_EQ(L"true", str(L"[].mine === undefined"));
  VXIValue *v = nullptr;
  ASSERT_EQ(VXIjsi_RESULT_SUCCESS, jsi->Eval(jsi, other, L"who + (typeof count) + [].mine", &v));
  ValueHandle h(v);
  MapHandle m(VXIMapCreate());
  VXIMapSetProperty(m.get(), L"v", VXIValueClone(v));
  EXPECT_EQ(L"secondundefined1", getString(m.get(), L"v", L""));
  jsi->DestroyContext(jsi, &other);
  nextCall();
  EXPECT_EQ(0u, engine().rebuilds());
  EXPECT_EQ(2u, engine().sharedContexts());
}

// Many calls on one heap leave nothing behind: a heap that served 10,000
// calls holds what it held after the first hundred, whether the calls only
// declared their own variables or changed the standard objects each time.
TEST_F(Jsi, TenThousandCallsLeaveTheHeapAsItWas) {
  const wchar_t *kinds[] = {
      L"var n = 0; var list = []; for (var i = 0; i < 50; i++) list.push({i: i, s: 'v' + i});\n"
      L"function f(x) { return x + n; } var self = {}; self.self = self; session['g' + (n++)] = f(1);",
      L"Array.prototype.extra = function () { return 1; }; var a = [1, 2].extra();",
  };
  for (const wchar_t *kind : kinds) {
    const unsigned long rebuilds = engine().rebuilds();
    size_t settled = 0;
    for (int call = 1; call <= 10000; ++call) {
      nextCall();
      jsi->PushScope(jsi, ctx, L"document");
      ASSERT_EQ(VXIjsi_RESULT_SUCCESS, script(kind)) << call;
      if (call == 100) settled = engine().bytesInUse();
    }
    nextCall();
    EXPECT_LE(engine().bytesInUse(), settled + 1024) << toUtf8(kind);
    const bool changes = kind == kinds[1];
    EXPECT_EQ(changes ? rebuilds + 10000 : rebuilds, engine().rebuilds()) << toUtf8(kind);
  }
}

TEST(JsiHeap, TheAllocatorCapStopsAGreedyScript) {
  SBjsiShutdown();
  SBjsiInit(nullptr, 0, 2 << 20, 0, 0);  // 2 MB heaps
  VXIjsiInterface *jsi = nullptr;
  ASSERT_EQ(VXIjsi_RESULT_SUCCESS, SBjsiCreateResource(nullptr, &jsi));
  VXIjsiContext *ctx = nullptr;
  jsi->CreateContext(jsi, &ctx);
  VXIjsiResult rc = jsi->EvalScript(jsi, ctx, L"var a = []; for (var i = 0; i < 1e7; i++) a.push('x' + i);", nullptr);
  EXPECT_TRUE(rc == VXIjsi_RESULT_OUT_OF_MEMORY || rc == VXIjsi_RESULT_SCRIPT_EXCEPTION) << rc;
  // The context stays usable once the garbage is gone.
  jsi->EvalScript(jsi, ctx, L"a = null;", nullptr);
  VXIValue *v = nullptr;
  EXPECT_EQ(VXIjsi_RESULT_SUCCESS, jsi->Eval(jsi, ctx, L"1 + 1", &v));
  VXIValueDestroy(&v);
  jsi->DestroyContext(jsi, &ctx);
  SBjsiDestroyResource(&jsi);
  SBjsiShutdown();
  SBjsiInit(nullptr, 0, 16 << 20, 128 << 10, 100000);
}

// A session waiting for its first call holds no heap; a call that changed
// the standard objects leaves none behind, and the next call gets them as
// built.
TEST(JsiHeap, AHeapComesWithTheFirstContextAndGoesWithACallThatChangedIt) {
  SBjsiInit(nullptr, 0, 16 << 20, 128 << 10, 100000);
  VXIjsiInterface *jsi = nullptr;
  ASSERT_EQ(VXIjsi_RESULT_SUCCESS, SBjsiCreateResource(nullptr, &jsi));
  JsiEngine &engine = *static_cast<JsiEngine *>(jsi);
  EXPECT_EQ(0u, engine.bytesInUse());
  VXIjsiContext *ctx = nullptr;
  ASSERT_EQ(VXIjsi_RESULT_SUCCESS, jsi->CreateContext(jsi, &ctx));
  EXPECT_GT(engine.bytesInUse(), 0u);
  ASSERT_EQ(VXIjsi_RESULT_SUCCESS, jsi->EvalScript(jsi, ctx, L"Array.prototype.extra = 1;", nullptr));
  jsi->DestroyContext(jsi, &ctx);
  EXPECT_EQ(0u, engine.bytesInUse());
  EXPECT_EQ(1u, engine.rebuilds());
  ASSERT_EQ(VXIjsi_RESULT_SUCCESS, jsi->CreateContext(jsi, &ctx));
  VXIValue *v = nullptr;
  ASSERT_EQ(VXIjsi_RESULT_SUCCESS, jsi->Eval(jsi, ctx, L"typeof [].extra", &v));
  EXPECT_EQ(L"undefined", std::wstring(VXIStringCStr(reinterpret_cast<const VXIString *>(v))));
  VXIValueDestroy(&v);
  jsi->DestroyContext(jsi, &ctx);
  SBjsiDestroyResource(&jsi);
}

namespace {

// One call on its own resource: a context, the script, the context gone.
// True when the script's completion value is true.
bool runCall(VXIjsiInterface *jsi, const wchar_t *code) {
  VXIjsiContext *ctx = nullptr;
  if (jsi->CreateContext(jsi, &ctx) != VXIjsi_RESULT_SUCCESS) return false;
  jsi->PushScope(jsi, ctx, L"application");
  VXIValue *v = nullptr;
  const bool ran = jsi->EvalScript(jsi, ctx, code, &v) == VXIjsi_RESULT_SUCCESS;
  const bool yes = ran && v && VXIValueGetType(v) == VALUE_BOOLEAN &&
                   VXIBooleanValue(reinterpret_cast<const VXIBoolean *>(v)) != 0;
  VXIValueDestroy(&v);
  jsi->DestroyContext(jsi, &ctx);
  return yes;
}

}  // namespace

// A resource between calls holds no heap: the one its call had goes back to
// the shelf and serves the next call of another resource, as built, and
// seeing nothing of the call before.
TEST(JsiHeapShelf, AHeapServesTheNextCallOfAnyResourceAndNoneIsHeldBetweenCalls) {
  SBjsiInit(nullptr, 0, 16 << 20, 128 << 10, 100000);
  JsiHeapShelf &shelf = JsiHeapShelf::instance();
  VXIjsiInterface *first = nullptr;
  VXIjsiInterface *second = nullptr;
  ASSERT_EQ(VXIjsi_RESULT_SUCCESS, SBjsiCreateResource(nullptr, &first));
  ASSERT_EQ(VXIjsi_RESULT_SUCCESS, SBjsiCreateResource(nullptr, &second));
  const size_t lent = shelf.lent();
  EXPECT_TRUE(runCall(first, L"var mine = 'a'; session.g = 1; leaked = 2; true"));
  EXPECT_EQ(0u, static_cast<JsiEngine *>(first)->bytesInUse());
  EXPECT_EQ(lent, shelf.lent());
  const size_t spares = shelf.spares();
  ASSERT_GE(spares, 1u);
  EXPECT_TRUE(runCall(second, L"typeof mine == 'undefined' && typeof g == 'undefined' && typeof leaked == 'undefined'"));
  EXPECT_EQ(spares, shelf.spares()) << "the second call took the spare and gave it back";
  EXPECT_EQ(1u, static_cast<JsiEngine *>(second)->sharedContexts());
  EXPECT_EQ(0u, static_cast<JsiEngine *>(second)->rebuilds());
  // A heap a call changed is freed, not shelved; so is one a call made
  // large (its free blocks would stay with it).
  EXPECT_TRUE(runCall(first, L"Array.prototype.extra = 1; true"));
  EXPECT_EQ(spares - 1, shelf.spares());
  EXPECT_TRUE(runCall(first, L"var big = []; for (var i = 0; i < 40000; i++) big.push('x' + i); true"));
  EXPECT_EQ(spares - 1, shelf.spares());
  EXPECT_TRUE(runCall(second, L"typeof [].extra == 'undefined'"));
  SBjsiDestroyResource(&first);
  SBjsiDestroyResource(&second);
}

// The spares follow the calls in progress: a quarter of those out on loan,
// at least two; once the calls are over, the rest are freed.
TEST(JsiHeapShelf, SparesFollowTheCallsInProgress) {
  SBjsiInit(nullptr, 0, 16 << 20, 128 << 10, 100000);
  JsiHeapShelf &shelf = JsiHeapShelf::instance();
  const size_t spares = shelf.spares();
  const size_t lent = shelf.lent();
  constexpr size_t kCalls = 40;
  std::vector<VXIjsiInterface *> resources(kCalls);
  std::vector<VXIjsiContext *> contexts(kCalls);
  for (size_t i = 0; i < kCalls; ++i) {
    ASSERT_EQ(VXIjsi_RESULT_SUCCESS, SBjsiCreateResource(nullptr, &resources[i]));
    ASSERT_EQ(VXIjsi_RESULT_SUCCESS, resources[i]->CreateContext(resources[i], &contexts[i]));
  }
  EXPECT_EQ(lent + kCalls, shelf.lent());
  EXPECT_LE(shelf.spares(), spares);
  for (size_t i = 0; i < kCalls; ++i) {
    resources[i]->DestroyContext(resources[i], &contexts[i]);
    const size_t inProgress = kCalls - 1 - i;
    EXPECT_LE(shelf.spares(), spares + std::max<size_t>(2, inProgress / 4 + 1)) << inProgress << " calls in progress";
  }
  EXPECT_EQ(lent, shelf.lent());
  EXPECT_LE(shelf.spares(), std::max<size_t>(spares, 2));
  for (VXIjsiInterface *&jsi : resources) SBjsiDestroyResource(&jsi);
}

// Sessions on many threads at once pass heaps between them: every call
// sees the standard objects as built and none of the calls before it.
TEST(JsiHeapShelf, CallsOnManyThreadsAtOnceSeeOnlyTheirOwn) {
  SBjsiInit(nullptr, 0, 16 << 20, 128 << 10, 100000);
  const size_t lent = JsiHeapShelf::instance().lent();
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&bad, t] {
      VXIjsiInterface *jsi = nullptr;
      if (SBjsiCreateResource(nullptr, &jsi) != VXIjsi_RESULT_SUCCESS) {
        ++bad;
        return;
      }
      for (int call = 0; call < 150; ++call) {
        const bool changes = call % 10 == t;
        const wchar_t *code = changes ? L"var ok = typeof left == 'undefined' && typeof [].extra == 'undefined';"
                                        L" left = 1; Array.prototype.extra = 1; ok"
                                      : L"var ok = typeof left == 'undefined' && typeof [].extra == 'undefined';"
                                        L" left = 1; ok";
        if (!runCall(jsi, code)) ++bad;
      }
      SBjsiDestroyResource(&jsi);
    });
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(0, bad.load());
  EXPECT_EQ(lent, JsiHeapShelf::instance().lent());
}

// A script heap's own memory: a block keeps what was written into it as it
// grows, shrinks or moves between small and large; freed blocks serve the
// next ones of their size; the cap holds; the pieces go when the memory does.
TEST(JsiHeapMemory, BlocksKeepTheirContentAndFreedOnesServeAgain) {
  struct Row {
    size_t from, to;
  } rows[] = {{1, 16}, {16, 17}, {200, 100}, {300, 3000}, {4000, 4096}, {4096, 4097},
              {5000, 40000}, {40000, 6000}, {9000, 64}, {1000, 8}};
  JsiHeapMemory memory(1u << 20);
  for (const Row &row : rows) {
    auto *block = static_cast<unsigned char *>(memory.allocate(row.from));
    ASSERT_NE(nullptr, block) << row.from;
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(block) % 8) << row.from;
    for (size_t i = 0; i < row.from; ++i) block[i] = static_cast<unsigned char>(i * 31 + row.from);
    auto *moved = static_cast<unsigned char *>(memory.reallocate(block, row.to));
    ASSERT_NE(nullptr, moved) << row.from << " -> " << row.to;
    bool kept = true;
    for (size_t i = 0; i < std::min(row.from, row.to); ++i)
      kept = kept && moved[i] == static_cast<unsigned char>(i * 31 + row.from);
    EXPECT_TRUE(kept) << row.from << " -> " << row.to;
    memset(moved, 0xAB, row.to);  // every byte asked for is there
    memory.release(moved);
  }
  EXPECT_EQ(0u, memory.bytesInUse());
  // A freed block is the next one of its size.
  void *first = memory.allocate(100);
  memory.release(first);
  EXPECT_EQ(first, memory.allocate(97));
  const size_t pieces = memory.pieces();
  std::vector<void *> many;
  for (int i = 0; i < 3000; ++i) many.push_back(memory.allocate(40));
  const size_t grown = memory.pieces();
  EXPECT_GT(grown, pieces);
  for (void *block : many) memory.release(block);
  for (int i = 0; i < 3000; ++i) memory.allocate(40);
  EXPECT_EQ(grown, memory.pieces()) << "the freed blocks served again";
}

TEST(JsiHeapMemory, TheCapRefusesAndAFailedGrowthKeepsTheBlock) {
  JsiHeapMemory memory(64u << 10);
  EXPECT_EQ(nullptr, memory.allocate(0));
  EXPECT_EQ(nullptr, memory.allocate(70u << 10));
  auto *block = static_cast<char *>(memory.allocate(8000));
  ASSERT_NE(nullptr, block);
  strcpy(block, "kept");
  EXPECT_EQ(nullptr, memory.reallocate(block, 64u << 10));  // with its header, over the cap
  EXPECT_STREQ("kept", block);
  std::vector<void *> small;
  while (void *p = memory.allocate(1000)) small.push_back(p);
  EXPECT_LE(memory.bytesInUse(), 64u << 10);
  EXPECT_GT(memory.bytesInUse(), 60u << 10);
  for (void *p : small) memory.release(p);
  memory.release(block);
  EXPECT_EQ(0u, memory.bytesInUse());
}
