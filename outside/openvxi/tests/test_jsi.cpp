// ECMAScript scopes on Duktape: where declarations land, where assignments go,
// the session object, values in and out, errors and the heap cap.
#include <gtest/gtest.h>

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
